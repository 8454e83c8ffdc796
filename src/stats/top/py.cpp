// Python entries of model stacking: the fit, which returns the model dict, and the two rankings, which read a
// model dict back. Every call runs on the calling thread with the interpreter lock held, from start to end.
#include <string>
#include <vector>

#include "frame/binder.hpp"
#include "frame/job_dict.hpp"
#include "stats/top/fit.hpp"
#include "stats/top/rank.hpp"

namespace tavrel::py {

// A dict argument (a dict subclass too), held as a new reference.
struct DictArg {
    // Filled by the Converter below through PyRef::borrow, so the dict stays referenced for as
    // long as the argument struct that holds it.
    PyRef obj;
};

template <>
struct Converter<DictArg> {
    // Accepts a dict or any dict subclass, since PyDict_Check is not exact. Anything else goes to
    // fail_cannot_convert, and its result is returned as the conversion's failure. The name
    // argument is not used.
    static bool from_py(PyObject* obj, const char*, DictArg& out) {
        if (!PyDict_Check(obj)) return fail_cannot_convert(obj, "PyDict");
        out.obj = PyRef::borrow(obj);
        return true;
    }
};

}  // namespace tavrel::py

namespace tavrel::top {
namespace {

using py::arg;
using py::PyRef;
using py::required;

// ---- building dicts -------------------------------------------------------------------------------------------

// Stores `value` (a new reference, null on failure) under `key`.
Status put(PyObject* dict, const char* key, PyObject* value) {
    // Stealing first means the reference is released on every path. A null value, meaning its
    // creation failed, turns into the pending Python error. PyDict_SetItemString takes its own
    // reference, so v drops ours when the function ends, whether or not the store succeeded.
    PyRef v = PyRef::steal(value);
    if (!v || PyDict_SetItemString(dict, key, v.get()) != 0) return py::fetch_error();
    return ok_status();
}

// Can return null on failure; every caller passes the result straight to put, which turns that
// into an error.
PyObject* float_list(const std::vector<double>& v) { return py::to_py(py::PyList<double>{v}); }

// Returns an owned reference, or the pending Python error when allocation fails.
Result<PyRef> new_dict() {
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return py::fetch_error();
    return d;
}

// Builds the nested model dict: scalar and list fields, a "standardizer" sub-dict, a
// "calibrations" list of per-trait dicts and a "report" sub-dict. Any failure returns at once, and
// the owned PyRefs free whatever was built so far. parse_top_model_dict reads back trait_names,
// weights, mode, train_loss, n_train, standardizer and calibrations; it ignores report and the
// top-level selected_gs_model.
Result<PyRef> top_model_to_dict(const TopModel& m, const TopFitReport& r) {
    TV_ASSIGN(PyRef d, new_dict());
    PyObject* o = d.get();
    TV_TRY(put(o, "trait_names", py::to_py(m.trait_names)));
    TV_TRY(put(o, "weights", float_list(m.weights)));
    TV_TRY(put(o, "selected_gs_model", py::to_py(m.selected_gs_model)));
    TV_TRY(put(o, "train_loss", py::to_py(m.train_loss)));
    TV_TRY(put(o, "n_train", py::to_py(m.n_train)));
    TV_TRY(put(o, "mode", py::to_py(std::string(top_solver_name(m.mode)))));
    TV_ASSIGN(PyRef sd, new_dict());
    TV_TRY(put(sd.get(), "mean", float_list(m.standardizer.mean)));
    TV_TRY(put(sd.get(), "std", float_list(m.standardizer.std)));
    // release() hands the sub-dict's reference to put, which steals it, so it is not released
    // twice.
    TV_TRY(put(o, "standardizer", sd.release()));
    // PyList_New leaves every slot NULL until it is set. If a later put fails, the early return
    // drops the partly filled list, and CPython's list deallocation skips NULL slots.
    PyRef cals = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(m.calibrations.size())));
    if (!cals) return py::fetch_error();
    for (size_t j = 0; j < m.calibrations.size(); ++j) {
        const TraitCalibration& c = m.calibrations[j];
        TV_ASSIGN(PyRef cd, new_dict());
        TV_TRY(put(cd.get(), "trait_name", py::to_py(c.trait_name)));
        TV_TRY(put(cd.get(), "selected_gs_model", py::to_py(c.selected_gs_model)));
        TV_TRY(put(cd.get(), "prediction_type", py::to_py(c.prediction_type)));
        TV_TRY(put(cd.get(), "intercept", py::to_py(c.intercept)));
        TV_TRY(put(cd.get(), "slope", py::to_py(c.slope)));
        // PyList_SetItem steals cd's reference, and its result is not checked. j stays below the
        // size the list was created with.
        PyList_SetItem(cals.get(), static_cast<Py_ssize_t>(j), cd.release());
    }
    TV_TRY(put(o, "calibrations", cals.release()));
    TV_ASSIGN(PyRef rd, new_dict());
    TV_TRY(put(rd.get(), "mode", py::to_py(std::string(top_solver_name(r.mode)))));
    TV_TRY(put(rd.get(), "optimizer", py::to_py(r.optimizer)));
    TV_TRY(put(rd.get(), "loss", py::to_py(r.loss)));
    TV_TRY(put(rd.get(), "grad_norm", py::to_py(r.grad_norm)));
    TV_TRY(put(rd.get(), "iterations", py::to_py(r.iterations)));
    TV_TRY(put(rd.get(), "converged", py::to_py(r.converged)));
    TV_TRY(put(o, "report", rd.release()));
    return d;
}

