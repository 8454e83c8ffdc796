// Python entries of the unified GWAS driver: the runner, the trait-by-model plans and the null decision.
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "frame/binder.hpp"
#include "frame/packed_matrix.hpp"
#include "stats/gwas_unified/decision.hpp"
#include "stats/gwas_unified/runner.hpp"
#include "stats/gwas_unified/schedule.hpp"

namespace tavrel {
namespace {

using py::arg;
using py::array_field;
using py::ArrayRO;
using py::PyRef;
using py::required;
using py::Strided;

// ---- gwas_trait_model_schedule / gwas_trait_model_dispatch_v2 ------------------------------------------------

bool set_item(PyObject* dict, const char* key, PyObject* value) {
    // value is always consumed. A null from a failed constructor call gives false with the Python
    // error still set, and after insertion the reference is released because PyDict_SetItemString
    // keeps its own.
    if (value == nullptr) return false;
    const int rc = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return rc == 0;
}

// Decoding is strict, so invalid UTF-8 gives null with a Python error set, and set_item then
// reports false.
PyObject* py_str(std::string_view s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
}

// A new dict with the keys in the plan's order ("route" after "model" when set).
PyRef schedule_entry_dict(const ScheduleEntry& e) {
    // If PyDict_New fails, the empty PyRef is returned with the allocation error still pending for
    // the caller to fetch.
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return d;
    // The && chain stops at the first failed insertion, so later values are never built. "route"
    // is inserted only when the entry has one, and dict insertion order keeps the key order shown.
    const bool ok = set_item(d.get(), "model", py_str(e.model)) &&
                    (!e.route || set_item(d.get(), "route", py_str(*e.route))) &&
                    set_item(d.get(), "trait", py_str(e.trait)) &&
                    set_item(d.get(), "trait_idx", PyLong_FromUnsignedLongLong(e.trait_idx)) &&
                    set_item(d.get(), "model_idx", PyLong_FromUnsignedLongLong(e.model_idx)) &&
                    set_item(d.get(), "emit_trait_header", PyBool_FromLong(e.emit_trait_header)) &&
                    set_item(d.get(), "emit_blank_after", PyBool_FromLong(e.emit_blank_after)) &&
                    set_item(d.get(), "is_farmcpu", PyBool_FromLong(e.is_farmcpu));
    // A partly filled dict is dropped here, and the empty PyRef tells schedule_list to fetch the
    // pending Python error.
    if (!ok) return PyRef();
    return d;
}

Result<PyRef> schedule_list(const std::vector<ScheduleEntry>& entries) {
    // The list is created with entries.size() empty slots, and the loop below fills each slot
    // once.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
    if (!list) return py::fetch_error();
    for (size_t i = 0; i < entries.size(); ++i) {
        PyRef d = schedule_entry_dict(entries[i]);
        if (!d) return py::fetch_error();
        // PyList_SetItem steals the reference, so release() hands it over without a second decref.
        // On an early error return, the list with its unfilled null slots is freed by its PyRef.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), d.release());
    }
    return list;
}

// Both entries build their plan without Python objects and share one conversion, so their dicts
// have the same keys.
Result<PyRef> gwas_trait_model_schedule(const GwasTraitModelScheduleArgs& a) {
    return schedule_list(run_gwas_trait_model_schedule(a));
}

Result<PyRef> gwas_trait_model_dispatch_v2(const GwasTraitModelDispatchV2Args& a) {
    return schedule_list(run_gwas_trait_model_dispatch_v2(a));
}

using Schedule = GwasTraitModelScheduleArgs;
using Dispatch = GwasTraitModelDispatchV2Args;

// models and traits are bound as required, while include_farmcpu is bound through arg and keeps
// the struct's value when omitted.
const py::Function gwas_trait_model_schedule_fn = py::function<&gwas_trait_model_schedule>(
    "gwas_trait_model_schedule",
    py::params(required(&Schedule::models, "models"), required(&Schedule::traits, "traits"),
               arg(&Schedule::include_farmcpu, "include_farmcpu")));

const py::Function gwas_trait_model_dispatch_v2_fn = py::function<&gwas_trait_model_dispatch_v2>(
    "gwas_trait_model_dispatch_v2",
    py::params(required(&Dispatch::models, "models"), required(&Dispatch::traits, "traits"),
               arg(&Dispatch::include_farmcpu, "include_farmcpu"),
               arg(&Dispatch::use_packed_fastlmm, "use_packed_fastlmm")));

// ---- gwas_lmm_lm_null_lrt_decision ----------------------------------------------------------------------------

struct GwasLmmLmNullLrtDecisionPyArgs : GwasLmmLmNullLrtDecisionArgs {
    // The bound x_cov array and its row-major form are fields rather than locals, so the span
    // placed in x_cov points into storage that lives as long as the argument struct.
    ArrayRO<double, 2> x_cov_array;
    ArrayRO<double, 2>::RowMajor x_cov_rows;
};

// x_cov is filled in before the decision runs, so every check in run_gwas_lmm_lm_null_lrt_decision
// sees the bound shape. The result is returned as the tuple (keep_lm, lrt, p, ll_lm).
Result<std::tuple<bool, double, double, double>> gwas_lmm_lm_null_lrt_decision(GwasLmmLmNullLrtDecisionPyArgs& a) {
    a.x_cov_rows = a.x_cov_array.row_major();
    // dim(0) becomes rows and dim(1) cols; a row count that differs from len(y) is left to the
    // decision's own check.
    a.x_cov = CovariateMatrix{a.x_cov_rows.span(), a.x_cov_array.dim(0), a.x_cov_array.dim(1)};
    TV_ASSIGN(const NullLrtDecision d, run_gwas_lmm_lm_null_lrt_decision(a));
    return std::tuple{d.keep_lm, d.lrt, d.p, d.ll_lm};
}

using Decision = GwasLmmLmNullLrtDecisionPyArgs;
using DecisionArgs = GwasLmmLmNullLrtDecisionArgs;

// y is bound with Strided::Mark, so a strided array gets past binding and is refused later by the
// decision. alpha and boundary_mixture keep the struct defaults when omitted.
const py::Function gwas_lmm_lm_null_lrt_decision_fn = py::function<&gwas_lmm_lm_null_lrt_decision>(
    "gwas_lmm_lm_null_lrt_decision",
    py::params(array_field<Strided::Mark>(&DecisionArgs::y, "y"), required(&Decision::x_cov_array, "x_cov"),
               required(&DecisionArgs::lmm_ml0, "lmm_ml0"), arg(&DecisionArgs::alpha, "alpha"),
               arg(&DecisionArgs::boundary_mixture, "boundary_mixture")));

// ---- gwas_packed_unified_to_tsv ------------------------------------------------------------------------------

// Strided row arrays stay marked, as the stand-alone scans take them, for each scan's checks to report.
constexpr py::PackedMatrixSpec kGwasPacked{.samples = py::PackedSamples::Absent,
                                           .copy_strided_rows = false,
                                           .samples_contiguous_first = false};

using A = GwasPackedUnifiedToTsvArgs;

// The runner itself is registered directly with the bindings. The packed matrix is bound without a
// sample array and without copying strided rows, and row_indices stays marked when strided.
const py::Function gwas_packed_unified_to_tsv_fn = py::function<&run_gwas_packed_unified_to_tsv>(
    "gwas_packed_unified_to_tsv",
    py::params(required(&A::jobs, "jobs"), py::packed_matrix<kGwasPacked>(), required(&AssocTsvMeta::chrom, "chrom"),
               required(&AssocTsvMeta::pos, "pos"), required(&AssocTsvMeta::allele0, "allele0"),
               required(&AssocTsvMeta::allele1, "allele1"), arg(&A::step, "step"), py::threads(&A::threads),
               arg(&A::progress_callback, "progress_callback"), arg(&A::progress_every, "progress_every"),
               py::array_field<py::Strided::Mark>(&A::row_indices, "row_indices")));

}  // namespace
}  // namespace tavrel
