// The dense LAPACK wrappers and the several-kernel AI-REML fit, with failures injected through the LAPACK seam.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "base/rng.hpp"
#include "math/aireml/multi.hpp"
#include "math/linalg/lapack.hpp"

using namespace tavrel;

namespace {

// What the injected routines do: 0 = call LAPACK unchanged; otherwise the INFO they report (dpotrf_nan_pivot: run
// LAPACK, then put NaN on the factor's first diagonal element and report success).
struct Injection {
    // Tests the dense LAPACK wrappers and the several-kernel AI-REML fit with dpotrf, dpotri and
    // dgetrf replaced by wrappers. Each wrapper runs the OpenBLAS routine, counts the call, and
    // can then overwrite INFO or plant a NaN pivot as g_inj directs. LapackSeam installs the
    // wrappers and clears g_inj before each test, then restores the previous function table after
    // it. spd supplies well-conditioned factorisation inputs. SmallFit supplies a one-kernel fit
    // whose clean result and zero-iteration start serve as the baseline for the failure cases.
    int dpotrf_info = 0, dpotri_info = 0, dgetrf_info = 0;
    bool dpotrf_nan_pivot = false;
    int dpotrf_calls = 0, dpotri_calls = 0, dgetrf_calls = 0;
};
Injection g_inj;

void fake_dpotrf(const char* uplo, const int* n, double* a, const int* lda, int* info) {
    ++g_inj.dpotrf_calls;
    // The real routine runs first, so the matrix holds a genuine result even when INFO is then
    // overwritten.
    openblas_dense_functions().dpotrf(uplo, n, a, lda, info);
    if (g_inj.dpotrf_info) *info = g_inj.dpotrf_info;
    // Element 0 is the first diagonal entry in either storage order, so the planted NaN always
    // hits a pivot.
    if (g_inj.dpotrf_nan_pivot) a[0] = std::nan("");
}
void fake_dpotri(const char* uplo, const int* n, double* a, const int* lda, int* info) {
    ++g_inj.dpotri_calls;
    openblas_dense_functions().dpotri(uplo, n, a, lda, info);
    if (g_inj.dpotri_info) *info = g_inj.dpotri_info;
}
void fake_dgetrf(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info) {
    ++g_inj.dgetrf_calls;
    openblas_dense_functions().dgetrf(m, n, a, lda, ipiv, info);
    if (g_inj.dgetrf_info) *info = g_inj.dgetrf_info;
}

class LapackSeam : public ::testing::Test {
protected:
    void SetUp() override {
        g_inj = Injection{};
        // Starting from the OpenBLAS table keeps every other entry real; only the three routines
        // are swapped.
        LapackDenseFunctions f = openblas_dense_functions();
        f.dpotrf = &fake_dpotrf;
        f.dpotri = &fake_dpotri;
        f.dgetrf = &fake_dgetrf;
        // The table returned here is the one in force before, and TearDown puts it back.
        previous_ = set_lapack_dense_functions(f);
    }
    void TearDown() override { set_lapack_dense_functions(previous_); }
    LapackDenseFunctions previous_{};
};

// A random symmetric positive definite n×n matrix, row-major.
std::vector<double> spd(size_t n, uint64_t seed) {
    SeededRng rng = SeededRng::seed(seed);
    std::vector<double> b(n * n), a(n * n, 0.0);
    // B holds random entries shifted by 0.5, so they are spread around zero.
    for (double& v : b) v = uniform_f64(rng) - 0.5;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            for (size_t l = 0; l < n; ++l) a[i * n + j] += b[i * n + l] * b[j * n + l];
            if (i == j) a[i * n + j] += 1.0;
        }
    return a;
}