// Follows the same pattern as the calibrations list: one dict per record, in the order the ranking
// returned them. The rvalue reference only allows the caller to hand over the vector; the records
// are only read here.
Result<PyRef> records_list(std::vector<TopRankRecord>&& records) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
    if (!list) return py::fetch_error();
    for (size_t i = 0; i < records.size(); ++i) {
        const TopRankRecord& r = records[i];
        TV_ASSIGN(PyRef d, new_dict());
        TV_TRY(put(d.get(), "sample_id", py::to_py(r.sample_id)));
        TV_TRY(put(d.get(), "distance", py::to_py(r.distance)));
        TV_TRY(put(d.get(), "similarity", py::to_py(r.similarity)));
        TV_TRY(put(d.get(), "rank", py::to_py(r.rank)));
        TV_TRY(put(d.get(), "pred_traits_raw", float_list(r.pred_traits_raw)));
        TV_TRY(put(d.get(), "pred_traits_calibrated", float_list(r.pred_traits_calibrated)));
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), d.release());
    }
    return list;
}

// ---- reading a model dict -------------------------------------------------------------------------------------

template <class T>
Result<T> convert_value(const PyRef& v) {
    // Goes through the same Converter used for call arguments, with an empty name. A false result
    // becomes the pending Python error.
    T out{};
    if (!py::Converter<T>::from_py(v.get(), "", out)) return py::fetch_error();
    return out;
}

// job_lookup fails only on a lookup error, which TV_ASSIGN passes on. It yields a null PyRef for
// an absent key, and that becomes a value_error with the caller's message.
Result<PyRef> required_key(PyObject* dict, std::string_view key, const std::string& missing) {
    TV_ASSIGN(PyRef v, py::job_lookup(dict, key));
    if (!v) return value_error(missing);
    return v;
}

// For example, "weights" gives: top model missing 'weights'.
std::string quoted_missing(std::string_view key) { return "top model missing '" + std::string(key) + "'"; }

// Never fails on content: an absent key and a value that is not a string both give the fallback.
// Only a lookup error is returned.
Result<std::string> optional_str(PyObject* dict, std::string_view key, const std::string& fallback) {
    TV_ASSIGN(PyRef v, py::job_lookup(dict, key));
    if (!v) return fallback;
    return py::opt_extract_string(std::move(v)).value_or(fallback);
}

