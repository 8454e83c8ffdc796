// Python entries of the symmetric eigensolver. They keep the interpreter lock for the whole call (the
// parallelism is OpenBLAS's own) and return the EighResult tuple:
// (eigenvalues, eigenvectors or None, BLAS back end, driver label, n, threads before, during, after, is LAPACK,
// seconds).
#include <optional>
#include <string>
#include <tuple>

#include "frame/binder.hpp"
#include "math/eigh/eigh.hpp"
#include "math/eigh/matrix_file.hpp"

namespace tavrel {
namespace {

// The matrix of the in-place entry: any float64 2-D array binds; it is usable (and then borrowed exclusively for
// the call, so no other borrow of the same memory can run meanwhile) only when it is writeable and contiguous in
// C or Fortran order. The entry reports an unusable array itself, after its shape check.
struct InplaceMatrix {
    // The array's data pointer, used as n·n row-major values. For a Fortran-ordered array, reading
    // that memory row-major gives the transpose, so the solver reads the array's upper triangle.
    double* data = nullptr;
    int64_t rows = 0, cols = 0;
    bool usable = false;
    // Holds the exclusive borrow of the array for as long as this argument object lives, and only
    // when usable is true.
    py::BorrowToken token;
};

}  // namespace
}  // namespace tavrel

namespace tavrel::py {
template <>
struct Converter<InplaceMatrix> {
    // A value that is not a 2-D float64 array makes binding fail. An unusable array still binds,
    // returning true without a borrow, so the entry can report the shape error before the
    // writability error.
    static bool from_py(PyObject* obj, const char* arg, InplaceMatrix& out) {
        if (!ensure_numpy()) return false;
        if (!detail::check_array(obj, NPY_FLOAT64, 2)) return false;
        auto* a = reinterpret_cast<PyArrayObject*>(obj);
        out.rows = static_cast<int64_t>(PyArray_DIM(a, 0));
        out.cols = static_cast<int64_t>(PyArray_DIM(a, 1));
        out.data = static_cast<double*>(PyArray_DATA(a));
        const bool contiguous = PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a);
        out.usable = contiguous && PyArray_ISWRITEABLE(a) && out.data != nullptr;
        if (out.usable) out.token = detail::register_borrow(obj, sizeof(double), true, arg);
        return true;
    }
};
}  // namespace tavrel::py

