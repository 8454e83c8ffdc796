// The mixed-model core that Python reaches only through whole fits: the model text and dosage coding, the p-value
// rules, the Brent search's start point, and the variant-column fit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "stats/lmm/brent.hpp"
#include "stats/lmm/kernels.hpp"

namespace tavrel {
namespace {

TEST(LmmModel, TextIsLowerCasedButNotTrimmed) {
    // Matching ignores case, but surrounding spaces, extra characters, the empty string and longer
    // words all fail with the same message and kind.
    for (const char* ok : {"add", "ADD", "aDd"}) EXPECT_EQ(require_genetic_model(ok).value(), GeneticModel::Add);
    EXPECT_EQ(require_genetic_model("HET").value(), GeneticModel::Het);
    for (const char* bad : {"add ", " add", "addx", "", "additive"}) {
        const auto r = require_genetic_model(bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), "model must be one of: add, dom, rec, het");
        EXPECT_EQ(r.error().kind(), ErrorKind::Runtime);
    }
}

// Rec codes 1 for a value 5e-7 above 2 and 0 for one 1e-5 below, in both float and double. Dom
// codes 0 as 0 and 0.01 as 1; Het codes 1.0000005 as 1 and 2 as 0. Add passes the value through.
TEST(LmmModel, CodingComparesInTheDosagePrecision) {
    EXPECT_EQ(code_lmm_dosage(GeneticModel::Rec, 2.0000005f), 1.0f);
    EXPECT_EQ(code_lmm_dosage(GeneticModel::Rec, 1.99999f), 0.0f);
    EXPECT_EQ(code_lmm_dosage(GeneticModel::Rec, 1.99999), 0.0);
    EXPECT_EQ(code_lmm_dosage(GeneticModel::Dom, 0.0f), 0.0f);
    EXPECT_EQ(code_lmm_dosage(GeneticModel::Dom, 0.01f), 1.0f);
    EXPECT_EQ(code_lmm_dosage(GeneticModel::Het, 1.0000005), 1.0);
    EXPECT_EQ(code_lmm_dosage(GeneticModel::Het, 2.0), 0.0);
    EXPECT_EQ(code_lmm_dosage(GeneticModel::Add, 1.25f), 1.25f);
}

TEST(LmmPValues, WaldAndLikelihoodRatioRules) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    // A zero standard error, a NaN estimate or an infinite standard error all give 1.
    EXPECT_EQ(wald_pvalue_normal(1.0, 0.0), 1.0);
    EXPECT_EQ(wald_pvalue_normal(nan, 1.0), 1.0);
    EXPECT_EQ(wald_pvalue_normal(1.0, inf), 1.0);
    // The two-sided normal tail at z = 1.96 is 0.05.
    EXPECT_NEAR(wald_pvalue_normal(1.959963984540054, 1.0), 0.05, 1e-15);
    // An enormous z gives the smallest normal double rather than 0.
    EXPECT_EQ(wald_pvalue_normal(1e6, 1.0), 2.2250738585072014e-308);
    EXPECT_EQ(wald_pvalue_normal(0.0, 1.0), 1.0);
    EXPECT_EQ(lrt_pvalue_chi2_1df(nan, 0.0), 1.0);
    EXPECT_EQ(lrt_pvalue_chi2_1df(-5.0, -4.0), 1.0);  // a negative statistic
    // Equal log-likelihoods give a statistic of 0 and a p-value of 1.
    EXPECT_EQ(lrt_pvalue_chi2_1df(1.0, 1.0), 1.0);
    // The statistic is twice the difference: 2 × 1.920729410347062 = 3.841458820694124, which
    // gives 0.05.
    EXPECT_NEAR(lrt_pvalue_chi2_1df(1.920729410347062, 0.0), 0.05, 1e-15);  // chi2(1) 95% point is 3.841458820694124
    // The likelihood-ratio p-value floors at the same smallest normal double.
    EXPECT_EQ(lrt_pvalue_chi2_1df(1e6, 0.0), 2.2250738585072014e-308);
}

