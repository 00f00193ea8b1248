import contextlib
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from nubiro import __main__ as cli
from nubiro import pipeline
from nubiro.cpu.pybind import geometry, io

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_demo_from_the_repository_root_recovers_the_motion(fresh_env):
    # A newcomer types `python -m nubiro` in the clone's root: `-m` puts that directory first
    # on sys.path, and the package found there must still be the built one.
    done = subprocess.run([sys.executable, "-m", "nubiro"], cwd=ROOT, env=fresh_env(), capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert any("RANSAC" in l for l in lines) and any("ICP" in l for l in lines)
    errors = next(l for l in lines if l.startswith("rotation error")).split()
    assert float(errors[2]) < 1.0 and float(errors[7].strip("(")) < 1.0  # degrees, % of the extent
    pcd = next(l for l in lines if l.strip().startswith("PCD binary_compressed"))
    assert "40000 points" in pcd and pcd.endswith("largest coordinate change 0")  # float64: bit for bit


@pytest.fixture(scope="module")
def moved_pair(tmp_path_factory):
    """A scan in PLY and an independently sampled, moved copy in XYZ, with the motion that
    takes the copy back."""
    rng = np.random.default_rng(3)
    mesh = io.read_triangle_mesh(cli.bundled_bunny())
    target, source = geometry.PointCloud(), geometry.PointCloud()
    target.points = cli.sample_surface(mesh, 15_000, rng)
    source.points = cli.sample_surface(mesh, 15_000, rng)
    motion = np.eye(4)
    motion[:3, :3] = geometry.get_rotation_matrix_from_xyz([0.6, -0.3, 0.9])
    motion[:3, 3] = [2.0, -1.0, 0.5]
    source.transform(motion)
    d = tmp_path_factory.mktemp("pair")
    assert io.write_point_cloud(str(d / "target.ply"), target) and io.write_point_cloud(str(d / "source.xyz"), source)
    extent = float(np.linalg.norm(target.get_max_bound() - target.get_min_bound()))
    return str(d / "source.xyz"), str(d / "target.ply"), np.linalg.inv(motion), extent


def check_motion(transformation, truth, extent):
    t = np.asarray(transformation)
    assert pipeline.rotation_error_degrees(t, truth) < 1.0
    assert np.linalg.norm(t[:3, 3] - truth[:3, 3]) < 0.01 * extent


def test_register_json_recovers_the_motion(moved_pair, capsys):
    source, target, truth, extent = moved_pair
    assert cli.main(["register", source, target, "--json"]) == 0
    out, err = capsys.readouterr()
    result = json.loads(out)
    assert set(result) == {"ok", "reason", "transformation", "fitness", "inlier_rmse", "correspondences",
                           "voxel_size", "seconds"}
    assert result["ok"] is True and result["reason"] is None
    check_motion(result["transformation"], truth, extent)
    assert result["fitness"] > 0.9 and result["correspondences"] > 10_000
    assert "voxel size" in err and "RANSAC" in err  # the chosen size and progress go to stderr


def test_register_text_with_point_to_point(moved_pair, capsys):
    source, target, truth, extent = moved_pair
    assert cli.main(["register", source, target, "--voxel-size", "0.3", "--icp", "point-to-point", "--seed", "5"]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("transformation") and out[-2].startswith("fitness") and out[-1].startswith("inlier RMSE")
    check_motion([[float(v) for v in line.split()] for line in out[1:5]], truth, extent)


@pytest.mark.parametrize("options, stage", [
    (["--icp", "gicp"], "ICP (gicp)"),
    (["--icp", "point-to-plane", "--kernel", "tukey"], "ICP (point-to-plane, tukey kernel)"),
    (["--icp", "gicp", "--kernel", "Huber:0.05"], "ICP (gicp, huber kernel)"),
])
def test_register_with_generalized_icp_and_kernels(moved_pair, capsys, options, stage):
    source, target, truth, extent = moved_pair
    assert cli.main(["register", source, target, "--json", "--voxel-size", "0.3"] + options) == 0
    out, err = capsys.readouterr()
    result = json.loads(out)
    check_motion(result["transformation"], truth, extent)
    assert result["fitness"] > 0.9 and result["correspondences"] > 10_000
    assert stage in err


@pytest.fixture
def bad_files(tmp_path):
    (tmp_path / "empty.xyz").write_text("")
    (tmp_path / "garbage.ply").write_bytes(b"ply\nformat binary_little_endian 1.0\nelement vertex 99\n\x00\xff")
    (tmp_path / "noise.xyz").write_bytes(os.urandom(256))
    return tmp_path


@pytest.mark.parametrize("name", ["missing.ply", "empty.xyz", "garbage.ply", "noise.xyz"])
def test_unusable_input_is_one_line_and_exit_code_1(moved_pair, bad_files, capsys, name):
    path = str(bad_files / name)
    assert cli.main(["register", path, moved_pair[1]]) == 1
    err = capsys.readouterr().err.strip()
    assert "\n" not in err and path in err and "Traceback" not in err


def test_clouds_with_nothing_in_common(tmp_path, moved_pair, capsys):
    line = geometry.PointCloud()
    line.points = np.column_stack((np.linspace(0, 1, 50), np.zeros(50), np.zeros(50)))
    io.write_point_cloud(str(tmp_path / "line.xyz"), line)
    assert cli.main(["register", str(tmp_path / "line.xyz"), moved_pair[1], "--voxel-size", "0.3"]) == 1
    err = capsys.readouterr().err.strip().splitlines()
    assert err[-1].startswith("python -m nubiro: cannot register")


@pytest.fixture(scope="module")
def unrelated(tmp_path_factory):
    """Clouds that share nothing with the bundled scan (a sphere and a box of random points
    around it), one with only five points, the scan as text under a .txt name, and an empty
    pairs file."""
    rng = np.random.default_rng(5)
    d = tmp_path_factory.mktemp("unrelated")
    scan = np.asarray(io.read_point_cloud(cli.bundled_bunny()).points)
    centre, span = scan.mean(0), float(np.linalg.norm(scan.max(0) - scan.min(0)))
    u = rng.normal(size=(3000, 3))
    shapes = {"sphere.ply": centre + u / np.linalg.norm(u, axis=1)[:, None] * span / 3,
              "noise.ply": centre + (rng.random((3000, 3)) - 0.5) * span / 1.7, "five.ply": scan[:5]}
    for name, points in shapes.items():
        c = geometry.PointCloud()
        c.points = points
        assert io.write_point_cloud(str(d / name), c)
    np.savetxt(d / "scan.txt", scan)
    (d / "empty.csv").write_text("# nothing yet\n")
    return d


# Each case: arguments (with {d} the fixture's folder and {scan} the bundled scan), exit code and
# words the one-line message must hold.
FRONT_DOOR_CASES = {
    "sphere onto scan": (["register", "{d}/sphere.ply", "{scan}"], 1, ["not registered", "fitness", "below 0.3"]),
    "scan onto noise": (["register", "{scan}", "{d}/noise.ply"], 1, ["not registered"]),
    "voxel too large": (["register", "{scan}", "{scan}", "--voxel-size", "8"], 1,
                        ["voxel size 8 leaves", "smaller --voxel-size", "1/40 of that is 0.39"]),
    "voxel too small": (["register", "{scan}", "{scan}", "--voxel-size", "0.001"], 1,
                        ["median of 0 and 0 neighbours", "larger --voxel-size"]),
    "too few points": (["register", "{d}/five.ply", "{scan}"], 1, ["only 5 points", "too few"]),
    "plot into a missing folder": (["register", "{scan}", "{scan}", "--plot", "{d}/no/such/views.png"], 2,
                                   ["--plot", "does not exist"]),
    "plot as a point file": (["register", "{scan}", "{scan}", "--plot", "{d}/views.xyz"], 2,
                             ["'.xyz' is not a picture type", ".png"]),
    "plot needing LaTeX": (["--plot", "{d}/views.pgf", "register", "{scan}", "{scan}"], 2,
                           ["'.pgf' needs LaTeX", ".png"]),
    "batch out into a missing folder": (["batch", "{d}/empty.csv", "--out", "{d}/no/such/r.jsonl"], 2,
                                        ["cannot write"]),
    "empty pairs file": (["batch", "{d}/empty.csv"], 1, ["lists no pairs", "relative to the file"]),
    "unknown extension": (["info", "{d}/scan.txt"], 1, [".txt", "--format"]),
    "unknown extension, format given": (["info", "{d}/scan.txt", "--format", "xyz"], 0, ["extent"]),
}


@pytest.mark.parametrize("case", sorted(FRONT_DOOR_CASES))
def test_front_door_cases(unrelated, capsys, case):
    argv, code, words = FRONT_DOOR_CASES[case]
    argv = [a.format(d=unrelated, scan=cli.bundled_bunny()) for a in argv]
    if "--plot" in argv:
        pytest.importorskip("matplotlib")
    assert cli.main(argv) == code
    out, err = capsys.readouterr()
    message = err.strip().splitlines()[-1] if code else out
    assert all(w in message for w in words), message
    assert "Traceback" not in err
    if "--plot" in argv:
        assert "registering" not in err  # refused before any work


def test_unregistered_json_says_why(unrelated, capsys):
    assert cli.main(["register", str(unrelated / "sphere.ply"), cli.bundled_bunny(), "--json", "--quiet"]) == 1
    out, err = capsys.readouterr()
    result = json.loads(out)
    assert result["ok"] is False and "fitness" in result["reason"] and len(result["transformation"]) == 4
    assert err.count("\n") == 1  # the reason, nothing else
    # Thresholds are the caller's to set: accepting anything turns the same run into a success.
    assert cli.main(["register", str(unrelated / "sphere.ply"), cli.bundled_bunny(), "--json", "--quiet",
                     "--min-fitness", "0.001", "--max-rmse", "1"]) == 0
    assert json.loads(capsys.readouterr().out)["ok"] is True


@pytest.mark.parametrize("argv", [["register", "a.ply"], ["register", "a.ply", "b.ply", "--voxel-size", "0"],
                                  ["register", "a.ply", "b.ply", "--voxel-size", "-1"],
                                  ["register", "a.ply", "b.ply", "--icp", "plane"], ["frobnicate"], ["--no-such"],
                                  ["register", "a.ply", "b.ply", "--kernel", "l1"],
                                  ["register", "a.ply", "b.ply", "--kernel", "tukey:0"],
                                  ["batch", "p.csv", "--voxel-size", "1", "--kernel", "cauchy:nan"]])
def test_usage_errors_exit_with_2(argv, capsys):
    with pytest.raises(SystemExit) as stop:
        cli.main(argv)
    assert stop.value.code == 2 and "usage:" in capsys.readouterr().err


# Usage errors (exit 2) found before any work: the inputs named here do not exist, so reading
# them would fail with exit 1 instead.
USAGE_BEFORE_WORK = {
    "seed above 2**31 - 1": (["register", "{x}", "{x}", "--seed", "2147483648"], ["--seed", "0 to 2147483647"]),
    "demo seed": (["--seed", "3000000000"], ["--seed", "0 to 2147483647"]),
    "negative seed": (["clean", "{x}", "{d}/c.ply", "--seed", "-1"], ["--seed", "0 to 2147483647"]),
    "batch seed": (["batch", "{x}", "--seed", "4294967296"], ["--seed", "0 to 2147483647"]),
    "merge seed": (["merge", "{x}", "--voxel-size", "1", "--seed", "2147483648"], ["--seed", "0 to 2147483647"]),
    "batch workers": (["batch", "{x}", "--workers", "-1"], ["--workers", "0 or more"]),
    "merge workers": (["merge", "{x}", "--voxel-size", "1", "--workers", "-1"], ["--workers", "0 or more"]),
    "plot for info": (["--plot", "{d}/p.png", "info", "{x}"], ["--plot", "info command draws no plot"]),
    "plot for convert": (["--plot", "{d}/p.png", "convert", "{x}", "{d}/c.ply"], ["--plot", "convert"]),
    "clean out in a missing folder": (["clean", "{x}", "{d}/no/c.ply"], ["no/c.ply", "does not exist"]),
    "clean out a folder": (["clean", "{x}", "{d}/dir.ply"], ["dir.ply", "is a folder"]),
    "clean out of no format": (["clean", "{x}", "{d}/c.foo"], ["c.foo", "not a point-cloud format"]),
    "convert out in a missing folder": (["convert", "{x}", "{d}/no/c.ply"], ["no/c.ply", "does not exist"]),
    "merge out in a missing folder": (["merge", "{x}", "--voxel-size", "1", "--out", "{d}/no/m.ply"],
                                      ["--out", "no/m.ply", "does not exist"]),
    "merge poses in a missing folder": (["merge", "{x}", "--voxel-size", "1", "--poses", "{d}/no/p.json"],
                                        ["--poses", "no/p.json", "does not exist"]),
    "view out in a missing folder": (["view", "{x}", "--out", "{d}/no/v.html"], ["--out", "no/v.html"]),
    "view distance with one file": (["view", "{x}", "--color-by", "distance"], ["--color-by distance", "two files"]),
}


@pytest.mark.parametrize("case", sorted(USAGE_BEFORE_WORK))
def test_usage_errors_found_before_any_work(tmp_path, monkeypatch, capsys, case):
    argv, words = USAGE_BEFORE_WORK[case]
    (tmp_path / "dir.ply").mkdir()
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as stop:
        cli.main([a.format(d=tmp_path, x=tmp_path / "missing.ply") for a in argv])
    err = capsys.readouterr().err
    assert stop.value.code == 2 and "Traceback" not in err
    assert all(w in err.splitlines()[-1] for w in words), err
    assert sorted(os.listdir(tmp_path)) == ["dir.ply"]  # nothing written


@pytest.mark.parametrize("command", [["register", "{a}", "{b}"], ["convert", "{a}", "{d}/out.ply"],
                                     ["clean", "{a}", "{d}/out.ply"]], ids=lambda c: c[0])
def test_a_voxel_too_small_for_the_extent_is_one_line(moved_pair, tmp_path, capsys, command):
    a, b = moved_pair[:2]
    argv = [p.format(a=a, b=b, d=tmp_path) for p in command] + ["--voxel-size", "1e-12", "--quiet"]
    assert cli.main(argv) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith(f"python -m nubiro: ") and a in err and "--voxel-size" in err
    assert not os.path.exists(tmp_path / "out.ply")


def test_register_json_has_every_key_when_registration_cannot_run(moved_pair, capsys):
    from nubiro import batch
    assert cli.main(["register", *moved_pair[:2], "--voxel-size", "1e-12", "--json", "--quiet"]) == 1
    printed = json.loads(capsys.readouterr().out)
    failed_pair = batch.PairResult(0, "s", "t", error=printed["reason"]).as_json()
    assert printed == {k: v for k, v in failed_pair.items() if k not in ("source", "target")}
    assert "too small" in printed["reason"]


@pytest.mark.parametrize("argv", [["view", "{a}", "--out", "{old}.html"],
                                  ["register", "{a}", "{b}", "--html", "{old}.html"],
                                  ["register", "{a}", "{b}", "--plot", "{old}.png"],
                                  ["distance", "{a}", "{b}", "--plot", "{old}.svg"]],
                         ids=["view-html", "register-html", "register-plot", "distance-plot"])
def test_a_failed_write_keeps_the_old_file(moved_pair, tmp_path, fresh_env, argv):
    # A file-size limit stops the write part way: the file that stood there must survive whole.
    pytest.importorskip("matplotlib" if argv[-2] == "--plot" else "plotly")
    import resource
    a, b = moved_pair[:2]
    argv = [p.format(a=a, b=b, old=tmp_path / "old") for p in argv]
    old = argv[-1]
    with open(old, "w") as f:
        f.write("the last good one\n")
    done = subprocess.run([sys.executable, "-m", "nubiro", *argv, "--quiet"], env=fresh_env(), capture_output=True,
                          text=True, timeout=300,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096)))
    assert done.returncode == 1, done.stderr
    ours = [line for line in done.stderr.splitlines() if not line.startswith("==")]  # not a sanitizer's notes
    assert len(ours) == 1 and f"{old}: cannot write the" in ours[0] and "Traceback" not in done.stderr, done.stderr
    assert open(old).read() == "the last good one\n"
    assert sorted(os.listdir(tmp_path)) == [os.path.basename(old)]  # no temporary file left behind


