// The column-space stage of the fixed effects: its basis against the defining identities, the columns it drops, and
// the invariances the fits rely on (a rescaled or shifted covariate, y shifted along X).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "math/linalg/fixed_effects.hpp"
#include "testing.hpp"

using namespace tavrel;
using tavrel::testing::random_matrix;

namespace {

constexpr size_t kN = 60;

// An intercept, an age-like covariate (20 to 80) and a 0/1 dummy, then the extra columns given as functions of
// these three.
std::vector<double> design(const std::vector<std::vector<double>>& extra_weights, size_t& p) {
    const auto z = random_matrix(kN, 1, 11);
    p = 3 + extra_weights.size();
    std::vector<double> x(kN * p);
    for (size_t i = 0; i < kN; ++i) {
        const double base[3] = {1.0, 50.0 + 15.0 * z[i], static_cast<double>(i % 3 == 0)};
        for (size_t j = 0; j < 3; ++j) x[i * p + j] = base[j];
        for (size_t e = 0; e < extra_weights.size(); ++e) {
            double v = 0.0;
            for (size_t j = 0; j < 3; ++j) v += extra_weights[e][j] * base[j];
            x[i * p + 3 + e] = v;
        }
    }
    return x;
}

}  // namespace

TEST(FixedEffects, BasisIsOrthonormalAndReproducesTheKeptColumns) {
    size_t p = 0;
    const auto x = design({}, p);
    const auto fe = fixed_effects_basis(x, kN, p, "X");
    ASSERT_TRUE(fe.ok());
    ASSERT_EQ(fe->rank, 3u);
    for (size_t a = 0; a < 3; ++a) {
        EXPECT_GT(fe->r[a * 3 + a], 0.0);
        for (size_t b = 0; b < 3; ++b) {
            double qq = 0.0, qr = 0.0;
            for (size_t i = 0; i < kN; ++i) qq += fe->q[i * 3 + a] * fe->q[i * 3 + b];
            EXPECT_NEAR(qq, a == b ? 1.0 : 0.0, 1e-14);
            if (b < a) EXPECT_EQ(fe->r[a * 3 + b], 0.0);
            for (size_t i = 0; i < kN; ++i) {
                qr = 0.0;
                for (size_t k = 0; k < 3; ++k) qr += fe->q[i * 3 + k] * fe->r[k * 3 + b];
                EXPECT_NEAR(qr, x[i * p + b], 1e-12 * (1.0 + std::fabs(x[i * p + b])));
            }
        }
    }
}

TEST(FixedEffects, DropsTheLaterOfAliasedColumns) {
    struct Case {
        std::vector<std::vector<double>> extra;
        std::vector<size_t> kept;
    };
    const Case cases[] = {
        {{{0, 1, 0}}, {0, 1, 2}},                       // age repeated
        {{{0, 1, 1}}, {0, 1, 2}},                       // age + sex
        {{{1, 0, -1}}, {0, 1, 2}},                      // 1 − sex beside the intercept and sex
        {{{1e4, 1, 0}}, {0, 1, 2}},                     // age + 1e4 is age beside the intercept
        {{{0, 1e6, 0}, {0, 0, 0}}, {0, 1, 2}},          // age · 1e6 and a zero column
        {{{0, 0, 0}, {3, 0, 0}, {0, 0, 2}}, {0, 1, 2}}, // zero, a second constant, sex · 2
    };
    for (const Case& c : cases) {
        size_t p = 0;
        const auto x = design(c.extra, p);
        const auto fe = fixed_effects_basis(x, kN, p, "X");
        ASSERT_TRUE(fe.ok());
        EXPECT_EQ(fe->kept, c.kept);
        const auto coef = fixed_effects_coefficients(*fe, std::vector<double>{1.0, 2.0, 3.0});
        for (size_t j = 3; j < p; ++j) EXPECT_TRUE(std::isnan(coef[j]));
    }
}

