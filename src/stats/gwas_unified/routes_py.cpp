/*
 * Implements the four job routes and the cast-error helper. Each route reads its keys from the job
 * dict through a JobValues, and JobValues keeps every object it hands out referenced. The route
 * then fills the scan's argument struct from the shared inputs, the job settings and those values,
 * using fixed defaults for tuning keys the job leaves out. It runs the scan through
 * py::without_gil and writes the scan's counts or null-fit values into the result dict.
 * gwas_route_for maps a model name to its route function.
 */
#include "stats/gwas_unified/routes.hpp"

#include <utility>
#include <vector>

#include "frame/convert.hpp"
#include "frame/errors.hpp"
#include "frame/interaction.hpp"
#include "frame/job_dict.hpp"
#include "frame/ndarray.hpp"
#include "frame/packed_matrix.hpp"
#include "stats/assoc/farmcpu.hpp"
#include "stats/lmm_scan/packed_fastlmm.hpp"
#include "stats/lmm_scan/packed_reml.hpp"

namespace tavrel {

// Each replace fills the first "{}" still in the text, so the type name goes into the first slot
// and the target into the second; for a list object and "float" the text becomes "'list' object
// cannot be cast as 'float'".
Error cannot_cast_error(PyObject* obj, std::string_view target) {
    std::string text(kCannotCastMessage);
    text.replace(text.find("{}"), 2, py::type_name(obj));
    text.replace(text.find("{}"), 2, target);
    return type_error(std::move(text));
}

namespace {

using py::ArrayRO;
using py::PyRef;

// These are the values used when a job omits the key. The lmm and fastlmm routes share max_iter,
// low, high and tol, and only lmm uses rotate_block_rows. The FarmCPU route has its own threshold,
// max_iter and nbin.
inline constexpr uint64_t kJobMaxIter = 50;
inline constexpr double kJobLow = -5.0;
inline constexpr double kJobHigh = 5.0;
inline constexpr double kJobTol = 0.01;
inline constexpr uint64_t kJobRotateBlockRows = 256;
inline constexpr double kFarmCpuJobThreshold = 0.05;
inline constexpr uint64_t kFarmCpuJobMaxIter = 30;
inline constexpr uint64_t kFarmCpuJobNbin = 5;

// The values of one job dict, read in the route's order. Every value read stays referenced until the scan ends,
// so that a scan callback changing the dict cannot free an array the scan is reading.
class JobValues {
public:
    // The job dict is borrowed, not referenced, so it must outlive this object; keep_ holds only
    // the values read from it.
    explicit JobValues(PyObject* job) : job_(job) {}

    template <class T, int ND>
    Status required_array(std::string_view key, ArrayRO<T, ND>& out) {
        // A missing key fails in require_job_key before any binding is tried, so the error names
        // the first absent key in the route's read order.
        TV_ASSIGN(PyRef v, py::require_job_key(job_, key));
        return bind(std::move(v), key, out);
    }

    template <class T, int ND>
    Status optional_array(std::string_view key, std::optional<ArrayRO<T, ND>>& out) {
        // A missing key and an explicit None both leave out disengaged; any other value must bind,
        // or the route fails.
        TV_ASSIGN(PyRef v, py::job_lookup(job_, key));
        if (!v || v.get() == Py_None) return {};
        return bind(std::move(v), key, out.emplace());
    }

    // Missing or None: null; any other object is handed over untested.
    Result<PyObject*> callable(std::string_view key) {
        TV_ASSIGN(PyRef v, py::job_lookup(job_, key));
        if (!v || v.get() == Py_None) return static_cast<PyObject*>(nullptr);
        // The returned pointer stays valid for the life of this JobValues, even if a callback
        // replaces the dict entry during the scan.
        keep_.push_back(std::move(v));
        return keep_.back().get();
    }

