// Householder QR, triangular inversion and the Jacobi SVD, checked against their defining identities.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "math/linalg/qr.hpp"
#include "testing.hpp"

using namespace tavrel;
using tavrel::testing::random_matrix;

namespace {

// AᵀA of an r×c row-major matrix.
std::vector<double> gram(const std::vector<double>& a, size_t r, size_t c) {
    // Entry (i, j) sums column i times column j over the r rows; for a = QR with orthogonal Q this
    // equals the same sum over R, which is what the tests compare.
    std::vector<double> out(c * c, 0.0);
    for (size_t i = 0; i < c; ++i)
        for (size_t j = 0; j < c; ++j)
            for (size_t k = 0; k < r; ++k) out[i * c + j] += a[k * c + i] * a[k * c + j];
    return out;
}

}  // namespace

TEST(HouseholderQr, RHasNonNegativeDiagonalAndKeepsTheGram) {
    // A first column of ones makes the first reflection's diagonal negative: whole rows must be flipped.
    const size_t n = 40, p = 4;
    auto a = random_matrix(n, p, 5);
    // Column 0 is all ones, so its norm is sqrt(40) ≈ 6.32, the value r[0] must take once its sign
    // is made positive.
    for (size_t i = 0; i < n; ++i) a[i * p] = 1.0;
    const auto r = householder_qr_r(a, n, p);
    const auto ata = gram(a, n, p), rtr = gram(r, p, p);
    for (size_t i = 0; i < p; ++i) {
        EXPECT_GT(r[i * p + i], 0.0);
        EXPECT_NEAR(r[0], std::sqrt(double(n)), 1e-12);
        // Entries below the diagonal must be exactly zero, not merely small.
        for (size_t j = 0; j < i; ++j) EXPECT_EQ(r[i * p + j], 0.0);
        // The tolerance grows with the entry: 1e-10 × (1 + |AᵀA entry|).
        for (size_t j = 0; j < p; ++j) EXPECT_NEAR(rtr[i * p + j], ata[i * p + j], 1e-10 * (1 + std::fabs(ata[i * p + j])));
    }
}

TEST(HouseholderQr, ZeroColumnGivesExactZeroPivotAndTriangularInputStaysExact) {
    const size_t n = 10, p = 3;
    auto a = random_matrix(n, p, 6);
    // Column 1 is zeroed; a reflection keeps a zero column zero, so its pivot is exactly 0 and the
    // inverse of that singular R comes back empty.
    for (size_t i = 0; i < n; ++i) a[i * p + 1] = 0.0;
    const auto r = householder_qr_r(a, n, p);
    EXPECT_EQ(r[1 * p + 1], 0.0);
    EXPECT_TRUE(upper_triangular_inverse(r, p).empty());

    const std::vector<double> tri{2, -1, 3, 0, -4, 5, 0, 0, 0.5};
    const auto rt = householder_qr_r(tri, 3, 3);
    // Only row 1, whose diagonal was -4, changes sign, and exactly: an input that is already
    // triangular passes through with no rounding.
    const std::vector<double> expect{2, -1, 3, 0, 4, -5, 0, 0, 0.5};
    EXPECT_EQ(rt, expect);
}

TEST(UpperTriangularInverse, InvertsExactly) {
    // With diagonal 2, 4, 8 every inverse entry is a power-of-two fraction, e.g. z[0][2] = (1·2 +
    // 1·4)/64 = 3/32, so R·Z can be checked at 1e-15.
    const std::vector<double> r{2, 1, -1, 0, 4, 2, 0, 0, 8};
    const auto z = upper_triangular_inverse(r, 3);
    ASSERT_EQ(z.size(), 9u);
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j) {
            double s = 0;
            for (size_t k = 0; k < 3; ++k) s += r[i * 3 + k] * z[k * 3 + j];
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-15);
        }
}

TEST(SvdJacobi, ReconstructsWithOrthonormalFactors) {
    for (const size_t p : {1u, 2u, 5u, 9u}) {
        auto a = random_matrix(p, p, static_cast<unsigned>(p));
        if (p > 2)  // a rank-deficient case: column 2 copies column 0
            for (size_t i = 0; i < p; ++i) a[i * p + 2] = a[i * p];
        const SvdResult s = svd_jacobi_square(a, p);
        for (size_t i = 0; i < p; ++i)
            for (size_t j = 0; j < p; ++j) {
                double rec = 0, vv = 0;
                for (size_t k = 0; k < p; ++k) {
                    // rec rebuilds A as U·diag(s)·Vᵀ; vv dots rows i and j of vt, which must be
                    // orthonormal.
                    rec += s.u[i * p + k] * s.s[k] * s.vt[k * p + j];
                    vv += s.vt[i * p + k] * s.vt[j * p + k];
                }
                EXPECT_NEAR(rec, a[i * p + j], 1e-12) << p;
                EXPECT_NEAR(vv, i == j ? 1.0 : 0.0, 1e-12) << p;
            }
        for (const double v : s.s) EXPECT_GE(v, 0.0);
    }
    // A NaN in the input comes back in s[0] rather than as an error.
    const SvdResult bad = svd_jacobi_square(std::vector<double>{1.0, NAN, 0.0, 1.0}, 2);
    EXPECT_TRUE(std::isnan(bad.s[0]));
}
