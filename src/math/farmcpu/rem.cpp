/*
 * Scores candidate lead sets for the REM step of FarmCPU. select_bin_leads keeps the smallest-p
 * marker of each position bin and then the most significant bins. evaluate_rem_candidate decodes
 * those leads into an n × L pool and farmcpu_ll_score maximises a mixed-model likelihood over a
 * grid of δ. evaluate_rem_pairs fills one slot per (bin size, lead count) pair in parallel, and
 * best_rem_candidate picks the winner. The only shared input is the read-only RemContext.
 */
#include "math/farmcpu/rem.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <string>

#include "base/checked.hpp"
#include "base/pool.hpp"
#include "math/linalg/linalg.hpp"
#include "math/linalg/qr.hpp"

namespace tavrel {

namespace {

// Added to the grid's end so that rounding in repeated addition still admits the last point, such
// as v ≈ 5 after 100 steps of 0.1 from −5.
constexpr double kGridSlack = 1e-12;
// δ = e^100 makes the δI term dominate K, so a constant lead pool is scored as if it had almost no
// kinship part.
constexpr double kConstantLeadExponent = 100.0;
// The first rung tries A unchanged, and larger ridges follow only when the Cholesky factorisation
// fails.
constexpr double kRidgeLadder[] = {0.0, 1e-10, 1e-8, 1e-6};

// Bin key: the quotient whose remainder is never negative (the floor for the positive bin sizes used).
int64_t euclidean_quotient(int64_t a, int64_t b) {
    int64_t q = a / b;
    // Rounds toward minus infinity instead of zero: a = −7, b = 3 gives −2 from division, then −3,
    // since −7 = −3·3 + 2.
    if (a % b < 0) q = b > 0 ? q - 1 : q + 1;
    return q;
}

// The grid's points, counted with the scorer's own loop: more than kMaxDeltaGridPoints is refused.
Status check_delta_grid(double start, double end, double step) {
    const double limit = end + kGridSlack;
    uint64_t count = 0;
    // Uses the same update and stopping test as the scorer's loop, so both count the same points.
    // A start above the limit counts 0 points and passes.
    for (double v = start; v <= limit;) {
        if (++count > kMaxDeltaGridPoints) return runtime_error(std::string(kMsgDeltaGridTooLarge));
        const double next = v + step;
        // A step too small to change v ends the loop instead of repeating the same point forever.
        if (!(next > v)) break;
        v = next;
    }
    return {};
}

// True when every lead column has a positive finite sample variance (n >= 2).
bool lead_columns_vary(std::span<const double> pool, size_t n, size_t n_lead) {
    for (size_t j = 0; j < n_lead; ++j) {
        double sum = 0.0;
        for (size_t i = 0; i < n; ++i) sum += pool[i * n_lead + j];
        const double mean = sum / static_cast<double>(n);
        double ss = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double e = pool[i * n_lead + j] - mean;
            ss += e * e;
        }
        // Divides by n − 1; the caller calls this only with n ≥ 2. A NaN variance fails the test
        // below.
        const double var = ss / static_cast<double>(n - 1);
        if (!(var > 0.0 && std::isfinite(var))) return false;
    }
    return true;
}

// β from A·β = b: Cholesky of A + ridge·I along the ridge ladder, else LU of A itself. False when all fail.
bool solve_ridge_ladder(const std::vector<double>& a, const std::vector<double>& b, size_t k,
                        std::vector<double>& work, std::vector<size_t>& piv, std::vector<double>& beta) {
    for (const double ridge : kRidgeLadder) {
        // Each rung restarts from a fresh copy of A, because the factorisation overwrites work.
        work = a;
        if (ridge != 0.0)
            for (size_t c = 0; c < k; ++c) work[c * k + c] += ridge;
        // The factorisation fails only on a pivot that is not greater than 0.
        if (cholesky_in_place(work, k, 0.0)) {
            cholesky_solve_in_place(work, k, b, beta);
            return true;
        }
    }
    // LU runs on A without any ridge after every Cholesky rung has failed.
    work = a;
    if (!lu_factor_in_place(work, k, piv)) return false;
    lu_solve(work, k, piv, b, beta);
    return true;
}

}  // namespace