TEST(FixedEffects, ResidualIgnoresShiftsAndUnitsOfTheDesign) {
    size_t p = 0;
    const auto x = design({}, p);
    const auto noise = random_matrix(kN, 1, 3);
    std::vector<double> y(kN), y_shift(kN), x_units = x;
    for (size_t i = 0; i < kN; ++i) {
        y[i] = noise[i];
        // 10^6 SDs of mean, plus a large effect of each covariate.
        y_shift[i] = noise[i] + 1e6 + 3e4 * x[i * p + 1] - 2e5 * x[i * p + 2];
        x_units[i * p + 1] = x[i * p + 1] * 365.0 + 1e4;
        x_units[i * p + 2] = x[i * p + 2] * 1e-6;
    }
    const auto fe = fixed_effects_basis(x, kN, p, "X");
    const auto fe_units = fixed_effects_basis(x_units, kN, p, "X");
    ASSERT_TRUE(fe.ok() && fe_units.ok());
    const auto r0 = fixed_effects_residual(*fe, y);
    const auto r1 = fixed_effects_residual(*fe, y_shift);
    const auto r2 = fixed_effects_residual(*fe_units, y_shift);
    for (size_t i = 0; i < kN; ++i) {
        EXPECT_NEAR(r1[i], r0[i], 1e-8);
        EXPECT_NEAR(r2[i], r0[i], 1e-8);
    }
    EXPECT_FALSE(fixed_effects_explain(*fe, y_shift));
}

TEST(FixedEffects, ConstantsAreExplainedByAnIntercept) {
    size_t p = 0;
    const auto x = design({}, p);
    const auto fe = fixed_effects_basis(x, kN, p, "X");
    ASSERT_TRUE(fe.ok());
    for (const double c : {0.0, 1.0, 0.1, 1.0 / 3.0, 2e4 + 0.1, -7e9}) {
        const std::vector<double> y(kN, c);
        EXPECT_TRUE(fixed_effects_explain(*fe, y)) << c;
    }
    // Without covariates only y = 0 is explained.
    const auto none = fixed_effects_basis({}, kN, 0, "X");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(fixed_effects_explain(*none, std::vector<double>(kN, 0.0)));
    EXPECT_FALSE(fixed_effects_explain(*none, std::vector<double>(kN, 0.1)));
}

TEST(FixedEffects, CoefficientsAndCovarianceMapBackToTheCallersColumns) {
    size_t p = 0;
    const auto x = design({{0, 1, 1}}, p);  // the fourth column is not estimable
    const auto fe = fixed_effects_basis(x, kN, p, "X");
    ASSERT_TRUE(fe.ok());
    // y = 2 − 0.5·age + 4·sex exactly: the coefficients on Q give back the three effects.
    std::vector<double> y(kN), c(3);
    for (size_t i = 0; i < kN; ++i) y[i] = 2.0 - 0.5 * x[i * p + 1] + 4.0 * x[i * p + 2];
    fixed_effects_project(*fe, y, c);
    const auto a = fixed_effects_coefficients(*fe, c);
    EXPECT_NEAR(a[0], 2.0, 1e-10);
    EXPECT_NEAR(a[1], -0.5, 1e-12);
    EXPECT_NEAR(a[2], 4.0, 1e-10);
    EXPECT_TRUE(std::isnan(a[3]));
    // The identity on Q maps to (X_kᵀX_k)⁻¹: its product with X_kᵀX_k is the identity.
    std::vector<double> eye(9, 0.0);
    for (size_t k = 0; k < 3; ++k) eye[k * 3 + k] = 1.0;
    const auto cov = fixed_effects_covariance(*fe, eye);
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j) {
            EXPECT_EQ(cov[i * p + j], cov[j * p + i]);
            double s = 0.0;
            for (size_t k = 0; k < 3; ++k) {
                double xtx = 0.0;
                for (size_t t = 0; t < kN; ++t) xtx += x[t * p + k] * x[t * p + j];
                s += cov[i * p + k] * xtx;
            }
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-9);
        }
    for (size_t j = 0; j < p; ++j) EXPECT_TRUE(std::isnan(cov[3 * p + j]) && std::isnan(cov[j * p + 3]));
    EXPECT_NEAR(fe->log_det_xtx(), 2.0 * (std::log(fe->r[0]) + std::log(fe->r[4]) + std::log(fe->r[8])), 1e-12);
}

TEST(FixedEffects, RefusesNonFiniteValuesNamingTheArgument) {
    size_t p = 0;
    auto x = design({}, p);
    for (const double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
        x[7 * p + 1] = bad;
        const auto fe = fixed_effects_basis(x, kN, p, "covariates");
        ASSERT_FALSE(fe.ok());
        EXPECT_EQ(fe.error().kind(), ErrorKind::Value);
        EXPECT_EQ(fe.error().text(), "covariates contains non-finite values");
    }
    const auto few = check_covariate_columns(3, 3, "X");
    ASSERT_FALSE(few.ok());
    EXPECT_EQ(few.error().text(), "X has 3 columns for 3 samples: a fit needs more samples than covariate columns");
    EXPECT_TRUE(check_covariate_columns(4, 3, "X").ok());
}
