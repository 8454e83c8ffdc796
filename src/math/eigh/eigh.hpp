// The symmetric eigensolver driver: all eigenvalues (and on request all eigenvectors) of a dense real symmetric
// matrix of 64-bit floats in row-major order, by LAPACK's dsyevd or dsyevr, the other driver when the first
// fails, and the built-in tridiagonal QL solver when both fail (unless TQ_EIGH_FALLBACK forbids it).
//
// LAPACK sees a row-major buffer as the column-major transpose, and is called with UPLO "U": it therefore reads
// only the lower triangle (row >= column) of the row-major matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavrel {

enum class EighDriver { Dsyevd, Dsyevr };

// The result of every solver: eigenvalues ascending; eigenvectors (when requested) row-major n×n with the unit
// eigenvector of eigenvalue k in column k; the static label of the solver that produced them.
struct SymmetricEigh {
    std::vector<double> eigenvalues;
    std::optional<std::vector<double>> eigenvectors;
    const char* driver_label = "";
};

inline constexpr const char* kEighDriverEnv = "TQ_EIGH_DRIVER";
inline constexpr const char* kEighAllowDsyevrEnv = "TQ_EIGH_ALLOW_DSYEVR";
// Allows (unset, or a true switch value) or forbids (any other value) the built-in fallback solver.
inline constexpr const char* kEighFallbackEnv = "TQ_EIGH_FALLBACK";
inline constexpr const char* kEighFallbackLabel = "tridiagql";
inline constexpr const char* kEighEmptyLabel = "empty";

// "evr", "syevr" or "dsyevr" (trimmed, any case) name dsyevr; every other text names dsyevd.
EighDriver parse_eigh_driver(std::string_view text);
// "N", "NOVEC", "EIGVALS" or "NOVECTORS" (trimmed, any case) ask for eigenvalues only (false); anything else for
// eigenvectors too (true).
bool parse_eigh_jobz(std::string_view text);
const char* eigh_driver_name(EighDriver driver);  // "dsyevd" / "dsyevr"
inline const char* eigh_jobz_name(bool want_vectors) { return want_vectors ? "V" : "N"; }
// True for a result label of a LAPACK solver ("lapack_" prefix).
bool is_lapack_label(std::string_view label);

// One LAPACK call on `a` (n·n values, overwritten): the workspace query, then the run. Errors: "dsyevd not run:
// matrix contains non-finite values" (a NaN or an infinity in the lower triangle, found before LAPACK sees the
// matrix, which is then left unchanged), "dsyevd workspace query failed: info=<i>", "dsyevd run failed: info=<i>"
// (and the dsyevr twins), "dsyevr returned m=<m>, expected n=<n>", or a 32-bit overflow of n or of a workspace
// size. The eigenvectors are a new buffer; `a` keeps
// LAPACK's output (with dsyevd and eigenvectors requested: one eigenvector per run of n elements).
Result<SymmetricEigh> lapack_dsyevd(std::span<double> a, size_t n, bool want_vectors);
Result<SymmetricEigh> lapack_dsyevr(std::span<double> a, size_t n, bool want_vectors);

// The transpose of the row-major n×n matrix in src, as a new buffer / in place.
std::vector<double> transpose_square_f64(std::span<const double> src, size_t n);
void transpose_square_in_place_f64(std::span<double> a, size_t n);

// The driver. `a` (n·n values) is never changed. Fails with "symmetric_eigh_f64_row_major: shape mismatch,
// len=<len> expected=<n·n>" or, when both LAPACK drivers fail and the fallback is forbidden, "LAPACK eigh failed
// (driver=<primary>, jobz=<N|V>): <primary>: <error>; <secondary>: <error>". A non-finite lower triangle fails
// both drivers before LAPACK runs, whichever is primary: the fallback then gives NaN eigenpairs throughout.
Result<SymmetricEigh> symmetric_eigh_f64_row_major(std::span<const double> a, size_t n, EighDriver driver,
                                                   bool want_vectors);

