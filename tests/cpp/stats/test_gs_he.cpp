// Pieces of the genomic-prediction input and of Haseman–Elston regression that Python does not reach one by one.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "stats/gs_native/input.hpp"
#include "stats/he/he.hpp"

using namespace tavrel;

// Surrounding spaces and a single leading '+' are accepted, up to UINT64_MAX. Empty input, a bare
// sign, negatives, exponents, hex, inner spaces, 2^64 and a doubled sign all give no value.
TEST(GsInput, ParseEnvUsize) {
    EXPECT_EQ(parse_env_usize(" 25 "), 25u);
    EXPECT_EQ(parse_env_usize("+25"), 25u);
    EXPECT_EQ(parse_env_usize("0"), 0u);
    EXPECT_EQ(parse_env_usize("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "  ", "+", "-", "-5", "1e3", "0x10", "2 5", "18446744073709551616", "abc", "++1"})
        EXPECT_FALSE(parse_env_usize(bad).has_value()) << bad;
}

TEST(GsInput, StandardizeFromMaf) {
    // 0.7 gives the same mean 1 and variance 0.5 as a frequency of 0.5, and 0.25 gives variance
    // 0.375. Frequencies of 0, NaN and −0.1 get inverse SD 0 and are left out of m_eff, which is
    // 2.
    const float maf[] = {0.0f, 0.7f, 0.25f, std::numeric_limits<float>::quiet_NaN(), -0.1f};
    const RowStandardisation s = standardize_rows_from_maf(maf, 1e-20);
    EXPECT_EQ(s.m_eff, 2u);
    EXPECT_EQ(s.row_mean[0], 0.0f);
    EXPECT_EQ(s.row_inv_sd[0], 0.0f);
    EXPECT_EQ(s.row_mean[1], 1.0f);
    EXPECT_EQ(s.row_inv_sd[1], 1.0f / std::sqrt(0.5f));
    EXPECT_EQ(s.row_inv_sd[2], 1.0f / std::sqrt(0.375f));
    EXPECT_EQ(s.row_inv_sd[3], 0.0f);
    EXPECT_EQ(s.row_inv_sd[4], 0.0f);
    const CentredPhenotype c = centre_phenotype(std::vector<double>{1.0, 2.0, 6.0});
    EXPECT_EQ(c.y_mean, 3.0);
    EXPECT_EQ(c.y_centred, (std::vector<float>{-2.0f, -1.0f, 3.0f}));
}

TEST(He, SolveAndNonNegativeCandidates) {
    // With matrix [[4, 1], [1, 3]] and right side (9, 5), det = 11, which gives ((3·9 − 1·5)/11,
    // (4·5 − 1·9)/11). The all-ones matrix has determinant 0 and is rejected.
    auto ok = he_solve_2x2(4, 1, 3, 9, 5);
    ASSERT_TRUE(ok.ok());
    EXPECT_DOUBLE_EQ(ok->first, (9.0 * 3 - 5) / 11.0);
    EXPECT_DOUBLE_EQ(ok->second, (4.0 * 5 - 9) / 11.0);
    auto sing = he_solve_2x2(1, 1, 1, 1, 1);
    ASSERT_FALSE(sing.ok());
    EXPECT_EQ(sing.error().text(), "HE 2x2 solve is singular/ill-conditioned: det=0, floor=0.000000000000003552713678800501");
    EXPECT_EQ(he_solve_2x2(1, 0, 1, std::nan(""), 1).error().text(), "HE 2x2 solve received non-finite inputs");

    // a negative unconstrained genetic component: the best candidate is (0, v)
    const HeNonNegative nn = he_nonnegative_solution(4, 1, 3, -2, 5, -1.0, 2.0);
    EXPECT_EQ(nn.code, 1);
    EXPECT_TRUE(nn.clamped);
    EXPECT_EQ(nn.sigma_g2, 0.0);
    EXPECT_DOUBLE_EQ(nn.sigma_e2, (1.0 * -2 + 3 * 5) / 10.0);
    const HeNonNegative zero = he_nonnegative_solution(4, 1, 3, 0, 0, 0.0, 0.0);
    EXPECT_EQ(zero.code, 0);
    EXPECT_FALSE(zero.clamped);
}

TEST(He, ValueTextAndProbes) {
    // Whole numbers print without decimals, 1e20 prints in full, and NaN and the infinities print
    // as "NaN", "inf" and "-inf".
    EXPECT_EQ(he_format_value(1.0), "1");
    EXPECT_EQ(he_format_value(-0.5), "-0.5");
    EXPECT_EQ(he_format_value(1e20), "100000000000000000000");
    EXPECT_EQ(he_format_value(std::nan("")), "NaN");
    EXPECT_EQ(he_format_value(-INFINITY), "-inf");
    EXPECT_EQ(he_format_value(INFINITY), "inf");
    // SplitMix64 of 0 (the first output of the reference generator seeded with 0)
    EXPECT_EQ(splitmix64(0), 0xE220A8397B1DCDAFULL);
}