// trait_name falls back to the key "trait", and selected_gs_model to "model". prediction_type
// defaults to kPredictionTypeRawOof. intercept and slope are required and must convert to double.
// Example: {"trait": "h", "model": "m", "intercept": 0, "slope": 1} gives trait "h", model "m",
// intercept 0 and slope 1. The index i appears only in error messages.
Result<TraitCalibration> parse_calibration(PyObject* item, size_t i) {
    const std::string idx = std::to_string(i);
    if (!PyDict_Check(item)) return value_error("calibrations[" + idx + "] must be dict");
    TraitCalibration c;
    TV_ASSIGN(PyRef name, py::job_lookup(item, "trait_name"));
    if (!name) {
        TV_ASSIGN(name, py::job_lookup(item, "trait"));
    }
    if (!name) return value_error("calibrations[" + idx + "] missing trait_name");
    TV_ASSIGN(c.trait_name, convert_value<std::string>(name));
    TV_ASSIGN(PyRef sel, py::job_lookup(item, "selected_gs_model"));
    // A selected_gs_model key that is present but not a string gives "", and "model" is then not
    // consulted.
    if (sel) {
        c.selected_gs_model = py::opt_extract_string(std::move(sel)).value_or("");
    } else {
        TV_ASSIGN(c.selected_gs_model, optional_str(item, "model", ""));
    }
    TV_ASSIGN(c.prediction_type, optional_str(item, "prediction_type", std::string(kPredictionTypeRawOof)));
    TV_ASSIGN(PyRef icpt, required_key(item, "intercept", "calibrations[" + idx + "] missing intercept"));
    TV_ASSIGN(c.intercept, convert_value<double>(icpt));
    TV_ASSIGN(PyRef slope, required_key(item, "slope", "calibrations[" + idx + "] missing slope"));
    TV_ASSIGN(c.slope, convert_value<double>(slope));
    return c;
}

// trait_names, weights, standardizer (a dict holding mean and std) and calibrations (a list of
// dicts) are required. mode defaults to "auto", and a bad mode is reported with the parser's own
// text. train_loss and n_train are optional: an absent or unconvertible value gives 0. All further
// consistency checks between fields are left to TopModel::make.
Result<TopModel> parse_top_model_dict(PyObject* dict) {
    TV_ASSIGN(PyRef names_obj, required_key(dict, "trait_names", quoted_missing("trait_names")));
    TV_ASSIGN(std::vector<std::string> names, convert_value<std::vector<std::string>>(names_obj));
    TV_ASSIGN(PyRef weights_obj, required_key(dict, "weights", quoted_missing("weights")));
    TV_ASSIGN(std::vector<double> weights, convert_value<std::vector<double>>(weights_obj));
    TV_ASSIGN(std::string mode_text, optional_str(dict, "mode", "auto"));
    auto mode = parse_top_mode(mode_text);
    if (!mode.ok()) return value_error("invalid mode: " + mode.error().text());
    TV_ASSIGN(PyRef loss_obj, py::job_lookup(dict, "train_loss"));
    // A train_loss that does not extract as a float is read as 0.0, not reported.
    const double train_loss = loss_obj ? py::opt_extract_f64(std::move(loss_obj)).value_or(0.0) : 0.0;
    TV_ASSIGN(PyRef n_obj, py::job_lookup(dict, "n_train"));
    const uint64_t n_train = n_obj ? py::opt_extract_usize(std::move(n_obj)).value_or(0) : 0;
    TV_ASSIGN(PyRef sd_obj, required_key(dict, "standardizer", quoted_missing("standardizer")));
    if (!PyDict_Check(sd_obj.get())) return value_error("top model field 'standardizer' must be dict");
    Standardizer sd;
    TV_ASSIGN(PyRef mean_obj, required_key(sd_obj.get(), "mean", "top model standardizer missing 'mean'"));
    TV_ASSIGN(sd.mean, convert_value<std::vector<double>>(mean_obj));
    TV_ASSIGN(PyRef std_obj, required_key(sd_obj.get(), "std", "top model standardizer missing 'std'"));
    TV_ASSIGN(sd.std, convert_value<std::vector<double>>(std_obj));
    TV_ASSIGN(PyRef cal_obj, required_key(dict, "calibrations", quoted_missing("calibrations")));
    if (!PyList_Check(cal_obj.get())) return value_error("top model field 'calibrations' must be list");
    std::vector<TraitCalibration> cals;
    // The size is read again on every step: a conversion callback may change the list.
    for (Py_ssize_t i = 0; i < PyList_Size(cal_obj.get()); ++i) {
        // PyList_GetItem returns a borrowed item; holding it through PyRef::borrow keeps it alive
        // while it is parsed. An index that is out of range after the list changed gives null,
        // with IndexError set, which is returned.
        PyRef item = PyRef::borrow(PyList_GetItem(cal_obj.get(), i));
        if (!item) return py::fetch_error();
        TV_ASSIGN(TraitCalibration c, parse_calibration(item.get(), static_cast<size_t>(i)));
        cals.push_back(std::move(c));
    }
    return TopModel::make(std::move(names), std::move(weights), std::move(sd), std::move(cals), train_loss, n_train,
                          *mode);
}

