// Small dense linear algebra and special functions. Reference p-values are SciPy's (scipy.stats.t.sf,
// scipy.stats.f.sf, scipy.special.betainc), copied here.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "math/linalg/linalg.hpp"
#include "base/pool.hpp"

using namespace tavrel;

// Every element of the part looked at, one bad value at a time: found exactly when it lies in that part.
TEST(FiniteGuard, LooksAtThePartLapackReads) {
    // With cols = 4, a[i·4 + j] is row i, column j.
    const size_t rows = 5, cols = 4;  // a wide-enough matrix to tell the parts apart, with more rows than columns
    const std::vector<double> clean(rows * cols, 1.5);
    EXPECT_TRUE(matrix_part_is_finite(clean, rows, cols, MatrixPart::Whole));
    EXPECT_TRUE(matrix_part_is_finite(clean, rows, cols, MatrixPart::LowerTriangle));
    // An empty 0×0 matrix counts as finite.
    EXPECT_TRUE(matrix_part_is_finite({}, 0, 0, MatrixPart::Whole));
    const double bad_values[] = {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (const double bad : bad_values)
        for (size_t i = 0; i < rows; ++i)
            for (size_t j = 0; j < cols; ++j) {
                auto a = clean;
                a[i * cols + j] = bad;
                EXPECT_FALSE(matrix_part_is_finite(a, rows, cols, MatrixPart::Whole)) << i << "," << j;
                // The lower-triangle check stays true only when the bad value sits strictly above
                // the diagonal (j > i). So the part it checks includes the diagonal, and rows
                // below the last column are checked whole.
                EXPECT_EQ(matrix_part_is_finite(a, rows, cols, MatrixPart::LowerTriangle), j > i) << i << "," << j;
            }
    // The largest finite values and subnormals are finite.
    const std::vector<double> edge{std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                                   std::numeric_limits<double>::denorm_min(), -0.0};
    EXPECT_TRUE(matrix_part_is_finite(edge, 2, 2, MatrixPart::Whole));

    auto a = clean;
    // a[7] is row 1, column 3, inside the whole matrix.
    a[7] = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(require_finite_lapack_input(clean, rows, cols, MatrixPart::Whole, "dpotrf").ok());
    const Status s = require_finite_lapack_input(a, rows, cols, MatrixPart::Whole, "dpotrf");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::Runtime);
    // The message names the LAPACK routine passed in.
    EXPECT_EQ(s.error().text(), "dpotrf not run: matrix contains non-finite values");
}

TEST(Cholesky, FactorsAndSolves) {
    // For [[4, 2], [2, 3]], L = [[2, 0], [1, √2]] because 2² = 4, 2·1 = 2 and 1² + (√2)² = 3. The
    // entry above the diagonal comes back as 0.
    std::vector<double> a{4, 2, 2, 3};
    ASSERT_TRUE(cholesky_in_place(a, 2));
    EXPECT_EQ(a[0], 2.0);
    EXPECT_EQ(a[1], 0.0);
    EXPECT_EQ(a[2], 1.0);
    EXPECT_DOUBLE_EQ(a[3], std::sqrt(2.0));

    // A random SPD matrix with garbage above the diagonal: the factor reproduces the lower triangle and the
    // solver inverts it.
    const size_t p = 6;
    std::mt19937 g(3);
    std::normal_distribution<double> d;
    std::vector<double> x(p * p), spd(p * p, 0.0);
    for (double& v : x) v = d(g);
    for (size_t i = 0; i < p; ++i)
        for (size_t j = 0; j < p; ++j) {
            for (size_t l = 0; l < p; ++l) spd[i * p + j] += x[i * p + l] * x[j * p + l];
            if (i == j) spd[i * p + j] += 1.0;
        }
    auto work = spd;
    for (size_t i = 0; i < p; ++i)
        for (size_t j = i + 1; j < p; ++j) work[i * p + j] = 1e300;
    ASSERT_TRUE(cholesky_in_place(work, p));
    for (size_t i = 0; i < p; ++i)
        for (size_t j = 0; j < p; ++j) {
            if (j > i) {
                EXPECT_EQ(work[i * p + j], 0.0);
                continue;
            }
            double s = 0;
            // Entry (i, j) of L·Lᵀ for j ≤ i sums over l ≤ j, since L is zero beyond its diagonal.
            for (size_t l = 0; l <= j; ++l) s += work[i * p + l] * work[j * p + l];
            EXPECT_NEAR(s, spd[i * p + j], 1e-12 * std::fabs(spd[i * p + i]));
        }
    std::vector<double> b{1, -2, 3, 0.5, 0, 7}, sol(p);
    // The solve uses only the factor and must satisfy spd·sol = b.
    cholesky_solve_in_place(work, p, b, sol);
    for (size_t i = 0; i < p; ++i) {
        double s = 0;
        for (size_t j = 0; j < p; ++j) s += spd[i * p + j] * sol[j];
        EXPECT_NEAR(s, b[i], 1e-10);
    }
}