@pytest.mark.parametrize("fail", [False, True], ids=["written", "failed"])
def test_replacing_swaps_in_the_whole_file_or_keeps_the_old_one(tmp_path, fail):
    path = tmp_path / "out.txt"
    path.write_text("old")
    os.chmod(path, 0o640)
    with pytest.raises(OSError) if fail else contextlib.nullcontext():
        with pipeline.replacing(str(path)) as f:
            f.write("new")
            if fail:
                raise OSError("disk full")
    assert path.read_text() == ("old" if fail else "new") and os.listdir(tmp_path) == ["out.txt"]
    assert os.stat(path).st_mode & 0o777 == 0o640


@pytest.mark.parametrize("argv, seed, plot", [
    (["--seed", "5", "demo"], 5, None),
    (["demo", "--seed", "5"], 5, None),
    (["--seed", "5"], 5, None),
    (["--seed", "5", "demo", "--seed", "6"], 6, None),
    (["--plot", "x.png", "register", "a", "b"], 0, "x.png"),
    (["register", "a", "b", "--plot", "x.png", "--seed", "2"], 2, "x.png"),
    (["--seed", "4", "batch", "p.csv", "--voxel-size", "1"], 4, None),
    (["demo"], 0, None),
])
def test_seed_and_plot_work_before_or_after_the_command(argv, seed, plot):
    args = cli.parser().parse_args(argv)
    assert (args.seed, args.plot) == (seed, plot)


