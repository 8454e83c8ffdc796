/*
 * Computes the eigenvalues, and optionally the eigenvectors, of a symmetric double matrix stored
 * row-major, through LAPACK's dsyevd or dsyevr reached by swappable atomic function pointers. Each
 * driver run checks the order, finiteness and 32-bit workspace minimums. It then queries the
 * workspace sizes, allocates them and runs the driver, turning the eigenvectors into row-major
 * columns by transposing. The copying entry tries the requested driver, then the other one on a
 * fresh copy, and finally, if the environment allows, a tridiagonal QL fallback sorted by
 * eigenvalue. run_eigh_call wraps a decomposition with a scoped BLAS thread count and timing.
 */
#include "math/eigh/eigh.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

#include <sys/mman.h>
#include <limits>
#include <memory>
#include <new>

#include "base/uninit.hpp"
#include "base/checked.hpp"
#include "base/env.hpp"
#include "base/rng.hpp"
#include "math/blas/blas.hpp"
#include "math/linalg/linalg.hpp"

// LAPACK through its Fortran interface with 32-bit integers; the trailing arguments are the hidden lengths of the
// character arguments that gfortran-compiled code expects.
extern "C" {
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w, double* work,
             const int* lwork, int* iwork, const int* liwork, int* info, size_t jobz_len, size_t uplo_len);
void dsyevr_(const char* jobz, const char* range, const char* uplo, const int* n, double* a, const int* lda,
             const double* vl, const double* vu, const int* il, const int* iu, const double* abstol, int* m,
             double* w, double* z, const int* ldz, int* isuppz, double* work, const int* lwork, int* iwork,
             const int* liwork, int* info, size_t jobz_len, size_t range_len, size_t uplo_len);
}