TEST(Cholesky, PivotThreshold) {
    struct Case {
        std::vector<double> a;
        size_t p;
        bool ok;
    };
    // The accept threshold lies between 1e-18 and 2e-18. Zero and negative pivots fail. For [[1,
    // 1], [1, 1]] the second pivot is 1 − 1·1 = 0.
    const Case cases[] = {
        {{0.0}, 1, false},          {{-1.0}, 1, false},     {{1e-18}, 1, false}, {{2e-18}, 1, true},
        {{1, 1, 1, 1}, 2, false},  // singular: second pivot 0
        {{}, 0, true},
    };
    for (const Case& c : cases) {
        auto a = c.a;
        EXPECT_EQ(cholesky_in_place(a, c.p), c.ok) << (c.a.empty() ? 0.0 : c.a[0]);
    }
    // A size-0 solve must leave out untouched.
    std::vector<double> out{42.0};
    cholesky_solve_in_place({}, 0, {}, out);
    EXPECT_EQ(out[0], 42.0);
}

TEST(SpecialFunctions, RegularisedIncompleteBeta) {
    struct Case {
        double a, b, x, want;
    };
    const Case cases[] = {
        {0.5, 0.5, 0.3, 0.36901011956554536},  {2.0, 3.0, 0.4, 0.5247999999999999},
        {10.0, 0.5, 0.99, 0.6579281751567845}, {200.0, 300.0, 0.41, 0.677628164772179},
        {1.0, 1.0, 0.25, 0.25},  // I_x(1, 1) = x
    };
    for (const Case& c : cases)
        EXPECT_NEAR(regularized_incomplete_beta(c.a, c.b, c.x), c.want, 1e-12) << c.a << " " << c.b << " " << c.x;
    // The fraction returns after its 200 terms even far from convergence.
    EXPECT_TRUE(std::isfinite(incomplete_beta_cf(1e9, 1e9, 0.9)));
}

