// The eigensolver driver's retry and fallback paths, reached by replacing the LAPACK routines with wrappers that
// inject failures, and the built-in tridiagonal QL solver against LAPACK.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "math/eigh/eigh.hpp"
#include "math/eigh/matrix_file.hpp"
#include "math/linalg/linalg.hpp"

using namespace tavrel;

namespace {

// What the injected routines do: 0 = call LAPACK unchanged; otherwise the INFO they report.
struct Injection {
    // A non-zero value replaces the INFO that the real routine returned. The query and run values
    // are separate because a call with LWORK = -1 is LAPACK's workspace query, so a test can fail
    // the sizing step and the computation independently.
    int dsyevd_query_info = 0, dsyevd_run_info = 0;
    int dsyevr_query_info = 0, dsyevr_run_info = 0;
    // The real dsyevr still fills W and Z. Only the reported count changes, so with n = 6 and M =
    // 2 the driver sees fewer eigenvalues than n and treats the attempt as failed.
    int dsyevr_m = -1;                 // >= 0: the M that dsyevr reports
    // This replaces the size the driver allocates from. For example, 3e9 is larger than 2147483647
    // and produces the "does not fit LAPACK's 32-bit integers" error, while 2e9 fits but needs 16
    // GB of doubles.
    double dsyevd_query_work = -1;     // >= 0: the WORK[0] that the dsyevd query reports
    double dsyevr_query_work = -1;     // >= 0: the WORK[0] that the dsyevr query reports
    // Queries return before this is appended. Tests can therefore see both the order of the
    // attempts and that an attempt whose query or allocation failed never ran.
    std::vector<std::string> calls;    // "dsyevd" / "dsyevr" per run (queries not counted)
};
// The fakes are plain function pointers with no context argument, so the injection lives in a
// global. Each test resets it before every case, so settings from one case never carry over to the
// next.
Injection g_inj;

// The real routine always runs first and only its outputs are overwritten afterwards. The matrix,
// eigenvalues and workspace hold genuine results even when the INFO reports a failure.
void fake_dsyevd(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w, double* work,
                 const int* lwork, int* iwork, const int* liwork, int* info) {
    // The query flag is taken before the call so that the branch below follows the caller's LWORK.
    const bool query = *lwork == -1;
    openblas_eigh_functions().dsyevd(jobz, uplo, n, a, lda, w, work, lwork, iwork, liwork, info);
    // A query leaves without recording a call. This keeps `calls` a list of runs only.
    if (query) {
        if (g_inj.dsyevd_query_info) *info = g_inj.dsyevd_query_info;
        if (g_inj.dsyevd_query_work >= 0) work[0] = g_inj.dsyevd_query_work;
        return;
    }
    g_inj.calls.push_back("dsyevd");
    if (g_inj.dsyevd_run_info) *info = g_inj.dsyevd_run_info;
}

// This mirrors fake_dsyevd: the real dsyevr runs first, then INFO, WORK[0] and M are overwritten
// as configured.
void fake_dsyevr(const char* jobz, const char* range, const char* uplo, const int* n, double* a, const int* lda,
                 const double* vl, const double* vu, const int* il, const int* iu, const double* abstol, int* m,
                 double* w, double* z, const int* ldz, int* isuppz, double* work, const int* lwork, int* iwork,
                 const int* liwork, int* info) {
    const bool query = *lwork == -1;
    openblas_eigh_functions().dsyevr(jobz, range, uplo, n, a, lda, vl, vu, il, iu, abstol, m, w, z, ldz, isuppz,
                                     work, lwork, iwork, liwork, info);
    if (query) {
        if (g_inj.dsyevr_query_info) *info = g_inj.dsyevr_query_info;
        if (g_inj.dsyevr_query_work >= 0) work[0] = g_inj.dsyevr_query_work;
        return;
    }
    g_inj.calls.push_back("dsyevr");
    if (g_inj.dsyevr_run_info) *info = g_inj.dsyevr_run_info;
    // The eigenvectors are still correct at this point. Only the count the driver checks against n
    // is falsified.
    if (g_inj.dsyevr_m >= 0) *m = g_inj.dsyevr_m;
}

// SetUp swaps in the fakes and keeps the pair that set_lapack_eigh_functions returns. TearDown
// puts that pair back, so a test may install other routines, as the non-finite test does, and
// still leave the previous ones behind.
class EighSeam : public ::testing::Test {
protected:
    void SetUp() override {
        g_inj = Injection{};
        previous_ = set_lapack_eigh_functions({&fake_dsyevd, &fake_dsyevr});
        // The three switches are cleared on entry and on exit. Every test then starts from the
        // unset defaults, whatever the environment or an earlier test left.
        for (const char* v : {kEighFallbackEnv, kEighDriverEnv, kEighAllowDsyevrEnv}) env_unset(v);
    }
    void TearDown() override {
        set_lapack_eigh_functions(previous_);
        for (const char* v : {kEighFallbackEnv, kEighDriverEnv, kEighAllowDsyevrEnv}) env_unset(v);
    }
    LapackEighFunctions previous_{};
};

// Caps the address space for a scope at the current size plus `headroom`, so that a workspace of many gigabytes
// cannot be allocated whatever the machine's memory.
class AddressSpaceCap {
public:
    // The saved limit is restored in full by the destructor, even when setting the cap failed.
    explicit AddressSpaceCap(size_t headroom) {
        getrlimit(RLIMIT_AS, &old_);
        size_t pages = 0;
        // The first field of statm is the program's total size in pages. For example, 100000 pages
        // × 4096 bytes is about 410 MB; adding 1 GiB of headroom gives a cap near 1.5 GB.
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%zu", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        rlimit cap = old_;
        cap.rlim_cur = static_cast<rlim_t>(pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + headroom);
        // A finite existing soft limit is never raised, only lowered or kept.
        if (old_.rlim_cur != RLIM_INFINITY && cap.rlim_cur > old_.rlim_cur) cap.rlim_cur = old_.rlim_cur;
        // ok_ is false when statm could not be read (pages = 0) or setrlimit refused. Callers must
        // check it before relying on the cap.
        ok_ = pages > 0 && setrlimit(RLIMIT_AS, &cap) == 0;
    }
    ~AddressSpaceCap() { setrlimit(RLIMIT_AS, &old_); }
    bool ok() const { return ok_; }

private:
    rlimit old_{};
    bool ok_ = false;
};

// Each draw is written to both (i, j) and (j, i), so the row-major matrix is exactly symmetric. A
// fixed seed makes every case reproducible.
std::vector<double> random_symmetric(size_t n, unsigned seed) {
    std::mt19937_64 g(seed);
    std::normal_distribution<double> d;
    std::vector<double> a(n * n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = d(g);
    return a;
}

// max |A·v_k − λ_k·v_k| and max |VᵀV − I| for a row-major matrix and eigenvectors in columns.
void expect_eigenpairs(const std::vector<double>& a, size_t n, const SymmetricEigh& e, double tol) {
    // The vectors are stored row-major with eigenvector k in column k, at v[j·n + k]. The ASSERT
    // ends only this helper, not the calling test.
    ASSERT_TRUE(e.eigenvectors.has_value());
    const auto& v = *e.eigenvectors;
    for (size_t k = 0; k < n; ++k) {
        // This requires the eigenvalues in non-decreasing order.
        if (k > 0) {
            EXPECT_LE(e.eigenvalues[k - 1], e.eigenvalues[k]);
        }
        for (size_t i = 0; i < n; ++i) {
            double av = 0;
            for (size_t j = 0; j < n; ++j) av += a[i * n + j] * v[j * n + k];
            EXPECT_NEAR(av, e.eigenvalues[k] * v[i * n + k], tol);
        }
        // Only pairs with k2 ≤ k are checked, since the dot product is symmetric.
        for (size_t k2 = 0; k2 <= k; ++k2) {
            double dot = 0;
            for (size_t i = 0; i < n; ++i) dot += v[i * n + k] * v[i * n + k2];
            EXPECT_NEAR(dot, k == k2 ? 1.0 : 0.0, tol);
        }
    }
}

}  // namespace

TEST_F(EighSeam, FailedPrimaryFallsToTheOtherDriver) {
    const auto a = random_symmetric(6, 1);
    // The real dsyevd succeeds but reports INFO 7. The driver must discard the attempt and rerun
    // with dsyevr, whose label appears on the result.
    g_inj.dsyevd_run_info = 7;
    auto r = symmetric_eigh_f64_row_major(a, 6, EighDriver::Dsyevd, true);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_STREQ(r->driver_label, "lapack_dsyevr_openblas");
    EXPECT_EQ(g_inj.calls, (std::vector<std::string>{"dsyevd", "dsyevr"}));
    expect_eigenpairs(a, 6, *r, 1e-12);

    // The other way round; the second attempt works on a fresh copy of the input.
    g_inj = Injection{};
    // For n = 6, M = 2 rejects dsyevr. Its run overwrote its own copy of the matrix, so dsyevd
    // must start again from the original input for the eigenpairs to check out.
    g_inj.dsyevr_m = 2;
    r = symmetric_eigh_f64_row_major(a, 6, EighDriver::Dsyevr, true);
    ASSERT_TRUE(r.ok());
    EXPECT_STREQ(r->driver_label, "lapack_dsyevd_openblas");
    expect_eigenpairs(a, 6, *r, 1e-12);
}

TEST_F(EighSeam, BothFailedUsesTheFallback) {
    const size_t n = 9;
    const auto a = random_symmetric(n, 2);
    auto ref = symmetric_eigh_f64_row_major(a, n, EighDriver::Dsyevd, false);  // real LAPACK
    ASSERT_TRUE(ref.ok());
    // With both runs reporting failure and the fallback switch unset, the built-in solver answers.
    // Its eigenvalues must still match LAPACK to 1e-12.
    g_inj.dsyevd_run_info = 1;
    g_inj.dsyevr_run_info = 1;
    for (bool want : {true, false}) {
        auto r = symmetric_eigh_f64_row_major(a, n, EighDriver::Dsyevd, want);
        ASSERT_TRUE(r.ok());
        EXPECT_STREQ(r->driver_label, kEighFallbackLabel);
        EXPECT_FALSE(is_lapack_label(r->driver_label));
        EXPECT_EQ(r->eigenvectors.has_value(), want);
        for (size_t k = 0; k < n; ++k) EXPECT_NEAR(r->eigenvalues[k], ref->eigenvalues[k], 1e-12);
        if (want) expect_eigenpairs(a, n, *r, 1e-12);
    }
    // A padded, upper-case affirmative value still allows the fallback.
    env_set(kEighFallbackEnv, " YES ");
    EXPECT_TRUE(symmetric_eigh_f64_row_major(a, n, EighDriver::Dsyevd, true).ok());
}

// Each message lists the requested driver's reason first and the other driver's second. The value
// "" forbids the fallback here, unlike the unset variable in the test above.
TEST_F(EighSeam, FallbackForbiddenGivesTheCombinedMessage) {
    const auto a = random_symmetric(3, 3);
    struct Case {
        const char* switch_value;
        EighDriver driver;
        bool want;
        Injection inj;
        std::string message;
    };
    Injection run_fail;
    run_fail.dsyevd_run_info = 4;
    run_fail.dsyevr_run_info = 2;
    Injection query_and_m;
    // A failed dsyevr query, together with a dsyevd size that overflows int, makes both attempts
    // fail before any run.
    query_and_m.dsyevr_query_info = -6;
    query_and_m.dsyevd_query_work = 3e9;
    Injection m_only;
    m_only.dsyevd_query_info = -3;
    // A failed dsyevd query is combined with a dsyevr count of 1 for n = 3.
    m_only.dsyevr_m = 1;
    const Case cases[] = {
        {"0", EighDriver::Dsyevd, true, run_fail,
         "LAPACK eigh failed (driver=dsyevd, jobz=V): dsyevd: dsyevd run failed: info=4; dsyevr: dsyevr run failed: "
         "info=2"},
        {"", EighDriver::Dsyevr, false, run_fail,
         "LAPACK eigh failed (driver=dsyevr, jobz=N): dsyevr: dsyevr run failed: info=2; dsyevd: dsyevd run failed: "
         "info=4"},
        {"no", EighDriver::Dsyevd, true, query_and_m,
         "LAPACK eigh failed (driver=dsyevd, jobz=V): dsyevd: dsyevd workspace size 3000000000 does not fit LAPACK's "
         "32-bit integers; dsyevr: dsyevr workspace query failed: info=-6"},
        {"false", EighDriver::Dsyevr, true, m_only,
         "LAPACK eigh failed (driver=dsyevr, jobz=V): dsyevr: dsyevr returned m=1, expected n=3; dsyevd: dsyevd "
         "workspace query failed: info=-3"},
    };
    for (const Case& c : cases) {
        g_inj = c.inj;
        env_set(kEighFallbackEnv, c.switch_value);
        auto r = symmetric_eigh_f64_row_major(a, 3, c.driver, c.want);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), c.message);
    }
}

