// Python entries of genotype merging and conversion, and their result classes PyMergeStats and PyConvertStats
// (no constructor, read-only attributes, as_dict). merge_genotypes and the sequential conversion hold the
// interpreter lock for the whole call; the parallel conversion releases it while it computes a batch.
#include "frame/binder.hpp"
#include "frame/pytype.hpp"
#include "io/gmerge/convert.hpp"
#include "io/gmerge/merge.hpp"

TV_PYCLASS_RECORD(tavrel::MergeStats);
TV_PYCLASS_RECORD(tavrel::ConvertStats);

namespace tavrel {
namespace {

using py::arg;
using py::PyRef;
using py::required;

// Adds key: value to the dict (value a new reference or null); false with an error set on failure.
bool dict_put(PyObject* d, const char* key, PyObject* value) {
    // The value is adopted before the null check, so it is released on every path, including a
    // failed insert. PyDict_SetItemString takes its own reference, so the dict keeps the entry
    // after v drops.
    PyRef v = PyRef::steal(value);
    return v && PyDict_SetItemString(d, key, v.get()) == 0;
}

// The result goes straight to dict_put, which adopts it and treats null as failure.
template <class T>
PyObject* counts_list(const std::vector<T>& v) {
    return py::to_py(py::PyList<T>{v});
}

// ---- PyMergeStats -----------------------------------------------------------------------------------------------

uint64_t py_merge_stats_n_inputs(const MergeStats& s) { return s.n_inputs; }
// Strings are returned by value, so each attribute read copies out of the stored stats.
std::string py_merge_stats_out_fmt(const MergeStats& s) { return s.out_fmt; }
std::string py_merge_stats_out(const MergeStats& s) { return s.out; }
py::PyList<uint64_t> py_merge_stats_sample_counts(const MergeStats& s) { return {s.sample_counts}; }
uint64_t py_merge_stats_n_samples_total(const MergeStats& s) { return s.n_samples_total; }
uint64_t py_merge_stats_n_sites_written(const MergeStats& s) { return s.n_sites_written; }
uint64_t py_merge_stats_n_sites_union_seen(const MergeStats& s) { return s.n_sites_union_seen; }
uint64_t py_merge_stats_n_sites_dropped_multiallelic(const MergeStats& s) { return s.n_sites_dropped_multiallelic; }
uint64_t py_merge_stats_n_sites_dropped_non_snp(const MergeStats& s) { return s.n_sites_dropped_non_snp; }
uint64_t py_merge_stats_n_sites_dropped_maf(const MergeStats& s) { return s.n_sites_dropped_maf; }
uint64_t py_merge_stats_n_sites_dropped_geno(const MergeStats& s) { return s.n_sites_dropped_geno; }
py::PyList<uint64_t> py_merge_stats_per_input_present_sites(const MergeStats& s) {
    return {s.per_input_present_sites};
}
py::PyList<uint64_t> py_merge_stats_per_input_unaligned_sites(const MergeStats& s) {
    return {s.per_input_unaligned_sites};
}
py::PyList<uint64_t> py_merge_stats_per_input_absent_sites(const MergeStats& s) {
    return {s.per_input_absent_sites};
}

// A new dict is built on every call, with the same 14 keys the getters expose and in getter order.
// The dict is owned by d, so it is released on any failure return.
Result<PyRef> py_merge_stats_as_dict(const MergeStats& s) {
    PyRef d = PyRef::steal(PyDict_New());
    // When PyDict_New fails it leaves a Python error set, which fetch_error reports.
    if (!d) return py::fetch_error();
    PyObject* o = d.get();
    // The && chain stops at the first failing insert. Each to_py or counts_list call sits inside
    // its dict_put argument, so the later values are never created and nothing is left unowned.
    const bool ok = dict_put(o, "n_inputs", py::to_py(s.n_inputs)) && dict_put(o, "out_fmt", py::to_py(s.out_fmt)) &&
                    dict_put(o, "out", py::to_py(s.out)) && dict_put(o, "sample_counts", counts_list(s.sample_counts)) &&
                    dict_put(o, "n_samples_total", py::to_py(s.n_samples_total)) &&
                    dict_put(o, "n_sites_written", py::to_py(s.n_sites_written)) &&
                    dict_put(o, "n_sites_union_seen", py::to_py(s.n_sites_union_seen)) &&
                    dict_put(o, "n_sites_dropped_multiallelic", py::to_py(s.n_sites_dropped_multiallelic)) &&
                    dict_put(o, "n_sites_dropped_non_snp", py::to_py(s.n_sites_dropped_non_snp)) &&
                    dict_put(o, "n_sites_dropped_maf", py::to_py(s.n_sites_dropped_maf)) &&
                    dict_put(o, "n_sites_dropped_geno", py::to_py(s.n_sites_dropped_geno)) &&
                    dict_put(o, "per_input_present_sites", counts_list(s.per_input_present_sites)) &&
                    dict_put(o, "per_input_unaligned_sites", counts_list(s.per_input_unaligned_sites)) &&
                    dict_put(o, "per_input_absent_sites", counts_list(s.per_input_absent_sites));
    // fetch_error reports the Python error left by the failed step; the half-filled dict is
    // dropped with d.
    if (!ok) return py::fetch_error();
    return d;
}

// Each getter name equals an as_dict key, so attribute access and as_dict report the same 14
// values.
const auto& py_merge_stats_class =
    py::PyClass<MergeStats>::define("PyMergeStats")
        .getter<&py_merge_stats_n_inputs>("n_inputs")
        .getter<&py_merge_stats_out_fmt>("out_fmt")
        .getter<&py_merge_stats_out>("out")
        .getter<&py_merge_stats_sample_counts>("sample_counts")
        .getter<&py_merge_stats_n_samples_total>("n_samples_total")
        .getter<&py_merge_stats_n_sites_written>("n_sites_written")
        .getter<&py_merge_stats_n_sites_union_seen>("n_sites_union_seen")
        .getter<&py_merge_stats_n_sites_dropped_multiallelic>("n_sites_dropped_multiallelic")
        .getter<&py_merge_stats_n_sites_dropped_non_snp>("n_sites_dropped_non_snp")
        .getter<&py_merge_stats_n_sites_dropped_maf>("n_sites_dropped_maf")
        .getter<&py_merge_stats_n_sites_dropped_geno>("n_sites_dropped_geno")
        .getter<&py_merge_stats_per_input_present_sites>("per_input_present_sites")
        .getter<&py_merge_stats_per_input_unaligned_sites>("per_input_unaligned_sites")
        .getter<&py_merge_stats_per_input_absent_sites>("per_input_absent_sites")
        .method_noargs<&py_merge_stats_as_dict>("as_dict");

// ---- PyConvertStats ---------------------------------------------------------------------------------------------

std::string py_convert_stats_input(const ConvertStats& s) { return s.input; }
std::string py_convert_stats_out_fmt(const ConvertStats& s) { return s.out_fmt; }
std::string py_convert_stats_out(const ConvertStats& s) { return s.out; }
uint64_t py_convert_stats_n_samples(const ConvertStats& s) { return s.n_samples; }
uint64_t py_convert_stats_n_sites_seen(const ConvertStats& s) { return s.n_sites_seen; }
uint64_t py_convert_stats_n_sites_written(const ConvertStats& s) { return s.n_sites_written; }
uint64_t py_convert_stats_n_sites_dropped_multiallelic(const ConvertStats& s) {
    return s.n_sites_dropped_multiallelic;
}
uint64_t py_convert_stats_n_sites_dropped_non_snp(const ConvertStats& s) { return s.n_sites_dropped_non_snp; }

// This follows the merge version: a new dict per call, 8 keys matching the getters, and a
// short-circuiting chain that stops at the first failure. On error the dict is released with d.
Result<PyRef> py_convert_stats_as_dict(const ConvertStats& s) {
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return py::fetch_error();
    PyObject* o = d.get();
    const bool ok = dict_put(o, "input", py::to_py(s.input)) && dict_put(o, "out_fmt", py::to_py(s.out_fmt)) &&
                    dict_put(o, "out", py::to_py(s.out)) && dict_put(o, "n_samples", py::to_py(s.n_samples)) &&
                    dict_put(o, "n_sites_seen", py::to_py(s.n_sites_seen)) &&
                    dict_put(o, "n_sites_written", py::to_py(s.n_sites_written)) &&
                    dict_put(o, "n_sites_dropped_multiallelic", py::to_py(s.n_sites_dropped_multiallelic)) &&
                    dict_put(o, "n_sites_dropped_non_snp", py::to_py(s.n_sites_dropped_non_snp));
    if (!ok) return py::fetch_error();
    return d;
}

// There are eight getters plus as_dict; a field added to ConvertStats needs a getter here and a
// key in py_convert_stats_as_dict to appear in both views.
const auto& py_convert_stats_class =
    py::PyClass<ConvertStats>::define("PyConvertStats")
        .getter<&py_convert_stats_input>("input")
        .getter<&py_convert_stats_out_fmt>("out_fmt")
        .getter<&py_convert_stats_out>("out")
        .getter<&py_convert_stats_n_samples>("n_samples")
        .getter<&py_convert_stats_n_sites_seen>("n_sites_seen")
        .getter<&py_convert_stats_n_sites_written>("n_sites_written")
        .getter<&py_convert_stats_n_sites_dropped_multiallelic>("n_sites_dropped_multiallelic")
        .getter<&py_convert_stats_n_sites_dropped_non_snp>("n_sites_dropped_non_snp")
        .method_noargs<&py_convert_stats_as_dict>("as_dict");

// ---- the entries --------------------------------------------------------------------------------------------------

Result<MergeStats> merge_genotypes(const MergeGenotypesArgs& a) { return run_merge_genotypes(a); }

// The lambda is the runner passed to run_convert_genotypes for its batch work. Each fn it receives
// runs with the interpreter lock released, so fn must not touch Python objects; inter is passed
// through unchanged.
Result<ConvertStats> convert_genotypes(const ConvertGenotypesArgs& a, Interaction& inter) {
    return run_convert_genotypes(a, inter, [](const std::function<void()>& fn) { py::without_gil(fn); });
}

using MA = MergeGenotypesArgs;
// inputs and out are required; out_fmt, sample_prefix, maf and geno are optional, and each binds
// to the MergeGenotypesArgs field of the same name.
const py::Function merge_genotypes_fn = py::function<&merge_genotypes>(
    "merge_genotypes",
    py::params(required(&MA::inputs, "inputs"), required(&MA::out, "out"), arg(&MA::out_fmt, "out_fmt"),
               arg(&MA::sample_prefix, "sample_prefix"), arg(&MA::maf, "maf"), arg(&MA::geno, "geno")));

using CA = ConvertGenotypesArgs;
// input and out are required. The progress interval and thread count are bound through
// py::progress and py::threads, which name those parameters themselves, and the remaining nine are
// optional.
const py::Function convert_genotypes_fn = py::function<&convert_genotypes>(
    "convert_genotypes",
    py::params(required(&CA::input, "input"), required(&CA::out, "out"), arg(&CA::out_fmt, "out_fmt"),
               py::progress(&CA::progress_every), py::threads(&CA::threads), arg(&CA::snps_only, "snps_only"),
               arg(&CA::maf, "maf"), arg(&CA::geno, "geno"), arg(&CA::impute, "impute"), arg(&CA::model, "model"),
               arg(&CA::het, "het"), arg(&CA::sample_ids, "sample_ids"),
               arg(&CA::sample_indices, "sample_indices")));

}  // namespace
}  // namespace tavrel