TEST(LmmBrent, StartPointOutsideOrNotFiniteIsIgnored) {
    int calls = 0;
    auto f = [&](double x) {
        ++calls;
        return (x - 0.3) * (x - 0.3);
    };
    // Reference run with no start point, to compare the ignored starts against.
    const BrentResult mid = brent_minimize_log10_lbd(f, -2.0, 2.0, std::nullopt, 1e-8, 60);
    // Starts above the bound (5.0), below it (-2.5), NaN and infinity must each reproduce the
    // no-start result bit for bit.
    for (double x0 : {5.0, -2.5, std::nan(""), std::numeric_limits<double>::infinity()}) {
        const BrentResult r = brent_minimize_log10_lbd(f, -2.0, 2.0, x0, 1e-8, 60);
        EXPECT_EQ(r.x, mid.x);
        EXPECT_EQ(r.fx, mid.fx);
    }
    calls = 0;
    // Reversed bounds with a start of 0.31 near the minimum at 0.3. With 60 iterations allowed, it
    // finds 0.3 within 1e-6 and uses at most 61 evaluations.
    const BrentResult warm = brent_minimize_log10_lbd(f, 2.0, -2.0, 0.31, 1e-8, 60);  // bounds in any order
    EXPECT_NEAR(warm.x, 0.3, 1e-6);
    EXPECT_LE(calls, 61);
    calls = 0;
    // With zero iterations, f is evaluated once, at the start point, and that point is returned.
    const BrentResult once = brent_minimize_log10_lbd(f, -2.0, 2.0, 1.5, 1e-8, 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(once.x, 1.5);
}

TEST(LmmFit, VariantColumnFitAndItsFailures) {
    // Three samples, no covariate: y = 2·g exactly except for one sample, at λ = 1 (x = 0).
    const std::vector<double> s{0.5, 1.0, 2.0}, y{2.0, 4.1, -2.0}, g{1.0, 2.0, -1.0};
    const SpectralData data{s.data(), nullptr, y.data(), 3, 0};
    // x = 0 means λ = 10^0 = 1, which the fit reports in lbd.
    const SnpFit fit = fit_snp_at_log10_lbd(0.0, data, g);
    EXPECT_NEAR(fit.beta, 2.0, 0.05);
    EXPECT_GT(fit.se, 0.0);
    EXPECT_EQ(fit.lbd, 1.0);
    // 10^400 overflows a double, so estimate, error and even lbd are all NaN.
    const SnpFit overflow = fit_snp_at_log10_lbd(400.0, data, g);
    EXPECT_TRUE(std::isnan(overflow.beta) && std::isnan(overflow.se) && std::isnan(overflow.lbd));
    const std::vector<double> s_neg{0.5, -1e-10, 2.0};
    // At λ = 1e-12, s + λ = -1e-10 + 1e-12 < 0, so the estimate and error are NaN, while lbd still
    // reports 1e-12.
    const SnpFit negative = fit_snp_at_log10_lbd(-12.0, SpectralData{s_neg.data(), nullptr, y.data(), 3, 0}, g);
    EXPECT_TRUE(std::isnan(negative.beta) && std::isnan(negative.se));
    EXPECT_EQ(negative.lbd, std::pow(10.0, -12.0));
    const std::vector<double> zeros(3, 0.0);
    const SnpFit zero = fit_snp_at_log10_lbd(0.0, data, zeros);  // the ridge keeps A positive definite
    EXPECT_EQ(zero.beta, 0.0);
    EXPECT_TRUE(std::isfinite(zero.se));
    // a variant column of the wrong length fails the likelihoods
    EXPECT_EQ(reml_loglike_rotated(0.0, data, std::span<const double>(g.data(), 2)), kLogLikeFailure);
    EXPECT_NE(reml_loglike_rotated(0.0, data, std::span<const double>(g)), kLogLikeFailure);
    EXPECT_EQ(reml_loglike_rotated(0.0, SpectralData{s.data(), nullptr, y.data(), 1, 0}, std::span<const double>(g.data(), 1)),
              kLogLikeFailure);  // d = n
}

}  // namespace
}  // namespace tavrel