namespace tavrel {
namespace {

using EighResultTuple = std::tuple<py::PyRef, std::optional<py::PyRef>, std::string, std::string, uint64_t, int64_t,
                                   int64_t, int64_t, bool, double>;
using EighDebugTuple = std::tuple<std::string, std::string, std::string, uint64_t, int64_t, int64_t, int64_t, bool,
                                  double, double, double>;

// Moves the eigenvalues into a length-n array and, when eigenvectors are present, an n×n array.
// Otherwise the second element of the tuple is empty, which becomes None in Python.
Result<EighResultTuple> eigh_result(EighCall call) {
    const auto n = static_cast<int64_t>(call.n);
    TV_ASSIGN(py::PyRef w, py::adopt_array(std::move(call.eig.eigenvalues), {n}));
    std::optional<py::PyRef> v;
    if (call.eig.eigenvectors) {
        TV_ASSIGN(v, py::adopt_array(std::move(*call.eig.eigenvectors), {n, n}));
    }
    return EighResultTuple(std::move(w), std::move(v), call.backend_label, call.eig.driver_label, call.n,
                           call.threads_before, call.threads_during, call.threads_after, call.is_lapack,
                           call.seconds);
}

// For example, a 2×3 input to the copying entry gives "rust_eigh_from_array_f64 expects a
// non-empty square matrix; got shape=(2, 3)".
Error not_square(const char* entry, int64_t rows, int64_t cols) {
    return runtime_error(std::string(entry) + " expects a non-empty square matrix; got shape=(" +
                         std::to_string(rows) + ", " + std::to_string(cols) + ")");
}

Result<EighDebugTuple> rust_eigh_debug_f64(const EighDebugArgs& args) {
    TV_ASSIGN(EighCall call, run_eigh_debug_f64(args));
    const auto& w = call.eig.eigenvalues;
    // The eigenvalues are ascending, so front and back are the smallest and largest. The list is
    // non-empty because eigh_debug_f64 fails first for n = 0.
    return EighDebugTuple(call.backend_label, call.eig.driver_label, eigh_jobz_name(call.want_vectors), call.n,
                          call.threads_before, call.threads_during, call.threads_after, call.is_lapack, call.seconds,
                          w.front(), w.back());
}

struct EighArrayArgs : EighOptions {
    py::ArrayRO<double, 2> a;
};

Result<EighResultTuple> rust_eigh_from_array_f64(const EighArrayArgs& args) {
    const int64_t rows = args.a.shape(0), cols = args.a.shape(1);
    // rows <= 0 rejects 0×0 arrays, which the solver's shape check would otherwise let through as
    // n = 0.
    if (rows != cols || rows <= 0) return not_square("rust_eigh_from_array_f64", rows, cols);
    const auto matrix = args.a.row_major();  // a view of a C-ordered array, else a copy in logical order
    const size_t n = static_cast<size_t>(rows);
    TV_ASSIGN(EighCall call, run_eigh_call("rust_eigh_from_array_f64", args.threads, args.driver, args.jobz,
                                           args.require_lapack, n, [&](EighDriver d, bool want) {
                                               // The lambda refers to matrix, which lives in this
                                               // frame until run_eigh_call returns.
                                               // symmetric_eigh_f64_row_major leaves it unchanged.
                                               return symmetric_eigh_f64_row_major(matrix.span(), n, d, want);
                                           }));
    return eigh_result(std::move(call));
}

struct EighInplaceArgs : EighOptions {
    InplaceMatrix a;
};

Result<EighResultTuple> rust_eigh_from_array_f64_inplace(const EighInplaceArgs& args) {
    const InplaceMatrix& a = args.a;
    if (a.rows != a.cols || a.rows <= 0) return not_square("rust_eigh_from_array_f64_inplace", a.rows, a.cols);
    // Checked after the shape so that a non-square read-only array reports its shape. The borrow
    // taken at binding stays held until the call returns.
    if (!a.usable) return runtime_error("rust_eigh_from_array_f64_inplace expects writable contiguous float64 matrix");
    const size_t n = static_cast<size_t>(a.rows);
    // The span covers the caller's own array memory. LAPACK overwrites it, so after the call the
    // array holds the solver's output, not the input matrix.
    const std::span<double> memory(a.data, n * n);
    TV_ASSIGN(EighCall call, run_eigh_call("rust_eigh_from_array_f64_inplace", args.threads, args.driver, args.jobz,
                                           args.require_lapack, n, [&](EighDriver d, bool want) {
                                               return symmetric_eigh_f64_row_major_inplace(memory, n, d, want);
                                           }));
    return eigh_result(std::move(call));
}

Result<EighResultTuple> rust_eigh_from_matrix_file_f64(const EighMatrixFileArgs& args) {
    TV_ASSIGN(EighCall call, run_eigh_from_matrix_file_f64(args));
    return eigh_result(std::move(call));
}

using py::arg;
using py::required;
using Opt = EighOptions;

// The four options shared by the array and file entries, listed after each entry's required
// argument.
constexpr auto kEighOptions = py::params(py::threads(&Opt::threads), arg(&Opt::driver, "driver"),
                                         arg(&Opt::jobz, "jobz"), arg(&Opt::require_lapack, "require_lapack"));

// The debug entry spells out its parameters because n and seed sit between the shared options, in
// the order n, threads, seed, driver, jobz, require_lapack.
const py::Function rust_eigh_debug_f64_fn = py::function<&rust_eigh_debug_f64>(
    "rust_eigh_debug_f64",
    py::params(arg(&EighDebugArgs::n, "n"), py::threads(&Opt::threads), arg(&EighDebugArgs::seed, "seed"),
               arg(&Opt::driver, "driver"), arg(&Opt::jobz, "jobz"), arg(&Opt::require_lapack, "require_lapack")));
const py::Function rust_eigh_from_array_f64_fn = py::function<&rust_eigh_from_array_f64>(
    "rust_eigh_from_array_f64", py::params(required(&EighArrayArgs::a, "a"), kEighOptions));
const py::Function rust_eigh_from_array_f64_inplace_fn = py::function<&rust_eigh_from_array_f64_inplace>(
    "rust_eigh_from_array_f64_inplace", py::params(required(&EighInplaceArgs::a, "a"), kEighOptions));
// The path is a required argument. The shared options follow it, as in the two array entries.
const py::Function rust_eigh_from_matrix_file_f64_fn = py::function<&rust_eigh_from_matrix_file_f64>(
    "rust_eigh_from_matrix_file_f64", py::params(required(&EighMatrixFileArgs::path, "path"), kEighOptions));

}  // namespace
}  // namespace tavrel
