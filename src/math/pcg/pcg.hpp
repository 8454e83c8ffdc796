// Preconditioned conjugate gradients in single-precision vectors with double-precision reductions: the solver of
// the rrBLUP ridge system (X'X + λI)·β = X'y, its progress hook (callback, Ctrl+C, stage timing lines) and the
// shared timing accumulators.
//
// The operator is handed in as a function, so the solver knows nothing of packed markers. Every dot product and
// norm is summed in fixed chunks joined in chunk order, so a solve gives the same bits for any thread count.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/interact.hpp"
#include "base/pool.hpp"
#include "base/progress.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgPcgInvalidRhs = "PCG invalid RHS norm.";

// Vector loops (dot products, norms, the x/r and p updates) switch to the default pool from this length on.
inline constexpr size_t kPcgParallelMinLength = 16384;

// The seconds spent in the parts of one solve, shared by the operator, the hook and the driver (under `mu`).
struct PcgStageTimes {
    std::mutex mu;
    double decode = 0.0;
    double xmul = 0.0;
    double xtmul = 0.0;
    double callback = 0.0;
};

struct PcgProgressContext {
    uint64_t last_reported = 0;
    uint64_t progress_every = 1;
    Interaction* inter = nullptr;  // the caller's callback and Ctrl+C checks; null: neither
    SignalPollThrottle signal_polls;  // spaces the checks made without a report
    bool stage_timing = false;
    PcgStageTimes* stage_times = nullptr;
    uint64_t log_every = 100;
    std::chrono::steady_clock::time_point solve_start = std::chrono::steady_clock::now();
};

struct PcgResult {
    std::vector<float> x;
    uint64_t iterations = 0;
    double rel_residual = 0.0;
    bool converged = false;
};

// q = A·p, m values.
using PcgOperator = std::function<Result<std::vector<float>>(std::span<const float> p)>;

// Solves A·x = b with the Jacobi preconditioner inv_diag. `pool` (null: none) runs the preconditioner product.
Result<PcgResult> pcg_solve_f32(std::span<const float> b, uint64_t max_iter, double tol, double breakdown,
                                const PcgOperator& apply_a, std::span<const float> inv_diag,
                                PcgProgressContext& progress, const PoolRef& pool);

// The report, Ctrl+C and timing step after iteration k (0: before the first).
Status pcg_progress_hook(PcgProgressContext& progress, uint64_t k, uint64_t max_iter, double rel);

// Σ a_i·b_i in double precision from float32 operands, in fixed chunks (default pool from kPcgParallelMinLength).
double pcg_dot(std::span<const float> a, std::span<const float> b);

// "name=1.234s (12.3%)" pieces of the timing lines.
std::string format_seconds_share(std::string_view name, double seconds, double total);
// Seconds with three decimals.
std::string format_seconds(double seconds);
double seconds_since(std::chrono::steady_clock::time_point t0);

// "rrBLUP-PCG stage timing [final ]iter=k/max ... total=...s".
std::string pcg_stage_timing_line(bool final_line, uint64_t k, uint64_t max_iter, PcgStageTimes& times,
                                  std::chrono::steady_clock::time_point solve_start);

}  // namespace tavrel
