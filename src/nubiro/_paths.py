"""Output paths: checks made before any work so a mistyped path costs nothing, and the one way
every output file is written (a temporary file renamed over it at the end)."""
from __future__ import annotations

import contextlib
import errno
import os
import stat
import tempfile
from typing import Iterator


def folder_problem(path: str) -> str | None:
    """Why a file cannot be created at `path` (its folder is missing or read-only, or the path
    is a folder), or None."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        return f"the folder {folder} does not exist"
    if not os.access(folder, os.W_OK | os.X_OK):
        return f"the folder {folder} is not writable"
    if os.path.isdir(path):
        return "is a folder, not a file name"
    if os.path.exists(path) and not os.access(path, os.W_OK):
        return "is not writable"
    return None


@contextlib.contextmanager
def replacement(path: str, suffix: str = "") -> Iterator[str]:
    """The path of a temporary file to write the new contents of `path` to, renamed over `path`
    when the block ends and removed when it fails or is interrupted: `path` then holds what stood
    there before or the whole new contents, never a part of them.

    The temporary file lies in the target's folder (for a symbolic link, its file's folder: the
    link stays and its file is the one rewritten), ends in `suffix` (for writers that go by the
    extension) and gets the permissions of the file it replaces. A file its user may not write
    is refused as opening it would be, though replacing it needs only the folder's permission.
    An OSError names `path`, not the temporary file."""
    target = os.path.realpath(path) if os.path.islink(path) else path
    if os.path.exists(target) and not os.access(target, os.W_OK):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
    folder = os.path.dirname(os.path.abspath(target))
    try:
        handle, temp = tempfile.mkstemp(prefix="." + os.path.basename(target) + ".", suffix=".part" + suffix,
                                        dir=folder)
    except OSError as e:
        raise _naming(e, e.filename, path) from None
    os.close(handle)
    try:
        try:
            yield temp
            try:
                mode = stat.S_IMODE(os.stat(target).st_mode)
            except FileNotFoundError:
                mode = 0o666 & ~_umask()
            os.chmod(temp, mode)
            os.replace(temp, target)
        except OSError as e:  # a full disk, a size limit, a folder standing at the path
            raise _naming(e, temp, path) from None
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temp)
        raise


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _naming(e: OSError, temp: str, path: str) -> OSError:
    """The same error about the file the caller named instead of our temporary one (or about
    no file: a writer's own errors may name none, yet only the temporary file is written)."""
    if e.errno is not None and e.filename in (temp, None):
        return type(e)(e.errno, e.strerror, path)
    if e.errno is None and len(e.args) == 1 and isinstance(e.args[0], str) and temp in e.args[0]:
        return type(e)(e.args[0].replace(temp, path))
    return e
