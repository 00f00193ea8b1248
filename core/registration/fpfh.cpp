// Fast Point Feature Histograms in three passes over the points: neighbourhoods, each point's
// own histogram (SPFH), then the weighted sum over its neighbours' histograms (FPFH).
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <memory>
#include <numbers>

#include "core/kdtree.hpp"
#include "core/kdtree_distance.hpp"
#include "core/parallel.hpp"
#include "core/storage.hpp"
#include "core/registration/feature.hpp"
#include "core/vector_ops.hpp"

namespace nubiro::registration {
namespace {

constexpr std::size_t kBins = 11;
constexpr std::size_t kRows = 3 * kBins;

// ---- neighbourhoods ----------------------------------------------------------------------

// Every point's neighbour list (point numbers, in search order). Lists are filled block by block,
// each block owning one buffer, so no list needs its own allocation. The squared distances the
// searches found are not kept: the weighted sums form each one again from the same coordinates
// with the same operations (kdtree_detail::squared_distance), which gives the same value and
// saves two thirds of the lists' memory, most of it fresh pages the kernel would zero.
class Neighbourhoods {
public:
    struct List {
        const std::uint32_t* index;
        std::size_t count;
    };

    // Searched in `order` (a permutation of the points), a block of consecutive ones at a time.
    Neighbourhoods(const KDTree& tree, std::span<const Vector3d> points, const SearchParam& param,
                   std::span<const std::uint32_t> order)
        : lists_(points.size()), blocks_((points.size() + kBlock - 1) / kBlock) {
        parallel::parallel_for(blocks_.size(), [&](std::size_t b) { fill_block(b, tree, points, param, order); });
    }

    const List& operator[](std::size_t i) const { return lists_[i]; }

private:
    static constexpr std::size_t kBlock = 64;
    // A block's buffer is reserved whole for searches of a fixed capacity up to this many
    // entries, instead of growing (and being copied) as its lists are appended.
    static constexpr std::size_t kReserveEntries = std::size_t{1} << 16;

    void fill_block(std::size_t b, const KDTree& tree, std::span<const Vector3d> points, const SearchParam& param,
                    std::span<const std::uint32_t> order) {
        const std::size_t begin = b * kBlock, end = std::min(points.size(), begin + kBlock);
        Storage<std::uint32_t>& block = blocks_[b];
        std::vector<std::size_t> offsets(end - begin + 1, 0);
        std::vector<Neighbor> hits;
        const long fixed = param.kind == SearchParam::KNN      ? param.knn
                           : param.kind == SearchParam::Hybrid ? param.max_nn
                                                               : -1;
        const std::size_t capacity = fixed < 0 ? 0 : std::min(static_cast<std::size_t>(fixed), tree.size());
        if (capacity * (end - begin) <= kReserveEntries) block.reserve(capacity * (end - begin));
        // Room for one more search of the fixed capacity, its entries left for it to write.
        auto room_at_end = [&](std::size_t at) {
            if (at + capacity > block.capacity()) block.reserve(std::max(at + capacity, 2 * block.capacity()));
            block.resize_for_overwrite(at + capacity);
            return block.data() + at;
        };
        std::vector<double> dist2(capacity);  // written by the searches, not kept
        for (std::size_t pos = begin; pos < end; ++pos) {
            const double* q = points[order[pos]].data();
            const std::size_t at = block.size();
            switch (param.kind) {
                case SearchParam::KNN:
                    if (param.knn < 0) break;  // a negative count finds nothing
                    block.resize_for_overwrite(at + tree.search_knn(q, capacity, room_at_end(at), dist2.data()));
                    break;
                case SearchParam::Hybrid:
                    if (param.max_nn < 0) break;
                    block.resize_for_overwrite(
                        at + tree.search_hybrid(q, param.radius, capacity, room_at_end(at), dist2.data()));
                    break;
                case SearchParam::Radius:
                    tree.search_radius(q, param.radius, hits);
                    for (const Neighbor& h : hits) block.push_back(static_cast<std::uint32_t>(h.index));
                    break;
            }
            offsets[pos - begin + 1] = block.size();
        }
        for (std::size_t pos = begin; pos < end; ++pos) {
            const std::size_t from = offsets[pos - begin], to = offsets[pos - begin + 1];
            lists_[order[pos]] = {block.data() + from, to - from};
        }
    }

