// The low-rank kernels where Python cannot reach them: the projected variant column, the workspace guard, and the
// failure values of the two likelihoods.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/rng.hpp"
#include "stats/lmm/fastlmm.hpp"
#include "stats/lmm/kernels.hpp"

namespace tavrel {
namespace {

struct LowRankProblem {
    size_t k = 4, n = 9, p = 2;
    std::vector<double> s, u1x, u2x, u1y, u2y;
    std::vector<float> a, r;  // a variant's projections, exactly representable
};

LowRankProblem make_problem() {
    LowRankProblem P;
    SeededRng rng = SeededRng::seed(7);
    auto value = [&] { return static_cast<double>(rng.next_u64() % 2001) / 1000.0 - 1.0; };
    // The eigenvalues 0.5, 1.5, 2.5 and 3.5 are all positive, so s + λ > 0 for every positive λ.
    for (size_t i = 0; i < P.k; ++i) P.s.push_back(0.5 + static_cast<double>(i));
    // Layouts are row-major: u1x is k × p and u2x is n × p, with one u1y and one a entry per k
    // row, and one u2y and one r entry per n row.
    for (size_t i = 0; i < P.k * P.p; ++i) P.u1x.push_back(value());
    for (size_t i = 0; i < P.n * P.p; ++i) P.u2x.push_back(value());
    for (size_t i = 0; i < P.k; ++i) P.u1y.push_back(value());
    for (size_t i = 0; i < P.n; ++i) P.u2y.push_back(value());
    for (size_t i = 0; i < P.k; ++i) P.a.push_back(static_cast<float>(value()));
    for (size_t i = 0; i < P.n; ++i) P.r.push_back(static_cast<float>(value()));
    return P;
}

TEST(FastLmmKernels, VariantEqualsTheSameColumnAsACovariate) {
    const LowRankProblem P = make_problem();
    const size_t k = P.k, n = P.n, p = P.p;
    FastLmmNullData data =
        fastlmm_null_data(P.s.data(), P.u1x.data(), P.u2x.data(), P.u1y.data(), P.u2y.data(), k, n, p).value();
    // The complement-side products of the variant column: U2X'r, r'r and r'y, with each float r
    // promoted exactly to double.
    std::vector<double> u2xtr(p, 0.0);
    double rtr = 0.0, rty = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double ri = P.r[i];
        for (size_t j = 0; j < p; ++j) u2xtr[j] += P.u2x[i * p + j] * ri;
        rtr += ri * ri;
        rty += ri * P.u2y[i];
    }
    // The variant's fields, in order: a, r, U2X'r, r'r and r'y.
    const FastLmmVariant variant{P.a.data(), P.r.data(), u2xtr.data(), rtr, rty};
    // The same column appended to the covariates.
    std::vector<double> u1x_aug, u2x_aug;
    // Each augmented row is that row's p covariates followed by the variant value, so the
    // augmented matrix is row-major with p + 1 columns.
    for (size_t i = 0; i < k; ++i) {
        for (size_t j = 0; j < p; ++j) u1x_aug.push_back(P.u1x[i * p + j]);
        u1x_aug.push_back(P.a[i]);
    }
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < p; ++j) u2x_aug.push_back(P.u2x[i * p + j]);
        u2x_aug.push_back(P.r[i]);
    }
    FastLmmNullData aug =
        fastlmm_null_data(P.s.data(), u1x_aug.data(), u2x_aug.data(), P.u1y.data(), P.u2y.data(), k, n, p + 1)
            .value();
    FastLmmWorkspace ws = fastlmm_workspace_new(k, p + 1).value();
    // Both workspaces are sized for p + 1 columns: one holds the variant path and one the
    // augmented covariates.
    FastLmmWorkspace ws_aug = fastlmm_workspace_new(k, p + 1).value();
    // REML degrees of freedom: n - p - 1 = 6 with the variant as an extra column; ML uses n = 9.
    const double nu = static_cast<double>(n - p - 1), c_reml = loglike_constant(nu);
    const double n_f = static_cast<double>(n), c_ml = loglike_constant(n_f);
    for (double x : {-1.5, -0.2, 0.0, 0.8, 2.0}) {
        const FastLmmMoments m1 = fastlmm_weighted_moments(x, data, &variant, ws);
        const FastLmmMoments m2 = fastlmm_weighted_moments(x, aug, nullptr, ws_aug);
        ASSERT_TRUE(m1.ok && m2.ok);
        // lv and q must match exactly; the A matrix is allowed a relative error of 1e-13.
        EXPECT_EQ(m1.lv, m2.lv);
        EXPECT_EQ(m1.q, m2.q);
        for (size_t i = 0; i < (p + 1) * (p + 1); ++i) EXPECT_NEAR(ws.a[i], ws_aug.a[i], 1e-13 * std::abs(ws_aug.a[i]));
        for (size_t j = 0; j <= p; ++j) EXPECT_EQ(ws.c[j], ws_aug.c[j]);
        const double r1 = fastlmm_neg_reml(x, data, &variant, ws, nu, c_reml);
        const double r2 = fastlmm_neg_reml(x, aug, nullptr, ws_aug, nu, c_reml);
        EXPECT_NEAR(r1, r2, 1e-11 * std::abs(r2));
        for (size_t j = 0; j <= p; ++j) EXPECT_NEAR(ws.beta[j], ws_aug.beta[j], 1e-10);
        const double l1 = fastlmm_ml_loglike(x, data, &variant, ws, n_f, c_ml);
        const double l2 = fastlmm_ml_loglike(x, aug, nullptr, ws_aug, n_f, c_ml);
        EXPECT_NEAR(l1, l2, 1e-11 * std::abs(l2));
        // the lower-dimensional null model runs in the wider workspace too, and gives the same value as its own
        FastLmmWorkspace ws_null = fastlmm_workspace_new(k, p).value();
        const double c_null = loglike_constant(static_cast<double>(n - p));
        EXPECT_EQ(fastlmm_neg_reml(x, data, nullptr, ws, static_cast<double>(n - p), c_null),
                  fastlmm_neg_reml(x, data, nullptr, ws_null, static_cast<double>(n - p), c_null));
    }
}