int64_t total_order_key(double v) {
    const auto bits = std::bit_cast<int64_t>(v);
    // A negative double's bits form a negative integer, and flipping its low 63 bits reverses
    // their order. For example, −2.0 ends up with a smaller key than −1.0.
    return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
}

std::vector<uint64_t> select_bin_leads(int64_t bin_size, uint64_t lead_count, std::span<const double> pvalues,
                                       std::span<const int64_t> positions) {
    const size_t m = pvalues.size();
    // Returns before the bin-size check, so lead_count 0 or no markers never fails, even with
    // bin_size < 1.
    if (lead_count == 0 || m == 0) return {};
    if (bin_size < 1) internal_failure("select_bin_leads: bin size must be >= 1");
    std::vector<int64_t> bin(m), pkey(m);
    for (size_t i = 0; i < m; ++i) {
        bin[i] = euclidean_quotient(positions[i], bin_size);
        pkey[i] = total_order_key(pvalues[i]);
    }
    // (bin, p, index) is a strict order, so an unstable sort gives the stable sort's result.
    std::vector<uint64_t> order(m);
    std::iota(order.begin(), order.end(), uint64_t{0});
    std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
        if (bin[a] != bin[b]) return bin[a] < bin[b];
        if (pkey[a] != pkey[b]) return pkey[a] < pkey[b];
        return a < b;
    });
    std::vector<uint64_t> reps;
    for (size_t q = 0; q < m; ++q)
        if (q == 0 || bin[order[q]] != bin[order[q - 1]]) reps.push_back(order[q]);
    // Representatives have distinct bins, so (p, bin) is a strict order as well.
    const auto by_p = [&](uint64_t a, uint64_t b) {
        if (pkey[a] != pkey[b]) return pkey[a] < pkey[b];
        return bin[a] < bin[b];
    };
    const size_t keep = lead_count < reps.size() ? static_cast<size_t>(lead_count) : reps.size();
    // Only the best keep entries are ordered; the rest are dropped, and the kept leads are then
    // put back into index order.
    std::partial_sort(reps.begin(), reps.begin() + static_cast<std::ptrdiff_t>(keep), reps.end(), by_p);
    reps.resize(keep);
    std::sort(reps.begin(), reps.end());
    return reps;
}

size_t best_rem_candidate(std::span<const RemCandidate> candidates) {
    size_t best = 0;
    for (size_t i = 1; i < candidates.size(); ++i)
        if (total_order_key(candidates[i].score) < total_order_key(candidates[best].score)) best = i;
    return best;
}

std::vector<uint64_t> farmcpu_lead_counts(uint64_t bound, uint64_t nbin, uint64_t m) {
    bound = std::max<uint64_t>(bound, 1);
    // For example, bound 10 and nbin 3 give step 3 and counts 3, 6, 9. With m = 5 the counts stop
    // at 6, the first count ≥ m. Because step ≤ bound, bound − step cannot wrap.
    const uint64_t step = std::max<uint64_t>(bound / std::max<uint64_t>(nbin, 1), 1);
    std::vector<uint64_t> counts;
    for (uint64_t c = step;; c += step) {
        counts.push_back(c);
        if (c >= m || c > bound - step) break;
    }
    return counts;
}