TEST(SpecialFunctions, StudentTTwoSided) {
    struct Case {
        double t;
        int32_t df;
        double want;
    };
    const Case cases[] = {
        {0.5, 1, 0.7048327646991335},         {3.0, 2, 0.09546596626670913},     {2.5, 5, 0.05449009934237626},
        {2.228138851986274, 10, 0.05},        {-1.3, 30, 0.20350095853811687},   {8.0, 100, 2.2728648077280694e-12},
        {40.0, 7, 1.5902179984850364e-09},
    };
    // The check is on the ratio to the reference, so p-values down to about 1e-12 are held to nine
    // digits.
    for (const Case& c : cases) EXPECT_NEAR(student_t_two_sided_p(c.t, c.df) / c.want, 1.0, 1e-9) << c.t << " " << c.df;
    // An infinite |t| gives kMinPValue rather than 0.
    EXPECT_EQ(student_t_two_sided_p(INFINITY, 5), kMinPValue);
    EXPECT_EQ(student_t_two_sided_p(-INFINITY, 5), kMinPValue);
    EXPECT_TRUE(std::isnan(student_t_two_sided_p(NAN, 5)));
    // t = 0 gives p = 1 exactly.
    EXPECT_EQ(student_t_two_sided_p(0.0, 5), 1.0);
    EXPECT_EQ(student_t_two_sided_p(1e-8, 3), 1.0);  // x = df/(df + t²) rounds to 1 (SciPy: 1 − 7.4e-9)
    EXPECT_EQ(student_t_two_sided_p(1e200, 5), kMinPValue);  // t² overflows: x = 0
    EXPECT_EQ(student_t_two_sided_p(1.0, -3), 1.0);          // x outside [0, 1]
}

TEST(SpecialFunctions, FUpperTail) {
    struct Case {
        double f, d1, d2, want;
    };
    const Case cases[] = {
        {3.0, 2, 10, 0.09536743164062497}, {0.5, 5, 7, 0.7685843297279158},    {12.0, 1, 100, 0.0007847827245154137},
        {1e-3, 3, 3, 0.9999464120013087},  {40.0, 4, 40, 1.7825792000000021e-13},
    };
    for (const Case& c : cases) EXPECT_NEAR(f_test_upper_p(c.f, c.d1, c.d2) / c.want, 1.0, 1e-9) << c.f;
    // F = 0 gives 1 and F = ∞ gives kMinPValue, while d1 = 0 or a NaN F gives NaN.
    EXPECT_EQ(f_test_upper_p(0.0, 2, 3), 1.0);
    EXPECT_EQ(f_test_upper_p(INFINITY, 2, 3), kMinPValue);
    EXPECT_TRUE(std::isnan(f_test_upper_p(1.0, 0, 3)));
    EXPECT_TRUE(std::isnan(f_test_upper_p(NAN, 2, 3)));
}

TEST(LinalgServices, ValidateIndices) {
    // 5 is valid for a bound of 6. The error reports index 2 (value −1), the first bad entry,
    // ahead of the 9 at index 3.
    const std::vector<int64_t> bad{0, 5, -1, 9};
    auto r = validate_indices(bad, 6, "row_indices");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "row_indices[2] must be >= 0, got -1");
    const std::vector<int64_t> high{0, 6};
    r = validate_indices(high, 6, "sample_indices");
    ASSERT_FALSE(r.ok());
    // An index equal to the bound is out of range.
    EXPECT_EQ(r.error().text(), "sample_indices[1] out of range: 6 >= 6");
    const std::vector<int64_t> good{3, 3, 0};
    // Duplicates and order are kept, and the values come back as uint64.
    EXPECT_EQ(*validate_indices(good, 4, "x"), (std::vector<uint64_t>{3, 3, 0}));
    EXPECT_TRUE(validate_indices({}, 0, "x")->empty());
}

TEST(LinalgServices, RegressionWorkspaceShapes) {
    auto w = regression_workspace_new(3);
    // For 3 columns, xtg and ixx_xtg have length 3, rhs and coef have length 4, and inv_ext has
    // 4·4 = 16 slots.
    EXPECT_EQ(w.xtg, std::vector<double>(3, 0.0));
    EXPECT_EQ(w.ixx_xtg.size(), 3u);
    EXPECT_EQ(w.rhs.size(), 4u);
    EXPECT_EQ(w.coef.size(), 4u);
    EXPECT_EQ(w.inv_ext, std::vector<double>(16, 0.0));
}