// For example, ("sample_ids", 3, "matrix rows", 4) gives "sample_ids length mismatch: 3 vs matrix
// rows=4".
std::string mismatch(const char* what, size_t a, const char* vs, size_t b) {
    return std::string(what) + " length mismatch: " + std::to_string(a) + " vs " + vs + "=" + std::to_string(b);
}

// For example, ("matrix", 5, 2, 5, 3) gives "matrix shape mismatch: y_true=(5,2) vs
// y_pred_oof=(5,3)".
std::string shape_text(const char* prefix, size_t r1, size_t c1, size_t r2, size_t c2) {
    return std::string(prefix) + " shape mismatch: y_true=(" + std::to_string(r1) + "," + std::to_string(c1) +
           ") vs y_pred_oof=(" + std::to_string(r2) + "," + std::to_string(c2) + ")";
}

// ---- top_fit_model ----------------------------------------------------------------------------------------------

struct TopFitModelArgs {
    // Members bound with arg() in the table below keep these defaults when the caller leaves them
    // out. Only sample_ids, trait_names and the two matrices are required.
    std::vector<std::string> sample_ids, trait_names;
    py::ArrayRO<double, 2> y_true_raw, y_pred_oof_raw;
    std::optional<std::vector<std::string>> selected_models;
    std::string mode = "auto";
    uint64_t exact_threshold = 20000, max_iter = 50;
    double tol = 1e-6, l2 = 1e-4, damping = 1e-6;
    uint64_t max_backtracking = 12;
    double line_search_shrink = 0.5, line_search_c1 = 1e-4;
    uint64_t batch_size = 1024, epochs = 20;
    double learning_rate = 1e-2, beta1 = 0.9, beta2 = 0.999, eps = 1e-8;
    bool normalize_weights = true;
    uint64_t seed = 2026;
    std::string calibration_mode = "linear";
};