Result<double> farmcpu_ll_score(std::span<const double> y, std::span<const double> x, size_t n, size_t k,
                                std::span<const double> pool, size_t n_lead, double delta_exp_start,
                                double delta_exp_end, double delta_step, double svd_eps) {
    if (n == 0 || k == 0) return runtime_error(std::string(kMsgLlEmptyShape));
    if (y.size() != n) return runtime_error(std::string(kMsgLlYLength));
    const auto nk = checked_mul(n, k);
    if (!nk || x.size() != *nk) return runtime_error(std::string(kMsgLlXLength));
    const auto nl = checked_mul(n, n_lead);
    if (!nl || pool.size() != *nl) return runtime_error(std::string(kMsgLlPoolLength));
    if (!(std::isfinite(delta_step) && delta_step > 0.0)) return runtime_error(std::string(kMsgLlDeltaStep));

    double start = delta_exp_start, end = delta_exp_end;
    // With n < 2 the variance check is skipped, and the grid collapses to the single exponent 100.
    if (n_lead > 0 && (n < 2 || !lead_columns_vary(pool, n, n_lead))) start = end = kConstantLeadExponent;
    TV_TRY(check_delta_grid(start, end, delta_step));

    // Retained components: U1 (n×r, row-major) and d = s².
    size_t r = 0;
    std::vector<double> u1, d;
    if (n_lead > 0) {
        const SvdResult svd = svd_jacobi_thin(pool, n, n_lead);
        const size_t comps = svd.s.size();
        std::vector<size_t> kept;
        for (size_t j = 0; j < comps; ++j)
            if (svd.s[j] > svd_eps) kept.push_back(j);
        r = kept.size();
        u1.resize(n * r);
        d.resize(r);
        for (size_t q = 0; q < r; ++q) {
            d[q] = svd.s[kept[q]] * svd.s[kept[q]];
            // svd.u has comps columns per row, so kept component q is read from column kept[q].
            for (size_t i = 0; i < n; ++i) u1[i * r + q] = svd.u[i * comps + kept[q]];
        }
    }

    // U1X = U1ᵀX (r×k), U1y = U1ᵀy, and the parts X2, y2 of X and y orthogonal to U1.
    std::vector<double> u1x(r * k, 0.0), u1y(r, 0.0);
    for (size_t i = 0; i < n; ++i) {
        const double* ui = u1.data() + i * r;
        const double* xi = x.data() + i * k;
        for (size_t q = 0; q < r; ++q) {
            for (size_t c = 0; c < k; ++c) u1x[q * k + c] += ui[q] * xi[c];
            u1y[q] += ui[q] * y[i];
        }
    }
    std::vector<double> x2(x.begin(), x.end()), y2(y.begin(), y.end());
    // Subtracts U1·U1ᵀX and U1·U1ᵀy, leaving the parts of X and y in the n − r directions where
    // the covariance is δ alone.
    for (size_t i = 0; i < n && r > 0; ++i) {
        const double* ui = u1.data() + i * r;
        for (size_t c = 0; c < k; ++c) {
            double s = 0.0;
            for (size_t q = 0; q < r; ++q) s += ui[q] * u1x[q * k + c];
            x2[i * k + c] -= s;
        }
        double s = 0.0;
        for (size_t q = 0; q < r; ++q) s += ui[q] * u1y[q];
        y2[i] -= s;
    }
    // X2'X2 and X2'y2 do not depend on δ, so they are formed once and scaled by 1/δ at each grid
    // point.
    std::vector<double> x2x2(k * k, 0.0), x2y2(k, 0.0);
    for (size_t i = 0; i < n; ++i) {
        const double* xi = x2.data() + i * k;
        for (size_t a = 0; a < k; ++a) {
            for (size_t b = 0; b < k; ++b) x2x2[a * k + b] += xi[a] * xi[b];
            x2y2[a] += xi[a] * y2[i];
        }
    }

    const double nd = static_cast<double>(n);
    // The number of directions outside U1; each adds log δ to the log-determinant.
    const double free_dims = static_cast<double>(n - r);
    std::vector<double> a(k * k), b(k), beta(k), work(k * k);
    std::vector<size_t> piv(k);
    double best = -std::numeric_limits<double>::infinity();
    const double limit = end + kGridSlack;
    for (double v = start; v <= limit;) {
        const double delta = std::exp(v);
        if (delta > 0.0 && std::isfinite(delta)) {
            double logdet = 0.0;
            std::fill(a.begin(), a.end(), 0.0);
            std::fill(b.begin(), b.end(), 0.0);
            // In U1's directions the covariance has eigenvalue d_q + δ, so each such direction
            // adds weight 1/(d_q + δ) to the normal equations and log(d_q + δ) to the
            // log-determinant.
            for (size_t q = 0; q < r; ++q) {
                const double t = d[q] + delta;
                if (!(t > 0.0 && std::isfinite(t))) continue;
                logdet += std::log(t);
                const double w = 1.0 / t;
                const double* uq = &u1x[q * k];
                for (size_t i = 0; i < k; ++i) {
                    for (size_t j = 0; j < k; ++j) a[i * k + j] += w * uq[i] * uq[j];
                    b[i] += w * uq[i] * u1y[q];
                }
            }
            for (size_t e = 0; e < k * k; ++e) a[e] += x2x2[e] / delta;
            for (size_t e = 0; e < k; ++e) b[e] += x2y2[e] / delta;
            if (solve_ridge_ladder(a, b, k, work, piv, beta)) {
                double s_fixed = 0.0;
                for (size_t q = 0; q < r; ++q) {
                    double fit = 0.0;
                    for (size_t c = 0; c < k; ++c) fit += u1x[q * k + c] * beta[c];
                    const double res = u1y[q] - fit;
                    s_fixed += res * res / (d[q] + delta);
                }
                double rss2 = 0.0;
                for (size_t i = 0; i < n; ++i) {
                    double fit = 0.0;
                    for (size_t c = 0; c < k; ++c) fit += x2[i * k + c] * beta[c];
                    const double res = y2[i] - fit;
                    rss2 += res * res;
                }
                // s is the generalised residual sum of squares at β. The profile likelihood with
                // σ² = s/n gives the closed form below.
                const double s = s_fixed + rss2 / delta;
                if (s > 0.0 && std::isfinite(s)) {
                    const double ll = -0.5 * (nd * kLn2Pi + logdet + free_dims * std::log(delta)) -
                                      0.5 * (nd + nd * std::log(s / nd));
                    // Only finite, positive s values are compared, so a point with NaN or zero
                    // residual cannot become best.
                    if (ll > best) best = ll;
                }
            }
        }
        const double next = v + delta_step;
        if (!(next > v)) break;
        v = next;
    }
    // Stays −inf when every grid point failed to solve or gave an invalid s.
    if (!std::isfinite(best)) return runtime_error(std::string(kMsgLlNoValidPoint));
    return -2.0 * best;
}

