// Where writers put their bytes, and the two ways they fill it from the worker pool.
//
// A writer streams pieces in order through `write`. A regular file also takes pieces at given
// offsets (`write_at`): a body of fixed-size rows is then filled on the pool a batch at a time
// and each batch written at its own place while the next is filled, with no pass that gathers
// the whole body in memory first.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fetch_ahead.hpp"
#include "core/parallel.hpp"

namespace nubiro::io {

// Returns false to stop (a failed file write); the writer then returns false too.
using Sink = std::function<bool(std::string_view)>;

struct Output {
    Sink write;
    std::function<bool(std::uint64_t offset, std::string_view piece)> write_at;  // may be empty
    std::function<void(std::uint64_t offset, std::uint64_t length)> reserve;   // may be empty
};

// Rows of a variable size (text), rows(begin, end, buffer) appending rows [begin, end) to
// `buffer`: blocks are formatted in parallel, each into its own reused buffer, and handed to
// `write` in row order.
template <class Rows>
bool write_rows_in_order(std::size_t n, Rows&& rows, const Sink& write) {
    constexpr std::size_t kRowsPerBlock = 8192, kBlocksPerBatch = 16;
    std::vector<std::string> blocks(std::min(kBlocksPerBatch, (n + kRowsPerBlock - 1) / kRowsPerBlock));
    for (std::size_t first = 0; first < n; first += kRowsPerBlock * kBlocksPerBatch) {
        const std::size_t batch_rows = std::min(n - first, kRowsPerBlock * kBlocksPerBatch);
        const std::size_t count = (batch_rows + kRowsPerBlock - 1) / kRowsPerBlock;
        parallel::parallel_for(count, [&](std::size_t b) {
            const std::size_t begin = first + b * kRowsPerBlock;
            blocks[b].clear();
            rows(begin, std::min(begin + kRowsPerBlock, first + batch_rows), blocks[b]);
        });
        for (std::size_t b = 0; b < count; ++b)
            if (!write(blocks[b])) return false;
        parallel::check_cancelled();
    }
    return true;
}

// Rows of `row_size` bytes starting at byte `at`; fill(begin, end, dst) writes rows
// [begin, end) at dst, (end - begin) * row_size bytes. Without `write_at` (a pipe, memory), the
// blocks go through `write` in order.
//
// A file takes one write at a time (the kernel holds its lock while it copies a piece in), so
// writers on several threads only wait for each other. Instead the rows go in batches of a few
// blocks through two buffers: while one thread writes a batch with one call, the others fill
// the next batch's blocks, and filling is faster than the copy into the file.
template <class Fill>
bool write_rows_at(std::uint64_t at, std::size_t n, std::size_t row_size, Fill&& fill, const Output& out) {
    if (!out.write_at) {
        auto rows = [&](std::size_t begin, std::size_t end, std::string& buffer) {
            const std::size_t start = buffer.size();
            buffer.resize(start + (end - begin) * row_size);
            fill(begin, end, buffer.data() + start);
        };
        return write_rows_in_order(n, rows, out.write);
    }
    if (n == 0) return true;
    constexpr std::size_t kBlockBytes = std::size_t{256} << 10, kBlocksPerBatch = 8;
    const std::size_t block_rows = std::max<std::size_t>(1, kBlockBytes / std::max<std::size_t>(row_size, 1));
    const std::size_t batch_rows = block_rows * kBlocksPerBatch;
    const std::size_t batches = (n + batch_rows - 1) / batch_rows;
    const std::size_t batch_bytes = std::min(n, batch_rows) * row_size;
    if (out.reserve) out.reserve(at, std::uint64_t{n} * row_size);
    // Two batches, grown, never shrunk or cleared: every byte written is filled first.
    thread_local std::vector<char> buffers;
    if (buffers.size() < 2 * batch_bytes) buffers.resize(2 * batch_bytes);
    char* const two_batches = buffers.data();  // the workers see their own thread_local, not this one
    bool failed = false;  // set by the writing task only
    for (std::size_t k = 0; k <= batches; ++k) {
        const std::size_t first = k * batch_rows;
        const std::size_t blocks = k < batches ? (std::min(n - first, batch_rows) + block_rows - 1) / block_rows : 0;
        // Task 0 writes batch k - 1; task 1 + j fills block j of batch k.
        parallel::parallel_for(1 + blocks, [&](std::size_t task) {
            if (task == 0) {
                if (k == 0) return;
                const std::size_t begin = first - batch_rows, end = std::min(first, n);
                const char* batch = two_batches + (k - 1) % 2 * batch_bytes;
                failed = !out.write_at(at + begin * row_size, {batch, (end - begin) * row_size});
                return;
            }
            const std::size_t begin = first + (task - 1) * block_rows;
            const std::size_t end = std::min(begin + block_rows, n);
            fill(begin, end, two_batches + k % 2 * batch_bytes + (task - 1) * block_rows * row_size);
        });
        if (failed) return false;
    }
    return true;
}

}  // namespace nubiro::io
