// The per-thread pool cache and the parallel loop helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <oneapi/tbb/task_arena.h>

#include "base/pool.hpp"

using namespace tavrel;

namespace {
// The set of threads that ran the chunks of one parallel loop, and its peak concurrency.
struct LoopTrace {
    std::set<std::thread::id> threads;
    int peak = 0;
};

LoopTrace trace_loop(const PoolRef& pool, size_t chunks) {
    LoopTrace t;
    std::mutex m;
    std::atomic<int> live{0};
    run_in_pool(pool, [&] {
        parallel_chunks(0, chunks, 1, [&](size_t, size_t) {
            const int now = ++live;
            {
                std::lock_guard<std::mutex> g(m);
                t.threads.insert(std::this_thread::get_id());
                t.peak = std::max(t.peak, now);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --live;
        });
    });
    return t;
}
}  // namespace

TEST(Pools, SameCountSameThreadReusesThePool) {
    auto a = cached_thread_pool(4);
    auto b = cached_thread_pool(4);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->get(), b->get());
    EXPECT_EQ((*a)->workers(), 4u);
    auto c = cached_thread_pool(2);
    ASSERT_TRUE(c.ok());
    EXPECT_NE(a->get(), c->get());
}

TEST(Pools, OtherThreadsGetTheirOwnPool) {
    auto mine = cached_thread_pool(3);
    ASSERT_TRUE(mine.ok());
    WorkerPool* theirs = nullptr;
    std::thread t([&] { theirs = cached_thread_pool(3)->get(); });
    t.join();
    EXPECT_NE(theirs, nullptr);
    EXPECT_NE(theirs, mine->get());
}

TEST(Pools, PoolBoundsConcurrency) {
    auto one = cached_thread_pool(1);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(trace_loop(*one, 32).peak, 1);
    auto three = cached_thread_pool(3);
    ASSERT_TRUE(three.ok());
    EXPECT_LE(trace_loop(*three, 64).peak, 3);
    EXPECT_EQ(run_in_pool(*three, [] { return tbb::this_task_arena::max_concurrency(); }), 3);
}

TEST(Pools, PoolLargerThanTheMachineGetsAllItsThreads) {
    const size_t n = std::thread::hardware_concurrency() + 2;
    auto big = cached_thread_pool(n);
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(run_in_pool(*big, [] { return tbb::this_task_arena::max_concurrency(); }), static_cast<int>(n));
}

// oneTBB would end the process when it cannot start a worker later on: a pool of more threads than the system can
// start is refused when it is built, nothing is cached, and later requests still work.
TEST(Pools, PoolBeyondTheSystemsThreadsIsRefused) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto huge = cached_thread_pool(1000000000);
        ASSERT_FALSE(huge.ok());
        EXPECT_EQ(huge.error().kind(), ErrorKind::Runtime);
        EXPECT_EQ(huge.error().text().rfind("tbb pool: cannot start 1000000000 worker threads", 0), 0u)
            << huge.error().text();
    }
    auto two = cached_thread_pool(2);
    ASSERT_TRUE(two.ok());
    EXPECT_LE(trace_loop(*two, 16).threads.size(), 2u);
}

// A fresh pool is never shared with the cache or another call, has exactly its size, and is refused as a cached one
// would be when the system cannot start its threads.
TEST(Pools, FreshPoolIsNewEveryTime) {
    auto cached = cached_thread_pool(3);
    auto a = fresh_thread_pool(3);
    auto b = fresh_thread_pool(3);
    ASSERT_TRUE(cached.ok() && a.ok() && b.ok());
    EXPECT_NE(a->get(), b->get());
    EXPECT_NE(a->get(), cached->get());
    EXPECT_EQ(a->use_count(), 1);
    EXPECT_EQ(run_in_pool(*a, [] { return tbb::this_task_arena::max_concurrency(); }), 3);
    EXPECT_LE(trace_loop(*b, 32).peak, 3);
    auto huge = fresh_thread_pool(1000000000);
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().kind(), ErrorKind::Runtime);
    EXPECT_EQ(huge.error().text().rfind("tbb pool: cannot start 1000000000 worker threads", 0), 0u);
}

TEST(Pools, DefaultPoolPolicy) {
    auto none = pool_for_threads(0);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->get(), nullptr);
    EXPECT_GE(default_pool_workers(), 1u);
    EXPECT_EQ(pool_workers(*none), default_pool_workers());
}

TEST(Pools, ExceptionInWorkerReachesCaller) {
    auto pool = cached_thread_pool(2);
    ASSERT_TRUE(pool.ok());
    EXPECT_THROW(run_in_pool(*pool,
                             [] {
                                 parallel_chunks(0, 100, 1, [](size_t lo, size_t) {
                                     if (lo == 57) throw InternalFailure("boom");
                                 });
                             }),
                 InternalFailure);
}

TEST(Pools, ParallelChunksCoverTheRangeWithFixedBoundaries) {
    std::vector<std::pair<size_t, size_t>> seen;
    std::mutex m;
    parallel_chunks(5, 31, 7, [&](size_t lo, size_t hi) {
        std::lock_guard<std::mutex> g(m);
        seen.emplace_back(lo, hi);
    });
    std::sort(seen.begin(), seen.end());
    std::vector<std::pair<size_t, size_t>> expect{{5, 12}, {12, 19}, {19, 26}, {26, 31}};
    EXPECT_EQ(seen, expect);
}

// ctest runs the pool tests a second time with TAVREL_NUM_THREADS=3.
TEST(Pools, DefaultPoolSizeFromEnvironment) {
    const char* v = std::getenv("TAVREL_NUM_THREADS");
    if (v == nullptr) GTEST_SKIP() << "TAVREL_NUM_THREADS not set";
    const size_t n = std::strtoul(v, nullptr, 10);
    EXPECT_EQ(default_pool_workers(), n);
    auto none = pool_for_threads(0);
    EXPECT_LE(trace_loop(*none, 64).peak, static_cast<int>(n));
    EXPECT_EQ(run_in_pool(*none, [] { return tbb::this_task_arena::max_concurrency(); }), static_cast<int>(n));
}