namespace tavrel {

namespace {

void openblas_dsyevd(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
                     double* work, const int* lwork, int* iwork, const int* liwork, int* info) {
    // Each character argument is a single character, so every hidden length is 1.
    dsyevd_(jobz, uplo, n, a, lda, w, work, lwork, iwork, liwork, info, 1, 1);
}

void openblas_dsyevr(const char* jobz, const char* range, const char* uplo, const int* n, double* a, const int* lda,
                     const double* vl, const double* vu, const int* il, const int* iu, const double* abstol, int* m,
                     double* w, double* z, const int* ldz, int* isuppz, double* work, const int* lwork, int* iwork,
                     const int* liwork, int* info) {
    dsyevr_(jobz, range, uplo, n, a, lda, vl, vu, il, iu, abstol, m, w, z, ldz, isuppz, work, lwork, iwork, liwork,
            info, 1, 1, 1);
}

// Atomic so the functions can be replaced while decompositions run. Each run loads the pointer
// once, so its query and its computation call the same function.
std::atomic<DsyevdFn> g_dsyevd{&openblas_dsyevd};
std::atomic<DsyevrFn> g_dsyevr{&openblas_dsyevr};

// Labels per back end, in the order of BlasBackendKind (Accelerate, OpenBlas, Blas, Builtin).
constexpr const char* kDsyevdLabels[] = {"lapack_dsyevd_accelerate", "lapack_dsyevd_openblas", "lapack_dsyevd_blas",
                                         "lapack_dsyevd_builtin"};
constexpr const char* kDsyevrLabels[] = {"lapack_dsyevr_accelerate", "lapack_dsyevr_openblas", "lapack_dsyevr_blas",
                                         "lapack_dsyevr_builtin"};

// Indexes by the numeric value of blas_backend(), so the label tables must keep the enum's order.
const char* lapack_label(const char* const (&labels)[4]) { return labels[static_cast<int>(blas_backend())]; }

constexpr int kIntMax = std::numeric_limits<int>::max();

// A buffer of n values copied from src (or zero-filled without src), huge-page advised before it is touched.
Result<std::vector<double>> advised_buffer(size_t n, const double* src, const char* what) {
    std::vector<double> v;
    try {
        // Reserving first means an allocation failure becomes an error, and the huge-page advice
        // is given before assign or resize first touches the pages.
        v.reserve(n);
    } catch (const std::exception&) {
        return memory_error(std::string(what) + ": out of memory");
    }
    advise_huge_pages(v.data(), n * sizeof(double));
    if (src != nullptr) v.assign(src, src + n);
    else v.resize(n);
    return v;
}

// A LAPACK workspace: its contents on entry do not matter, so it is not zero-filled (for dsyevd with vectors it
// is twice the matrix, and filling it would cost a pass over memory for nothing).
template <class T>
Result<std::unique_ptr<T[]>> alloc_workspace(size_t n, const char* what) {
    // nothrow new leaves the array uninitialised and reports failure as nullptr instead of
    // throwing.
    T* p = new (std::nothrow) T[n];
    if (p == nullptr) return memory_error(std::string(what) + ": out of memory");
    advise_huge_pages(p, n * sizeof(T));
    return std::unique_ptr<T[]>(p);
}

Error size_too_large(const char* driver, const char* what, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", value);
    return runtime_error(std::string(driver) + " " + what + " size " + buf + " does not fit LAPACK's 32-bit integers");
}

// LWORK from the queried WORK[0]: truncated toward zero, NaN and values below 1 giving 1. A size beyond LAPACK's
// 32-bit integers is an error rather than a silently short workspace.
Result<int> queried_size(double queried, const char* driver, const char* what) {
    // For example, 12.7 gives 12, while 0.5 and NaN both give 1.
    if (std::isnan(queried) || queried < 1.0) return 1;
    // For example, 3e9 is larger than 2147483647 and yields the size error.
    if (queried > static_cast<double>(kIntMax)) return size_too_large(driver, what, queried);
    return static_cast<int>(queried);
}

// The workspaces a driver's query asked for (WORK[0], IWORK[0]; IWORK at least 1), allocated, after the query's
// own failure ("<driver> workspace query failed: info=N").
struct QueriedWorkspaces {
    int lwork = 1;
    int liwork = 1;
    std::unique_ptr<double[]> work;
    std::unique_ptr<int[]> iwork;
};
Result<QueriedWorkspaces> alloc_queried_workspaces(int info, double work_query, int iwork_query, const char* driver) {
    // A failed query is reported before anything is allocated.
    if (info != 0)
        return runtime_error(std::string(driver) + " workspace query failed: info=" + std::to_string(info));
    QueriedWorkspaces ws;
    TV_ASSIGN(ws.lwork, queried_size(work_query, driver, "workspace"));
    // A non-positive integer workspace request becomes 1.
    ws.liwork = iwork_query < 1 ? 1 : iwork_query;
    const std::string label = std::string(driver) + " workspace";
    TV_ASSIGN(ws.work, alloc_workspace<double>(static_cast<size_t>(ws.lwork), label.c_str()));
    TV_ASSIGN(ws.iwork, alloc_workspace<int>(static_cast<size_t>(ws.liwork), label.c_str()));
    return ws;
}

// The documented minimum of a workspace, checked against the 32-bit limit before LAPACK computes it (in 32-bit
// arithmetic that would wrap).
Status check_minimum(double minimum, const char* driver, const char* what) {
    // For example, n = 40000 with vectors needs 1 + 6n + 2n² ≈ 3.2e9, which is above 2147483647,
    // so the error comes before LAPACK is called.
    if (minimum > static_cast<double>(kIntMax)) return size_too_large(driver, what, minimum);
    return {};
}

Result<int> lapack_order(size_t n) {
    if (n > static_cast<size_t>(kIntMax))
        return runtime_error("n = " + std::to_string(n) + " does not fit LAPACK's 32-bit integers");
    return static_cast<int>(n);
}

void require_square(std::span<const double> a, size_t n, const char* what) {
    // An n whose square overflows size_t also fails here. A wrong size is treated as a broken
    // caller contract, not a user error.
    auto nn = checked_mul(n, n);
    if (!nn || a.size() != *nn)
        internal_failure(std::string(what) + ": buffer of " + std::to_string(a.size()) + " values for order " +
                         std::to_string(n));
}

// `owned`, when given, is the vector whose data `a` is: the eigenvectors are then produced by transposing it in
// place and moving it into the result; otherwise they are a new transposed buffer.
Result<SymmetricEigh> run_dsyevd(std::span<double> a, size_t n_sz, bool want_vectors, std::vector<double>* owned) {
    require_square(a, n_sz, "lapack_dsyevd");
    TV_ASSIGN(const int n, lapack_order(n_sz));
    // A row-major matrix read as column-major is its transpose. So LAPACK's 'U' triangle is the
    // row-major lower triangle, which is the part checked here.
    TV_TRY(require_finite_lapack_input(a, n_sz, n_sz, MatrixPart::LowerTriangle, "dsyevd"));
    const char jobz = want_vectors ? 'V' : 'N', uplo = 'U';
    // LAPACK requires lda ≥ 1, even for order 0.
    const int lda = n > 0 ? n : 1;
    const double nd = static_cast<double>(n);
    // The minimum LWORK is 1 + 6n + 2n² with vectors and 2n + 1 without. The minimum LIWORK is 3 +
    // 5n with vectors and 1 without.
    TV_TRY(check_minimum(want_vectors ? 1.0 + 6.0 * nd + 2.0 * nd * nd : 2.0 * nd + 1.0, "dsyevd", "workspace"));
    TV_TRY(check_minimum(want_vectors ? 3.0 + 5.0 * nd : 1.0, "dsyevd", "integer workspace"));
    TV_ASSIGN(std::vector<double> w, try_alloc_vector<double>(n_sz, "dsyevd eigenvalues"));
    const DsyevdFn fn = g_dsyevd.load();

    (void)blas_backend();
    double work_query = 0.0;
    int iwork_query = 0, info = 0;
    // −1 as both LWORK and LIWORK makes the first call return the sizes in work_query and
    // iwork_query and compute nothing.
    const int query = -1;
    fn(&jobz, &uplo, &n, a.data(), &lda, w.data(), &work_query, &query, &iwork_query, &query, &info);
    TV_ASSIGN(QueriedWorkspaces ws, alloc_queried_workspaces(info, work_query, iwork_query, "dsyevd"));

    (void)blas_backend();
    info = 0;
    // The real run overwrites a, and with vectors a then holds them in LAPACK's column-major
    // order.
    fn(&jobz, &uplo, &n, a.data(), &lda, w.data(), ws.work.get(), &ws.lwork, ws.iwork.get(), &ws.liwork, &info);
    if (info != 0) return runtime_error("dsyevd run failed: info=" + std::to_string(info));

    SymmetricEigh out;
    out.eigenvalues = std::move(w);
    out.driver_label = lapack_label(kDsyevdLabels);
    if (want_vectors) {
        if (owned != nullptr) {
            // a is owned's storage, so transposing owned and moving it out avoids a second n²
            // buffer. The clear leaves the moved-from vector defined as empty.
            transpose_square_in_place_f64(*owned, n_sz);
            out.eigenvectors = std::move(*owned);
            owned->clear();
        } else {
            out.eigenvectors = transpose_square_f64(a, n_sz);
        }
    }
    return out;
}

Result<SymmetricEigh> run_dsyevr(std::span<double> a, size_t n_sz, bool want_vectors) {
    require_square(a, n_sz, "lapack_dsyevr");
    TV_ASSIGN(const int n, lapack_order(n_sz));
    TV_TRY(require_finite_lapack_input(a, n_sz, n_sz, MatrixPart::LowerTriangle, "dsyevr"));
    // Range 'A' asks for every eigenvalue, so vl, vu, il and iu are placeholders, and m must come
    // back equal to n.
    const char jobz = want_vectors ? 'V' : 'N', range = 'A', uplo = 'U';
    const int lda = n > 0 ? n : 1;
    const double nd = static_cast<double>(n);
    TV_TRY(check_minimum(26.0 * nd, "dsyevr", "workspace"));
    TV_TRY(check_minimum(10.0 * nd, "dsyevr", "integer workspace"));
    const double vl = 0.0, vu = 0.0, abstol = 0.0;
    const int il = 0, iu = 0;
    TV_ASSIGN(std::vector<double> w, try_alloc_vector<double>(n_sz, "dsyevr eigenvalues"));
    // Without vectors, z is a single zero-filled element, since LAPACK does not write it.
    TV_ASSIGN(std::vector<double> z, advised_buffer(want_vectors ? n_sz * n_sz : 1, nullptr, "dsyevr eigenvectors"));
    const int ldz = want_vectors && n > 0 ? n : 1;
    // 2n + 2 entries is at least 2·max(1, n), which also covers n = 0.
    TV_ASSIGN(std::vector<int> isuppz, try_alloc_vector<int>(2 * n_sz + 2, "dsyevr support"));
    const DsyevrFn fn = g_dsyevr.load();

    (void)blas_backend();
    int m = 0, info = 0, iwork_query = 0;
    double work_query = 0.0;
    const int query = -1;
    fn(&jobz, &range, &uplo, &n, a.data(), &lda, &vl, &vu, &il, &iu, &abstol, &m, w.data(), z.data(), &ldz,
       isuppz.data(), &work_query, &query, &iwork_query, &query, &info);
    TV_ASSIGN(QueriedWorkspaces ws, alloc_queried_workspaces(info, work_query, iwork_query, "dsyevr"));

    (void)blas_backend();
    m = 0;
    info = 0;
    fn(&jobz, &range, &uplo, &n, a.data(), &lda, &vl, &vu, &il, &iu, &abstol, &m, w.data(), z.data(), &ldz,
       isuppz.data(), ws.work.get(), &ws.lwork, ws.iwork.get(), &ws.liwork, &info);
    if (info != 0) return runtime_error("dsyevr run failed: info=" + std::to_string(info));
    // Fewer eigenvalues than the order would leave the tail of w and z unfilled, so this is an
    // error.
    if (m != n) return runtime_error("dsyevr returned m=" + std::to_string(m) + ", expected n=" + std::to_string(n));

    SymmetricEigh out;
    out.eigenvalues = std::move(w);
    out.driver_label = lapack_label(kDsyevrLabels);
    if (want_vectors) {
        // z holds the eigenvectors column-major; after the transpose, column k of the row-major
        // result pairs with eigenvalue k.
        transpose_square_in_place_f64(z, n_sz);
        out.eigenvectors = std::move(z);
    }
    return out;
}

Result<SymmetricEigh> run_driver(EighDriver driver, std::vector<double>& work, size_t n, bool want_vectors) {
    // Only dsyevd is given work as owned storage, so on success work is moved into the result.
    // dsyevr writes into its own z.
    if (driver == EighDriver::Dsyevd) return run_dsyevd(work, n, want_vectors, &work);
    return run_dsyevr(work, n, want_vectors);
}

bool fallback_allowed() {
    // Unset means allowed. A set value allows it only when it trims and lower-cases to one of the
    // listed words, so " Yes " allows it and "0" or an empty value refuses.
    auto v = env_get_utf8(kEighFallbackEnv);
    if (!v) return true;
    const std::string s = ascii_lower(trim_unicode_ws(*v));
    return s == "1" || s == "y" || s == "on" || s == "yes" || s == "true";
}

// A stable merge sort of the indices by plain less-than of their eigenvalues. Written out because the standard
// sorts require a strict weak order, which NaN breaks; this one is well defined for any comparison.
std::vector<size_t> stable_order_by_value(const std::vector<double>& values) {
    const size_t n = values.size();
    std::vector<size_t> idx(n), tmp(n);
    for (size_t i = 0; i < n; ++i) idx[i] = i;
    // Bottom-up passes double the run width. For example, values [3, 1, 2] give [1, 0, 2] after
    // width 1 and [1, 2, 0] after width 2.
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            const size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) tmp[k++] = values[idx[j]] < values[idx[i]] ? idx[j++] : idx[i++];
            while (i < mid) tmp[k++] = idx[i++];
            while (j < hi) tmp[k++] = idx[j++];
        }
        // Every lo range of a pass fills tmp completely, so swapping is enough and the old idx is
        // simply overwritten on the next pass.
        idx.swap(tmp);
    }
    return idx;
}