TEST(LinalgServices, DotF32F64) {
    const std::vector<float> a{1.5f, 2.0f, -3.0f}, b{2.0f, 0.25f};
    // The lengths are 3 and 2, so two terms are used: 1.5·2 + 2·0.25 = 3.5.
    EXPECT_EQ(dot_f32_f64(a, b), 3.5);  // the shorter length
    // An empty dot product returns −0.0, with the sign bit set.
    EXPECT_TRUE(std::signbit(dot_f32_f64({}, {})));

    // Long enough for several chunks: equal bits in pools of 1 and 4 workers, close to the exact sum.
    std::vector<float> x(300001), y(300001);
    std::mt19937 g(5);
    std::uniform_real_distribution<float> u(-1, 1);
    for (size_t i = 0; i < x.size(); ++i) x[i] = u(g), y[i] = u(g);
    long double exact = 0;
    for (size_t i = 0; i < x.size(); ++i) exact += static_cast<long double>(x[i]) * y[i];
    double one = 0, four = 0;
    // Each call runs inside a pool of the given size. Exact equality requires the chunked sum not
    // to depend on the worker count.
    run_in_pool(*cached_thread_pool(1), [&] { one = dot_f32_f64(x, y); });
    run_in_pool(*cached_thread_pool(4), [&] { four = dot_f32_f64(x, y); });
    EXPECT_EQ(one, four);
    // The long double sum is the reference for the float-times-float products.
    EXPECT_NEAR(one, static_cast<double>(exact), 1e-9);
}

TEST(LinalgServices, RowNormsInverseDiagonal) {
    // Rows of width 3; the last row is shorter; the second row holds a NaN.
    const std::vector<float> rows{1, 2, 2, NAN, 1, 1, 3, 4};
    const std::vector<float> input{10, 20, 30};
    std::vector<float> rhs(5, -1), inv(5, -1);
    // The 2 is an offset into rhs and inv. Outputs land at indices 2–4 and the first two slots
    // keep −1. Each inv entry is 1/(‖row‖² + 0.5): row 0 gives 1 + 4 + 4 + 0.5 = 9.5 and the short
    // row gives 9 + 16 + 0.5 = 25.5.
    const double total = row_norms_inverse_diagonal(rows, 3, 2, 0.5f, input, rhs, inv, nullptr);
    // The NaN row makes the returned total NaN.
    EXPECT_TRUE(std::isnan(total));
    EXPECT_EQ(rhs, (std::vector<float>{-1, -1, 10, 20, 30}));
    EXPECT_EQ(inv[0], -1);
    EXPECT_EQ(inv[2], 1.0f / 9.5f);
    // The NaN row's inverse uses 1e-12 in place of its sum.
    EXPECT_EQ(inv[3], 1.0f / 1e-12f);
    EXPECT_EQ(inv[4], 1.0f / 25.5f);
    std::vector<float> zero(3, 0.0f), rz(1), iz(1);
    row_norms_inverse_diagonal(zero, 3, 0, 0.0f, input, rz, iz, nullptr);
    // A zero row with a zero addend also uses 1e-12, avoiding a division by zero.
    EXPECT_EQ(iz[0], 1.0f / 1e-12f);

    // A block large enough for the parallel path gives the serial result.
    const size_t width = 1024, n_rows = 1100;
    std::vector<float> big(width * n_rows);
    std::mt19937 g(6);
    std::normal_distribution<float> d;
    for (float& v : big) v = d(g);
    std::vector<float> in(n_rows, 1.0f), r1(n_rows), i1(n_rows), r2(n_rows), i2(n_rows);
    // 1100 rows of 1024 floats take the parallel path in the pool of 3. The total and both output
    // vectors must match the serial run exactly.
    const double serial = row_norms_inverse_diagonal(big, width, 0, 1.0f, in, r1, i1, nullptr);
    PoolRef pool = *cached_thread_pool(3);
    const double parallel = row_norms_inverse_diagonal(big, width, 0, 1.0f, in, r2, i2, pool.get());
    EXPECT_EQ(serial, parallel);
    EXPECT_EQ(i1, i2);
    EXPECT_EQ(r1, r2);
}