TEST_F(LapackSeam, CholeskyFactorSolveAndInverseInRowMajorLowerTriangle) {
    const size_t n = 5;
    const auto a = spd(n, 1);
    auto l = a;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) l[i * n + j] = 99.0;  // never read
    ASSERT_TRUE(lapack_cholesky_lower(l, n).value());
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j <= i; ++j) {
            double s = 0.0;
            // This rebuilds (L·Lᵀ)[i][j] from the lower factor and compares it with A.
            for (size_t k = 0; k <= j; ++k) s += l[i * n + k] * l[j * n + k];
            EXPECT_NEAR(s, a[i * n + j], 1e-12);
        }
    // Two right-hand sides, each n contiguous values.
    std::vector<double> x = {1, 2, 3, 4, 5, -1, 0, 1, 0, -1}, b(2 * n, 0.0);
    for (size_t r = 0; r < 2; ++r)
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) b[r * n + i] += a[i * n + j] * x[r * n + j];
    ASSERT_TRUE(lapack_cholesky_solve(l, n, b, 2).ok());
    for (size_t i = 0; i < 2 * n; ++i) EXPECT_NEAR(b[i], x[i], 1e-12);
    ASSERT_TRUE(lapack_cholesky_inverse(l, n).value());
    for (size_t i = 0; i < n; ++i) {
        double s = 0.0;  // row i of A times column i of A⁻¹, the inverse read from its lower triangle
        // Row i of A times column i of the inverse must give 1, the diagonal of the identity.
        for (size_t j = 0; j < n; ++j) s += a[i * n + j] * (j <= i ? l[i * n + j] : l[j * n + i]);
        EXPECT_NEAR(s, 1.0, 1e-12);
    }
}

TEST_F(LapackSeam, CholeskyFailsOnPivotsNotAboveZeroAndNeverSeesNonFiniteInput) {
    std::vector<double> indefinite = {1, 0, 2, 1};  // lower triangle of [[1, 2], [2, 1]]
    // For [[1,2],[2,1]] the second pivot is 1 − 4 = −3. The wrapper returns false, not an error,
    // when the matrix is not positive definite.
    EXPECT_FALSE(lapack_cholesky_lower(indefinite, 2).value());
    auto a = spd(3, 2);
    g_inj.dpotrf_nan_pivot = true;
    // Even though INFO reports success, a NaN pivot still yields false.
    EXPECT_FALSE(lapack_cholesky_lower(a, 3).value());
    g_inj = Injection{};
    a = spd(3, 2);
    a[1 * 3 + 0] = INFINITY;
    // Infinity in the lower triangle is refused before dpotrf runs. The call count stays at the
    // single run made on the next line.
    const auto refused = lapack_cholesky_lower(a, 3);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "dpotrf not run: matrix contains non-finite values");
    a[1 * 3 + 0] = 0.5;
    a[0 * 3 + 1] = NAN;  // the strict upper triangle is not read
    EXPECT_TRUE(lapack_cholesky_lower(a, 3).value());
    EXPECT_EQ(g_inj.dpotrf_calls, 1);
    std::vector<double> rhs = {1.0, NAN, 0.0};
    // A NaN in the right-hand side gives an error rather than a solution.
    EXPECT_FALSE(lapack_cholesky_solve(a, 3, rhs, 1).ok());
}

TEST_F(LapackSeam, LuSolvesTheRowMajorSystemAndFailsOnlyOnAnExactZeroPivot) {
    // A non-symmetric matrix: solving the transpose by mistake would show.
    std::vector<double> a = {2, 1, 0, 0, 3, 1, 4, 0, 5};
    const std::vector<double> x = {1, -2, 3};
    std::vector<double> b(3, 0.0);
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j) b[i] += a[i * 3 + j] * x[j];
    ASSERT_TRUE(lapack_lu_solve(a, 3, b, 1).value());
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(b[i], x[i], 1e-13);
    std::vector<double> singular = {1, 2, 2, 4}, rhs = {1, 1};
    // With partial pivoting the second pivot is 1 − 0.5·2 = 0 exactly, so the result is false.
    EXPECT_FALSE(lapack_lu_solve(singular, 2, rhs, 1).value());
    std::vector<double> tiny = {1e-300, 0, 0, 1e-300}, rhs2 = {1e-300, 2e-300};
    // Pivots of 1e−300 are tiny but not zero, so the solve goes ahead: x₂ = 2e−300 / 1e−300 = 2.
    ASSERT_TRUE(lapack_lu_solve(tiny, 2, rhs2, 1).value());
    EXPECT_DOUBLE_EQ(rhs2[1], 2.0);
}