// A workspace that cannot be allocated is a failure like any other for the first attempt: the other driver runs.
// When the second attempt cannot allocate either, the call ends with the memory error.
TEST_F(EighSeam, WorkspaceAllocationFailureTriesTheOtherDriver) {
    const auto a = random_symmetric(6, 10);
    // The cap allows only 1 GiB beyond the current size, far below the 16 GB the injected query
    // asks for.
    AddressSpaceCap cap(size_t(1) << 30);
    ASSERT_TRUE(cap.ok());
    g_inj.dsyevd_query_work = 2.0e9;  // 16 GB: fits LAPACK's integers, not the capped address space
    auto r = symmetric_eigh_f64_row_major(a, 6, EighDriver::Dsyevd, true);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_STREQ(r->driver_label, "lapack_dsyevr_openblas");
    // dsyevd's workspace could not be allocated, so it never ran. The only recorded run is the
    // dsyevr attempt.
    EXPECT_EQ(g_inj.calls, (std::vector<std::string>{"dsyevr"}));
    expect_eigenpairs(a, 6, *r, 1e-12);

    g_inj = Injection{};
    g_inj.dsyevd_query_work = 2.0e9;
    g_inj.dsyevr_query_work = 2.0e9;
    // With both sizes too large, the call reports a Memory error and runs neither routine.
    r = symmetric_eigh_f64_row_major(a, 6, EighDriver::Dsyevr, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Memory);
    EXPECT_TRUE(g_inj.calls.empty());
}