    Result<std::optional<uint64_t>> usize(std::string_view key) {
        TV_ASSIGN(PyRef v, py::job_lookup(job_, key));
        // No reference is kept here, because the extracted number or string is a C++ value that
        // does not point into the object.
        return py::opt_extract_usize(std::move(v));
    }
    Result<std::optional<double>> f64(std::string_view key) {
        TV_ASSIGN(PyRef v, py::job_lookup(job_, key));
        return py::opt_extract_f64(std::move(v));
    }
    Result<std::optional<std::string>> text(std::string_view key) {
        TV_ASSIGN(PyRef v, py::job_lookup(job_, key));
        return py::opt_extract_string(std::move(v));
    }
    Result<std::optional<std::string>> path_text(std::string_view key) {
        TV_ASSIGN(PyRef v, py::job_lookup(job_, key));
        return py::opt_extract_path_string(std::move(v));
    }

    // A list of floats: a str, a non-sequence or an item without a float conversion rejects the whole value.
    Result<std::optional<std::vector<double>>> f64_list(std::string_view key) {
        TV_ASSIGN(PyRef v, py::job_lookup(job_, key));
        std::optional<std::vector<double>> none;
        // A str is also a sequence, so it is turned away before PySequence_Check could accept it
        // and split it into characters; a missing key gives none too.
        if (!v || PyUnicode_Check(v.get()) || !PySequence_Check(v.get())) return none;
        const Py_ssize_t n = PySequence_Size(v.get());
        // A negative size means the length call raised. The error is cleared so that the value is
        // quietly rejected rather than failing the route.
        if (n < 0) {
            PyErr_Clear();
            return none;
        }
        std::vector<double> out;  // not reserved: a caller's sequence may claim any length
        for (Py_ssize_t i = 0; i < n; ++i) {
            // PySequence_GetItem returns a new reference, which is stolen here. Any error from the
            // fetch is cleared and a missing result rejects the whole list, so [1.0, "a"] yields
            // none rather than [1.0].
            std::optional<double> x = py::opt_extract_f64(PyRef::steal(PySequence_GetItem(v.get(), i)));
            if (PyErr_Occurred()) PyErr_Clear();  // a failed item fetch
            if (!x) return none;
            out.push_back(*x);
        }
        return std::optional<std::vector<double>>(std::move(out));
    }

private:
    template <class T, int ND>
    Status bind(PyRef v, std::string_view key, ArrayRO<T, ND>& out) {
        const std::string name(key);
        // name is copied into a std::string because bind takes a NUL-terminated C string, which a
        // string_view need not provide. On failure, the Python error set by bind becomes the
        // returned Status.
        if (!ArrayRO<T, ND>::bind(v.get(), name.c_str(), out)) return py::fetch_error();
        // The reference is kept only after a successful bind, so out's data stays alive until the
        // route returns and JobValues is destroyed.
        keep_.push_back(std::move(v));
        return {};
    }