SymmetricEigh fallback_eigh(std::span<const double> a, size_t n, bool want_vectors) {
    std::vector<double> values, vectors_by_row;
    // Runs on the untouched input, which the LAPACK attempts never wrote to.
    symmetric_eigen_tridiagonal_ql(a, n, values, vectors_by_row);
    const std::vector<size_t> order = stable_order_by_value(values);
    SymmetricEigh out;
    out.driver_label = kEighFallbackLabel;
    out.eigenvalues.resize(n);
    for (size_t k = 0; k < n; ++k) out.eigenvalues[k] = values[order[k]];
    if (want_vectors) {
        std::vector<double> v(n * n);
        for (size_t k = 0; k < n; ++k) {
            // Row order[k] of vectors_by_row becomes column k of the row-major result, matching
            // eigenvalue k.
            const double* src = vectors_by_row.data() + order[k] * n;
            for (size_t l = 0; l < n; ++l) v[l * n + k] = src[l];
        }
        out.eigenvectors = std::move(v);
    }
    return out;
}

}  // namespace

LapackEighFunctions lapack_eigh_functions() { return {g_dsyevd.load(), g_dsyevr.load()}; }
LapackEighFunctions openblas_eigh_functions() { return {&openblas_dsyevd, &openblas_dsyevr}; }
LapackEighFunctions set_lapack_eigh_functions(LapackEighFunctions f) {
    // Returns the previous pair, so a caller can restore it afterwards.
    return {g_dsyevd.exchange(f.dsyevd), g_dsyevr.exchange(f.dsyevr)};
}