// The in-place entry overwrites its input, so it cannot retry. One failed run ends the call with
// the single driver's reason.
TEST_F(EighSeam, InplaceMakesOneAttemptOnly) {
    auto a = random_symmetric(4, 4);
    g_inj.dsyevr_run_info = 2;
    auto r = symmetric_eigh_f64_row_major_inplace(a, 4, EighDriver::Dsyevr, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "inplace LAPACK eigh failed (driver=dsyevr, jobz=N): dsyevr run failed: info=2");
    EXPECT_EQ(g_inj.calls, (std::vector<std::string>{"dsyevr"}));
}

// dsyevr becomes the first attempt only when the driver variable parses to dsyevr and the allow
// variable is " YES " or "1". The value "2" keeps dsyevd, as does an allowed "evd".
TEST_F(EighSeam, EnvironmentChoosesThePrimaryDriver) {
    const auto a = random_symmetric(5, 5);
    struct Case {
        const char* driver;  // nullptr: unset
        const char* allow;
        const char* first;
    };
    const Case cases[] = {
        {nullptr, nullptr, "dsyevd"}, {"dsyevr", nullptr, "dsyevd"}, {"dsyevr", " YES ", "dsyevr"},
        {" EVR ", "1", "dsyevr"},     {"evd", "1", "dsyevd"},        {"dsyevr", "2", "dsyevd"},
    };
    for (const Case& c : cases) {
        g_inj = Injection{};
        if (c.driver) env_set(kEighDriverEnv, c.driver);
        else env_unset(kEighDriverEnv);
        if (c.allow) env_set(kEighAllowDsyevrEnv, c.allow);
        else env_unset(kEighAllowDsyevrEnv);
        // The environment entry always asks for eigenvectors, which the check below relies on.
        auto r = symmetric_eigh_from_env(a, 5);
        ASSERT_TRUE(r.ok());
        ASSERT_FALSE(g_inj.calls.empty());
        EXPECT_EQ(g_inj.calls.front(), c.first) << (c.driver ? c.driver : "unset");
        EXPECT_TRUE(r->eigenvectors.has_value());
    }
    // The switch decides the primary attempt only: dsyevr still runs when dsyevd fails.
    env_unset(kEighDriverEnv);
    g_inj = Injection{};
    // With the driver switch unset, dsyevd goes first. Its injected failure must still lead to a
    // successful dsyevr result.
    g_inj.dsyevd_run_info = 1;
    auto r = symmetric_eigh_from_env(a, 5);
    ASSERT_TRUE(r.ok());
    EXPECT_STREQ(r->driver_label, "lapack_dsyevr_openblas");
}

