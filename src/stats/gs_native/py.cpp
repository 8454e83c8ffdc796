// Python entry of rrBLUP (rrblup_pcg_bed). The GBLUP entry shares the input-stage arrays below.
#include <tuple>
#include <utility>

#include "frame/binder.hpp"
#include "stats/gs_native/py_input.hpp"
#include "stats/gs_native/rrblup.hpp"

namespace tavrel {
namespace {

using py::arg;
using py::required;

// Carries the scalar options and the NumPy arrays in one object, so the binder fills both from the
// Python keywords and the arrays can be turned into plain C++ inputs before the solve.
struct RrblupPcgBedPyArgs : RrblupPcgBedArgs, PredictionArrays {};

using RrblupTuple = std::tuple<py::PyRef, py::PyRef, double, bool, uint64_t, double, uint64_t, double, double,
                               py::PyRef>;

// The arrays are read while the interpreter lock is held, the solve runs with the lock released,
// and the result vectors become Python arrays only after it returns. Any failing step returns its
// error at once and skips the rest.
Result<RrblupTuple> rrblup_pcg_bed(RrblupPcgBedPyArgs& a, Interaction& inter) {
    TV_ASSIGN(PredictionSourceArgs src, prediction_source_args(a, a.prefix, a.packed_n_samples));
    TV_ASSIGN(RrblupPcgResult r, py::without_gil([&] { return run_rrblup_pcg_bed(a, src, inter); }));
    TV_ASSIGN(py::PyRef train, py::adopt_array(std::move(r.train_pred)));
    TV_ASSIGN(py::PyRef test, py::adopt_array(std::move(r.test_pred)));
    TV_ASSIGN(py::PyRef beta, py::adopt_array(std::move(r.beta)));
    // Python receives, in order: train predictions, test predictions, trainvar, converged,
    // iterations, relative residual, m_eff, implied h2, mean diagonal and β.
    return RrblupTuple{std::move(train), std::move(test), r.trainvar,   r.converged, r.iterations,
                       r.rel_residual,  r.m_eff,          r.h2_implied, r.mean_diag, std::move(beta)};
}

using A = RrblupPcgBedPyArgs;

// Only prefix, train_sample_indices and y_train are required keywords. progress_every is bound
// through py::progress, not as a plain argument.
const py::Function rrblup_pcg_bed_fn = py::function<&rrblup_pcg_bed>(
    "rrblup_pcg_bed",
    py::params(required(&A::prefix, "prefix"), required(&A::train_sample_indices, "train_sample_indices"),
               required(&A::y_train, "y_train"), arg(&A::test_sample_indices, "test_sample_indices"),
               arg(&A::train_pred_local_indices, "train_pred_local_indices"), arg(&A::site_keep, "site_keep"),
               arg(&A::lambda_value, "lambda_value"), arg(&A::tol, "tol"), arg(&A::max_iter, "max_iter"),
               arg(&A::block_rows, "block_rows"), arg(&A::std_eps, "std_eps"), arg(&A::threads, "threads"),
               py::progress(&A::progress_every), arg(&A::compute_trainvar, "compute_trainvar"),
               arg(&A::packed, "packed"), arg(&A::packed_n_samples, "packed_n_samples"), arg(&A::maf, "maf"),
               arg(&A::row_flip, "row_flip"), arg(&A::blas_threads, "blas_threads")));

}  // namespace
}  // namespace tavrel
