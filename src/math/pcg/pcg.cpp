/*
 * Runs a Jacobi-preconditioned conjugate gradient solve with float vectors and double dot
 * products, calling the caller's operator once per iteration to get q = A·p. pcg_solve_f32 drives
 * the loop. After the starting residual and after each iteration it calls pcg_progress_hook, which
 * reports progress and polls for Ctrl+C. When stage timing is on, the hook also adds its own time
 * to the shared PcgStageTimes and prints a line built by pcg_stage_timing_line. Long element-wise
 * loops and dot products run on the default pool, while the preconditioner product runs on the
 * pool the caller passes.
 */
#include "math/pcg/pcg.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/checked.hpp"
#include "base/progress.hpp"
#include "math/linalg/linalg.hpp"

namespace tavrel {

namespace {

// The element-wise updates of the solver, in fixed chunks on the default pool for long vectors (each element is
// written once, so the split does not change the result).
template <class Body>
void vector_loop(size_t m, Body&& body) {
    // Below kPcgParallelMinLength the whole range is one call of body, so short vectors make no
    // trip through the pool.
    if (m < kPcgParallelMinLength) {
        body(size_t{0}, m);
        return;
    }
    run_in_pool(PoolRef{}, [&] { parallel_chunks(0, m, 4096, body); });
}

// A Ctrl+C can arrive either as this error's own kind or wrapped in a foreign error that matches
// it, and both count.
bool is_keyboard_interrupt(const Error& e) {
    return e.kind() == ErrorKind::KeyboardInterrupt ||
           (e.foreign() && e.foreign()->matches(ErrorKind::KeyboardInterrupt));
}

}  // namespace

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string format_seconds(double seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", seconds);
    return buf;
}

std::string format_seconds_share(std::string_view name, double seconds, double total) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.*s=%.3fs (%.1f%%)", static_cast<int>(name.size()), name.data(), seconds,
                  seconds * 100.0 / total);
    return buf;
}

double pcg_dot(std::span<const float> a, std::span<const float> b) {
    // Short vectors are summed serially in index order, over the common prefix of a and b. The
    // choice of path depends only on the length, so the result does not depend on the thread
    // count.
    if (a.size() < kPcgParallelMinLength) {
        double acc = 0.0;
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) acc += static_cast<double>(a[i]) * static_cast<double>(b[i]);
        return acc;
    }
    return run_in_pool(PoolRef{}, [&] { return dot_f32_f64(a, b); });
}

std::string pcg_stage_timing_line(bool final_line, uint64_t k, uint64_t max_iter, PcgStageTimes& times,
                                  std::chrono::steady_clock::time_point solve_start) {
    // total is floored at 1e-12 s, so the percentages computed in format_seconds_share never
    // divide by zero.
    const double total = std::max(seconds_since(solve_start), 1e-12);
    const double decode = std::max(times.decode, 0.0), xmul = std::max(times.xmul, 0.0),
                 xtmul = std::max(times.xtmul, 0.0), callback = std::max(times.callback, 0.0);
    // update is the part of the elapsed time that the four measured parts do not cover, clamped at
    // 0.
    const double update = std::max(total - (decode + xmul + xtmul + callback), 0.0);
    std::string line = final_line ? "rrBLUP-PCG stage timing final iter=" : "rrBLUP-PCG stage timing iter=";
    line += std::to_string(k) + "/" + std::to_string(max_iter);
    line += " " + format_seconds_share("decode", decode, total);
    line += " " + format_seconds_share("xmul", xmul, total);
    line += " " + format_seconds_share("xtmul", xtmul, total);
    line += " " + format_seconds_share("update", update, total);
    line += " " + format_seconds_share("callback", callback, total);
    line += " total=" + format_seconds(total) + "s\n";
    return line;
}

Status pcg_progress_hook(PcgProgressContext& progress, uint64_t k, uint64_t max_iter, double rel) {
    const auto t0 = std::chrono::steady_clock::now();
    // Reports come at k = 0 on a fresh context, at max_iter, and whenever k has moved
    // progress_every past the last report. With progress_every = 10 they fall at 0, 10, 20 and so
    // on. saturating_add keeps a huge progress_every from wrapping.
    const bool report = (k == 0 && progress.last_reported == 0) || k == max_iter ||
                        k >= saturating_add(progress.last_reported, progress.progress_every);
    Interaction* inter = progress.inter;
    if (report) {
        progress.last_reported = k;
        if (inter != nullptr && inter->has_callback()) {
            if (Status s = progress.signal_polls.check_now(*inter); !s.ok()) {
                // A Ctrl+C seen at report time becomes interrupted_error; any other failure of the
                // check is passed on unchanged.
                if (is_keyboard_interrupt(s.error())) return interrupted_error();
                return s;
            }
            TV_TRY(inter->progress3(k, max_iter, rel));
        }
    }
    // Between reports the throttled poll runs on every 8th k, and any failure it returns is turned
    // into interrupted_error.
    if (k % 8 == 0 && inter != nullptr) {
        if (Status s = progress.signal_polls.poll(*inter); !s.ok()) return interrupted_error();
    }
    if (progress.stage_timing && progress.stage_times != nullptr) {
        PcgStageTimes& times = *progress.stage_times;
        std::lock_guard<std::mutex> lock(times.mu);
        // The hook's own time from t0 to here is charged to callback. The line printed below,
        // under the same lock, is not counted in it.
        times.callback += seconds_since(t0);
        // A log_every of 0 is treated as 1, which gives a line on every iteration.
        const uint64_t every = std::max<uint64_t>(progress.log_every, 1);
        if (k % every == 0 || k == max_iter) {
            const std::string line = pcg_stage_timing_line(false, k, max_iter, times, progress.solve_start);
            std::fputs(line.c_str(), stderr);
            std::fflush(stderr);
        }
    }
    return {};
}