namespace {

// Stand-ins for the LAPACK routines that fail the test whenever they are called, query or run.
void refusing_dsyevd(const char*, const char*, const int*, double*, const int*, double*, double*, const int*, int*,
                     const int*, int* info) {
    // ADD_FAILURE does not stop the test. Returning INFO -1 makes any such call look like a
    // failure to the driver as well.
    ADD_FAILURE() << "dsyevd was called";
    *info = -1;
}
void refusing_dsyevr(const char*, const char*, const char*, const int*, double*, const int*, const double*,
                     const double*, const int*, const int*, const double*, int*, double*, double*, const int*, int*,
                     double*, const int*, int*, const int*, int* info) {
    ADD_FAILURE() << "dsyevr was called";
    *info = -1;
}

}  // namespace

// A NaN or infinity in the lower triangle (what LAPACK reads) is found before any LAPACK call, in every entry and
// for either driver: the driver falls back (NaN throughout) or raises, the in-place entry leaves the memory as it
// was. (dsyevr never returned on such a matrix.)
TEST_F(EighSeam, NonFiniteLowerTriangleNeverReachesLapack) {
    // This replaces the fakes from SetUp. TearDown restores the routines saved before them, so
    // nothing leaks past the test.
    set_lapack_eigh_functions({&refusing_dsyevd, &refusing_dsyevr});
    const size_t n = 5;
    const std::string refused = "not run: matrix contains non-finite values";
    // Every position has column ≤ row: (1,0), (2,1), the diagonal (4,4) and the corner (4,0).
    // These are the places LAPACK reads.
    for (const double bad : {std::nan(""), double(INFINITY), -double(INFINITY)})
        for (const size_t at : {size_t(1 * n + 0), size_t(2 * n + 1), size_t(4 * n + 4), size_t(4 * n + 0)}) {
            std::vector<double> a(n * n, 1.0);
            // Apart from the planted value, the matrix is finite, with 2 on the diagonal and 1
            // elsewhere.
            for (size_t i = 0; i < n; ++i) a[i * n + i] = 2.0;
            a[at] = bad;
            for (const EighDriver d : {EighDriver::Dsyevd, EighDriver::Dsyevr})
                for (const bool want : {true, false}) {
                    const std::string name = eigh_driver_name(d);
                    const std::string other = d == EighDriver::Dsyevd ? "dsyevr" : "dsyevd";
                    // With the switch unset, the fallback is allowed and returns NaN for every
                    // eigenvalue and eigenvector entry.
                    env_unset(kEighFallbackEnv);
                    auto r = symmetric_eigh_f64_row_major(a, n, d, want);
                    ASSERT_TRUE(r.ok()) << r.error().text();
                    EXPECT_STREQ(r->driver_label, kEighFallbackLabel);
                    for (double v : r->eigenvalues) EXPECT_TRUE(std::isnan(v));
                    ASSERT_EQ(r->eigenvectors.has_value(), want);
                    if (want) {
                        for (double v : *r->eigenvectors) EXPECT_TRUE(std::isnan(v));
                    }

                    // "0" forbids the fallback. The error names the same refusal for the requested
                    // driver and then for the other.
                    env_set(kEighFallbackEnv, "0");
                    r = symmetric_eigh_f64_row_major(a, n, d, want);
                    ASSERT_FALSE(r.ok());
                    EXPECT_EQ(r.error().text(), "LAPACK eigh failed (driver=" + name + ", jobz=" +
                                                    eigh_jobz_name(want) + "): " + name + ": " + name + " " +
                                                    refused + "; " + other + ": " + other + " " + refused);

                    // The in-place call works on a copy. Every entry must be unchanged afterwards,
                    // and NaN is compared by isnan because NaN never equals itself.
                    auto memory = a;
                    r = symmetric_eigh_f64_row_major_inplace(memory, n, d, want);
                    ASSERT_FALSE(r.ok());
                    EXPECT_EQ(r.error().text(), "inplace LAPACK eigh failed (driver=" + name + ", jobz=" +
                                                    eigh_jobz_name(want) + "): " + name + " " + refused);
                    for (size_t k = 0; k < n * n; ++k)
                        EXPECT_TRUE(memory[k] == a[k] || (std::isnan(memory[k]) && std::isnan(a[k])));

                    // The single-driver entries refuse in the same way, with only the driver's own
                    // reason.
                    r = d == EighDriver::Dsyevd ? lapack_dsyevd(memory, n, want) : lapack_dsyevr(memory, n, want);
                    ASSERT_FALSE(r.ok());
                    EXPECT_EQ(r.error().text(), name + " " + refused);
                }
        }
}