// A small fit: one kernel, an intercept, 30 samples.
struct SmallFit {
    size_t n = 30;
    std::vector<double> k, x, y;
    // K = G·Gᵀ/10 over 10 random markers. y adds noise to the first marker, so the kernel carries
    // real signal.
    SmallFit() {
        std::mt19937_64 gen(3);
        std::normal_distribution<double> z;
        std::vector<double> g(n * 10);
        for (double& v : g) v = z(gen);
        k.assign(n * n, 0.0);
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j)
                for (size_t l = 0; l < 10; ++l) k[i * n + j] += g[i * 10 + l] * g[j * 10 + l] / 10.0;
        x.assign(n, 1.0);
        for (size_t i = 0; i < n; ++i) y.push_back(z(gen) + g[i * 10]);
    }
    AiRemlMultiFit run(uint64_t max_iter = 100) const {
        AiRemlMultiData d;
        d.q = 1;
        d.n = n;
        d.p = 1;
        d.xcov_rows = n;
        // copy_kernel is asked for each kernel by index; with one kernel the index is ignored.
        d.copy_kernel = [this](size_t, double* dst) { std::copy(k.begin(), k.end(), dst); };
        d.xcov = x;
        d.y = y;
        AiRemlMultiOptions o;
        o.max_iter = max_iter;
        // value() aborts the test if the fit returns an error, so every case must end as a result.
        return run_ai_reml_multi_f64(d, o).value();
    }
};

TEST_F(LapackSeam, FitEndsAsToldWhenLapackFails) {
    const SmallFit f;
    const AiRemlMultiFit normal = f.run();
    ASSERT_TRUE(normal.converged);
    // With max_iter 0 the fit returns its start values, which the failure cases are compared
    // against.
    const AiRemlMultiFit start = f.run(0);
    EXPECT_EQ(start.iterations, 0u);

    // V never factors: iteration 1 stops with the start values and NaN log-likelihoods.
    g_inj.dpotrf_info = 1;
    AiRemlMultiFit r = f.run();
    EXPECT_EQ(r.theta, start.theta);
    EXPECT_TRUE(std::isnan(r.ml) && std::isnan(r.reml));
    EXPECT_EQ(r.iterations, 1u);
    EXPECT_FALSE(r.converged);

    // The AI solve or the inverse fails: the fit stops in iteration 1 at the start values, whose evaluation
    // succeeded.
    for (int which = 0; which < 2; ++which) {
        g_inj = Injection{};
        (which == 0 ? g_inj.dgetrf_info : g_inj.dpotri_info) = 1;
        r = f.run();
        EXPECT_EQ(r.theta, start.theta);
        EXPECT_TRUE(std::isfinite(r.ml) && std::isfinite(r.reml));
        // The clean fit reaches a higher REML than the start, which shows that stopping at the
        // start values is a real difference.
        EXPECT_LT(r.reml, normal.reml);
        EXPECT_EQ(r.iterations, 1u);
        EXPECT_FALSE(r.converged);
    }
}

TEST(AiRemlProbes, DrawOneSixtyFourBitOutputPerEntry) {
    std::vector<double> probes(10);
    fill_ai_reml_trace_probes(42, probes);
    SeededRng rng = SeededRng::seed(42);
    for (double z : probes) {
        // Each probe consumes two 32-bit words, low word first. The top 53 bits times 2^−53 give a
        // uniform in [0,1), and a value below 0.5 gives −1.
        const uint64_t lo = rng.next_u32(), hi = rng.next_u32();
        const double u = static_cast<double>((lo | hi << 32) >> 11) * 0x1.0p-53;
        EXPECT_EQ(z, u < 0.5 ? -1.0 : 1.0);
    }
}

}  // namespace
