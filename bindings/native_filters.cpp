// nubiro._native: outlier removal, selection and sampling. Each returns the kept cloud and the
// kept point numbers; the input cloud is only read.
#include "bindings/classes.hpp"
#include "bindings/module.hpp"
#include "bindings/native_arrays.hpp"
#include "core/filters/crop.hpp"
#include "core/filters/duplicates.hpp"
#include "core/filters/outliers.hpp"
#include "core/filters/sampling.hpp"
#include "core/filters/select.hpp"

namespace nubiro::py {
namespace {

using namespace native;
using filters::Indices;

// The cloud of the points a picker chooses, with their numbers.
template <class Pick>
PyObject* pick_points(PyObject* cloud, Pick&& pick) {
    // Carries the gathered cloud and the point numbers out of with_cloud together, so both are
    // still there after the lambda returns.
    struct Picked {
        Cloud cloud;
        Indices indices;
    };
    // The picker and gather both run on the same cloud `c` inside with_cloud, so the chosen
    // numbers always refer to the cloud they are gathered from.
    Picked picked = with_cloud(cloud, [&](const Cloud& c) -> Result<Picked> {
        Result<Indices> idx = pick(c);
        // A picker's error goes back unchanged as the lambda's Result; nothing is gathered in that
        // case.
        if (!idx) return idx.error();
        // gather reads *idx before the next line moves it into Picked; reversing the two steps
        // would gather from an emptied vector.
        Cloud out = filters::gather(c, *idx);
        return Picked{std::move(out), std::move(*idx)};
    });
    // The numbers go to selection_tuple together with the kept cloud, so Python receives both the
    // kept points and which input points they were.
    return selection_tuple(std::move(picked.cloud), picked.indices);
}

// A keep-mask from a crop turned into the kept points.
template <class Mask>
PyObject* pick_mask(PyObject* cloud, Mask&& mask) {
    // Adapts a mask-producing crop to pick_points: a mask error is passed back as it is, otherwise
    // kept_indices turns the mask into point numbers.
    return pick_points(cloud, [&](const Cloud& c) -> Result<Indices> {
        Result<std::vector<std::uint8_t>> keep = mask(c);
        if (!keep) return keep.error();
        return filters::kept_indices(*keep);
    });
}

// Builds its own result instead of using pick_points, because it also returns the filter's
// mean_distances as a third item.
PyObject* statistical_outliers(Args& a) {
    PyObject* cloud = cloud_arg(a, 0);
    const auto k = a.get<std::int64_t>(1);
    const auto ratio = a.get<double>(2);
    struct Out {
        Cloud cloud;
        filters::StatisticalOutliers found;
    };
    Out out = with_cloud(cloud, [&](const Cloud& c) -> Result<Out> {
        Result<filters::StatisticalOutliers> found = filters::statistical_outliers(c.points, k, ratio);
        if (!found) return found.error();
        // Only `found->kept` is gathered; mean_distances is then moved out with the rest of
        // `found` and returned as a float64 array.
        Cloud kept = filters::gather(c, found->kept);
        return Out{std::move(kept), std::move(*found)};
    });
    Ref c = cloud_object(std::move(out.cloud));
    Ref i = int64_array(out.found.kept);
    Ref d = float64_array(out.found.mean_distances);
    // PyTuple_Pack takes its own references to the three items, so the Refs can drop theirs when
    // they go out of scope.
    return check(PyTuple_Pack(3, c.get(), i.get(), d.get())).release();
}

PyObject* radius_outliers(Args& a) {
    PyObject* cloud = cloud_arg(a, 0);
    const auto min_points = a.get<std::int64_t>(1);
    const auto radius = a.get<double>(2);
    // The lambda captures min_points and radius by reference, which holds because pick_points
    // calls it before this function returns.
    return pick_points(cloud, [&](const Cloud& c) { return filters::radius_outliers(c.points, min_points, radius); });
}

PyObject* select(Args& a) {
    PyObject* cloud = cloud_arg(a, 0);
    // A copy: the caller's array is checked here and read again with the lock released, when
    // another thread could change it in between.
    const std::span<const std::int64_t> given = int64_values(a.raw(1), "indices");
    // `wanted` is what both the bounds check and the gather read, so the check covers exactly the
    // indices that are gathered.
    const std::vector<std::int64_t> wanted(given.begin(), given.end());
    Cloud picked;
    {
        // The bounds check and the gather both run under this one ReadAccess on the cloud.
        ReadAccess r(cloud);
        const auto n = static_cast<std::int64_t>(cloud_of(cloud).points.size());
        // Negative numbers are rejected, not counted from the end: on a cloud of 5 points, -1 and
        // 5 both raise IndexError.
        for (const std::int64_t i : wanted)
            if (i < 0 || i >= n)
                raise(PyExc_IndexError, "index " + std::to_string(i) + " is out of range for a cloud of " +
                                            std::to_string(n) + " points");
        released([&] {
            picked = filters::gather(cloud_of(cloud), wanted);
        });
    }
    // Unlike the other filters, this returns only the cloud, since the caller already has the
    // numbers it passed in.
    return cloud_object(std::move(picked)).release();
}

PyObject* crop_box(Args& a) {
    PyObject* cloud = cloud_arg(a, 0);
    // low and high are passed to box_mask as given; no ordering between them is checked here.
    const auto low = a.get<Vector3d>(1), high = a.get<Vector3d>(2);
    return pick_mask(cloud, [&](const Cloud& c) { return filters::box_mask(c.points, low, high); });
}

PyObject* crop_oriented_box(Args& a) {
    PyObject* cloud = cloud_arg(a, 0);
    const auto center = a.get<Vector3d>(1);
    const auto rotation = a.get<Matrix3d>(2);
    const auto extent = a.get<Vector3d>(3);
    return pick_mask(cloud, [&](const Cloud& c) { return filters::oriented_box_mask(c.points, center, rotation, extent); });
}

PyObject* crop_polygon(Args& a) {
    PyObject* cloud = cloud_arg(a, 0);
    const auto m = a.get<MatrixView>(1);
    // The polygon must be (n, 2); each row becomes one Vector2d vertex, for example row [1.5, 2.0]
    // becomes {1.5, 2.0}.
    if (m.cols != 2) raise(PyExc_ValueError, "polygon must have shape (n, 2)");
    std::vector<Vector2d> polygon(static_cast<std::size_t>(m.rows));
    for (np::npy_intp i = 0; i < m.rows; ++i) polygon[static_cast<std::size_t>(i)] = {m.at(i, 0), m.at(i, 1)};
    const auto axis = a.get<std::int64_t>(2);
    const auto low = a.get<double>(3), high = a.get<double>(4);
    // Checked before the static_cast to int below, so a value such as 3 or -1 raises ValueError
    // here and never reaches polygon_mask.
    if (axis < 0 || axis > 2) raise(PyExc_ValueError, "axis must be 0, 1 or 2, got " + std::to_string(axis));
    return pick_mask(cloud, [&](const Cloud& c) {
        return filters::polygon_mask(c.points, polygon, static_cast<int>(axis), low, high);
    });
}

PyObject* remove_non_finite(Args& a) {
    // finite_mask returns a plain mask rather than a Result, so no error check is needed; the
    // explicit return type wraps the indices in a Result.
    return pick_points(cloud_arg(a, 0), [](const Cloud& c) -> Result<Indices> {
        return filters::kept_indices(filters::finite_mask(c.points));
    });
}

PyObject* remove_duplicates(Args& a) {
    PyObject* cloud = cloud_arg(a, 0);
    const auto tolerance = a.get<double>(1);
    return pick_points(cloud, [&](const Cloud& c) { return filters::unique_points(c.points, tolerance); });
}

PyObject* random_sample(Args& a) {
    PyObject* cloud = cloud_arg(a, 0);
    const auto count = a.get<std::int64_t>(1);
    const auto seed = a.get<std::int64_t>(2);
    // Checked before the cast to uint32, which would otherwise wrap: 2**32 would become seed 0 and
    // -1 would become 2**32 - 1.
    if (seed < 0 || seed > 0xFFFFFFFFll) raise(PyExc_ValueError, "seed must lie in [0, 2**32), got " + std::to_string(seed));
    return pick_points(cloud, [&](const Cloud& c) {
        return filters::random_indices(c.points.size(), count, static_cast<std::uint32_t>(seed));
    });
}

PyObject* every_kth(Args& a) {
    PyObject* cloud = cloud_arg(a, 0);
    const auto k = a.get<std::int64_t>(1);
    const auto offset = a.get<std::int64_t>(2);
    // Only the point count is passed, not the points: which points are kept depends on k and
    // offset alone.
    return pick_points(cloud, [&](const Cloud& c) { return filters::every_kth_indices(c.points.size(), k, offset); });
}

PyObject* farthest_point_sample(Args& a) {
    PyObject* cloud = cloud_arg(a, 0);
    const auto count = a.get<std::int64_t>(1);
    const auto start = a.get<std::int64_t>(2);
    // Unlike random_sample and every_kth, this passes the points themselves, since the choice
    // depends on where the points lie.
    return pick_points(cloud, [&](const Cloud& c) { return filters::farthest_indices(c.points, count, start); });
}

}  // namespace

// Registers each filter under the name and parameter names written in its signature string.
void add_native_filters(PyObject* native) {
    add_functions(native, {
        function<"statistical_outliers(cloud, k, std_ratio)", statistical_outliers>(),
        function<"radius_outliers(cloud, min_points, radius)", radius_outliers>(),
        function<"select(cloud, indices)", select>(),
        function<"crop_box(cloud, min_bound, max_bound)", crop_box>(),
        function<"crop_oriented_box(cloud, center, rotation, extent)", crop_oriented_box>(),
        function<"crop_polygon(cloud, polygon, axis, low, high)", crop_polygon>(),
        function<"remove_non_finite(cloud)", remove_non_finite>(),
        function<"remove_duplicates(cloud, tolerance)", remove_duplicates>(),
        function<"random_sample(cloud, count, seed)", random_sample>(),
        function<"every_kth(cloud, k, offset)", every_kth>(),
        function<"farthest_point_sample(cloud, count, start)", farthest_point_sample>(),
    });
}

}  // namespace nubiro::py
