// Python entry of GBLUP (gblup_reml_packed_bed).
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "frame/binder.hpp"
#include "stats/gs_native/gblup.hpp"
#include "stats/gs_native/py_input.hpp"

namespace tavrel {
namespace {

using py::arg;
using py::required;

// `low_arg` is optional so that the binding can show `low` as an ellipsis; when it is absent, the
// −6.0 already held in `low` stays.
struct GblupRemlPackedBedPyArgs : GblupRemlPackedBedArgs, PredictionArrays {
    std::optional<double> low_arg;  // -6.0 when absent
};

using GblupTuple = std::tuple<py::PyRef, py::PyRef, double, double, double, double, std::string, double, uint64_t,
                              double, double, py::PyRef>;

// The returned tuple is ordered as train predictions, test predictions, h2, δ, ML log-likelihood,
// REML log-likelihood, backend, eigendecomposition seconds, marker count, σ²g, σ²e and effects;
// the three vectors are moved into arrays without being refilled.
Result<GblupTuple> gblup_reml_packed_bed(GblupRemlPackedBedPyArgs& a, Interaction& inter) {
    if (a.low_arg) a.low = *a.low_arg;
    TV_ASSIGN(PredictionSourceArgs src, prediction_source_args(a, a.prefix, 0));
    // Only the native solve runs outside the interpreter lock; the arrays are built after it
    // returns.
    TV_ASSIGN(GblupResult r, py::without_gil([&] { return run_gblup_reml_packed_bed(a, src, inter); }));
    TV_ASSIGN(py::PyRef train, py::adopt_array(std::move(r.pred_train)));
    TV_ASSIGN(py::PyRef test, py::adopt_array(std::move(r.pred_test)));
    TV_ASSIGN(py::PyRef effects, py::adopt_array(std::move(r.effects)));
    return GblupTuple{std::move(train), std::move(test), r.h2,         r.delta,    r.ml_loglik, r.reml_loglik,
                      std::move(r.backend), r.eigh_seconds, r.n_markers, r.sigma_g2, r.sigma_e2, std::move(effects)};
}

using A = GblupRemlPackedBedPyArgs;

// Only prefix, train indices and y are required; every other argument keeps its struct default
// when it is not passed.
const py::Function gblup_reml_packed_bed_fn = py::function<&gblup_reml_packed_bed>(
    "gblup_reml_packed_bed",
    py::params(required(&A::prefix, "prefix"), required(&A::train_sample_indices, "train_sample_indices"),
               required(&A::y_train, "y_train"), arg(&A::test_sample_indices, "test_sample_indices"),
               arg(&A::train_pred_local_indices, "train_pred_local_indices"), arg(&A::site_keep, "site_keep"),
               arg(&A::g_eps, "g_eps"), arg(&A::low_arg, "low").shown_as_ellipsis(), arg(&A::high, "high"),
               arg(&A::max_iter, "max_iter"), arg(&A::tol, "tol"), arg(&A::block_rows, "block_rows"),
               arg(&A::threads, "threads"), arg(&A::return_variance_components, "return_variance_components"),
               arg(&A::estimate_only, "estimate_only"), arg(&A::return_effect, "return_effect")));

}  // namespace
}  // namespace tavrel