TEST(EighDriver, ShapeAndEmptyInput) {
    std::vector<double> five(5, 1.0);
    auto r = symmetric_eigh_f64_row_major(five, 2, EighDriver::Dsyevd, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "symmetric_eigh_f64_row_major: shape mismatch, len=5 expected=4");
    // For n = 2^33, n·n = 2^66 does not fit 64 bits. The expected length is reported as the
    // largest uint64_t value instead of a wrapped product.
    r = symmetric_eigh_f64_row_major(five, uint64_t(1) << 33, EighDriver::Dsyevd, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "symmetric_eigh_f64_row_major: shape mismatch, len=5 expected=18446744073709551615");
    for (bool want : {true, false}) {
        // n = 0 succeeds with the empty label. When vectors are requested, the optional holds an
        // empty vector.
        auto e = symmetric_eigh_f64_row_major({}, 0, EighDriver::Dsyevd, want);
        ASSERT_TRUE(e.ok());
        EXPECT_STREQ(e->driver_label, kEighEmptyLabel);
        EXPECT_TRUE(e->eigenvalues.empty());
        EXPECT_EQ(e->eigenvectors.has_value(), want);
        if (want) {
            EXPECT_TRUE(e->eigenvectors->empty());
        }
    }
}

TEST(EighDriver, ReadsTheLowerTriangleOnly) {
    const size_t n = 7;
    const auto a = random_symmetric(n, 6);
    auto garbage = a;
    // Huge values go strictly above the diagonal. The results must still be the eigenpairs of the
    // symmetric `a`, which proves that the upper triangle is ignored.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) garbage[i * n + j] = 1e6 * double(i + j);
    for (EighDriver d : {EighDriver::Dsyevd, EighDriver::Dsyevr}) {
        auto r = symmetric_eigh_f64_row_major(garbage, n, d, true);
        ASSERT_TRUE(r.ok());
        expect_eigenpairs(a, n, *r, 1e-12);
    }
    std::vector<double> values, vectors;
    symmetric_eigen_tridiagonal_ql(garbage, n, values, vectors);
    auto ref = symmetric_eigh_f64_row_major(a, n, EighDriver::Dsyevd, false);
    // The QL solver's eigenvalues come back unordered, so they are sorted before comparison.
    std::sort(values.begin(), values.end());
    for (size_t k = 0; k < n; ++k) EXPECT_NEAR(values[k], ref->eigenvalues[k], 1e-12);
}

