// Python entry of Haseman–Elston regression (he_pcg_bed).
#include <tuple>
#include <utility>

#include "frame/binder.hpp"
#include "stats/gs_native/py_input.hpp"
#include "stats/he/he.hpp"

namespace tavrel {
namespace {

using py::arg;
using py::required;

// Adds the optional two-dimensional covariate array to the shared HE and prediction arguments.
struct HePcgBedPyArgs : HePcgBedArgs, PredictionArrays {
    std::optional<py::ArrayRO<double, 2>> x_cov;
};

using HeTuple = std::tuple<double, double, double, bool, uint64_t, double, uint64_t, double, double, double, double,
                           double>;

// Resolves the genotype source, then views the covariates as row-major rows, with their row and
// column counts. cov_rows is declared outside the if so that the span inside HeCovariates stays
// valid while the run executes without the GIL.
Result<HeTuple> he_pcg_bed(HePcgBedPyArgs& a) {
    TV_ASSIGN(PredictionSourceArgs src, prediction_source_args(a, a.prefix, a.packed_n_samples));
    py::ArrayRO<double, 2>::RowMajor cov_rows;
    std::optional<HeCovariates> cov;
    if (a.x_cov) {
        cov_rows = a.x_cov->row_major();
        cov = HeCovariates{cov_rows.span(), a.x_cov->dim(0), a.x_cov->dim(1)};
    }
    TV_ASSIGN(HeCoreResult r, py::without_gil([&] { return run_he_pcg_bed(a, src, cov); }));
    // The tuple order is what the Python side unpacks, so fields must not be reordered.
    return HeTuple{r.sigma_g2,       r.sigma_e2, r.h2,   r.converged, r.iterations, r.rel_residual,
                   r.effective_markers, r.trace_pkp2_raw, r.ypkpy, r.ypy, r.lambda, r.trace_pkp2};
}

using A = HePcgBedPyArgs;

// Only prefix, train_sample_indices and y_train are required; every other argument takes its
// default when omitted.
const py::Function he_pcg_bed_fn = py::function<&he_pcg_bed>(
    "he_pcg_bed",
    py::params(required(&A::prefix, "prefix"), required(&A::train_sample_indices, "train_sample_indices"),
               required(&A::y_train, "y_train"), arg(&A::site_keep, "site_keep"),
               arg(&A::trace_samples, "trace_samples"), arg(&A::trace_probe_batch, "trace_probe_batch"),
               arg(&A::tol, "tol"), arg(&A::max_iter, "max_iter"), arg(&A::block_rows, "block_rows"),
               arg(&A::std_eps, "std_eps"), arg(&A::use_train_maf, "use_train_maf"),
               arg(&A::exact_trace_debug, "exact_trace_debug"), arg(&A::exact_trace_max_n, "exact_trace_max_n"),
               arg(&A::threads, "threads"), arg(&A::seed, "seed"), arg(&A::packed, "packed"),
               arg(&A::packed_n_samples, "packed_n_samples"), arg(&A::maf, "maf"), arg(&A::row_flip, "row_flip"),
               arg(&A::x_cov, "x_cov"), arg(&A::blas_threads, "blas_threads")));

}  // namespace
}  // namespace tavrel