EighDriver parse_eigh_driver(std::string_view text) {
    const std::string s = ascii_lower(trim_unicode_ws(text));
    // Anything not naming dsyevr, including "auto" and empty text, selects dsyevd.
    return (s == "evr" || s == "syevr" || s == "dsyevr") ? EighDriver::Dsyevr : EighDriver::Dsyevd;
}

bool parse_eigh_jobz(std::string_view text) {
    const std::string s = ascii_upper(trim_unicode_ws(text));
    // Only these four spellings, case-insensitive and trimmed, turn vectors off; "v" or empty text
    // keeps them.
    return !(s == "N" || s == "NOVEC" || s == "EIGVALS" || s == "NOVECTORS");
}

const char* eigh_driver_name(EighDriver driver) { return driver == EighDriver::Dsyevr ? "dsyevr" : "dsyevd"; }

bool is_lapack_label(std::string_view label) { return label.starts_with("lapack_"); }

Result<SymmetricEigh> lapack_dsyevd(std::span<double> a, size_t n, bool want_vectors) {
    return run_dsyevd(a, n, want_vectors, nullptr);
}

Result<SymmetricEigh> lapack_dsyevr(std::span<double> a, size_t n, bool want_vectors) {
    return run_dsyevr(a, n, want_vectors);
}