TEST(EighDriver, Transposes) {
    const std::vector<double> m{1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(transpose_square_f64(m, 3), (std::vector<double>{1, 4, 7, 2, 5, 8, 3, 6, 9}));
    const size_t n = 70;  // spans several blocks, with a partial one
    std::vector<double> big(n * n);
    for (size_t i = 0; i < n * n; ++i) big[i] = double(i);
    auto t = big;
    transpose_square_in_place_f64(t, n);
    EXPECT_EQ(t, transpose_square_f64(big, n));
    // A second in-place transpose must give back the original.
    transpose_square_in_place_f64(t, n);
    EXPECT_EQ(t, big);
}

TEST(EighDriver, ParsesDriverAndJobz) {
    // Only inputs meaning dsyevr select it, regardless of case or padding. Any other string,
    // including "" and "auto", selects dsyevd.
    for (const char* s : {" DSYEVR ", "evr", "SyEvR"}) EXPECT_EQ(parse_eigh_driver(s), EighDriver::Dsyevr) << s;
    for (const char* s : {"dsyevd", "auto", "", "evd", "lapack"}) EXPECT_EQ(parse_eigh_driver(s), EighDriver::Dsyevd);
    for (const char* s : {"n", " novec ", "EigVals", "novectors"}) EXPECT_FALSE(parse_eigh_jobz(s)) << s;
    // Only the listed no-vector spellings turn vectors off. "no", "values" and "" keep them.
    for (const char* s : {"V", "", "no", "values"}) EXPECT_TRUE(parse_eigh_jobz(s)) << s;
}

// The built-in solver on matrices that stress it: clustered and repeated eigenvalues, a graded scale, tiny and
// huge magnitudes, and orders 1 and 2.
TEST(TridiagonalQl, MatchesLapack) {
    struct Case {
        const char* name;
        size_t n;
        std::vector<double> a;
    };
    std::vector<Case> cases;
    cases.push_back({"random 40", 40, random_symmetric(40, 7)});
    cases.push_back({"one", 1, {-3.5}});
    cases.push_back({"two", 2, {2, 1, 1, 2}});
    {
        std::vector<double> id(25, 0.0);
        // A stride of n + 1 = 6 reaches each diagonal entry of the 5×5 matrix.
        for (int i = 0; i < 5; ++i) id[i * 6] = 1.0;
        cases.push_back({"identity", 5, id});
    }
    {
        const size_t n = 30;  // rank one plus a multiple of I: one simple and n−1 equal eigenvalues
        std::vector<double> a(n * n);
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) a[i * n + j] = 1.0 + (i == j ? 2.0 : 0.0);
        cases.push_back({"rank one", n, a});
    }
    // At a scale of 1e±150, squares of the entries would reach about 1e±300, near the ends of the
    // double range.
    for (double scale : {1e-150, 1e150}) {
        auto a = random_symmetric(12, 8);
        for (double& x : a) x *= scale;
        cases.push_back({scale < 1 ? "tiny" : "huge", 12, a});
    }
    {
        const size_t n = 15;  // graded: entries spanning 1e-14 .. 1
        auto a = random_symmetric(n, 9);
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) a[i * n + j] *= std::pow(10.0, -double(i + j) / 2.0);
        cases.push_back({"graded", n, a});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ref = symmetric_eigh_f64_row_major(c.a, c.n, EighDriver::Dsyevd, false);
        ASSERT_TRUE(ref.ok());
        // The reference values are ascending, so the larger of the two ends is the largest
        // magnitude. This makes both tolerances relative; for the identity the scale is 1.
        const double scale = std::max(std::fabs(ref->eigenvalues.front()), std::fabs(ref->eigenvalues.back()));
        std::vector<double> values, vectors;
        symmetric_eigen_tridiagonal_ql(c.a, c.n, values, vectors);
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        for (size_t k = 0; k < c.n; ++k) EXPECT_NEAR(sorted[k], ref->eigenvalues[k], 1e-13 * scale);
        // A·v = λ·v for each row-stored vector, and orthonormality.
        for (size_t k = 0; k < c.n; ++k) {
            // This solver stores eigenvector k as row k, unlike the column layout of the LAPACK
            // results.
            const double* v = vectors.data() + k * c.n;
            double norm = 0;
            for (size_t i = 0; i < c.n; ++i) {
                double av = 0;
                for (size_t j = 0; j < c.n; ++j) av += c.a[i * c.n + j] * v[j];
                EXPECT_NEAR(av, values[k] * v[i], 1e-12 * scale);
                norm += v[i] * v[i];
            }
            EXPECT_NEAR(norm, 1.0, 1e-12);
        }
    }
}

