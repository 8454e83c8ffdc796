// Python entries of the BLAS back end and thread control.
#include "frame/binder.hpp"
#include "math/blas/blas.hpp"

namespace tavrel {
namespace {

using py::function;
using py::function_noargs;

// Both report the BLAS back end and its thread count as seen at call time; the label is not fixed
// at load.
std::string backend_label() { return blas_backend_label(); }
int64_t get_num_threads() { return blas_get_num_threads(); }

// Both Python names, rust_sgemm_backend and rust_eigh_lapack_backend, return the same label from
// blas_backend_label.
const py::Function sgemm_backend_fn = function_noargs<&backend_label>("rust_sgemm_backend");
const py::Function eigh_lapack_backend_fn = function_noargs<&backend_label>("rust_eigh_lapack_backend");
const py::Function rust_blas_set_num_threads_fn = function<&run_blas_set_num_threads>(
    "rust_blas_set_num_threads", py::params(py::required(&BlasSetNumThreadsArgs::threads, "threads")));
const py::Function get_num_threads_fn = function_noargs<&get_num_threads>("rust_blas_get_num_threads");

}  // namespace
}  // namespace tavrel