std::vector<double> transpose_square_f64(std::span<const double> src, size_t n) {
    auto r = advised_buffer(n * n, nullptr, "transpose_square_f64");
    // No Result is returned here, so an allocation failure becomes bad_alloc.
    if (!r.ok()) throw std::bad_alloc();
    std::vector<double> out = std::move(r).value();
    constexpr size_t kBlock = 32;
    // 32×32 blocks keep both the rows read and the columns written in cache.
    for (size_t ib = 0; ib < n; ib += kBlock)
        for (size_t jb = 0; jb < n; jb += kBlock) {
            const size_t ie = std::min(ib + kBlock, n), je = std::min(jb + kBlock, n);
            for (size_t i = ib; i < ie; ++i)
                for (size_t j = jb; j < je; ++j) out[j * n + i] = src[i * n + j];
        }
    return out;
}

void transpose_square_in_place_f64(std::span<double> a, size_t n) {
    constexpr size_t kBlock = 32;
    // Each diagonal block swaps only j < i, and each block right of the diagonal swaps with its
    // mirror once, so no pair is swapped twice. For example, n = 40 swaps the block of rows 0–31
    // and columns 32–39 once, then handles 32–39 as a diagonal block.
    for (size_t ib = 0; ib < n; ib += kBlock) {
        const size_t ie = std::min(ib + kBlock, n);
        for (size_t i = ib; i < ie; ++i)  // diagonal block
            for (size_t j = ib; j < i; ++j) std::swap(a[i * n + j], a[j * n + i]);
        for (size_t jb = ie; jb < n; jb += kBlock) {  // blocks right of the diagonal against those below it
            const size_t je = std::min(jb + kBlock, n);
            for (size_t i = ib; i < ie; ++i)
                for (size_t j = jb; j < je; ++j) std::swap(a[i * n + j], a[j * n + i]);
        }
    }
}

