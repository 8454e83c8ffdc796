// The accumulation benchmark: K = X'X of simulated rows, by one multi-threaded GEMM fed in row batches or by
// single-threaded GEMMs over column tiles of K spread across the pool.
#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>


#include "base/checked.hpp"
#include "base/uninit.hpp"
#include "base/env.hpp"
#include "math/blas/blas.hpp"
#include "stats/grm/grm.hpp"
#include "stats/pipeline.hpp"

namespace tavrel {

const char* sim_bench_mode_label(SimBenchMode mode) {
    // Every mode other than SerialSgemm is labelled threadsat_reduce.
    return mode == SimBenchMode::SerialSgemm ? "serial_sgemm" : "threadsat_reduce";
}

Result<SimBenchMode> parse_sim_bench_mode(std::string_view text) {
    // For example, "  Serial " becomes "serial" and selects SerialSgemm. The error message quotes
    // the text as given.
    const std::string m = ascii_lower(trim_unicode_ws(text));
    if (m == "serial" || m == "serial_sgemm") return SimBenchMode::SerialSgemm;
    if (m == "reduce" || m == "threadsat" || m == "threadsat_reduce") return SimBenchMode::ThreadsatReduce;
    return runtime_error("unsupported mode='" + std::string(text) +
                         "', expected one of: serial_sgemm, threadsat_reduce");
}

float sim_bench_value(uint64_t seed, uint64_t v, uint64_t i) {
    // A splitmix64 finaliser over (seed, row, column): every cell is independent of the others, so rows can be
    // simulated in any order and on any thread.
    uint64_t z = seed ^ (v * 0x9E3779B97F4A7C15ULL) ^ (i * 0xBF58476D1CE4E5B9ULL);
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ULL;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // The top 53 bits are scaled into [0, 1), then mapped onto [-1, 1).
    const double u = static_cast<double>(z >> 11) * 0x1.0p-53;
    return static_cast<float>(2.0 * u - 1.0);
}

namespace {

constexpr uint64_t kDefaultBatchTargetBytes = 536870912;  // 512 MiB

uint64_t sim_batch_target_bytes() {
    // The first of the two variables with a positive, finite value wins. If that value cannot be
    // converted to bytes, the default is used.
    for (const char* name : {"TQ_GRM_SIM_BATCH_TARGET_MB", "TQ_GRM_SIM_L3_HALF_MB"}) {
        const auto v = read_env_f64(name);
        if (v && *v > 0.0 && std::isfinite(*v)) return mib_to_bytes(*v).value_or(kDefaultBatchTargetBytes);
    }
    return kDefaultBatchTargetBytes;
}

// threads is the requested count, with 0 meaning none was requested. total_threads is the resolved
// count. pool is only set when threads is nonzero.
struct SimBenchJob {
    uint64_t n_rows = 0;
    uint64_t n_samples = 0;
    uint64_t seed = 0;
    uint64_t total_threads = 1;
    uint64_t repeats = 1;
    uint64_t threads = 0;
    uint64_t batch_rows = 1;
    PoolRef pool;
    SimBenchMode mode = SimBenchMode::ThreadsatReduce;
};

Result<SimBenchResult> grm_sim_bench_kernel(const SimBenchJob& job) {
    const uint64_t ns = job.n_samples, nr = job.n_rows;
    // Buffer sizes and int-sized BLAS dimensions are checked before any allocation. X can stay
    // uninitialised because every cell is written below.
    TV_ASSIGN(const size_t x_cells, buffer_elems(nr, ns, "grm_sim_bench_f32"));
    TV_ASSIGN(const size_t k_cells, buffer_elems(ns, ns, "grm_sim_bench_f32"));
    TV_ASSIGN(const int n_int, blas_dim(ns, "n_samples"));
    TV_ASSIGN(const int rows_int, blas_dim(nr, "n_rows"));
    TV_ASSIGN(auto X, try_alloc_uninit<float>(x_cells, "grm_sim_bench_f32"));
    TV_ASSIGN(auto K, try_alloc_vector<float>(k_cells, "grm_sim_bench_f32"));

    // Rows are independent: simulated in parallel, each centred on its own float32 mean (sum in column order).
    run_in_pool(job.pool, [&] {
        parallel_ranges(0, nr, [&](uint64_t lo, uint64_t hi) {
            for (uint64_t v = lo; v != hi; ++v) {
                float* row = X.data() + v * ns;
                float sum = 0.0f;
                for (uint64_t i = 0; i < ns; ++i) {
                    row[i] = sim_bench_value(job.seed, v, i);
                    sum = sum + row[i];
                }
                // The mean is taken in float32. For example, four cells summing to 0.8 give 0.2,
                // which is subtracted from each.
                const float mean = sum / static_cast<float>(ns);
                for (uint64_t i = 0; i < ns; ++i) row[i] = row[i] - mean;
            }
        });
    });

    uint64_t tile = 0;
    if (const auto t = read_env_u64("TQ_GRM_SIM_TILE_COLS"); t && *t > 0) {
        tile = std::min(ns, *t);
    } else {
        const uint64_t f = 2 * std::max<uint64_t>(job.total_threads, 1);
        // Default tile size: ceil(ns / 2T), clamped to [64, 1024] and at most ns. For example, ns
        // = 10000 and T = 8 give 625 columns and 16 tiles.
        tile = std::min<uint64_t>(1024, std::min(ns, std::max<uint64_t>(64, (ns + f - 1) / f)));
    }
    const uint64_t n_tiles = (ns + tile - 1) / tile;

    SimBenchResult res;
    res.best_seconds = std::numeric_limits<double>::infinity();
    for (uint64_t rep = 0; rep < job.repeats; ++rep) {
        const auto t0 = StageClock::now();
        if (job.mode == SimBenchMode::ThreadsatReduce) {
            // Each tile's GEMM runs on one BLAS thread because the pool supplies the parallelism.
            // The guard restores the previous count afterwards.
            BlasThreadGuard one(1);
            run_in_pool(job.pool, [&] {
                parallel_ranges(0, n_tiles, [&](uint64_t t0, uint64_t t1) {
                    for (uint64_t t = t0; t != t1; ++t) {
                        const uint64_t c0 = t * tile;
                        const int cols = static_cast<int>(std::min(tile, ns - c0));
                        // Each tile writes its own columns of K with beta 0, so tiles never touch
                        // each other's output and each repeat overwrites the previous one.
                        blas_sgemm(Trans::No, Trans::Yes, n_int, cols, rows_int, X.data(), n_int, X.data() + c0, n_int,
                                   0.0f, K.data() + c0 * ns, n_int);
                    }
                });
            });
        } else {
            // BLAS gets the requested threads, else every resolved thread, capped at the int
            // maximum.
            const uint64_t bt = std::max<uint64_t>(job.threads > 0 ? job.threads : job.total_threads, 1);
            BlasThreadGuard guard(std::min<uint64_t>(bt, 2147483647ULL));
            for (uint64_t b0 = 0; b0 < nr; b0 += job.batch_rows) {
                const int rows = static_cast<int>(std::min(job.batch_rows, nr - b0));
                // beta 0 on the first batch overwrites what an earlier repeat left in K; later
                // batches add on with beta 1.
                blas_sgemm(Trans::No, Trans::Yes, n_int, n_int, rows, X.data() + b0 * ns, n_int, X.data() + b0 * ns,
                           n_int, b0 == 0 ? 0.0f : 1.0f, K.data(), n_int);
            }
        }
        const double elapsed = seconds_since(t0);
        // The trace (K[i·(ns+1)] is the diagonal) and the total are recorded only for the fastest
        // repeat, so they match the timing reported.
        if (elapsed < res.best_seconds) {
            res.best_seconds = elapsed;
            double trace = 0.0, sum = 0.0;
            for (uint64_t i = 0; i < ns; ++i) trace += static_cast<double>(K[i * (ns + 1)]);
            for (const float v : K) sum += static_cast<double>(v);
            res.trace = trace;
            res.sum = sum;
        }
    }
    // For example, nr = 1000 and ns = 2000 give 8e9 flops; at 2 seconds that is 4 GFLOPS.
    const double flops = 2.0 * static_cast<double>(nr) * static_cast<double>(ns) * static_cast<double>(ns);
    res.gflops = (res.best_seconds > 0.0 && std::isfinite(res.best_seconds)) ? flops / res.best_seconds / 1e9 : 0.0;
    res.threads = job.total_threads;
    res.mode = job.mode;
    return res;
}

}  // namespace

Result<SimBenchResult> run_grm_sim_bench_f32(const GrmSimBenchArgs& args) {
    const uint64_t n_rows = args.n_rows, n_samples = args.n_samples, batch_rows = args.batch_rows;
    const uint64_t threads = args.threads, repeats = args.repeats, seed = args.seed;
    // Zero sizes are refused before the mode is parsed.
    if (n_rows == 0 || n_samples == 0) return runtime_error("n_rows and n_samples must both be > 0");
    SimBenchJob job;
    TV_ASSIGN(job.mode, parse_sim_bench_mode(args.mode.value_or("threadsat_reduce")));
    uint64_t per_row = 0;
    // per_row is the float32 bytes of one row. On overflow it saturates, making target_rows 0,
    // which the 64-row floor then covers.
    if (__builtin_mul_overflow(uint64_t{4}, n_samples, &per_row)) per_row = std::numeric_limits<uint64_t>::max();
    const uint64_t target_rows = sim_batch_target_bytes() / per_row;
    // For example, ns = 10000 gives 536870912 / 40000 = 13421 target rows, which beats a
    // batch_rows of 1024, so batch_rows only acts as a lower bound, and the result is capped by
    // n_rows.
    job.batch_rows =
        std::min(n_rows, std::max(std::max<uint64_t>(batch_rows, 1), std::max<uint64_t>(target_rows, 64)));
    job.repeats = std::max<uint64_t>(repeats, 1);
    job.n_rows = n_rows;
    job.n_samples = n_samples;
    job.seed = seed;
    job.threads = threads;
    if (threads > 0) {
        // An explicit thread count uses a cached pool and reports its actual worker count.
        // Otherwise no pool is set and the logical processor count is reported.
        TV_ASSIGN(job.pool, cached_thread_pool(threads));
        job.total_threads = job.pool->workers();
    } else {
        const unsigned hw = std::thread::hardware_concurrency();
        job.total_threads = hw > 0 ? hw : 1;
    }
    return grm_sim_bench_kernel(job);
}

}  // namespace tavrel
