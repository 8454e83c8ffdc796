#include "base/pool.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include "base/env.hpp"

namespace tavrel {

namespace {

// oneTBB starts at most (logical processors - 1) workers unless a global_control allows more. A pool of n > the
// machine's size must still get n threads, so the allowance is raised to the largest size asked for so far.
void ensure_parallelism(size_t n) {
    static std::mutex m;
    static std::unique_ptr<tbb::global_control> control;
    static size_t allowed = 0;
    std::lock_guard<std::mutex> lock(m);
    if (allowed == 0) allowed = static_cast<size_t>(tbb::info::default_concurrency());
    if (n <= allowed) return;
    // With several controls alive the smallest wins, so the old one goes before the new one is made.
    control.reset();
    control = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, n);
    allowed = n;
}

std::optional<uint64_t> read_proc_u64(const char* path) {
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return std::nullopt;
    unsigned long long v = 0;
    const bool ok = std::fscanf(f, "%llu", &v) == 1;
    std::fclose(f);
    if (!ok) return std::nullopt;
    return static_cast<uint64_t>(v);
}

// How many more threads the operating system could start now, at most: the kernel's thread and process-id
// limits, the user's process limit and the memory-map limit (a thread stack takes two maps), less the threads
// already running on the machine. oneTBB starts its workers on demand and ends the process when it cannot start
// one, so a pool that could never get its threads is refused when it is built instead.
uint64_t startable_threads() {
    uint64_t limit = std::numeric_limits<uint64_t>::max();
    if (auto v = read_proc_u64("/proc/sys/kernel/threads-max")) limit = std::min(limit, *v);
    if (auto v = read_proc_u64("/proc/sys/kernel/pid_max")) limit = std::min(limit, *v);
    if (auto v = read_proc_u64("/proc/sys/vm/max_map_count")) limit = std::min(limit, *v / 2);
    rlimit rl{};
    if (getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        limit = std::min<uint64_t>(limit, static_cast<uint64_t>(rl.rlim_cur));
    // The fourth field of /proc/loadavg is "running/total" scheduling entities (threads) of the whole machine.
    uint64_t running = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        double l1, l5, l15;
        unsigned long long r = 0, total = 0;
        if (std::fscanf(f, "%lf %lf %lf %llu/%llu", &l1, &l5, &l15, &r, &total) == 5) running = total;
        std::fclose(f);
    }
    return limit > running ? limit - running : 0;
}

struct DefaultPool {
    size_t workers = 0;
    std::unique_ptr<tbb::task_arena> arena;  // set when TAVREL_NUM_THREADS or create_default_pool chose the size
};

// The default pool, built once: by create_default_pool, or on first use from TAVREL_NUM_THREADS. Never destroyed.
std::mutex g_default_mutex;
std::atomic<const DefaultPool*> g_default{nullptr};

const DefaultPool& default_pool() {
    if (const DefaultPool* p = g_default.load(std::memory_order_acquire)) return *p;
    std::lock_guard<std::mutex> lock(g_default_mutex);
    if (const DefaultPool* p = g_default.load(std::memory_order_relaxed)) return *p;
    auto* p = new DefaultPool;
    p->workers = static_cast<size_t>(tbb::info::default_concurrency());
    if (auto v = env_get_utf8("TAVREL_NUM_THREADS")) {
        auto n = parse_u64(trim_unicode_ws(*v));
        if (n && *n > 0 && *n <= (1u << 16) && *n <= startable_threads()) {
            p->workers = static_cast<size_t>(*n);
            ensure_parallelism(p->workers);
            p->arena = std::make_unique<tbb::task_arena>(static_cast<int>(p->workers));
        }
    }
    if (p->workers == 0) p->workers = 1;
    g_default.store(p, std::memory_order_release);
    return *p;
}

// oneTBB starts a pool's workers when work first asks for them. Waiting for all of them to start means running n
// tasks that each hold their thread until every one has begun: the n slots of the arena are then all taken. A
// worker that does not come within the time limit (the machine is overloaded) ends the wait, not the program.
void wait_for_workers(tbb::task_arena& arena, size_t n) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    std::atomic<size_t> started{0};
    arena.execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<size_t>(0, n, 1),
            [&](const tbb::blocked_range<size_t>& r) {
                for (size_t t = r.begin(); t != r.end(); ++t) {
                    started.fetch_add(1, std::memory_order_acq_rel);
                    while (started.load(std::memory_order_acquire) < n && Clock::now() < deadline)
                        std::this_thread::yield();
                }
            },
            tbb::simple_partitioner());
    });
}

