// Renormalisation of the sample-space sketches of the packed subset SVD.
#include <cmath>
#include <limits>
#include <string>

#include "base/checked.hpp"
#include "stats/adamixture/rsvd.hpp"
#include "stats/rsvd/rsvd.hpp"

namespace tavrel::rsvd {

namespace {
constexpr double kMgsMinNorm = 1e-12;
constexpr double kLuMinPivot = 1e-10;
constexpr double kLuMinPivotRatio = 1e-8;

bool holds(std::span<const float> y, size_t rows, size_t cols) {
    const auto n = checked_mul(rows, cols);
    return n && *n == y.size();
}
}  // namespace

Result<std::vector<float>> qr_normalize_mgs(std::span<const float> y, size_t rows, size_t cols) {
    if (!holds(y, rows, cols)) return runtime_error("buffer size mismatch in qr_normalize_mgs");
    TV_ASSIGN(std::vector<float> q, try_alloc_vector<float>(y.size(), "orthonormal basis"));
    TV_ASSIGN(std::vector<double> v, try_alloc_vector<double>(rows, "orthonormal basis column"));
    auto project_out_earlier = [&](size_t j) {
        for (size_t i = 0; i < j; ++i) {
            double d = 0.0;
            for (size_t r = 0; r < rows; ++r) d += static_cast<double>(q[r * cols + i]) * v[r];
            for (size_t r = 0; r < rows; ++r) v[r] -= static_cast<double>(q[r * cols + i]) * d;
        }
    };
    auto length = [&] {
        double ss = 0.0;
        for (size_t r = 0; r < rows; ++r) ss += v[r] * v[r];
        return std::sqrt(ss);
    };
    double fro2 = 0.0;
    for (const float x : y) fro2 += static_cast<double>(x) * static_cast<double>(x);
    // The float32 values of y carry rounding up to 2^-24 of themselves, an error of spectral norm up to this: a
    // remainder no longer is at rounding level relative to y (the rule of thin_svd_gram).
    const double rounding = admx::kF32UnitRoundoff * std::sqrt(fro2);
    for (size_t j = 0; j < cols; ++j) {
        for (size_t r = 0; r < rows; ++r) v[r] = static_cast<double>(y[r * cols + j]);
        // Two passes ("twice is enough"). The earlier columns are float32 and of unit length only to rounding, so
        // one pass leaves a remainder along them of that rounding times the projection: for a column that depends
        // on them (a sketch wider than the rank of the data) as long as its true remainder, and normalised it would
        // repeat an earlier direction. The second pass takes that part down to rounding of the first remainder, so
        // a remainder it leaves at more than half its length is orthogonal to the earlier columns to twice the
        // float32 rounding. A column whose second pass removes more, or whose remainder is at rounding level
        // relative to y, lies in the span of the earlier ones: it is left 0.
        project_out_earlier(j);
        const double first = length();
        project_out_earlier(j);
        const double norm = length();
        if (!std::isfinite(norm))
            return runtime_error("QR normalization failed: near-dependent column at j=" + std::to_string(j));
        if (!(norm > kMgsMinNorm) || !(norm > 0.5 * first) || !(norm > rounding)) {
            for (size_t r = 0; r < rows; ++r) q[r * cols + j] = 0.0f;
            continue;
        }
        const double inv = 1.0 / norm;
        for (size_t r = 0; r < rows; ++r) q[r * cols + j] = static_cast<float>(v[r] * inv);
    }
    return q;
}

Result<NormalizedBasis> lu_normalize_with_qr_fallback(std::span<const float> y, size_t rows, size_t cols) {
    if (!holds(y, rows, cols)) return runtime_error("buffer size mismatch in lu_normalize_with_qr_fallback");
    auto fallback = [&]() -> Result<NormalizedBasis> {
        TV_ASSIGN(std::vector<float> q, qr_normalize_mgs(y, rows, cols));
        return NormalizedBasis{std::move(q), BasisKind::Orthonormal};
    };
    TV_ASSIGN(std::vector<double> a, try_alloc_vector<double>(y.size(), "LU basis"));
    for (size_t e = 0; e < y.size(); ++e) a[e] = static_cast<double>(y[e]);
    TV_ASSIGN(std::vector<size_t> perm, try_alloc_vector<size_t>(rows, "LU permutation"));
    for (size_t r = 0; r < rows; ++r) perm[r] = r;
    double pmax = 0.0, pmin = std::numeric_limits<double>::infinity();
    for (size_t h = 0; h < cols; ++h) {
        size_t p = h;
        double best = std::fabs(a[h * cols + h]);
        for (size_t r = h + 1; r < rows; ++r) {
            const double x = std::fabs(a[r * cols + h]);
            if (x > best) best = x, p = r;
        }
        if (!std::isfinite(best) || best <= kLuMinPivot) return fallback();
        if (p != h) {
            for (size_t c = 0; c < cols; ++c) std::swap(a[h * cols + c], a[p * cols + c]);
            std::swap(perm[h], perm[p]);
        }
        const double piv = a[h * cols + h];
        if (!std::isfinite(std::fabs(piv)) || std::fabs(piv) <= kLuMinPivot) return fallback();
        const double inv = 1.0 / piv;
        for (size_t r = h + 1; r < rows; ++r) {
            double* ar = a.data() + r * cols;
            const double* ah = a.data() + h * cols;
            ar[h] = ar[h] * inv;
            for (size_t c = h + 1; c < cols; ++c) ar[c] = ar[c] - ar[h] * ah[c];
        }
        pmax = std::max(pmax, std::fabs(piv));
        pmin = std::min(pmin, std::fabs(piv));
    }
    if (pmax <= kLuMinPivot || std::isinf(pmin) || pmin <= kLuMinPivot) return fallback();
    const double ratio = pmin / pmax;
    if (std::isinf(ratio) || ratio < kLuMinPivotRatio) return fallback();
    TV_ASSIGN(std::vector<float> b, try_alloc_vector<float>(y.size(), "LU basis"));
    for (size_t i = 0; i < rows; ++i) {
        float* bt = b.data() + perm[i] * cols;
        const double* ai = a.data() + i * cols;
        if (i < cols) {
            for (size_t c = 0; c < i; ++c) bt[c] = static_cast<float>(ai[c]);
            bt[i] = 1.0f;
        } else {
            for (size_t c = 0; c < cols; ++c) bt[c] = static_cast<float>(ai[c]);
        }
    }
    for (size_t c = 0; c < cols; ++c) {
        double ss = 0.0;
        for (size_t r = 0; r < rows; ++r) ss += static_cast<double>(b[r * cols + c]) * static_cast<double>(b[r * cols + c]);
        const double norm = std::sqrt(ss);
        if (norm <= kLuMinPivot || !std::isfinite(norm)) return fallback();
        const double inv = 1.0 / norm;
        for (size_t r = 0; r < rows; ++r) b[r * cols + c] = static_cast<float>(static_cast<double>(b[r * cols + c]) * inv);
    }
    return NormalizedBasis{std::move(b), BasisKind::Lu};
}

}  // namespace tavrel::rsvd
