#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/cpu.hpp"
#include "stats/glm/glm.hpp"

namespace tavrel {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// s = g'g − (X'g)'·ixx·X'g below this (absolute) bound: g lies in the span of the covariates.
constexpr double kSingularBound = 1e-8;
}  // namespace

void lm_xty_yty(std::span<const double> y, std::span<const double> x, size_t q0, std::vector<double>& xty,
                double& yty) {
    xty.assign(q0, 0.0);
    yty = 0.0;
    for (size_t i = 0; i < y.size(); ++i) {
        const double yi = y[i];
        for (size_t j = 0; j < q0; ++j) xty[j] += x[i * q0 + j] * yi;
        yty += yi * yi;
    }
}

void lm_accumulate_rows_f32_scalar(const LmFixed& f, const float* const* rows, size_t k, double* xtg, LmSums* sums) {
    for (size_t v = 0; v < k; ++v) {
        const float* g = rows[v];
        sums[v] = lm_accumulate(f, [g](size_t i) { return static_cast<double>(g[i]); }, xtg + v * f.q0);
    }
}

void lm_accumulate4_f32_avx2(const LmFixed& f, const float* const* rows, double* xtg, LmSums* sums) {
    if (f.q0 > 8) internal_failure("lm_accumulate4_f32_avx2: more than 8 covariates");
    lm_accumulate4_f32_avx2_upto8(f, rows, xtg, sums);
}

void lm_accumulate8_f32_avx512(const LmFixed& f, const float* const* rows, double* xtg, LmSums* sums) {
    if (f.q0 > 8) internal_failure("lm_accumulate8_f32_avx512: more than 8 covariates");
    lm_accumulate8_f32_avx512_upto8(f, rows, xtg, sums);
}

namespace {

// Groups of four rows in AVX2 lanes (more than 8 covariates in windows of eight), the rest one by one.
void accumulate_rows_avx2(const LmFixed& f, const float* const* rows, size_t k, double* xtg, LmSums* sums) {
    size_t v = 0;
    if (f.q0 <= 8)
        for (; k - v >= 4; v += 4) lm_accumulate4_f32_avx2_upto8(f, rows + v, xtg + v * f.q0, sums + v);
    else
        for (; k - v >= 4; v += 4) lm_accumulate4_f32_avx2_any(f, rows + v, xtg + v * f.q0, sums + v);
    lm_accumulate_rows_f32_scalar(f, rows + v, k - v, xtg + v * f.q0, sums + v);
}

// Groups of eight rows in AVX-512 lanes while q0 <= 8, then as accumulate_rows_avx2.
void accumulate_rows_avx512(const LmFixed& f, const float* const* rows, size_t k, double* xtg, LmSums* sums) {
    size_t v = 0;
    if (f.q0 <= 8)
        for (; k - v >= 8; v += 8) lm_accumulate8_f32_avx512_upto8(f, rows + v, xtg + v * f.q0, sums + v);
    accumulate_rows_avx2(f, rows + v, k - v, xtg + v * f.q0, sums + v);
}

}  // namespace

const KernelVariant<LmAccumulateRowsFn> kLmAccumulateRowsVariants[3] = {
    {"scalar", SimdFeature::None, &lm_accumulate_rows_f32_scalar},
    {"avx2", SimdFeature::Avx2, &accumulate_rows_avx2},
    {"avx512", SimdFeature::Avx512f, &accumulate_rows_avx512},
};

void lm_accumulate_rows_f32(const LmFixed& f, const float* const* rows, size_t k, double* xtg, LmSums* sums) {
    static const LmAccumulateRowsFn chosen = choose_variant(kLmAccumulateRowsVariants);
    chosen(f, rows, k, xtg, sums);
}

double lm_t_pvalue(double t, int64_t df) {
    const int64_t clamped = df > INT32_MAX ? INT32_MAX : (df < INT32_MIN ? INT32_MIN : df);
    return student_t_two_sided_p(t, static_cast<int32_t>(clamped));
}

void bordered_inverse_update(const double* ixx, const double* b, double w, size_t q0, double* c) {
    const size_t q1 = q0 + 1;
    for (size_t i = 0; i < q0; ++i)
        for (size_t j = 0; j < q0; ++j) c[i * q1 + j] = b[i] * b[j] * w + ixx[i * q0 + j];
    for (size_t j = 0; j < q0; ++j) {
        const double v = b[j] * (-w);
        c[q0 * q1 + j] = v;
        c[j * q1 + q0] = v;
    }
    c[q0 * q1 + q0] = w;
}

