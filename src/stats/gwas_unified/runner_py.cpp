#include "stats/gwas_unified/runner.hpp"

#include <string>
#include <utility>
#include <vector>

#include "base/env.hpp"
#include "base/files.hpp"
#include "frame/errors.hpp"
#include "frame/job_dict.hpp"
#include "stats/gwas_unified/routes.hpp"

namespace tavrel {
namespace {

using py::PyRef;

// A required str value of a job dict.
Result<std::string> job_text(PyObject* job, std::string_view key) {
    TV_ASSIGN(PyRef v, py::require_job_key(job, key));
    if (!PyUnicode_Check(v.get())) return cannot_cast_error(v.get(), "str");
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v.get(), &n);
    if (s == nullptr) return py::fetch_error();
    return std::string(s, static_cast<size_t>(n));
}

std::string normalise_model(std::string_view raw) {
    std::string model(trim_unicode_ws(raw));
    for (char& c : model)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return model;
}

Status job_event(PyObject* callback, const char* name, size_t index, size_t n_jobs, const std::string& model,
                 const std::string& trait) {
    PyRef event = PyRef::steal(Py_BuildValue("(snns#s#ii)", name, static_cast<Py_ssize_t>(index),
                                             static_cast<Py_ssize_t>(n_jobs), model.data(),
                                             static_cast<Py_ssize_t>(model.size()), trait.data(),
                                             static_cast<Py_ssize_t>(trait.size()), 0, 0));
    if (!event) return py::fetch_error();
    PyRef out = PyRef::steal(PyObject_CallObject(callback, event.get()));
    if (!out) return py::fetch_error();
    return {};
}

Status set_text(PyObject* dict, const char* key, const std::string& text) {
    PyRef v = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!v || PyDict_SetItemString(dict, key, v.get()) < 0) return py::fetch_error();
    return {};
}

std::string unsupported_model_text(size_t index, const std::string& model) {
    std::string text(kGwasUnsupportedModelMessage);
    text.replace(text.find("{}"), 2, std::to_string(index));
    text.replace(text.find("{}"), 2, model);
    return text;
}

struct JobOutput {
    size_t job;
    const char* key;
    std::string path;
};

// The output paths a job will write: a dict job's out_tsv, and a FarmCPU job's pseudo_tsv. Values that are missing
// or of the wrong type are passed over here (and lookup errors cleared); the job's own checks report them when it
// is reached.
void add_job_outputs(size_t index, PyObject* job, std::vector<JobOutput>& out) {
    if (job == nullptr || !PyDict_Check(job)) return;
    auto lookup = [&](const char* key) {
        Result<PyRef> v = py::job_lookup(job, key);
        if (!v.ok()) {
            PyErr_Clear();
            return PyRef();
        }
        return std::move(v).value();
    };
    if (std::optional<std::string> path = py::opt_extract_string(lookup("out_tsv")))
        out.push_back({index, "out_tsv", std::move(*path)});
    const std::optional<std::string> model = py::opt_extract_string(lookup("model"));
    if (model && normalise_model(*model) == "farmcpu")
        if (std::optional<std::string> path = py::opt_extract_path_string(lookup("pseudo_tsv")))
            out.push_back({index, "pseudo_tsv", std::move(*path)});
    if (PyErr_Occurred()) PyErr_Clear();
}

// "jobs[1] out_tsv": the job's index and the output's key.
std::string job_output_label(const JobOutput& o) { return "jobs[" + std::to_string(o.job) + "] " + o.key; }

// Refuses an output in outs[from..] naming the same file as an earlier output of another job. Two outputs of one
// job are the route's own check.
Status check_distinct_job_outputs(const std::vector<JobOutput>& outs, size_t from) {
    for (size_t j = from; j < outs.size(); ++j)
        for (size_t i = 0; i < j; ++i) {
            if (outs[i].job == outs[j].job || !names_same_file(outs[i].path, outs[j].path)) continue;
            return value_error(outputs_name_one_file_text(job_output_label(outs[j]), job_output_label(outs[i]),
                                                          outs[j].path));
        }
    return {};
}

}  // namespace