def test_info(moved_pair, bad_files, capsys):
    assert cli.main(["info", cli.bundled_bunny()]) == 0
    out = capsys.readouterr().out
    assert "TriangleMesh, 1839 vertices, 3674 triangles" in out and "bounds" in out
    assert cli.main(["info", moved_pair[0]]) == 0
    assert "PointCloud, 15000 points" in capsys.readouterr().out
    assert cli.main(["info", str(bad_files / "garbage.ply")]) == 1


def test_output_read_by_a_reader_that_stops_early_ends_quietly(fresh_env):
    # `python -m nubiro info bunny.ply | head -0`: the pipe is closed before anything is written.
    info = subprocess.Popen([sys.executable, "-m", "nubiro", "info", cli.bundled_bunny()], env=fresh_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    info.stdout.close()
    err = info.stderr.read().decode()
    assert info.wait(timeout=120) == 141 and err == ""


def test_plot_without_matplotlib_names_the_extra(monkeypatch, capsys):
    from nubiro import _plot
    monkeypatch.setattr(_plot, "available", lambda: False)
    assert cli.main(["--plot", "out.png"]) == 2
    assert "nubiro[viz]" in capsys.readouterr().err


def test_plot_draws_a_picture(moved_pair, tmp_path, capsys):
    pytest.importorskip("matplotlib")
    out = tmp_path / "views.png"
    assert cli.main(["register", moved_pair[0], moved_pair[1], "--plot", str(out)]) == 0
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


# Every command that reads files takes --quiet: no progress hook, no bar while reading.
QUIET_COMMANDS = {
    "register": ["register", "{a}", "{b}", "--voxel-size", "0.5"],
    "info": ["info", "{a}"],
    "distance": ["distance", "{a}", "{b}"],
    "clean": ["clean", "{a}", "{out}.ply"],
    "convert": ["convert", "{a}", "{out}.xyz"],
    "view": ["view", "{a}", "--out", "{out}.html"],
}


@pytest.mark.parametrize("quiet", [False, True], ids=["progress", "quiet"])
@pytest.mark.parametrize("command", QUIET_COMMANDS)
def test_quiet_turns_progress_off(command, quiet, moved_pair, tmp_path, monkeypatch):
    from nubiro import _native
    if command == "view":
        pytest.importorskip("plotly")
    hooks, bars = [], []
    monkeypatch.setattr(_native, "set_progress_hook", lambda hook, *rest: hooks.append(hook))
    read_file = pipeline.read_file
    monkeypatch.setattr(pipeline, "read_file", lambda *a, **k: bars.append(k.get("progress")) or read_file(*a, **k))
    a, b = moved_pair[:2]
    argv = [part.format(a=a, b=b, out=tmp_path / "out") for part in QUIET_COMMANDS[command]]
    assert cli.main(argv + (["--quiet"] if quiet else [])) == 0
    assert bars and set(bars) == {not quiet}
    assert [h is not None for h in hooks] == ([] if quiet else [True, False])  # set, then taken away