LmSolved lm_solve(const LmFixed& f, RegressionWorkspace& ws, LmSums sums) {
    const size_t q0 = f.q0, q1 = q0 + 1;
    double* xtg = ws.xtg.data();
    double* b = ws.ixx_xtg.data();
    for (size_t j = 0; j < q0; ++j) {
        double acc = 0.0;
        for (size_t k = 0; k < q0; ++k) acc += f.ixx[k * q0 + j] * xtg[k];
        b[j] = acc;
    }
    double explained = 0.0;
    for (size_t j = 0; j < q0; ++j) explained += b[j] * xtg[j];
    const double s = sums.gtg - explained;

    LmSolved out;
    // A NaN s is not below the bound: it counts as non-singular and runs through every later value.
    out.singular = s < kSingularBound;
    const int64_t n = static_cast<int64_t>(f.n), q = static_cast<int64_t>(q0);
    out.df = out.singular ? n - q : n - q - 1;
    if (out.df <= 0) {
        out.nan_row = true;
        return out;
    }
    const double w = out.singular ? 0.0 : 1.0 / s;
    double* c = ws.inv_ext.data();
    bordered_inverse_update(f.ixx, b, w, q0, c);
    double* r = ws.rhs.data();
    for (size_t j = 0; j < q0; ++j) r[j] = f.xty[j];
    r[q0] = sums.gty;
    double* beta = ws.coef.data();
    for (size_t i = 0; i < q1; ++i) {
        double acc = 0.0;
        for (size_t j = 0; j < q1; ++j) acc += c[i * q1 + j] * r[j];
        beta[i] = acc;
    }
    double fitted = 0.0;
    for (size_t i = 0; i < q1; ++i) fitted += beta[i] * r[i];
    // A perfect fit can leave the difference a little below zero by rounding; a sum of squares is not negative.
    const double rss = std::max(f.yty - fitted, 0.0);
    out.sigma2 = rss / static_cast<double>(out.df);
    return out;
}

void lm_variant_form(const LmFixed& f, const RegressionWorkspace& ws, const LmSolved& s, double* out4) {
    out4[0] = out4[1] = out4[2] = out4[3] = kNaN;
    if (s.nan_row || s.singular) return;
    const size_t q0 = f.q0, q1 = q0 + 1;
    const double beta = ws.coef[q0];
    if (!std::isfinite(beta)) return;
    const double v = s.sigma2 * ws.inv_ext[q0 * q1 + q0];
    const double se = std::sqrt(v);
    if (v == 0.0 || !std::isfinite(se)) return;
    const double t = beta / se;
    const double df = static_cast<double>(s.df);
    out4[0] = beta;
    out4[1] = se;
    out4[2] = lm_t_pvalue(t, s.df);
    const double t2 = t * t;
    if (!std::isfinite(t2)) return;
    // n·ln(RSS₀/RSS): the likelihood-ratio statistic of the nested models, upper tail of χ²(1) by erfc.
    const double lr = static_cast<double>(f.n) * std::log(1.0 + t2 / df);
    if (!std::isfinite(lr) || lr < 0.0) return;
    const double e = std::erfc(std::sqrt(lr * 0.5));
    out4[3] = std::isfinite(e) ? std::min(1.0, std::max(kMinPValue, e)) : 1.0;
}

namespace {

// The coefficient form on the caller's columns from a fit on Q (module comment of LmCovariateMap). The fit's
// covariate block of C is I + w·b·bᵀ (ixx = I, b = Qᵀg, w = C[r][r]), so the variance factor of kept column k is
// (Z·Zᵀ)[k][k] + w·(Z·b)[k]²: O(r²) per variant, the cost of the bordered update itself.
void lm_mapped_coefficient_form(const LmFixed& f, const RegressionWorkspace& ws, const LmSolved& s, double* beta,
                                double* se, double* p, size_t stride) {
    const LmCovariateMap& m = *f.covariates;
    const size_t r = f.q0, r1 = r + 1, pc = m.p;
    for (size_t j = 0; j <= pc; ++j) beta[j * stride] = se[j * stride] = p[j * stride] = kNaN;
    if (s.nan_row) return;
    const double w = ws.inv_ext[r * r1 + r];
    const double* b = ws.ixx_xtg.data();
    const double* coef = ws.coef.data();
    for (size_t k = 0; k < r; ++k) {
        const double* zk = m.z.data() + k * r;
        double change = 0.0, u = 0.0;
        for (size_t l = k; l < r; ++l) {
            change += zk[l] * coef[l];
            u += zk[l] * b[l];
        }
        const double bk = m.beta0[k] + change;
        const double sk = std::sqrt((m.zz_diag[k] + w * u * u) * s.sigma2);
        const size_t j = m.kept[k];
        beta[j * stride] = bk;
        se[j * stride] = sk;
        p[j * stride] = m.no_residual ? kNaN : lm_t_pvalue(bk / sk, s.df);
    }
    if (s.singular) return;
    const double bv = coef[r];
    const double sv = std::sqrt(ws.inv_ext[r * r1 + r] * s.sigma2);
    beta[pc * stride] = bv;
    se[pc * stride] = sv;
    p[pc * stride] = lm_t_pvalue(bv / sv, s.df);
}

}  // namespace

void lm_coefficient_form(const LmFixed& f, const RegressionWorkspace& ws, const LmSolved& s, double* beta,
                         double* se, double* p, size_t stride) {
    if (f.covariates != nullptr) {
        lm_mapped_coefficient_form(f, ws, s, beta, se, p, stride);
        return;
    }
    const size_t q0 = f.q0, q1 = q0 + 1;
    if (s.nan_row) {
        for (size_t j = 0; j < q1; ++j) beta[j * stride] = se[j * stride] = p[j * stride] = kNaN;
        return;
    }
    for (size_t j = 0; j < q1; ++j) {
        const double b = ws.coef[j];
        const double sj = std::sqrt(ws.inv_ext[j * q1 + j] * s.sigma2);
        beta[j * stride] = b;
        se[j * stride] = sj;
        p[j * stride] = lm_t_pvalue(b / sj, s.df);
    }
    if (s.singular) beta[q0 * stride] = se[q0 * stride] = p[q0 * stride] = kNaN;
}

}  // namespace tavrel