TEST(FastLmmKernels, FailureValues) {
    const LowRankProblem P = make_problem();
    const size_t k = P.k, n = P.n, p = P.p;
    FastLmmNullData data =
        fastlmm_null_data(P.s.data(), P.u1x.data(), P.u2x.data(), P.u1y.data(), P.u2y.data(), k, n, p).value();
    FastLmmWorkspace ws = fastlmm_workspace_new(k, p).value();
    // Degrees of freedom n - p = 7 here.
    const double nu = static_cast<double>(n - p), c = loglike_constant(nu);
    // Both extremes of log10 λ, 400 and -400, give the REML failure value; the ML likelihood turns
    // NaN at 400.
    EXPECT_EQ(fastlmm_neg_reml(400.0, data, nullptr, ws, nu, c), kFastLmmRemlFailure);
    EXPECT_TRUE(std::isnan(fastlmm_ml_loglike(400.0, data, nullptr, ws, 9.0, c)));
    EXPECT_EQ(fastlmm_neg_reml(-400.0, data, nullptr, ws, nu, c), kFastLmmRemlFailure);
    // Zero or negative degrees of freedom fail REML.
    EXPECT_EQ(fastlmm_neg_reml(0.0, data, nullptr, ws, 0.0, c), kFastLmmRemlFailure);
    EXPECT_EQ(fastlmm_neg_reml(0.0, data, nullptr, ws, -1.0, c), kFastLmmRemlFailure);
    // the ML kernel has no degrees-of-freedom test
    EXPECT_TRUE(std::isfinite(fastlmm_ml_loglike(0.0, data, nullptr, ws, 9.0, c)));
    // s_0 + λ ≤ 0 at λ = 0.1
    std::vector<double> s_neg = P.s;
    s_neg[0] = -0.1;
    FastLmmNullData neg = data;
    neg.s = s_neg.data();
    // At x = -1, λ = 0.1 and s0 + λ = 0, which fails. At x = -0.9, λ ≈ 0.126 and s0 + λ ≈ 0.026,
    // which passes.
    EXPECT_EQ(fastlmm_neg_reml(-1.0, neg, nullptr, ws, nu, c), kFastLmmRemlFailure);
    EXPECT_NE(fastlmm_neg_reml(-0.9, neg, nullptr, ws, nu, c), kFastLmmRemlFailure);
    // a residual sum that is not finite fails both (a NaN in the complement passes every earlier test)
    FastLmmNullData nan_y = data;
    std::vector<double> y2 = P.u2y;
    y2[3] = std::nan("");
    nan_y.u2y = y2.data();
    EXPECT_EQ(fastlmm_neg_reml(0.0, nan_y, nullptr, ws, nu, c), kFastLmmRemlFailure);
    EXPECT_TRUE(std::isnan(fastlmm_ml_loglike(0.0, nan_y, nullptr, ws, 9.0, c)));
    // a workspace made for fewer columns counts as a failed evaluation, not a write past its end
    FastLmmWorkspace small = fastlmm_workspace_new(k, p - 1).value();
    EXPECT_EQ(fastlmm_neg_reml(0.0, data, nullptr, small, nu, c), kFastLmmRemlFailure);
    EXPECT_FALSE(fastlmm_weighted_moments(0.0, data, nullptr, small).ok);
    FastLmmWorkspace fewer_k = fastlmm_workspace_new(k - 1, p).value();
    EXPECT_FALSE(fastlmm_weighted_moments(0.0, data, nullptr, fewer_k).ok);
}

TEST(FastLmmKernels, OversizedBuffersAreMemoryErrors) {
    // A column count of SIZE_MAX / 2 must come back as a memory error instead of an allocation
    // attempt; the cross-product buffer with zero rows and null inputs is held to the same rule.
    const auto ws = fastlmm_workspace_new(1, SIZE_MAX / 2);
    ASSERT_FALSE(ws.ok());
    EXPECT_EQ(ws.error().kind(), ErrorKind::Memory);
    const auto cross = fastlmm_cross_products(nullptr, nullptr, 0, SIZE_MAX / 2);
    ASSERT_FALSE(cross.ok());
    EXPECT_EQ(cross.error().kind(), ErrorKind::Memory);
}

}  // namespace
}  // namespace tavrel