// One LAPACK attempt directly on the caller's memory (no copy, no second driver, no fallback). Failure:
// "inplace LAPACK eigh failed (driver=<d>, jobz=<N|V>): <error>".
Result<SymmetricEigh> symmetric_eigh_f64_row_major_inplace(std::span<double> a, size_t n, EighDriver driver,
                                                           bool want_vectors);

// The driver with eigenvectors, its primary solver taken from TQ_EIGH_DRIVER (default dsyevd); dsyevr is primary
// only when TQ_EIGH_ALLOW_DSYEVR is also true. The switches are read at every call.
Result<SymmetricEigh> symmetric_eigh_from_env(std::span<const double> a, size_t n);

// ---- the calling frame of the eigendecomposition entries --------------------------------------------------------

struct EighCall {
    SymmetricEigh eig;
    const char* backend_label = "";
    bool want_vectors = true;
    size_t n = 0;
    int64_t threads_before = -1, threads_during = -1, threads_after = -1;
    bool is_lapack = false;
    double seconds = 0.0;
};

// Parses driver (None = "auto") and jobz, sets the BLAS thread count for the call when threads > 0, times
// decompose(driver, want_vectors), restores the previous count (when it was above 0) and applies the LAPACK test
// ("<entry> expected LAPACK backend, got <label>"). The count is restored on every path.
Result<EighCall> run_eigh_call(std::string_view entry, uint64_t threads, const std::optional<std::string>& driver,
                               std::string_view jobz, bool require_lapack, size_t n,
                               const std::function<Result<SymmetricEigh>(EighDriver, bool)>& decompose);

// The body of rust_eigh_debug_f64: decomposes the n×n symmetric matrix whose lower triangle (row by row, columns
// 0 … i) is drawn from SeededRng::seed(seed), one 64-bit output x per element as (x >> 11)·2^-53 − 0.5, each
// element mirrored. Fails with "n must be > 0" first; building the matrix is not timed.
Result<EighCall> eigh_debug_f64(uint64_t n, uint64_t threads, uint64_t seed, const std::optional<std::string>& driver,
                                std::string_view jobz, bool require_lapack);

// The options of every eigendecomposition entry.
struct EighOptions {
    uint64_t threads = 0;
    std::optional<std::string> driver;  // absent: "auto"
    std::string jobz = "V";
    bool require_lapack = false;
};

// rust_eigh_debug_f64.
struct EighDebugArgs : EighOptions {
    uint64_t n = 2048;
    uint64_t seed = 20260501;
};
inline Result<EighCall> run_eigh_debug_f64(const EighDebugArgs& a) {
    return eigh_debug_f64(a.n, a.threads, a.seed, a.driver, a.jobz, a.require_lapack);
}

// The same random matrix, for tests.
Result<std::vector<double>> eigh_debug_matrix(uint64_t n, uint64_t seed);

// ---- LAPACK seam ----------------------------------------------------------------------------------------------
// The two LAPACK routines are called through these pointers (Fortran calling convention, without the hidden
// string lengths, which the default implementations add), so tests can inject failures.
using DsyevdFn = void (*)(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
                          double* work, const int* lwork, int* iwork, const int* liwork, int* info);
using DsyevrFn = void (*)(const char* jobz, const char* range, const char* uplo, const int* n, double* a,
                          const int* lda, const double* vl, const double* vu, const int* il, const int* iu,
                          const double* abstol, int* m, double* w, double* z, const int* ldz, int* isuppz,
                          double* work, const int* lwork, int* iwork, const int* liwork, int* info);
struct LapackEighFunctions {
    DsyevdFn dsyevd;
    DsyevrFn dsyevr;
};
// The functions in use; OpenBLAS's unless replaced.
LapackEighFunctions lapack_eigh_functions();
LapackEighFunctions openblas_eigh_functions();
// Replaces the functions (for tests) and returns the previous ones.
LapackEighFunctions set_lapack_eigh_functions(LapackEighFunctions f);

}  // namespace tavrel