Result<SymmetricEigh> symmetric_eigh_f64_row_major(std::span<const double> a, size_t n, EighDriver driver,
                                                   bool want_vectors) {
    const auto nn = checked_mul(n, n);
    // An overflowing n·n is shown as the largest size_t value.
    if (!nn || a.size() != *nn)
        return runtime_error("symmetric_eigh_f64_row_major: shape mismatch, len=" + std::to_string(a.size()) +
                             " expected=" + (nn ? std::to_string(*nn) : std::string("18446744073709551615")));
    // Order 0 needs no LAPACK call. Present but empty eigenvectors still satisfy callers that
    // check for their presence.
    if (n == 0) {
        SymmetricEigh out;
        out.driver_label = kEighEmptyLabel;
        if (want_vectors) out.eigenvectors.emplace();
        return out;
    }

    // One working copy, refreshed from `a` for the second attempt (LAPACK overwrote it).
    TV_ASSIGN(std::vector<double> work, advised_buffer(*nn, a.data(), "symmetric_eigh_f64_row_major"));
    // The requested driver goes first, followed by the other one.
    const EighDriver order[2] = {driver, driver == EighDriver::Dsyevd ? EighDriver::Dsyevr : EighDriver::Dsyevd};
    std::string records[2];
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The first attempt left the copy overwritten, so it is refreshed from the untouched
        // input.
        if (attempt > 0) std::memcpy(work.data(), a.data(), *nn * sizeof(double));
        auto r = run_driver(order[attempt], work, n, want_vectors);
        if (r.ok()) return r;
        // Any failure of the first attempt, an allocation failure included, goes on to the other driver (dsyevr
        // needs far less workspace than dsyevd with vectors). When the second attempt cannot allocate either,
        // the fallback, which needs as much memory again, is not tried.
        if (attempt == 1 && r.error().kind() == ErrorKind::Memory) return std::move(r).error();
        records[attempt] = std::string(eigh_driver_name(order[attempt])) + ": " + r.error().display_text();
    }
    // Frees the working copy before the fallback allocates its own buffers.
    work = std::vector<double>();

    if (!fallback_allowed())
        return runtime_error(std::string("LAPACK eigh failed (driver=") + eigh_driver_name(driver) +
                             ", jobz=" + eigh_jobz_name(want_vectors) + "): " + records[0] + "; " + records[1]);
    return fallback_eigh(a, n, want_vectors);
}

Result<SymmetricEigh> symmetric_eigh_f64_row_major_inplace(std::span<double> a, size_t n, EighDriver driver,
                                                           bool want_vectors) {
    // No retry and no fallback here, because a was overwritten by the attempt. Memory errors pass
    // through unchanged so callers can tell them apart.
    auto r = driver == EighDriver::Dsyevd ? run_dsyevd(a, n, want_vectors, nullptr) : run_dsyevr(a, n, want_vectors);
    if (r.ok() || r.error().kind() == ErrorKind::Memory) return r;
    return runtime_error(std::string("inplace LAPACK eigh failed (driver=") + eigh_driver_name(driver) +
                         ", jobz=" + eigh_jobz_name(want_vectors) + "): " + r.error().display_text());
}