struct ThreadPoolCache {
    std::unordered_map<uint64_t, PoolRef> pools;
    bool in_request = false;
};

thread_local ThreadPoolCache tls_cache;

// A new pool of n >= 1 workers, or an error of the given kind: the prefix, then the reason.
Result<PoolRef> build_pool(uint64_t n, ErrorKind kind = ErrorKind::Runtime, std::string_view prefix = "tbb pool: ") {
    const std::string head(prefix);
    if (n > static_cast<uint64_t>(std::numeric_limits<int>::max()))
        return Error(kind, head + "thread count " + std::to_string(n) + " is too large");
    if (const uint64_t room = startable_threads(); n > room)
        return Error(kind, head + "cannot start " + std::to_string(n) +
                               " worker threads: the system can start at most " + std::to_string(room) + " more");
    try {
        ensure_parallelism(static_cast<size_t>(n));
        return std::make_shared<WorkerPool>(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        return Error(kind, head + e.what());
    }
}

}  // namespace

WorkerPool::WorkerPool(size_t workers) : workers_(workers), arena_(static_cast<int>(workers)) {
    arena_.initialize();
}

namespace detail {
tbb::task_arena* default_arena() { return default_pool().arena.get(); }
}  // namespace detail

size_t default_pool_workers() { return default_pool().workers; }

bool create_default_pool(uint64_t n) {
    if (n == 0 || n > static_cast<uint64_t>(std::numeric_limits<int>::max())) return false;
    DefaultPool* p = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_default_mutex);
        if (g_default.load(std::memory_order_relaxed) != nullptr) return false;
        if (n > startable_threads()) return false;
        try {
            auto pool = std::make_unique<DefaultPool>();
            pool->workers = static_cast<size_t>(n);
            ensure_parallelism(pool->workers);
            pool->arena = std::make_unique<tbb::task_arena>(static_cast<int>(n));
            pool->arena->initialize();
            p = pool.release();
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception&) {
            return false;
        }
        g_default.store(p, std::memory_order_release);
    }
    wait_for_workers(*p->arena, p->workers);
    return true;
}

Result<PoolRef> cached_thread_pool(uint64_t n) {
    if (n == 0) internal_failure("cached_thread_pool called with 0 threads");
    ThreadPoolCache& cache = tls_cache;
    if (cache.in_request) internal_failure("cached_thread_pool: nested request");
    cache.in_request = true;
    struct Reset {
        ThreadPoolCache& c;
        ~Reset() { c.in_request = false; }
    } reset{cache};

    if (auto it = cache.pools.find(n); it != cache.pools.end()) return it->second;
    TV_ASSIGN(PoolRef pool, build_pool(n));
    cache.pools.emplace(n, pool);
    return pool;
}

Result<PoolRef> fresh_thread_pool(uint64_t n) {
    if (n == 0) internal_failure("fresh_thread_pool called with 0 threads");
    return build_pool(n);
}

Result<PoolRef> fresh_thread_pool(uint64_t n, ErrorKind kind, std::string_view prefix) {
    if (n == 0) internal_failure("fresh_thread_pool called with 0 threads");
    return build_pool(n, kind, prefix);
}

Result<PoolRef> pool_for_threads(uint64_t threads) {
    if (threads == 0) return PoolRef();
    return cached_thread_pool(threads);
}

}  // namespace tavrel
