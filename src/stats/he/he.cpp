/*
 * Estimates genetic and residual variance components by Haseman–Elston moment regression on packed
 * genotype rows. run_he_pcg_bed prepares the training samples, phenotype and covariates and fills
 * an HeCoreInput; run_he_core_without_gil sets the BLAS thread count around he_regression_core.
 * The core validates its input, builds per-row standardisation and the covariate projection, and
 * forms the phenotype's quadratic forms. It then estimates two traces block by block with
 * Rademacher or unit probes, solves the 2 × 2 system and projects the solution onto non-negative
 * variances. HeTiming holds the stage times of one core call and is logged to stderr only when the
 * timing variable is set.
 */
#include "stats/he/he.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/checked.hpp"
#include "base/env.hpp"
#include "math/bedmath/bedmath.hpp"
#include "math/blas/blas.hpp"
#include "math/linalg/qr.hpp"
#include "math/pcg/pcg.hpp"
#include "stats/he/operators.hpp"

namespace tavrel {

namespace {

using Clock = std::chrono::steady_clock;

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

// Stage timers of one core call. `a` collects the GRM product times of the K·Py step and `b` those
// of the trace loop, so the trace stage's own share is its wall time less b's three parts.
struct HeTiming {
    bool on = false;
    Clock::time_point t0;
    double train_maf = 0.0;
    GrmProductTimes a, b;
    Clock::time_point trace_start;
    bool trace_started = false;
};

// Every share is taken over the elapsed total, floored at 1e-12 s so that an immediate log never
// divides by zero. "other" is what remains after the named stages, clamped at 0.
void log_he_stage_timing(std::string_view stage, uint64_t done, uint64_t batches, const HeTiming& t) {
    const double total = seconds_since(t.t0);
    const double denom = std::max(total, 1e-12);
    const double decode = t.a.decode + t.b.decode, xmul = t.a.xmul + t.b.xmul, xtmul = t.a.xtmul + t.b.xtmul;
    const double trace =
        t.trace_started ? std::max(seconds_since(t.trace_start) - (t.b.decode + t.b.xmul + t.b.xtmul), 0.0) : 0.0;
    const double other = std::max(total - t.train_maf - decode - xmul - xtmul - trace, 0.0);
    std::string line = "HE stage timing " + std::string(stage) + " batch=" + std::to_string(done) + "/" +
                       std::to_string(batches);
    line += " " + format_seconds_share("train_maf", t.train_maf, denom);
    line += " " + format_seconds_share("decode", decode, denom);
    line += " " + format_seconds_share("xmul", xmul, denom);
    line += " " + format_seconds_share("xtmul", xtmul, denom);
    line += " " + format_seconds_share("trace", trace, denom);
    line += " " + format_seconds_share("other", other, denom);
    line += " total=" + format_seconds(total) + "s\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// Batches between trace-stage log lines: the environment value when it parses as a positive
// integer, else 8. The loop also logs the last batch.
uint64_t he_log_every() {
    const auto v = env_get_utf8(kHeStageLogEveryEnv);
    if (!v) return 8;
    const auto parsed = parse_env_usize(*v);
    return parsed && *parsed > 0 ? *parsed : 8;
}

Error mismatch(std::string_view what, size_t got, size_t expected) {
    return runtime_error(std::string(what) + " length mismatch: got " + std::to_string(got) + ", expected " +
                         std::to_string(expected));
}

// The used SNP rows number row_flip.size(), and row_maf must match that count. With a row index,
// each entry must name an existing packed row; for example, packed_len 300 with bytes_per_row 25
// allows rows 0..11. Without a row index, the payload must hold exactly the used rows.
Status check_core_input(const HeCoreInput& in) {
    const size_t m = in.row_flip.size();
    if (in.n_samples == 0) return runtime_error("n_samples must be > 0");
    if (m == 0) return runtime_error("SNP row count must be > 0");
    if (in.row_maf.size() != m) return mismatch("row_maf", in.row_maf.size(), m);
    if (in.bytes_per_row == 0 || in.packed_len % in.bytes_per_row != 0)
        return runtime_error("packed payload size mismatch");
    const size_t packed_rows = in.packed_len / in.bytes_per_row;
    if (in.row_index) {
        if (in.row_index->size() != m) return mismatch("packed row index", in.row_index->size(), m);
        for (uint64_t r : *in.row_index)
            if (r >= packed_rows) return runtime_error("packed row index out of bounds");
    } else if (m != packed_rows) {
        return runtime_error("packed payload size mismatch: got " + std::to_string(in.packed_len) + ", expected " +
                             std::to_string(saturating_mul(in.bytes_per_row, m)));
    }
    const size_t n = in.train_indices.size();
    if (n == 0) return runtime_error("sample_idx must not be empty");
    if (in.y.size() != n) return mismatch("y", in.y.size(), n);
    for (double v : in.y)
        if (!std::isfinite(v)) return runtime_error("y contains non-finite values");
    // x_cov and p_cov must agree: either both absent and 0, or both present and positive.
    if (!in.x_cov && in.p_cov > 0) return runtime_error("p_cov > 0 but x_cov is None");
    if (in.x_cov && in.p_cov == 0) return runtime_error("x_cov provided but p_cov == 0");
    if (in.trace_samples == 0) return runtime_error("trace_samples must be > 0");
    if (in.trace_probe_batch == 0) return runtime_error("trace_probe_batch must be > 0");
    if (!finite_positive(in.std_eps)) return runtime_error("std_eps must be finite and > 0");
    if (in.max_iter == 0) return runtime_error("max_iter must be > 0");
    if (!finite_positive(in.tol)) return runtime_error("tol must be finite and > 0");
    return {};
}

}  // namespace

// One SplitMix64 mixing step; the trace loop chains it to draw one sign bit per sample per probe.
uint64_t splitmix64(uint64_t x) {
    uint64_t z = x + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Fixed notation with the shortest digits that read back; the 512-byte buffer holds the fixed form
// of any finite double.
std::string he_format_value(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[512];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

// Solves [a b; b c]·(g, e) = (x, y) by Cramer's rule; each fma rounds its product and subtraction
// once. The matrix is refused as singular when |det| does not exceed a floor that grows with the
// square of the entries' scale s, where s is at least 1. Example: a=2, b=1, c=3, x=y=5 give det=5,
// g=(15−5)/5=2 and e=(10−5)/5=1.
Result<std::pair<double, double>> he_solve_2x2(double a, double b, double c, double x, double y) {
    if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c) || !std::isfinite(x) || !std::isfinite(y))
        return runtime_error("HE 2x2 solve received non-finite inputs");
    const double det = std::fma(a, c, -(b * b));
    const double s = std::max(std::fabs(a) + std::fabs(c) + 2.0 * std::fabs(b), 1.0);
    const double floor = s * s * 2.220446049250313e-16;
    if (!std::isfinite(det) || floor >= std::fabs(det))
        return runtime_error("HE 2x2 solve is singular/ill-conditioned: det=" + he_format_value(det) +
                             ", floor=" + he_format_value(floor));
    const double g = std::fma(x, c, -(b * y)) / det;
    const double e = std::fma(a, y, -(b * x)) / det;
    if (!std::isfinite(g) || !std::isfinite(e)) return runtime_error("HE 2x2 solve produced non-finite outputs");
    return std::pair{g, e};
}

// Picks the candidate with the smallest finite squared residual of the 2 × 2 system. The
// candidates are: the unconstrained solution if both parts are non-negative (code 0); σg² = 0 with
// σe² fitted by least squares to column (b, c) and clamped at 0 (code 1); σe² = 0 with σg² fitted
// to column (a, b) (code 2); and the origin (code 3). Only a strictly smaller residual replaces
// the current best, so ties keep the earlier code.
HeNonNegative he_nonnegative_solution(double a, double b, double c, double x, double y, double g, double e) {
    auto residual = [&](double u, double v) {
        const double r1 = std::fma(a, u, b * v) - x;
        const double r2 = std::fma(b, u, c * v) - y;
        return r1 * r1 + r2 * r2;
    };
    HeNonNegative best;
    double best_res = std::numeric_limits<double>::infinity();
    auto consider = [&](double u, double v, uint8_t code) {
        const double r = residual(u, v);
        if (std::isfinite(r) && r < best_res) {
            best_res = r;
            best.sigma_g2 = u;
            best.sigma_e2 = v;
            best.code = code;
        }
    };
    if (std::isfinite(g) && std::isfinite(e) && g >= 0.0 && e >= 0.0) consider(g, e, 0);
    const double bc = b * b + c * c;
    if (finite_positive(bc)) {
        const double v = std::max((b * x + c * y) / bc, 0.0);
        if (std::isfinite(v)) consider(0.0, v, 1);
    }
    const double ab = a * a + b * b;
    if (finite_positive(ab)) {
        const double u = std::max((a * x + b * y) / ab, 0.0);
        if (std::isfinite(u)) consider(u, 0.0, 2);
    }
    consider(0.0, 0.0, 3);
    // If even the origin's residual is not finite, the default stands: both variances 0, code 3,
    // clamped.
    if (!std::isfinite(best_res)) best = HeNonNegative{};
    best.clamped = best.code != 0;
    return best;
}

Result<HeCoreResult> he_regression_core(const HeCoreInput& in) {
    HeTiming timing;
    timing.on = read_env_flag(kHeStageTimingEnv);
    const uint64_t log_every = he_log_every();
    timing.t0 = Clock::now();
    TV_TRY(check_core_input(in));
    const size_t n = in.train_indices.size();
    const size_t m = in.row_flip.size();

    const BedByteLut& lut = bed_byte_lut();
    HeMarkerSource src;
    src.packed = in.packed;
    src.packed_len = in.packed_len;
    src.bytes_per_row = in.bytes_per_row;
    src.n_samples = in.n_samples;
    src.row_flip = in.row_flip;
    src.row_maf = in.row_maf;
    src.train_indices = in.train_indices;
    src.identity = subset_in_order(in.train_indices, in.n_samples);
    src.row_index = in.row_index;
    src.block_rows = in.block_rows;
    src.codes = lut.codes;

    // The standardisation epsilon is floored at 1e-12 and narrowed to float, the precision the GRM
    // products below run in.
    const float eps = static_cast<float>(std::max(in.std_eps, 1e-12));
    auto t_maf = Clock::now();
    TV_ASSIGN(RowStandardization st, build_row_standardization_stats(src, eps, in.use_train_maf, in.pool));
    timing.train_maf = seconds_since(t_maf);
    if (timing.on) log_he_stage_timing("stage=train_maf", 0, 0, timing);
    // m_eff counts the rows that pass the epsilon filter and is handed to every GRM product; no
    // such rows is an error.
    if (st.effective_markers == 0) return runtime_error("No effective SNPs after std_eps filtering");
    src.mean = st.mean.data();
    src.inv_sd = st.inv_sd.data();
    const float m_eff = static_cast<float>(st.effective_markers);

    TV_ASSIGN(CovariateProjection proj, build_covariate_projection(n, in.x_cov, in.p_cov));
    ProjectionWorkspace pws = new_projection_workspace(proj.q);
    GrmWorkspace gws;

    // Py in its own unit: y'Py and y'PKPy then meet the floor of the residual's denominator at the same relative
    // level for every trait, and y · c gives the same float32 copy of Py as y. y goes into its unit first, so that
    // the test of an exact fit sees no overflow either.
    std::vector<double> py(in.y.begin(), in.y.end());
    const double y_unit = phenotype_unit(py, phenotype_mean(py));
    scale_phenotype(py, y_unit);
    // y that the intercept and the covariates explain up to rounding is taken as explained exactly: its Py is 0, as
    // for y = 0, instead of rounding noise that the traces would fit.
    const bool exact_fit = least_squares_residual_vanishes(proj.design, py, n, proj.q);
    TV_TRY(project_vec_f64_in_place(proj, py, pws));
    if (exact_fit) std::fill(py.begin(), py.end(), 0.0);
    // Py's unit is taken about 0, since the intercept is already projected out. unit combines both
    // scalings so that the results are converted back once at the end.
    const double py_unit = phenotype_unit(py, 0.0);
    scale_phenotype(py, py_unit);
    const double unit = y_unit * py_unit;
    // Py is narrowed to float for K·Py, and both quadratic forms below read this float copy, so
    // y'Py and y'PKPy come from the same vector.
    std::vector<float> py32(py.begin(), py.end());
    TV_ASSIGN(std::vector<float> kpy,
              apply_grm_to_vec_f32_with_workspace(src, py32, m_eff, in.pool, gws, timing.on ? &timing.a : nullptr));
    double ypkpy = 0.0, ypy = 0.0;
    for (size_t i = 0; i < n; ++i) {
        ypkpy += static_cast<double>(py32[i]) * static_cast<double>(kpy[i]);
        ypy += static_cast<double>(py32[i]) * static_cast<double>(py32[i]);
    }

    // Exact traces are used only on request and only when n is at most exact_trace_max_n, which is
    // treated as at least 1. Each column is then one unit vector, n columns in all, and the sums
    // need no averaging.
    const bool exact = in.exact_trace_debug && n <= std::max<uint64_t>(in.exact_trace_max_n, 1);
    const uint64_t columns = exact ? n : in.trace_samples;
    // Only as many columns as there are probes to process: the all-zero columns past them add nothing.
    const size_t h = static_cast<size_t>(std::min<uint64_t>(in.trace_probe_batch, columns));
    // Example: 100 columns with a batch of 64 give h = 64 and two batches, the second with b = 36.
    // 32 probes with a batch of 64 give h = 32 and one batch.
    const uint64_t batches = (columns + h - 1) / h;
    // The blocks z and o are n × h row-major: column k of a batch holds probe j0 + k at index i·h
    // + k.
    TV_ASSIGN(const size_t block_len, buffer_elems(n, h, "HE probe block"));
    TV_ASSIGN(std::vector<float> z, try_alloc_vector<float>(block_len, "HE probe block"));
    TV_ASSIGN(std::vector<float> o, try_alloc_vector<float>(block_len, "HE probe block"));
    timing.trace_start = Clock::now();
    timing.trace_started = true;

    double tr1 = 0.0, tr2 = 0.0;
    uint64_t done = 0;
    for (uint64_t j0 = 0; j0 < columns; j0 += h) {
        const size_t b = static_cast<size_t>(std::min<uint64_t>(h, columns - j0));
        // Zeroed each batch, so columns past b, and the unit-vector block's other entries, stay
        // zero.
        std::fill(z.begin(), z.end(), 0.0f);
        if (exact) {
            // Column k is the unit vector of sample j0 + k, so after P, K and P the column is that
            // sample's column of PKP.
            for (size_t k = 0; k < b; ++k) z[(j0 + k) * h + k] = 1.0f;
        } else {
            for (size_t k = 0; k < b; ++k) {
                const uint64_t t = j0 + k;
                // Each probe seeds its own stream from the seed mixed with its global index, so
                // its signs do not depend on the batch size. The low bit of each further step
                // picks ±1 for one sample.
                uint64_t x = splitmix64(in.seed ^ (t * 0x517CC1B727220A95ULL));
                for (size_t i = 0; i < n; ++i) {
                    x = splitmix64(x);
                    z[i * h + k] = (x & 1) ? -1.0f : 1.0f;
                }
            }
        }
        // z is projected in place, so the later z·o sum is (Pz)'·PKPz, which equals z'PKPz because
        // P is a projection.
        TV_TRY(project_mat_f32_in_place(proj, z, h, pws));
        TV_TRY(apply_grm_to_mat_f32_with_workspace(src, z, h, m_eff, in.pool, gws, timing.on ? &timing.b : nullptr,
                                                   o));
        TV_TRY(project_mat_f32_in_place(proj, o, h, pws));
        for (size_t k = 0; k < b; ++k) {
            double s2 = 0.0;
            if (exact) {
                // The exact trace reads PKP's diagonal entry for the column's own sample.
                tr1 += static_cast<double>(o[(j0 + k) * h + k]);
            } else {
                double s1 = 0.0;
                for (size_t i = 0; i < n; ++i)
                    s1 += static_cast<double>(z[i * h + k]) * static_cast<double>(o[i * h + k]);
                tr1 += s1;
            }
            // ‖PKP·z‖² accumulates tr((PKP)²) for both probe kinds. With unit vectors it sums the
            // squared column norms of the symmetric PKP, which is exactly that trace.
            for (size_t i = 0; i < n; ++i) {
                const double v = o[i * h + k];
                s2 += v * v;
            }
            tr2 += s2;
        }
        ++done;
        if (timing.on && (done % log_every == 0 || done == batches)) log_he_stage_timing("stage=trace", done, batches, timing);
    }
    // Hutchinson estimates are averaged over the probes; the exact sums are already the traces.
    if (!exact) {
        tr1 /= static_cast<double>(in.trace_samples);
        tr2 /= static_cast<double>(in.trace_samples);
    }
    if (!finite_positive(tr1))
        return runtime_error("estimated Tr(PKP) is invalid: " + he_format_value(tr1) +
                             ". Try increasing trace_samples.");
    if (!finite_positive(tr2))
        return runtime_error("estimated Tr((PKP)^2) is invalid: " + he_format_value(tr2) +
                             ". Try increasing trace_samples.");
    // df = n − q, floored at 1 so that the bound and the system stay defined when the covariates
    // use up the samples.
    const double df = std::max(static_cast<double>(n) - static_cast<double>(proj.q), 1.0);
    // PKP has rank at most df, so tr((PKP)²) ≥ tr(PKP)²/df; a lower estimate is raised to that
    // bound and refused if the raise exceeds 5%. Example: tr1 = 50 and df = 100 give a bound of
    // about 25.0001. A raw 24 is raised, since 25.0001 ≤ 25.2; a raw 23 is refused, since 24.15 <
    // 25.0001.
    const double bound = 1e-6 * df + tr1 * tr1 / df;
    const double tr2_adj = std::max(bound, tr2);
    if (tr2_adj > 1.05 * tr2)
        return runtime_error("Tr((PKP)^2) stochastic estimate violates PSD bound too much: raw=" +
                             he_format_value(tr2) + ", adjusted=" + he_format_value(tr2_adj) +
                             ". Increase trace_samples.");
    // Coefficients of the moment equations: a = tr((PKP)²), b = tr(PKP), c = df, with right side
    // y'PKPy and y'Py.
    TV_ASSIGN(const auto sol, he_solve_2x2(tr2_adj, tr1, df, ypkpy, ypy));
    const HeNonNegative nn = he_nonnegative_solution(tr2_adj, tr1, df, ypkpy, ypy, sol.first, sol.second);

    HeCoreResult res;
    res.sigma_g2 = nn.sigma_g2;
    res.sigma_e2 = nn.sigma_e2;
    // Everything until the result is in Py's unit; the components and the phenotype's moments go back by unit², the
    // ratios and the residual need nothing.
    const double r1 = std::fma(tr2_adj, res.sigma_g2, tr1 * res.sigma_e2) - ypkpy;
    const double r2 = std::fma(tr1, res.sigma_g2, df * res.sigma_e2) - ypy;
    // The residual belongs to the clamped solution, relative to the right side's norm floored at
    // 1e-20; y = 0 with the origin gives 0. converged only says this residual is within max(tol,
    // 1e-12), since no iteration takes place.
    res.rel_residual = std::sqrt(r1 * r1 + r2 * r2) / std::max(std::sqrt(ypkpy * ypkpy + ypy * ypy), 1e-20);
    res.converged = std::isfinite(res.rel_residual) && res.rel_residual <= std::max(in.tol, 1e-12);
    if (timing.on) log_he_stage_timing("final", done, batches, timing);
    const double sum = res.sigma_g2 + res.sigma_e2;
    // h2 is NaN when both components are 0; lambda is infinite whenever σg² is 0, as with codes 1
    // and 3.
    res.h2 = finite_positive(sum) ? res.sigma_g2 / sum : std::numeric_limits<double>::quiet_NaN();
    res.lambda = finite_positive(res.sigma_g2) ? res.sigma_e2 / res.sigma_g2 : std::numeric_limits<double>::infinity();
    res.iterations = 1;
    res.effective_markers = std::min<uint64_t>(st.effective_markers, m);
    res.trace_pkp = tr1;
    res.df = df;
    res.trace_pkp2_raw = tr2;
    res.trace_pkp2 = tr2_adj;
    const double unit2 = unit * unit;
    res.sigma_g2 *= unit2;
    res.sigma_e2 *= unit2;
    res.ypkpy = ypkpy * unit2;
    res.ypy = ypy * unit2;
    res.solution_code = nn.code;
    res.clamped = nn.clamped;
    res.exact_traces = exact;
    return res;
}

// blas_threads takes precedence over threads, and the count is capped at 2147483647 before the
// guard receives it.
Result<HeCoreResult> run_he_core_without_gil(const HeCoreInput& in) {
    const uint64_t count = in.blas_threads > 0 ? in.blas_threads : in.threads;
    BlasThreadGuard guard(std::min<uint64_t>(count, 2147483647));
    return he_regression_core(in);
}

Result<HeCoreResult> run_he_pcg_bed(const HePcgBedArgs& a, PredictionSourceArgs& src,
                                    std::optional<HeCovariates> x_cov) {
    if (a.trace_samples == 0) return runtime_error("trace_samples must be > 0");
    if (a.trace_probe_batch == 0) return runtime_error("trace_probe_batch must be > 0");
    if (a.max_iter == 0) return runtime_error("max_iter must be > 0");
    if (!finite_positive(a.tol)) return runtime_error("tol must be finite and > 0");
    if (!finite_positive(a.std_eps)) return runtime_error("std_eps must be finite and > 0");
    // Both optional index sets are cleared in the caller's src before the prediction input is
    // prepared.
    src.test_sample_indices.reset();
    src.train_pred_local_indices.reset();
    TV_ASSIGN(PredictionInput pin, prepare_prediction_input(src, PredictionStageOptions{"he_pcg_bed", false}));
    const size_t n = pin.n_samples, n_train = pin.train.size();

    std::vector<double> cov;
    size_t p_cov = 0;
    // Covariates given for all n samples are reduced to the training rows in training order.
    // Covariates with exactly n_train rows are used as they stand. When n equals n_train, the
    // first branch wins and rows are picked by sample_indices.
    if (x_cov) {
        if (x_cov->cols == 0) return runtime_error("x_cov must have at least one column");
        p_cov = x_cov->cols;
        TV_ASSIGN(const size_t len, buffer_elems(n_train, p_cov, "HE covariates"));
        if (x_cov->rows == n) {
            TV_ASSIGN(cov, try_alloc_vector<double>(len, "HE covariates"));
            for (size_t i = 0; i < n_train; ++i) {
                const double* row = x_cov->values.data() + pin.train.sample_indices[i] * p_cov;
                std::copy(row, row + p_cov, cov.begin() + i * p_cov);
            }
        } else if (x_cov->rows == n_train) {
            cov.assign(x_cov->values.begin(), x_cov->values.end());
        } else {
            return runtime_error("x_cov rows mismatch: got " + std::to_string(x_cov->rows) +
                                 ", expected either n_samples=" + std::to_string(n) +
                                 " or n_train=" + std::to_string(n_train));
        }
    }

    HeCoreInput in;
    // A pool is fetched only for a positive thread count.
    if (a.threads > 0) {
        TV_ASSIGN(in.pool, cached_thread_pool(a.threads));
    }
    in.packed = pin.packed;
    in.packed_len = static_cast<size_t>(pin.n_rows * pin.bytes_per_row);
    in.bytes_per_row = pin.bytes_per_row;
    in.n_samples = pin.n_samples;
    in.row_flip = pin.row_flip;
    in.row_maf = pin.row_maf;
    in.train_indices = pin.train.sample_indices;
    in.row_index = pin.row_indices ? &*pin.row_indices : nullptr;
    in.y = pin.y_train;
    if (x_cov) in.x_cov = std::span<const double>(cov);
    in.p_cov = p_cov;
    in.trace_samples = a.trace_samples;
    in.trace_probe_batch = a.trace_probe_batch;
    in.block_rows = a.block_rows;
    in.std_eps = a.std_eps;
    in.use_train_maf = a.use_train_maf;
    in.max_iter = a.max_iter;
    in.tol = a.tol;
    in.seed = a.seed;
    in.exact_trace_debug = a.exact_trace_debug;
    in.exact_trace_max_n = a.exact_trace_max_n;
    in.threads = a.threads;
    in.blas_threads = a.blas_threads;
    TV_ASSIGN(HeCoreResult res, run_he_core_without_gil(in));
    // effective_markers is capped again, at the prepared input's marker count pin.m.
    res.effective_markers = std::min<uint64_t>(res.effective_markers, pin.m);
    return res;
}

}  // namespace tavrel