    PyObject* job_;
    std::vector<PyRef> keep_;
};

Status set_item(PyObject* dict, const char* key, PyObject* value) {
    // value is stolen even when it is null. A null from the failed constructor call and a failed
    // insertion both come back as the pending Python error.
    PyRef v = PyRef::steal(value);
    if (!v || PyDict_SetItemString(dict, key, v.get()) < 0) return py::fetch_error();
    return {};
}
Status set_uint(PyObject* dict, const char* key, uint64_t v) {
    return set_item(dict, key, PyLong_FromUnsignedLongLong(v));
}
Status set_float(PyObject* dict, const char* key, double v) { return set_item(dict, key, PyFloat_FromDouble(v)); }

// An absent index array stays nullopt, so the scan sees no sample subset for this job.
std::optional<ArrayArg<int64_t>> index_arg(const std::optional<ArrayRO<int64_t, 1>>& a) {
    if (!a) return std::nullopt;
    return array_arg(*a);
}

template <class T>
CMatrixArg<T> c_matrix(const ArrayRO<T, 2>& a) {
    // A non-C-contiguous array is passed as a null pointer with the flag false, together with its
    // real dimensions; nothing is copied or converted here.
    const bool c = a.is_c_contiguous();
    return CMatrixArg<T>{c ? a.data() : nullptr, a.dim(0), a.dim(1), c};
}

}  // namespace

Status gwas_route_lm(PyObject* job, const GwasSharedInputs& shared, const GwasJobSettings& settings,
                     PyObject* result) {
    JobValues v(job);
    ArrayRO<double, 1> y;
    ArrayRO<double, 2> x;
    std::optional<ArrayRO<double, 2>> ixx;
    std::optional<ArrayRO<int64_t, 1>> sample_indices;
    // Keys are read in this order, and the first missing or unbindable one ends the route before
    // the scan starts.
    TV_TRY(v.required_array("y", y));
    TV_TRY(v.required_array("x", x));
    TV_TRY(v.optional_array("ixx", ixx));
    TV_TRY(v.optional_array("sample_indices", sample_indices));
    TV_ASSIGN(PyObject * callback, v.callable("scan_progress_callback"));

    Glmf32PackedAssocToTsvArgs a;
    // The slicing assignment copies only the PackedMatrixArgs part of the shared inputs into the
    // scan's arguments. The next assignment copies the site texts in the same way, so each job
    // gets its own copy of them.
    static_cast<PackedMatrixArgs&>(a) = shared.packed;
    a.sample_indices = index_arg(sample_indices);
    static_cast<AssocTsvMeta&>(a) = *shared.sites;
    a.y = array_arg(y);
    // x_rows and ixx_rows live in the route's scope because the LmMatrix spans point into them and
    // must stay valid until the scan returns; ixx_rows stays default-constructed when no ixx was
    // given.
    ArrayRO<double, 2>::RowMajor x_rows = x.row_major(), ixx_rows;
    a.x = LmMatrix{x_rows.span(), x.dim(0), x.dim(1)};
    if (ixx) {
        ixx_rows = ixx->row_major();
        a.ixx = LmMatrix{ixx_rows.span(), ixx->dim(0), ixx->dim(1)};
    }
    a.out_tsv = settings.out_tsv;
    a.row_indices = shared.row_indices;
    a.step = settings.step;
    a.threads = shared.threads;
    a.progress_every = settings.progress_every;
    py::PyInteraction inter(callback);
    // The scan runs with the interpreter lock released, while the callback reaches Python through
    // the PyInteraction. The returned row count is stored as "written_rows".
    TV_ASSIGN(const uint64_t rows, py::without_gil([&] { return run_glmf32_packed_assoc_to_tsv(a, inter); }));
    return set_uint(result, "written_rows", rows);
}

Status gwas_route_lmm(PyObject* job, const GwasSharedInputs& shared, const GwasJobSettings& settings,
                      PyObject* result) {
    JobValues v(job);
    ArrayRO<double, 1> s, y_rot;
    ArrayRO<double, 2> xcov;
    ArrayRO<float, 2> u_t;
    std::optional<ArrayRO<int64_t, 1>> sample_indices;
    TV_TRY(v.required_array("s", s));
    TV_TRY(v.required_array("xcov", xcov));
    TV_TRY(v.required_array("y_rot", y_rot));
    TV_TRY(v.required_array("u_t", u_t));
    TV_TRY(v.optional_array("sample_indices", sample_indices));
    TV_ASSIGN(PyObject * callback, v.callable("scan_progress_callback"));
    TV_ASSIGN(const auto low, v.f64("low"));
    TV_ASSIGN(const auto high, v.f64("high"));
    TV_ASSIGN(const auto max_iter, v.usize("max_iter"));
    TV_ASSIGN(const auto tol, v.f64("tol"));
    TV_ASSIGN(auto model, v.text("genetic_model"));
    TV_ASSIGN(const auto nullml, v.f64("nullml"));
    TV_ASSIGN(const auto init_log10_lbd, v.f64("init_log10_lbd"));
    TV_ASSIGN(const auto rotate_block_rows, v.usize("rotate_block_rows"));

    LmmRemlAssocPackedToTsvArgs a;
    static_cast<PackedMatrixArgs&>(a) = shared.packed;
    a.sample_indices = index_arg(sample_indices);
    a.s = array_arg(s);
    a.y_rot = array_arg(y_rot);
    // These RowMajor locals must outlive the scan, because the RowMajorView fields below keep only
    // their data pointers.
    const ArrayRO<double, 2>::RowMajor xcov_rows = xcov.row_major();
    const ArrayRO<float, 2>::RowMajor u_t_rows = u_t.row_major();
    a.xcov = RowMajorView<double>{xcov_rows.data(), xcov.dim(0), xcov.dim(1)};
    a.u_t = RowMajorView<float>{u_t_rows.data(), u_t.dim(0), u_t.dim(1)};
    static_cast<AssocTsvMeta&>(a) = *shared.sites;
    a.out_tsv = settings.out_tsv;
    a.row_indices = shared.row_indices;
    // Tuning keys missing from the job take the route defaults. nullml and init_log10_lbd are
    // passed on as optionals with no default of their own.
    a.low = low.value_or(kJobLow);
    a.high = high.value_or(kJobHigh);
    a.max_iter = max_iter.value_or(kJobMaxIter);
    a.tol = tol.value_or(kJobTol);
    a.threads = shared.threads;
    // A job without "genetic_model" uses py::default_genetic_model(), and a given name is moved
    // into the arguments.
    a.model = model ? std::move(*model) : py::default_genetic_model();
    a.progress_every = settings.progress_every;
    a.nullml = nullml;
    a.init_log10_lbd = init_log10_lbd;
    a.rotate_block_rows = rotate_block_rows.value_or(kJobRotateBlockRows);
    py::PyInteraction inter(callback);
    TV_ASSIGN(const uint64_t rows, py::without_gil([&] { return run_lmm_reml_assoc_packed_to_tsv(a, inter); }));
    return set_uint(result, "written_rows", rows);
}

Status gwas_route_fastlmm(PyObject* job, const GwasSharedInputs& shared, const GwasJobSettings& settings,
                          PyObject* result) {
    JobValues v(job);
    ArrayRO<double, 1> y;
    ArrayRO<float, 2> u;
    ArrayRO<float, 1> s;
    std::optional<ArrayRO<double, 2>> x;
    std::optional<ArrayRO<int64_t, 1>> sample_indices;
    TV_TRY(v.required_array("y", y));
    TV_TRY(v.required_array("u", u));
    TV_TRY(v.required_array("s", s));
    TV_TRY(v.optional_array("x", x));
    TV_TRY(v.optional_array("sample_indices", sample_indices));
    TV_ASSIGN(PyObject * callback, v.callable("scan_progress_callback"));
    TV_ASSIGN(const auto low, v.f64("low"));
    TV_ASSIGN(const auto high, v.f64("high"));
    TV_ASSIGN(const auto max_iter, v.usize("max_iter"));
    TV_ASSIGN(const auto tol, v.f64("tol"));
    TV_ASSIGN(const auto tau, v.f64("tau"));
    TV_ASSIGN(auto model, v.text("genetic_model"));
    TV_ASSIGN(const auto fixed_lbd, v.f64("fixed_lbd"));
    TV_ASSIGN(const auto fixed_ml0, v.f64("fixed_ml0"));

    FastlmmAssocPackedF32ToTsvArgs a;
    static_cast<PackedMatrixArgs&>(a) = shared.packed;
    a.sample_indices = index_arg(sample_indices);
    // u and x go through c_matrix rather than row_major, so a non-contiguous array is handed on as
    // a null pointer instead of being rearranged.
    a.u = c_matrix(u);
    a.s = array_arg(s);
    a.y = array_arg(y);
    if (x) a.x = c_matrix(*x);
    a.low = low.value_or(kJobLow);
    a.high = high.value_or(kJobHigh);
    a.max_iter = max_iter.value_or(kJobMaxIter);
    a.tol = tol.value_or(kJobTol);
    // tau defaults to 0.0, and fixed_lbd and fixed_ml0 stay optional when the job omits them.
    a.tau = tau.value_or(0.0);
    a.threads = shared.threads;
    a.model = model ? std::move(*model) : py::default_genetic_model();
    static_cast<AssocTsvMeta&>(a) = *shared.sites;
    a.out_tsv = settings.out_tsv;
    a.progress_every = settings.progress_every;
    a.fixed_lbd = fixed_lbd;
    a.fixed_ml0 = fixed_ml0;
    a.row_indices = shared.row_indices;
    py::PyInteraction inter(callback);
    TV_ASSIGN(const FastlmmNullValues r,
              py::without_gil([&] { return run_fastlmm_assoc_packed_to_tsv(a, inter); }));
    // The result dict gets lbd, ml0 and reml0 in that order. If one insertion fails, the keys
    // already set stay in the dict.
    TV_TRY(set_float(result, "lbd", r.lbd));
    TV_TRY(set_float(result, "ml0", r.ml0));
    return set_float(result, "reml0", r.reml0);
}

Status gwas_route_farmcpu(PyObject* job, const GwasSharedInputs& shared, const GwasJobSettings& settings,
                          PyObject* result) {
    JobValues v(job);
    ArrayRO<double, 1> y;
    ArrayRO<double, 2> x_cov;
    std::optional<ArrayRO<int64_t, 1>> sample_indices;
    TV_TRY(v.required_array("y", y));
    TV_TRY(v.required_array("x_cov", x_cov));
    TV_TRY(v.optional_array("sample_indices", sample_indices));
    TV_ASSIGN(PyObject * callback, v.callable("scan_progress_callback"));
    TV_ASSIGN(const auto threshold, v.f64("threshold"));
    TV_ASSIGN(const auto max_iter, v.usize("max_iter"));
    TV_ASSIGN(const auto qtn_bound, v.usize("qtn_bound"));
    TV_ASSIGN(const auto nbin, v.usize("nbin"));
    TV_ASSIGN(auto szbin, v.f64_list("szbin"));
    TV_ASSIGN(auto pseudo_tsv, v.path_text("pseudo_tsv"));

    FarmcpuPackedToTsvArgs a;
    static_cast<PackedMatrixArgs&>(a) = shared.packed;
    a.sample_indices = index_arg(sample_indices);
    a.y = array_arg(y);
    const ArrayRO<double, 2>::RowMajor x_cov_rows = x_cov.row_major();
    a.x_cov = FarmCpuMatrix{x_cov_rows.span(), x_cov.dim(0), x_cov.dim(1)};
    // The site arrays are copied field by field here, because this argument struct is filled
    // without the AssocTsvMeta slice assignment used by the other routes.
    a.chrom = shared.sites->chrom;
    a.pos = shared.sites->pos;
    a.allele0 = shared.sites->allele0;
    a.allele1 = shared.sites->allele1;
    a.out_tsv = settings.out_tsv;
    a.row_indices = shared.row_indices;
    a.threshold = threshold.value_or(kFarmCpuJobThreshold);
    a.max_iter = max_iter.value_or(kFarmCpuJobMaxIter);
    // qtn_bound has no route default; an absent value reaches the scan as nullopt.
    a.qtn_bound = qtn_bound;
    a.nbin = nbin.value_or(kFarmCpuJobNbin);
    a.szbin = std::move(szbin);  // rejected or absent: the scan's own default bin sizes
    a.threads = shared.threads;
    a.pseudo_tsv = std::move(pseudo_tsv);
    py::PyInteraction inter(callback);
    TV_ASSIGN(const FarmCpuResult r, py::without_gil([&] { return run_farmcpu_packed_to_tsv(a, inter); }));
    // The tuple holds the written rows, the QTN count and the pseudo rows at positions 0, 1 and 2,
    // and the keys are inserted as qtn_count, pseudo_rows, then written_rows.
    TV_TRY(set_uint(result, "qtn_count", std::get<1>(r)));
    TV_TRY(set_uint(result, "pseudo_rows", std::get<2>(r)));
    return set_uint(result, "written_rows", std::get<0>(r));
}

GwasRoute gwas_route_for(std::string_view model) {
    // Names are compared exactly and case-sensitively, so "LM" or " lm" returns null; the caller
    // must normalise names first.
    if (model == "lm") return gwas_route_lm;
    if (model == "lmm") return gwas_route_lmm;
    if (model == "fastlmm") return gwas_route_fastlmm;
    if (model == "farmcpu") return gwas_route_farmcpu;
    return nullptr;
}

}  // namespace tavrel