RemCandidate evaluate_rem_candidate(const RemContext& ctx, int64_t bin_size, uint64_t lead_count) {
    RemCandidate out;
    // Starts at +inf, so every early return reports a failed score.
    out.score = std::numeric_limits<double>::infinity();
    try {
        out.leads = select_bin_leads(bin_size, lead_count, ctx.pvalues, ctx.positions);
        auto pool = decode_packed_columns_f64(ctx.genotypes, out.leads);
        // A decode error keeps the selected leads and returns the +inf score.
        if (!pool) return out;
        auto score = farmcpu_ll_score(ctx.y, ctx.x, ctx.n, ctx.k, *pool, out.leads.size(), kRemDeltaExpStart,
                                      kRemDeltaExpEnd, kRemDeltaStep, kRemSvdEps);
        if (score) out.score = *score;
    } catch (const std::bad_alloc&) {
        out.score = std::numeric_limits<double>::infinity();
    }
    return out;
}

std::vector<RemCandidate> evaluate_rem_pairs(const RemContext& ctx, std::span<const int64_t> bin_sizes,
                                             std::span<const uint64_t> lead_counts) {
    const size_t per_bin = lead_counts.size();
    std::vector<RemCandidate> out(bin_sizes.size() * per_bin);
    parallel_tasks(out.size(), [&](size_t t) {
        // Task t maps to bin index t / per_bin and count index t mod per_bin. Each task writes
        // only its own slot, so the list order does not depend on scheduling. With no lead counts
        // the list is empty, and no task runs.
        out[t] = evaluate_rem_candidate(ctx, bin_sizes[t / per_bin], lead_counts[t % per_bin]);
    });
    return out;
}

}  // namespace tavrel
