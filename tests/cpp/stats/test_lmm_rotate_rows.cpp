// The block rotation of raw variant rows: the chunk rule, the rotation against row-by-row products (bit for bit)
// and a float64 reference, and the block loop's coverage, buffer sizing and size checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "math/blas/gemm.hpp"
#include "stats/lmm_scan/rotate_rows.hpp"
#include "testing.hpp"

namespace tavrel {
namespace {

using testing::random_floats;

// Each row rotated alone by its own product: the result every split must reproduce.
std::vector<float> rotate_one_by_one(const std::vector<float>& raw, size_t h, size_t n, const std::vector<float>& ut) {
    // Filled with -7 so any entry the per-row products failed to write would break the bit
    // comparison below.
    std::vector<float> out(h * n, -7.0f);
    // One call per row: a 1×n row times ut transposed (the true flag) with beta 0, so row i of out
    // is ut applied to raw row i. This fixes the reference that every chunk size must reproduce
    // exactly.
    for (size_t i = 0; i < h; ++i) gemm_f32(false, true, 1, n, n, raw.data() + i * n, n, ut.data(), n, 0.0f, out.data() + i * n, n);
    return out;
}

// Compares bytes rather than values, so signed zeros and NaN payloads must match too; this is
// stricter than operator==.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(LmmRotateRows, ChunkRule) {
    struct Case {
        size_t h, threads, t;
    };
    // Each case is row count, thread count and expected chunk rows; the table covers zero rows,
    // zero threads and more threads than rows.
    const Case cases[] = {{0, 8, 1},    {1, 8, 1},     {256, 8, 16},  {256, 2, 64},  {512, 1, 512},
                          {4096, 4, 128}, {33, 2, 16}, {32, 16, 32}, {33, 0, 33},  {1000, 2, 128},
                          {40, 64, 16}};
    for (const Case& c : cases) EXPECT_EQ(rotation_chunk_rows(c.h, c.threads), c.t) << c.h << " rows, " << c.threads;
}

TEST(LmmRotateRows, EverySplitGivesTheRowByRowBits) {
    // value() assumes the pool was created; the same four-thread pool is reused for every shape.
    auto pool = cached_thread_pool(4).value();
    for (size_t n : {1, 17, 40}) {
        const auto ut = random_floats(n * n, 3);
        for (size_t h : {1, 16, 33, 100}) {
            // The seed depends on h, so each height rotates different rows.
            const auto raw = random_floats(h * n, 11 + static_cast<unsigned>(h));
            const auto expect = rotate_one_by_one(raw, h, n, ut);
            // Chunk sizes cover one row, sizes that do not divide h, exactly h, more than h, and
            // whatever the chunk rule picks for four threads.
            for (size_t t : {size_t{1}, size_t{7}, size_t{16}, h, h + 5, rotation_chunk_rows(h, 4)}) {
                std::vector<float> dst(h * n, 99.0f);  // stale contents are overwritten, never read
                // The call runs through run_in_pool on the pool; whatever split t makes, the bits
                // must equal the one-row-at-a-time result.
                run_in_pool(pool, [&] { rotate_rows_by_ut(raw.data(), h, n, ut.data(), t, dst.data()); });
                EXPECT_TRUE(same_bits(dst, expect)) << "n=" << n << " h=" << h << " t=" << t;
            }
        }
    }
}

TEST(LmmRotateRows, MatchesADoublePrecisionProduct) {
    const size_t n = 50, h = 70;
    const auto ut = random_floats(n * n, 5), raw = random_floats(h * n, 6);
    std::vector<float> dst(h * n);
    // A chunk of 16 over 70 rows gives four full chunks and a last one of 6 rows (70 = 4 × 16 +
    // 6).
    rotate_rows_by_ut(raw.data(), h, n, ut.data(), 16, dst.data());
    for (size_t i = 0; i < h; ++i)
        for (size_t j = 0; j < n; ++j) {
            double r = 0.0;
            // ut[j*n+k] is row j of ut, so dst row i is expected to hold ut times raw row i, the
            // same product the gemm reference computes, here summed in double.
            for (size_t k = 0; k < n; ++k) r += double(ut[j * n + k]) * double(raw[i * n + k]);
            // The bound is absolute, not relative to the size of r.
            ASSERT_NEAR(dst[i * n + j], r, 1e-5) << i << "," << j;
        }
}

TEST(LmmRotateRows, NothingIsWrittenForEmptyShapes) {
    // Sentinel 5s: any write by either empty call would show in the final comparison.
    std::vector<float> dst(4, 5.0f);
    const std::vector<float> raw(4, 1.0f), ut(4, 1.0f);
    // Zero rows here, zero columns on the next call.
    rotate_rows_by_ut(raw.data(), 0, 2, ut.data(), 1, dst.data());
    rotate_rows_by_ut(raw.data(), 2, 0, ut.data(), 1, dst.data());
    EXPECT_EQ(dst, std::vector<float>(4, 5.0f));
}

// Runs the block loop and records, per raw row, the rotated row the tasks saw.
std::vector<float> scan_and_collect(const std::vector<float>& raw, size_t m, size_t n, const std::vector<float>& ut,
                                    uint64_t block_rows, const PoolRef& pool, std::vector<int>& visits) {
    // -1 marks rows that no task filled.
    std::vector<float> seen(m * n, -1.0f);
    visits.assign(m, 0);
    // Tasks may run concurrently; the mutex guards only the visit counters, since each raw row
    // copies into its own slot of seen.
    std::mutex guard;
    const RawRowBlocks in{raw.data(), m, n, ut.data(), block_rows};
    // The callback gets the block buffer, the raw index of the block's first row and a half-open
    // range [lo, hi) inside the block; row first + i of the input sits at block + i * n.
    const Status st = scan_rotated_blocks(in, pool, [&](const float* block, size_t first, size_t lo, size_t hi) {
        // An empty range handed to a task fails the test.
        ASSERT_LT(lo, hi);
        for (size_t i = lo; i < hi; ++i) {
            std::memcpy(seen.data() + (first + i) * n, block + i * n, n * sizeof(float));
            std::lock_guard<std::mutex> g(guard);
            ++visits[first + i];
        }
    });
    EXPECT_TRUE(st.ok());
    return seen;
}

TEST(LmmRotateRows, BlockLoopVisitsEveryRowOnceWithTheSameBits) {
    const size_t m = 70, n = 23;
    const auto ut = random_floats(n * n, 8), raw = random_floats(m * n, 9);
    const auto expect = rotate_one_by_one(raw, m, n, ut);
    // Thread counts include 0, which pool_for_threads must also accept.
    for (uint64_t threads : {0, 1, 2, 8}) {
        const PoolRef pool = pool_for_threads(threads).value();
        // Block sizes 0 and 1, sizes 7 and 33 that leave a partial last block, 256 beyond the 70
        // rows, and 2^40.
        for (uint64_t b : {uint64_t{0}, uint64_t{1}, uint64_t{7}, uint64_t{33}, uint64_t{256}, uint64_t{1} << 40}) {
            std::vector<int> visits;
            const auto seen = scan_and_collect(raw, m, n, ut, b, pool, visits);
            // Each row seen exactly once means the blocks neither overlap nor leave gaps.
            EXPECT_EQ(visits, std::vector<int>(m, 1));
            EXPECT_TRUE(same_bits(seen, expect)) << "threads=" << threads << " B=" << b;
        }
    }
}

TEST(LmmRotateRows, BufferHoldsAtMostOneBlockOfRows) {
    // The first argument is the block size and the second the row count: the result is capped at
    // the rows, and a zero block size or zero rows still gives one row.
    EXPECT_EQ(rotation_buffer_rows(0, 10), 1u);
    EXPECT_EQ(rotation_buffer_rows(7, 10), 7u);
    EXPECT_EQ(rotation_buffer_rows(uint64_t{1} << 40, 10), 10u);
    EXPECT_EQ(rotation_buffer_rows(UINT64_MAX, 3), 3u);
    EXPECT_EQ(rotation_buffer_rows(256, 0), 1u);
}

TEST(LmmRotateRows, EmptyChunkRunsNoTask) {
    const std::vector<float> ut(9, 1.0f);
    int calls = 0;
    // A null row pointer with zero rows: nothing may be dereferenced and no task may run.
    const Status st = scan_rotated_blocks(RawRowBlocks{nullptr, 0, 3, ut.data(), 256}, PoolRef(),
                                          [&](const float*, size_t, size_t, size_t) { ++calls; });
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(calls, 0);
}

TEST(LmmRotateRows, OversizedBufferIsAMemoryErrorBeforeAnyRowIsRead) {
    // Only the sizes are looked at: the row pointers are never followed.
    const RawRowBlocks in{nullptr, 4, (SIZE_MAX / 2) + 1, nullptr, 4};
    int calls = 0;
    const Status st = scan_rotated_blocks(in, PoolRef(), [&](const float*, size_t, size_t, size_t) { ++calls; });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), ErrorKind::Memory);
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace tavrel