// Copies both arrays before validating shapes, then builds the config, fits, and converts the
// result to a dict. Only the counts below are clamped; tol, l2, the step and line-search constants
// are passed through unchecked, so validation of those is left to fit_top_model.
Result<PyRef> top_fit_model(const TopFitModelArgs& a) {
    std::vector<double> yt = a.y_true_raw.to_vector();
    std::vector<double> yp = a.y_pred_oof_raw.to_vector();
    const size_t rows = a.y_true_raw.dim(0), cols = a.y_true_raw.dim(1);
    if (rows != a.y_pred_oof_raw.dim(0) || cols != a.y_pred_oof_raw.dim(1))
        return value_error(shape_text("matrix", rows, cols, a.y_pred_oof_raw.dim(0), a.y_pred_oof_raw.dim(1)));
    if (a.sample_ids.size() != rows) return value_error(mismatch("sample_ids", a.sample_ids.size(), "matrix rows", rows));
    if (a.trait_names.size() != cols)
        return value_error(mismatch("trait_names", a.trait_names.size(), "matrix cols", cols));
    if (a.selected_models && a.selected_models->size() != cols)
        return value_error(mismatch("selected_models", a.selected_models->size(), "traits", cols));
    TV_ASSIGN(TopData data, TopData::make(a.sample_ids, a.trait_names, std::move(yt), std::move(yp)));
    TopFitConfig cfg;
    TV_ASSIGN(cfg.mode, parse_top_mode(a.mode));
    cfg.exact_threshold = a.exact_threshold;
    // A zero count would run nothing, so 0 becomes 1 here, and likewise for max_backtracking and
    // epochs.
    cfg.max_iter = a.max_iter == 0 ? 1 : a.max_iter;
    cfg.tol = a.tol;
    cfg.l2 = a.l2;
    cfg.damping = a.damping;
    cfg.max_backtracking = a.max_backtracking == 0 ? 1 : a.max_backtracking;
    cfg.line_search_shrink = a.line_search_shrink;
    cfg.line_search_c1 = a.line_search_c1;
    // Any size below 3 becomes 2: 0, 1 and 2 all give 2, while 3 stays 3.
    cfg.batch_size = a.batch_size < 3 ? 2 : a.batch_size;
    cfg.epochs = a.epochs == 0 ? 1 : a.epochs;
    cfg.learning_rate = a.learning_rate;
    cfg.beta1 = a.beta1;
    cfg.beta2 = a.beta2;
    cfg.eps = a.eps;
    cfg.seed = a.seed;
    cfg.normalize_weights = a.normalize_weights;
    TV_ASSIGN(cfg.calibration_mode, parse_calibration_mode(a.calibration_mode));
    // fit_top_model returns the model and its report as a pair, unpacked by reference so the loop
    // below can edit the model before it is converted.
    TV_ASSIGN(auto fitted, fit_top_model(data, cfg));
    auto& [model, report] = fitted;
    // Overwrites both the per-calibration and the top-level model names with the caller's list.
    // This relies on the fitted model holding one calibration and one selected_gs_model entry per
    // trait; the size of the list was already checked against cols.
    if (a.selected_models) {
        for (size_t j = 0; j < cols; ++j) {
            model.calibrations[j].selected_gs_model = (*a.selected_models)[j];
            model.selected_gs_model[j] = (*a.selected_models)[j];
        }
    }
    return top_model_to_dict(model, report);
}

// ---- top_rank_to_target_sample --------------------------------------------------------------------------------

struct TopRankToTargetSampleArgs {
    py::DictArg model;
    std::vector<std::string> train_sample_ids, trait_names;
    py::ArrayRO<double, 2> y_true_raw, y_pred_oof_raw;
    std::vector<std::string> candidate_ids;
    py::ArrayRO<double, 2> y_candidate_pred_raw;
    std::string target_sample_id;
};