    std::vector<List> lists_;
    std::vector<Storage<std::uint32_t>> blocks_;
};

// ---- the pair feature --------------------------------------------------------------------

struct PairFeature {
    double f0 = 0, f1 = 0, f2 = 0;
};

// a where `mask` is all ones, b where it is 0, without a branch.
inline double pick(std::uint64_t mask, double a, double b) {
    return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & mask) | (std::bit_cast<std::uint64_t>(b) & ~mask));
}

// The three angles between a centre point (p1, n1) and a neighbour (p2, n2), in a frame built
// on whichever normal is more aligned with the line between them, up to the last step: f1, f2
// and the two arguments of the atan2 that gives f0. A pair of coincident points, or one whose
// frame is degenerate, is not valid (its features are all 0). Formed without branches, so that
// the processor overlaps consecutive pairs: which normal is the more aligned is a coin toss,
// and each mispredicted branch would discard the pairs already begun.
struct PairParts {
    double y, x, f1, f2;
    bool valid;
};

PairParts pair_parts(const Vector3d& p1, const Vector3d& n1, const Vector3d& p2, const Vector3d& n2) {
    Vector3d d = sub(p2, p1);
    const double dd = dot(d, d);
    const double s = std::sqrt(dd);
    const double a1 = std::clamp(dot(n1, d) / s, -1.0, 1.0);
    const double a2 = std::clamp(dot(n2, d) / s, -1.0, 1.0);
    // Built on n2 when it is the more aligned: u = n2, the other normal n1, and d reversed.
    const std::uint64_t on_n2 = -static_cast<std::uint64_t>(std::fabs(a2) > std::fabs(a1));
    const Vector3d u{pick(on_n2, n2[0], n1[0]), pick(on_n2, n2[1], n1[1]), pick(on_n2, n2[2], n1[2])};
    const Vector3d w2{pick(on_n2, n1[0], n2[0]), pick(on_n2, n1[1], n2[1]), pick(on_n2, n1[2], n2[2])};
    d = {pick(on_n2, -d[0], d[0]), pick(on_n2, -d[1], d[1]), pick(on_n2, -d[2], d[2])};
    Vector3d v = cross(d, u);
    const double vv = dot(v, v);
    const double norm = std::sqrt(vv);
    v = {v[0] / norm, v[1] / norm, v[2] / norm};
    const Vector3d w = cross(u, v);
    return {dot(w, w2), dot(u, w2), dot(v, w2), pick(on_n2, -a2, a1), dd != 0.0 && vv != 0.0};
}

// floor(x) as a bin number: NaN and negatives give 0, everything from 10 up gives 10.
std::size_t bin_of(double x) {
    const double f = std::floor(x);
    if (!(f > 0.0)) return 0;
    if (f >= 10.0) return 10;
    return static_cast<std::size_t>(f);
}

struct Bins {
    std::size_t b0, b1, b2;
};

Bins bins_of(const PairFeature& f) {
    constexpr double pi = std::numbers::pi;
    return {bin_of(((f.f0 + pi) * 11.0) / (2.0 * pi)), bin_of((f.f1 + 1.0) * 11.0 * 0.5),
            bin_of((f.f2 + 1.0) * 11.0 * 0.5)};
}

// ---- the two histogram passes --------------------------------------------------------------