TEST(TridiagonalQl, NonFiniteInputFinishesWithNaN) {
    for (double bad : {std::nan(""), double(INFINITY)}) {
        auto a = random_symmetric(50, 10);
        // A single bad entry in the lower triangle must poison every output, while the value count
        // stays n = 50.
        a[17 * 50 + 3] = bad;
        std::vector<double> values, vectors;
        symmetric_eigen_tridiagonal_ql(a, 50, values, vectors);
        ASSERT_EQ(values.size(), 50u);
        for (double v : values) EXPECT_TRUE(std::isnan(v));
        for (double v : vectors) EXPECT_TRUE(std::isnan(v));
    }
}

// The UTF-8 check of NPY headers reports like a decoder that follows the Unicode "maximal subpart" rule; expected
// positions and lengths are Python's bytes.decode errors for the same input.
TEST(EighFile, Utf8ErrorText) {
    struct Case {
        const char* bytes;
        const char* text;
    };
    const Case cases[] = {
        {"abc", ""},
        {"ok\xf0\x9f\x98\x80x", ""},
        {"a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"\xc3", "incomplete utf-8 byte sequence from index 0"},
        {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
        {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
        {"\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xe2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xf0\x90\x80\x28", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    // An empty expected text means the bytes are accepted as valid.
    for (const Case& c : cases) EXPECT_EQ(utf8_error_text(c.bytes), c.text) << c.bytes;
}
