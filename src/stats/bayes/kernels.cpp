// The vector kernels of the Bayes samplers, their settings and the entry checks.
#include <cblas.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/checked.hpp"
#include "base/env.hpp"
#include "math/blas/blas.hpp"
#include "math/linalg/linalg.hpp"
#include "stats/bayes/bayes.hpp"

namespace tavrel {

// Short vectors go to the linked CBLAS unless the built-in BLAS is active. Otherwise a plain loop
// runs. Callers must pass b at least as long as a.
double blas_ddot(std::span<const double> a, std::span<const double> b) {
    if (a.empty()) return 0.0;
    if (a.size() < kBlasCountLimit && !blas_is_builtin())
        return cblas_ddot(static_cast<int>(a.size()), a.data(), 1, b.data(), 1);
    // Below the count limit the loop runs over a's length. At or above it, the loop stops at the
    // shorter span.
    const size_t len = a.size() < kBlasCountLimit ? a.size() : std::min(a.size(), b.size());
    // Starting at -0.0 rather than 0.0 leaves each product's sign intact: if every product is
    // -0.0, the sum is -0.0 too.
    double s = -0.0;
    for (size_t i = 0; i < len; ++i) s += a[i] * b[i];
    return s;
}

// Computes y += alpha·x in place. The routing between CBLAS and the loop follows the same rule as
// blas_ddot.
void blas_daxpy(double alpha, std::span<const double> x, std::span<double> y) {
    // A zero alpha returns before reading x, so y stays bit-for-bit unchanged even if x holds NaN
    // or infinity.
    if (alpha == 0.0) return;
    if (x.size() < kBlasCountLimit && !blas_is_builtin()) {
        cblas_daxpy(static_cast<int>(x.size()), alpha, x.data(), 1, y.data(), 1);
        return;
    }
    const size_t len = x.size() < kBlasCountLimit ? x.size() : std::min(x.size(), y.size());
    double* yp = y.data();
    const double* xp = x.data();
    // fma rounds alpha·x + y once per element instead of twice.
    for (size_t i = 0; i < len; ++i) yp[i] = std::fma(alpha, xp[i], yp[i]);
}

// Each genetic value is g = y − e − X_i·b, where X is n×q row-major and b has q entries. Their
// variance is kept with Welford's running mean and m2. For g = 1, 3: the first step gives mean 1
// and m2 0, the second gives mean 2 and m2 += (3−2)·2 = 2, so the result is 2/(2−1) = 2.
double genetic_variance_welford(const double* y, const double* e, const double* X, const double* b, size_t n,
                                size_t q) {
    double mean = 0.0, m2 = 0.0;
    for (size_t i = 0; i < n; ++i) {
        double g = y[i] - e[i];
        if (q > 0) {
            double xb = 0.0;
            const double* xi = X + i * q;
            for (size_t k = 0; k < q; ++k) xb += xi[k] * b[k];
            g -= xb;
        }
        const double delta = g - mean;
        mean += delta / static_cast<double>(i + 1);
        m2 += (g - mean) * delta;
    }
    // Divides by n − 1, which gives the sample variance.
    return m2 / static_cast<double>(n - 1);
}

// ---- settings ---------------------------------------------------------------------------------------------------

namespace {

constexpr uint64_t kDefaultPredecodeMaxMb = 768;
// This caps n·m on its own. The default 768 MiB allows 100,663,296 float64 values, so by default
// this cap binds first.
constexpr uint64_t kPredecodeMaxValues = 80'000'000;
constexpr uint64_t kBlockTargetBytes = 33'554'432;  // a streamed block holds about 32 MiB of float64 values

// A positive decimal (trimmed, optional leading "+"), or nullopt.
std::optional<uint64_t> env_positive_u64(const char* name) {
    const auto v = env_get_utf8(name);
    if (!v) return std::nullopt;
    const auto parsed = parse_u64(trim_unicode_ws(*v));
    // Unset, unparsable and zero all give nullopt, so callers fall back to their defaults.
    if (!parsed || *parsed == 0) return std::nullopt;
    return parsed;
}

}  // namespace

std::optional<bool> parse_bayes_flag(std::string_view text) {
    // The match ignores case and surrounding whitespace. Any other text gives nullopt.
    const std::string t = ascii_lower(trim_unicode_ws(text));
    if (t == "1" || t == "y" || t == "yes" || t == "on" || t == "true") return true;
    if (t == "0" || t == "n" || t == "no" || t == "off" || t == "false") return false;
    return std::nullopt;
}

bool bayes_predecode_enabled() {
    // The environment is read once per process, and later changes are ignored. Unset or
    // unrecognised text enables predecoding.
    static const bool enabled = [] {
        const auto v = env_get_utf8("TQ_BAYES_PACKED_PREDECODE");
        if (!v) return true;
        return parse_bayes_flag(*v).value_or(true);
    }();
    return enabled;
}

uint64_t bayes_predecode_max_mb() {
    static const uint64_t mb = env_positive_u64("TQ_BAYES_PACKED_PREDECODE_MAX_MB").value_or(kDefaultPredecodeMaxMb);
    return mb;
}

size_t bayes_packed_row_block(size_t n, size_t m) {
    // Zero rows return 1 before the environment is read.
    if (m == 0) return 1;
    uint64_t b;
    // An environment override is not clamped to 8..2048. It is only capped at m below.
    if (const auto v = env_positive_u64("TQ_BAYES_PACKED_ROW_BLOCK")) {
        b = *v;
    } else {
        const uint64_t bytes_per_row = saturating_mul(8, n);
        // The block holds about 32 MiB of float64 values. With n = 10,000, a row is 80,000 bytes,
        // so 419 rows fit. With n = 1,000, 4,194 rows fit and the clamp lowers that to 2048. When
        // a single row exceeds the target, b becomes 0 and is raised to 8.
        b = bytes_per_row > kBlockTargetBytes ? 0 : kBlockTargetBytes / bytes_per_row;
        b = std::clamp<uint64_t>(b, 8, 2048);
    }
    return static_cast<size_t>(std::min<uint64_t>(b, m));
}

uint64_t bayes_packed_blas_threads() {
    const auto v = env_get_utf8("TQ_BAYES_PACKED_BLAS_THREADS");
    if (!v) return 1;
    // Unset or unparsable text gives 1. Unlike env_positive_u64, an explicit 0 parses and is
    // returned as is.
    return parse_u64(trim_unicode_ws(*v)).value_or(1);
}

bool bayes_predecode_fits(size_t n, size_t m) {
    if (!bayes_predecode_enabled()) return false;
    // An overflowing or zero product rejects predecoding. The byte comparison uses saturating
    // multiplies, so a huge MiB setting cannot wrap.
    const auto values = checked_mul(n, m);
    if (!values || *values == 0 || *values > kPredecodeMaxValues) return false;
    return saturating_mul(8, *values) <= saturating_mul(bayes_predecode_max_mb(), uint64_t{1} << 20);
}

// ---- entry checks -----------------------------------------------------------------------------------------------

Status check_bayes_params(BayesModel model, const BayesParams& p) {
    auto fail = [](std::string_view text) { return Status(value_error(std::string(text))); };
    // The checks run in a fixed order, and only the first failing setting is reported.
    if (p.n_iter <= p.burnin) return fail(kBayesNIterText);
    if (p.thin == 0) return fail(kBayesThinText);
    // This is written as a negated positive test, so NaN fails too.
    if (model == BayesModel::A && !(std::isfinite(p.min_abs_beta) && p.min_abs_beta >= 0.0))
        return fail(kBayesMinAbsBetaText);
    // A NaN r2 fails because both comparisons are false.
    if (!(p.r2 > 0.0 && p.r2 < 1.0)) return fail(kBayesR2Text);
    if (p.df0_b <= 0.0 || p.df0_e <= 0.0) return fail(kBayesDf0Text);
    // Cπ takes no shape0, matching its table without the scale settings.
    if (model != BayesModel::Cpi && p.shape0 <= 0.0) return fail(kBayesShape0Text);
    if (model != BayesModel::A) {
        if (!(p.prob_in > 0.0 && p.prob_in < 1.0)) return fail(kBayesProbInText);
        if (p.counts < 0.0) return fail(kBayesCountsText);
    }
    if (model == BayesModel::Cpi) {
        // For Cπ, s0_b and s0_e are checked only when given.
        if (p.s0_b && *p.s0_b <= 0.0) return fail(kBayesS0bEntryText);
        if (p.s0_e && *p.s0_e <= 0.0) return fail(kBayesS0eEntryText);
    }
    return ok_status();
}

Result<std::vector<uint64_t>> convert_sample_indices(std::span<const int64_t> values, uint64_t n_samples) {
    auto r = validate_indices(values, n_samples, kBayesSampleIndicesName);
    // Keeps only the text of an index failure and re-raises it as ValueError.
    if (!r.ok()) return value_error(r.error().text());
    return r;
}

}  // namespace tavrel