// Column i (written whole): one increment of 100 / (c - 1) per neighbour in each of the three
// histograms. The first list entry stands for the point itself and is skipped, whatever it is.
void simple_histogram(std::size_t i, std::span<const Vector3d> points, std::span<const Vector3d> normals,
                      const Neighbourhoods::List& list, double* column) {
    std::fill(column, column + kRows, 0.0);
    if (list.count <= 1) return;
    const double inc = 100.0 / static_cast<double>(list.count - 1);
    // Pairs in runs: all formed first, then their atan2 calls and bins.
    constexpr std::size_t kRun = 32;
    PairParts parts[kRun];
    for (std::size_t first = 1; first < list.count; first += kRun) {
        const std::size_t run = std::min(kRun, list.count - first);
        for (std::size_t t = 0; t < run; ++t) {
            const std::size_t j = list.index[first + t];
            parts[t] = pair_parts(points[i], normals[i], points[j], normals[j]);
        }
        for (std::size_t t = 0; t < run; ++t) {
            PairFeature f;
            if (parts[t].valid) f = {std::atan2(parts[t].y, parts[t].x), parts[t].f1, parts[t].f2};
            const Bins b = bins_of(f);
            column[b.b0] += inc;
            column[kBins + b.b1] += inc;
            column[2 * kBins + b.b2] += inc;
        }
    }
}

// Column i: the neighbours' SPFH weighted by inverse squared distance, each histogram scaled
// to sum to 100, plus the point's own SPFH.
void fast_histogram(std::size_t i, std::span<const Vector3d> points, const double* spfh,
                    const Neighbourhoods::List& list, double* column) {
    if (list.count <= 1) return;
    double sum0 = 0.0, sum1 = 0.0, sum2 = 0.0;
    for (std::size_t k = 1; k < list.count; ++k) {
        // The squared distance the search found for this neighbour, formed the same way.
        const double q = kdtree_detail::squared_distance<3>(points[i].data(), points[list.index[k]].data(), 3, 0.0);
        if (q == 0.0) continue;
        const double* neighbour = spfh + kRows * list.index[k];
        double g[kRows];
        for (std::size_t b = 0; b < kRows; ++b) g[b] = neighbour[b] / q;
        for (std::size_t b = 0; b < kRows; ++b) column[b] += g[b];
        // Three independent running sums, each still added to in bin order.
        for (std::size_t b = 0; b < kBins; ++b) {
            sum0 += g[b];
            sum1 += g[kBins + b];
            sum2 += g[2 * kBins + b];
        }
    }
    const double scale[3] = {sum0 != 0.0 ? 100.0 / sum0 : 0.0, sum1 != 0.0 ? 100.0 / sum1 : 0.0,
                             sum2 != 0.0 ? 100.0 / sum2 : 0.0};
    const double* own = spfh + kRows * i;
    for (std::size_t b = 0; b < kRows; ++b) column[b] = column[b] * scale[b / kBins] + own[b];
}

}  // namespace

Result<Feature> compute_fpfh_feature(const geometry::PointCloud& input, const SearchParam& param) {
    if (!input.has_normals()) return runtime_error("Failed because input point cloud has no normal.");
    const std::span<const Vector3d> points = input.points.span(), normals = input.normals.span();
    const std::size_t n = points.size();

    parallel::report_stage("FPFH features");
    KDTree tree;
    tree.build_from_points(points);
    // Every column depends on its own point's neighbourhood alone, so each pass goes through the
    // points in the tree's query order: consecutive points share most neighbours, whose
    // coordinates and histograms are then already in cache.
    const std::vector<std::uint32_t> order = tree.query_order();
    const Neighbourhoods neighbours(tree, points, param, order);

    // Each column is zeroed by the pass that fills it, on the pool, rather than all up front.
    const auto spfh = std::make_unique_for_overwrite<double[]>(kRows * n);
    parallel::parallel_for(
        n,
        [&](std::size_t pos) {
            const std::size_t i = order[pos];
            simple_histogram(i, points, normals, neighbours[i], spfh.get() + kRows * i);
        },
        16);

    Feature fpfh;
    fpfh.dimension = kRows;
    fpfh.num = n;
    fpfh.data.assign(kRows * n, 0.0);
    parallel::parallel_for(
        n,
        [&](std::size_t pos) {
            const std::size_t i = order[pos];
            fast_histogram(i, points, spfh.get(), neighbours[i], fpfh.data.data() + kRows * i);
        },
        16);
    return fpfh;
}

}  // namespace nubiro::registration