// Parses the model first, so a malformed dict fails before any array is copied. The training
// matrices get the same shape and id checks as the fit. The candidate width is checked against the
// training trait count (data.k), while agreement with the model's own traits is left to
// find_target_sample. The result is a dict holding target_sample_id and the ranked records.
Result<PyRef> top_rank_to_target_sample(const TopRankToTargetSampleArgs& a) {
    TV_ASSIGN(TopModel model, parse_top_model_dict(a.model.obj.get()));
    std::vector<double> yt = a.y_true_raw.to_vector();
    std::vector<double> yp = a.y_pred_oof_raw.to_vector();
    const size_t rows = a.y_true_raw.dim(0), cols = a.y_true_raw.dim(1);
    if (rows != a.y_pred_oof_raw.dim(0) || cols != a.y_pred_oof_raw.dim(1))
        return value_error(shape_text("training matrix", rows, cols, a.y_pred_oof_raw.dim(0), a.y_pred_oof_raw.dim(1)));
    if (a.train_sample_ids.size() != rows)
        return value_error(mismatch("train_sample_ids", a.train_sample_ids.size(), "matrix rows", rows));
    if (a.trait_names.size() != cols)
        return value_error(mismatch("trait_names", a.trait_names.size(), "matrix cols", cols));
    TV_ASSIGN(TopData data, TopData::make(a.train_sample_ids, a.trait_names, std::move(yt), std::move(yp)));
    std::vector<double> cand = a.y_candidate_pred_raw.to_vector();
    const size_t m = a.y_candidate_pred_raw.dim(0), c = a.y_candidate_pred_raw.dim(1);
    if (a.candidate_ids.size() != m)
        return value_error(mismatch("candidate_ids", a.candidate_ids.size(), "candidate rows", m));
    if (c != data.k)
        return value_error("candidate matrix trait count mismatch: " + std::to_string(c) +
                           " vs training traits=" + std::to_string(data.k));
    TV_ASSIGN(auto records, find_target_sample(model, a.candidate_ids, cand, m, c, data, a.target_sample_id));
    TV_ASSIGN(PyRef list, records_list(std::move(records)));
    TV_ASSIGN(PyRef d, new_dict());
    TV_TRY(put(d.get(), "target_sample_id", py::to_py(a.target_sample_id)));
    TV_TRY(put(d.get(), "records", list.release()));
    return d;
}

// ---- top_rank_to_target_values --------------------------------------------------------------------------------

struct TopRankToTargetValuesArgs {
    py::DictArg model;
    std::vector<std::string> trait_names, candidate_ids;
    py::ArrayRO<double, 2> y_candidate_pred_raw;
    std::vector<double> target_values;
};

// Needs no training data: the model dict alone supplies weights, standardizer and calibrations.
// trait_names and target_values must each match the candidate width. The targets are echoed back
// as given, non-finite entries included.
Result<PyRef> top_rank_to_target_values(const TopRankToTargetValuesArgs& a) {
    TV_ASSIGN(TopModel model, parse_top_model_dict(a.model.obj.get()));
    std::vector<double> cand = a.y_candidate_pred_raw.to_vector();
    const size_t m = a.y_candidate_pred_raw.dim(0), c = a.y_candidate_pred_raw.dim(1);
    if (a.candidate_ids.size() != m)
        return value_error(mismatch("candidate_ids", a.candidate_ids.size(), "candidate rows", m));
    if (a.trait_names.size() != c)
        return value_error(mismatch("trait_names", a.trait_names.size(), "candidate cols", c));
    if (a.target_values.size() != c)
        return value_error(mismatch("target_values", a.target_values.size(), "traits", c));
    TV_ASSIGN(auto records, rank_candidates_to_target(model, a.candidate_ids, cand, m, c, a.target_values));
    TV_ASSIGN(PyRef list, records_list(std::move(records)));
    TV_ASSIGN(PyRef d, new_dict());
    TV_TRY(put(d.get(), "target_values", float_list(a.target_values)));
    TV_TRY(put(d.get(), "records", list.release()));
    return d;
}

// ---- table ----------------------------------------------------------------------------------------------------

