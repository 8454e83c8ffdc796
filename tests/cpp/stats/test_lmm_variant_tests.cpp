// The per-variant tests as scans from raw or packed variants call them: the REML test's warm start (Python
// reaches only the midpoint start) and the fixed-ratio null's refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "stats/lmm_scan/variant_tests.hpp"

namespace tavrel {
namespace {

struct Problem {
    std::vector<double> s, xcov, y, g;
    size_t n, p;
    SpectralData data() const { return {s.data(), xcov.data(), y.data(), n, p}; }
};

Problem make_problem(size_t n, size_t p, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> z;
    Problem q{{}, {}, {}, {}, n, p};
    for (size_t i = 0; i < n; ++i) {
        q.s.push_back(std::abs(z(gen)) + 0.05);
        q.y.push_back(z(gen));
        q.g.push_back(z(gen));
        for (size_t j = 0; j < p; ++j) q.xcov.push_back(j == 0 ? 1.0 : z(gen));
    }
    return q;
}

TEST(LmmVariantTests, RemlWarmStartIsWhereTheSearchBegins) {
    const Problem q = make_problem(40, 2, 3);
    const SpectralData data = q.data();
    SpectralWorkspace ws;
    const RemlVariantSearch zero_steps{-3.0, 3.0, 1e-2, 0};
    // No steps: the result is the start point, x0 when it is inside the bounds, else the midpoint.
    const RemlVariantResult warm = reml_variant_test(q.g, data, zero_steps, -50.0, ws, 1.25);
    EXPECT_EQ(warm.log10_lbd, 1.25);
    const SnpFit at = fit_snp_at_log10_lbd(1.25, data, q.g);
    EXPECT_EQ(warm.test.beta, at.beta);
    EXPECT_EQ(warm.test.se, at.se);
    EXPECT_EQ(warm.test.p_wald, wald_pvalue_normal(at.beta, at.se));
    EXPECT_EQ(warm.test.p_lrt, lrt_pvalue_chi2_1df(ml_loglike_rotated(1.25, data, q.g), -50.0));
    EXPECT_EQ(reml_variant_test(q.g, data, zero_steps, std::nullopt, ws, 7.0).log10_lbd, 0.0);
    EXPECT_EQ(reml_variant_test(q.g, data, zero_steps, std::nullopt, ws).log10_lbd, 0.0);
    // A full search reaches the same optimum from either start, within its tolerance.
    const RemlVariantSearch full{-3.0, 3.0, 1e-6, 100};
    const RemlVariantResult a = reml_variant_test(q.g, data, full, std::nullopt, ws);
    const RemlVariantResult b = reml_variant_test(q.g, data, full, std::nullopt, ws, -2.5);
    EXPECT_NEAR(a.log10_lbd, b.log10_lbd, 1e-4);
    EXPECT_NEAR(a.test.beta, b.test.beta, 1e-4 * a.test.se);
}

TEST(LmmVariantTests, FixedRatioNullRefusals) {
    Problem q = make_problem(6, 2, 5);
    EXPECT_TRUE(fixed_ratio_null(q.data(), 0.0).ok());
    const auto text = [&](const Problem& pr, double x) { return fixed_ratio_null(pr.data(), x).error().text(); };
    Problem narrow = q;
    narrow.p = 5;  // p + 1 = n
    narrow.xcov.assign(30, 1.0);
    EXPECT_EQ(text(narrow, 0.0), kTooFewSamplesMessage);
    for (double x : {400.0, -400.0, std::nan("")}) EXPECT_EQ(text(q, x), kInvalidLog10LbdMessage);
    Problem negative = q;
    negative.s[4] = -2.0;  // s + λ = -1 at λ = 1
    EXPECT_EQ(text(negative, 0.0), kNonPositiveWeightMessage);
    Problem twins = q;
    for (size_t i = 0; i < q.n; ++i) twins.xcov[i * 2] = twins.xcov[i * 2 + 1] = 1073741824.0;
    EXPECT_EQ(text(twins, 0.0), kXtwxNotSpdMessage);
    EXPECT_EQ(fixed_ratio_null(twins.data(), 0.0).error().kind(), ErrorKind::Runtime);
}

TEST(LmmVariantTests, FixedRatioStoresThreeOrFourColumns) {
    const Problem q = make_problem(30, 2, 9);
    const auto null = fixed_ratio_null(q.data(), 0.2);
    ASSERT_TRUE(null.ok());
    std::vector<float> g(q.g.begin(), q.g.end());
    VariantTestScratch scratch(q.p);
    const VariantTestResult r = fixed_ratio_variant_test(g, *null, -40.0, scratch);
    EXPECT_EQ(null->df, 27);
    std::vector<double> row(5, -7.0);
    r.store(std::span<double>(row).first(3));
    EXPECT_EQ(row[3], -7.0);
    r.store(std::span<double>(row).first(4));
    EXPECT_EQ(row[3], r.p_lrt);
    EXPECT_EQ(row[4], -7.0);
    // the scratch is reused: the same variant again gives the same bits
    const VariantTestResult again = fixed_ratio_variant_test(g, *null, -40.0, scratch);
    EXPECT_EQ(std::memcmp(&r, &again, sizeof r), 0);
}

}  // namespace
}  // namespace tavrel