Result<SymmetricEigh> symmetric_eigh_from_env(std::span<const double> a, size_t n) {
    // Without the variable, dsyevd is used. dsyevr is used only when its own allow flag is set as
    // well.
    EighDriver driver = parse_eigh_driver(env_get_utf8(kEighDriverEnv).value_or("dsyevd"));
    if (driver == EighDriver::Dsyevr && !read_env_flag(kEighAllowDsyevrEnv)) driver = EighDriver::Dsyevd;
    TV_ASSIGN(SymmetricEigh eig, symmetric_eigh_f64_row_major(a, n, driver, true));
    if (!eig.eigenvectors) return runtime_error("eigh internal error: missing eigenvectors");
    return eig;
}

// ---- the calling frame of the eigendecomposition entries --------------------------------------------------------

Result<EighCall> run_eigh_call(std::string_view entry, uint64_t threads, const std::optional<std::string>& driver_text,
                               std::string_view jobz, bool require_lapack, size_t n,
                               const std::function<Result<SymmetricEigh>(EighDriver, bool)>& decompose) {
    EighCall call;
    // No driver text means "auto", which parses to dsyevd.
    const EighDriver driver = parse_eigh_driver(driver_text ? std::string_view(*driver_text) : "auto");
    call.want_vectors = parse_eigh_jobz(jobz);
    call.backend_label = blas_backend_label();
    call.n = n;
    // The scope also restores the count when the decomposition throws (an internal failure or bad_alloc).
    std::optional<ScopedBlasSetNumThreads> call_threads(std::in_place, threads);
    call.threads_before = call_threads->before();
    call.threads_during = blas_get_num_threads();

    const auto start = std::chrono::steady_clock::now();
    Result<SymmetricEigh> r = decompose(driver, call.want_vectors);
    // The thread count is restored before threads_after is read, so it shows the restored value.
    // The measured seconds include the restore.
    call_threads.reset();
    call.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    call.threads_after = blas_get_num_threads();

    if (!r.ok()) return std::move(r).error();
    call.eig = std::move(r).value();
    // Only labels starting with "lapack_" count, so the fallback and empty-order labels do not.
    call.is_lapack = is_lapack_label(call.eig.driver_label);
    if (require_lapack && !call.is_lapack)
        return runtime_error(std::string(entry) + " expected LAPACK backend, got " + call.eig.driver_label);
    return call;
}

Result<std::vector<double>> eigh_debug_matrix(uint64_t n, uint64_t seed) {
    TV_ASSIGN(const size_t count, buffer_elems(n, n, "rust_eigh_debug_f64 matrix"));
    TV_ASSIGN(std::vector<double> a, try_alloc_vector<double>(count, "rust_eigh_debug_f64 matrix"));
    SeededRng rng = SeededRng::seed(seed);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j <= i; ++j) {
            // The top 53 bits scaled by 2^−53 give [0, 1), and subtracting 0.5 gives [−0.5, 0.5).
            // Each draw fills a lower entry and its mirror, keeping the matrix symmetric.
            const double x = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53 - 0.5;
            a[i * n + j] = x;
            a[j * n + i] = x;
        }
    return a;
}

Result<EighCall> eigh_debug_f64(uint64_t n, uint64_t threads, uint64_t seed, const std::optional<std::string>& driver,
                                std::string_view jobz, bool require_lapack) {
    // Order 0 is refused here, although the decomposition itself accepts it.
    if (n == 0) return runtime_error("n must be > 0");
    TV_ASSIGN(std::vector<double> a, eigh_debug_matrix(n, seed));
    // The lambda refers to a by reference, and a outlives the call.
    return run_eigh_call("rust_eigh_debug_f64", threads, driver, jobz, require_lapack, n,
                         [&](EighDriver d, bool want) { return symmetric_eigh_f64_row_major(a, n, d, want); });
}

}  // namespace tavrel