Result<PcgResult> pcg_solve_f32(std::span<const float> b, uint64_t max_iter, double tol, double breakdown,
                                const PcgOperator& apply_a, std::span<const float> inv_diag,
                                PcgProgressContext& progress, const PoolRef& pool) {
    const size_t m = b.size();
    PcgResult res;
    // An empty system is solved by the empty x and counts as converged.
    if (m == 0) {
        res.converged = true;
        return res;
    }
    if (inv_diag.size() != m) internal_failure("pcg_solve_f32: preconditioner length differs from the RHS");
    TV_ASSIGN(res.x, try_alloc_vector<float>(m, "PCG vectors"));
    // x starts at 0, so max_iter = 0 returns x = 0, not converged, with iterations and
    // rel_residual both 0.
    if (max_iter == 0) return res;

    const double bnorm = std::sqrt(pcg_dot(b, b));
    // A NaN or infinite b is refused before any iteration.
    if (!std::isfinite(bnorm)) return runtime_error(std::string(kMsgPcgInvalidRhs));
    // The residual is measured against ‖b‖ itself, so that the test does not depend on the units of b; b = 0 is
    // solved by x = 0 at once (rel 0).
    const double nb = bnorm;
    // A negative or NaN tol becomes 0, so only an exactly zero residual then counts as converged.
    const double t = tol > 0.0 ? tol : 0.0;
    // breakdown is floored at 1e-30, and both p·Ap and z·r must exceed it for the iteration to go
    // on.
    const double f = std::max(breakdown, 1e-30);

    // With x = 0 the starting residual b − A·x is b itself, so no operator call is needed to
    // begin.
    std::vector<float> r(b.begin(), b.end());
    TV_ASSIGN(std::vector<float> z, try_alloc_vector<float>(m, "PCG vectors"));
    auto precondition = [&] {
        auto body = [&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i) z[i] = inv_diag[i] * r[i];
        };
        if (pool && pool->workers() > 0) run_in_pool(pool, [&] { parallel_chunks(0, m, 4096, body); });
        else body(0, m);
    };
    precondition();
    std::vector<float> p = z;
    double rho = pcg_dot(z, r);
    // nb = 0 gives rel = 0 here, which always meets t ≥ 0 below, so the loop's division by nb
    // never sees 0.
    double rel = nb > 0.0 ? std::sqrt(pcg_dot(r, r)) / nb : 0.0;
    TV_TRY(pcg_progress_hook(progress, 0, max_iter, rel));
    if (std::isfinite(rel) && rel <= t) {
        res.rel_residual = rel;
        res.converged = true;
        return res;
    }

    float* x = res.x.data();
    uint64_t k = 0;
    bool converged = false;
    for (;;) {
        if (k >= max_iter) break;
        TV_ASSIGN(std::vector<float> q, apply_a(p));
        if (q.size() != m)
            return runtime_error("PCG apply_a length mismatch: got " + std::to_string(q.size()) + ", expected " +
                                 std::to_string(m));
        const double pi = pcg_dot(p, q);
        // The solve stops unconverged when p·Ap is not above the floor or is NaN or infinite, so
        // alpha is formed only from a finite pi > f.
        if (!(pi > f) || !std::isfinite(pi)) break;
        const float alpha = static_cast<float>(rho / pi);
        // x and r are updated in one pass, and each index is written by exactly one chunk.
        vector_loop(m, [&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i) {
                x[i] = p[i] * alpha + x[i];
                r[i] = r[i] - q[i] * alpha;
            }
        });
        rel = std::sqrt(pcg_dot(r, r)) / nb;
        ++k;
        // The hook runs before the convergence test, so it sees every completed iteration, the
        // last one included.
        TV_TRY(pcg_progress_hook(progress, k, max_iter, rel));
        if (std::isfinite(rel) && rel <= t) {
            converged = true;
            break;
        }
        precondition();
        const double rho_new = pcg_dot(z, r);
        // A z·r at or below the floor, or one that is not finite, also ends the solve unconverged,
        // keeping x and rel from this iteration.
        if (!(rho_new > f) || !std::isfinite(rho_new)) break;
        // Only the first pass can need this guard, because the starting rho was never tested
        // against f, while every later rho is a rho_new that passed the test above.
        const double rho_safe = (std::isnan(rho) || rho < f) ? f : rho;
        const float beta = static_cast<float>(rho_new / rho_safe);
        vector_loop(m, [&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i) p[i] = p[i] * beta + z[i];
        });
        rho = rho_new;
    }
    // Every break path arrives here with converged false and rel holding the last residual
    // computed.
    res.iterations = k;
    res.rel_residual = rel;
    res.converged = converged;
    return res;
}

}  // namespace tavrel