Result<PyRef> run_gwas_packed_unified_to_tsv(const GwasPackedUnifiedToTsvArgs& a) {
    if (a.matrix.n_samples == 0) return runtime_error(std::string(kGwasNSamplesMessage));
    PyObject* jobs = a.jobs.get();
    if (!PyList_Check(jobs)) return value_error(std::string(kGwasJobsNotListMessage));
    // Every job's outputs are compared before the first job runs; a job that a callback puts in the list later is
    // compared with the jobs already run when it is reached.
    {
        std::vector<JobOutput> planned;
        for (Py_ssize_t i = 0; i < PyList_Size(jobs); ++i) {
            const PyRef job = PyRef::borrow(PyList_GetItem(jobs, i));  // held: a key's __eq__ may edit the list
            add_job_outputs(static_cast<size_t>(i), job.get(), planned);
        }
        TV_TRY(check_distinct_job_outputs(planned, 1));
    }
    std::vector<JobOutput> written;
    PyObject* callback =
        a.progress_callback && a.progress_callback->get() != Py_None ? a.progress_callback->get() : nullptr;

    GwasSharedInputs shared;
    shared.packed = a;
    shared.sites = &a;
    shared.row_indices = a.row_indices;
    shared.threads = a.threads;

    const auto n_jobs = static_cast<size_t>(PyList_Size(jobs));
    PyRef results = PyRef::steal(PyList_New(0));
    if (!results) return py::fetch_error();
    // The list may shrink (or grow) under a callback: its current length bounds every step, items appended after
    // the start are not visited.
    for (size_t i = 0; i < n_jobs && static_cast<Py_ssize_t>(i) < PyList_Size(jobs); ++i) {
        const PyRef job = PyRef::borrow(PyList_GetItem(jobs, static_cast<Py_ssize_t>(i)));
        if (!PyDict_Check(job.get())) return py::job_not_dict_error(i);
        TV_ASSIGN(const std::string raw_model, job_text(job.get(), "model"));
        const std::string model = normalise_model(raw_model);
        TV_ASSIGN(PyRef trait_value, py::job_lookup(job.get(), "trait"));
        const std::string trait = py::opt_extract_string(std::move(trait_value)).value_or(std::string());
        GwasJobSettings settings;
        TV_ASSIGN(settings.out_tsv, job_text(job.get(), "out_tsv"));
        if (callback != nullptr) TV_TRY(job_event(callback, "start", i, n_jobs, model, trait));
        TV_ASSIGN(PyRef step_value, py::job_lookup(job.get(), "step"));
        settings.step = py::opt_extract_usize(std::move(step_value)).value_or(a.step);
        if (settings.step == 0) settings.step = 1;
        TV_ASSIGN(PyRef every_value, py::job_lookup(job.get(), "progress_every"));
        settings.progress_every = py::opt_extract_usize(std::move(every_value)).value_or(a.progress_every);

        PyRef result = PyRef::steal(PyDict_New());
        if (!result) return py::fetch_error();
        TV_TRY(set_text(result.get(), "model", model));
        TV_TRY(set_text(result.get(), "trait", trait));
        TV_TRY(set_text(result.get(), "out_tsv", settings.out_tsv));
        const GwasRoute route = gwas_route_for(model);
        if (route == nullptr) return value_error(unsupported_model_text(i, model));
        const size_t before = written.size();
        add_job_outputs(i, job.get(), written);
        TV_TRY(check_distinct_job_outputs(written, before));
        TV_TRY(route(job.get(), shared, settings, result.get()));
        if (callback != nullptr) TV_TRY(job_event(callback, "done", i + 1, n_jobs, model, trait));
        if (PyList_Append(results.get(), result.get()) < 0) return py::fetch_error();
    }
    return results;
}

}  // namespace tavrel
