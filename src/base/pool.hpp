// Worker pools: the process-wide default pool and, per calling thread, a cache of pools of a requested size.
//
// Pools are oneTBB task arenas. `threads=0` means the default pool: the implicit arena (one slot per logical
// processor) unless TAVREL_NUM_THREADS names another positive size. A positive count n selects a cached arena of
// concurrency n for the calling thread: built on first use, kept for the thread's life, never shared between
// threads. The thread that runs a computation in an arena takes one of its n slots, so n threads work in all.
//
// Progress callbacks and Ctrl+C checks never run inside a pool: callers run them on their own thread between
// parallel phases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include "base/error.hpp"

namespace tavrel {

class WorkerPool {
public:
    explicit WorkerPool(size_t workers);
    size_t workers() const { return workers_; }
    tbb::task_arena& arena() { return arena_; }

private:
    size_t workers_;
    tbb::task_arena arena_;
};

using PoolRef = std::shared_ptr<WorkerPool>;

// The calling thread's pool of exactly n workers (n >= 1), built on first use and cached for the thread's life.
// A pool that cannot be built, also one of more threads than the system could start, gives RuntimeError
// "tbb pool: <reason>" and nothing is cached.
Result<PoolRef> cached_thread_pool(uint64_t n);

// A new pool of exactly n workers (n >= 1) for one call, not cached: released with its last reference. Fails as
// cached_thread_pool does, with the same "tbb pool: " prefix.
Result<PoolRef> fresh_thread_pool(uint64_t n);
// The same with the caller's error: kind, and a prefix put before the reason in place of "tbb pool: ".
Result<PoolRef> fresh_thread_pool(uint64_t n, ErrorKind kind, std::string_view prefix);

// The common policy: 0 -> the default pool (a null reference), n > 0 -> cached_thread_pool(n).
Result<PoolRef> pool_for_threads(uint64_t threads);

// Worker count of the default pool (TAVREL_NUM_THREADS when set to a positive count, else logical processors).
size_t default_pool_workers();

// Builds the default pool with exactly n threads in all (n >= 1) when it does not exist yet, before
// TAVREL_NUM_THREADS is consulted, and waits (at most a few seconds) until its worker threads have started. False,
// with nothing changed, when the default pool exists already (built by an earlier call or on first use) or the
// system cannot start n threads.
bool create_default_pool(uint64_t n);

// Worker count of a selected pool, or of the default pool for a null reference.
inline size_t pool_workers(const PoolRef& pool) { return pool ? pool->workers() : default_pool_workers(); }

namespace detail {
// The explicit default arena when TAVREL_NUM_THREADS is set; null otherwise (the implicit arena is used).
tbb::task_arena* default_arena();
}  // namespace detail

// Runs fn so that its parallel loops are split among the pool's workers (the default pool for a null reference),
// waits for it and returns its result. An exception thrown inside continues on the calling thread.
template <class F>
decltype(auto) run_in_pool(const PoolRef& pool, F&& fn) {
    if (pool) return pool->arena().execute(std::forward<F>(fn));
    if (tbb::task_arena* a = detail::default_arena()) return a->execute(std::forward<F>(fn));
    return std::forward<F>(fn)();
}

// Parallel loop over [begin, end) in chunks of `grain` indices with fixed boundaries (begin + k*grain), so that a
// computation that combines per-chunk results in chunk order does not depend on the number of threads.
// body(lo, hi) is called once per chunk.
template <class Body>
void parallel_chunks(size_t begin, size_t end, size_t grain, Body&& body) {
    if (end <= begin) return;
    if (grain == 0) grain = 1;
    const size_t n_chunks = (end - begin + grain - 1) / grain;
    if (n_chunks == 1) {
        body(begin, end);
        return;
    }
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, n_chunks, 1),
        [&](const tbb::blocked_range<size_t>& r) {
            for (size_t c = r.begin(); c != r.end(); ++c) {
                const size_t lo = begin + c * grain;
                const size_t hi = (end - lo < grain) ? end : lo + grain;
                body(lo, hi);
            }
        },
        tbb::simple_partitioner());
}

// Parallel loop over the indices [begin, end); body(i) per index, scheduled by the pool (auto partitioner).
template <class Body>
void parallel_for_each_index(size_t begin, size_t end, Body&& body) {
    if (end <= begin) return;
    tbb::parallel_for(tbb::blocked_range<size_t>(begin, end), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i) body(i);
    });
}

// Parallel loop over [begin, end) split by the scheduler (auto partitioner, sub-ranges of at least `grain`
// indices); body(lo, hi) per sub-range. For work whose result does not depend on how the range is split.
template <class Body>
void parallel_ranges(size_t begin, size_t end, Body&& body, size_t grain = 1) {
    if (end <= begin) return;
    tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, grain == 0 ? 1 : grain),
                      [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
}

// Parallel loop over the task indices [0, n), one task at a time (simple partitioner), always through the
// scheduler, also for a single task, so that every body runs in a slot of the current pool (see
// current_worker_slot).
template <class Body>
void parallel_tasks(size_t n, Body&& body) {
    if (n == 0) return;
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, n, 1),
        [&](const tbb::blocked_range<size_t>& r) {
            for (size_t t = r.begin(); t != r.end(); ++t) body(t);
        },
        tbb::simple_partitioner());
}

// Sum of kernel(lo, hi) over the chunks of [begin, end) with fixed boundaries (begin + k*grain). Integer sums
// are exact, so the result does not depend on the number of threads.
template <class Kernel>
uint64_t parallel_sum_chunks(size_t begin, size_t end, size_t grain, Kernel&& kernel) {
    if (end <= begin) return 0;
    if (grain == 0) grain = 1;
    const size_t n_chunks = (end - begin + grain - 1) / grain;
    return tbb::parallel_reduce(
        tbb::blocked_range<size_t>(0, n_chunks, 1), uint64_t{0},
        [&](const tbb::blocked_range<size_t>& r, uint64_t acc) {
            for (size_t c = r.begin(); c != r.end(); ++c) {
                const size_t lo = begin + c * grain;
                const size_t hi = (end - lo < grain) ? end : lo + grain;
                acc += kernel(lo, hi);
            }
            return acc;
        },
        [](uint64_t a, uint64_t b) { return a + b; }, tbb::simple_partitioner());
}

// Concurrency of the pool the caller runs in (1 on a pool of one thread).
inline int current_pool_concurrency() { return tbb::this_task_arena::max_concurrency(); }

// The slot of the calling thread in the pool it runs in, in [0, concurrency), or -1 outside any pool.
inline int current_worker_slot() { return tbb::this_task_arena::current_thread_index(); }

// Runs fn so that, while it waits for its own parallel work, the calling thread takes no unrelated task of the
// same pool (for once-only initialisation that such a task could re-enter).
template <class F>
decltype(auto) run_isolated(F&& fn) {
    return tbb::this_task_arena::isolate(std::forward<F>(fn));
}

}  // namespace tavrel