using FitArgs = TopFitModelArgs;
// The table binds each keyword name to a member of the args struct. required() parameters must be
// passed; arg() parameters keep the struct's default when absent. The Python-side docstring is the
// last argument.
const py::Function top_fit_model_fn = py::function<&top_fit_model>(
    "top_fit_model",
    py::params(required(&FitArgs::sample_ids, "sample_ids"), required(&FitArgs::trait_names, "trait_names"),
               required(&FitArgs::y_true_raw, "y_true_raw"), required(&FitArgs::y_pred_oof_raw, "y_pred_oof_raw"),
               arg(&FitArgs::selected_models, "selected_models"), arg(&FitArgs::mode, "mode"),
               arg(&FitArgs::exact_threshold, "exact_threshold"), arg(&FitArgs::max_iter, "max_iter"),
               arg(&FitArgs::tol, "tol"), arg(&FitArgs::l2, "l2"), arg(&FitArgs::damping, "damping"),
               arg(&FitArgs::max_backtracking, "max_backtracking"),
               arg(&FitArgs::line_search_shrink, "line_search_shrink"),
               arg(&FitArgs::line_search_c1, "line_search_c1"), arg(&FitArgs::batch_size, "batch_size"),
               arg(&FitArgs::epochs, "epochs"), arg(&FitArgs::learning_rate, "learning_rate"),
               arg(&FitArgs::beta1, "beta1"), arg(&FitArgs::beta2, "beta2"), arg(&FitArgs::eps, "eps"),
               arg(&FitArgs::normalize_weights, "normalize_weights"), arg(&FitArgs::seed, "seed"),
               arg(&FitArgs::calibration_mode, "calibration_mode")),
    "Fits a multi-trait stacking model from out-of-fold predictions and true trait values (NaN or infinity marks "
    "a missing true value) and returns it as a model dict: per-trait linear calibration, standardization by the "
    "observed true values, and one positive weight per trait from a softmax matching objective, by exact damped "
    "Newton, BFGS or minibatch Adam (missing-aware Adam whenever a true value is missing). One exact evaluation "
    "costs about n^2*k^2 operations; under mode='auto' more than exact_threshold samples go to minibatch Adam. "
    "Runs on the calling thread with the interpreter lock held; not interruptible by Ctrl+C.");

using SampleArgs = TopRankToTargetSampleArgs;
// Every parameter is required, since the ranking has no defaults. model is converted through the
// DictArg converter above.
const py::Function top_rank_to_target_sample_fn = py::function<&top_rank_to_target_sample>(
    "top_rank_to_target_sample",
    py::params(required(&SampleArgs::model, "model"), required(&SampleArgs::train_sample_ids, "train_sample_ids"),
               required(&SampleArgs::trait_names, "trait_names"), required(&SampleArgs::y_true_raw, "y_true_raw"),
               required(&SampleArgs::y_pred_oof_raw, "y_pred_oof_raw"),
               required(&SampleArgs::candidate_ids, "candidate_ids"),
               required(&SampleArgs::y_candidate_pred_raw, "y_candidate_pred_raw"),
               required(&SampleArgs::target_sample_id, "target_sample_id")),
    "Ranks candidates by the weighted mean absolute distance of their calibrated, standardized predictions to the "
    "observed true values of one training sample, using a model dict of top_fit_model. Holds the interpreter "
    "lock; not interruptible by Ctrl+C.");

using ValuesArgs = TopRankToTargetValuesArgs;
// Every parameter is required. target_values is bound to a plain vector of doubles, not to an
// array view.
const py::Function top_rank_to_target_values_fn = py::function<&top_rank_to_target_values>(
    "top_rank_to_target_values",
    py::params(required(&ValuesArgs::model, "model"), required(&ValuesArgs::trait_names, "trait_names"),
               required(&ValuesArgs::candidate_ids, "candidate_ids"),
               required(&ValuesArgs::y_candidate_pred_raw, "y_candidate_pred_raw"),
               required(&ValuesArgs::target_values, "target_values")),
    "Ranks candidates by the weighted mean absolute distance of their calibrated, standardized predictions to "
    "given target values (NaN or infinity: no target for that trait), using a model dict of top_fit_model. Holds "
    "the interpreter lock; not interruptible by Ctrl+C.");

}  // namespace
}  // namespace tavrel::top
