// Python entry of bulk segregant analysis. The whole run releases the interpreter lock; it takes the lock back
// only to upper-case a chromosome name that is not plain ASCII with str.upper (once per distinct field text).
#include <string>
#include <tuple>
#include <vector>

#include "frame/binder.hpp"
#include "stats/bsa/bsa.hpp"

namespace tavrel {
namespace {

using py::arg;
using py::required;

// str.upper of UTF-8 text, with the lock taken for the call; the text unchanged if Python fails.
std::string python_upper(std::string_view s) {
    py::GilAcquire gil;
    py::PyRef text = py::PyRef::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
    py::PyRef upper = text ? py::PyRef::steal(PyObject_CallMethod(text.get(), "upper", nullptr)) : py::PyRef();
    Py_ssize_t n = 0;
    const char* u = upper ? PyUnicode_AsUTF8AndSize(upper.get(), &n) : nullptr;
    if (u == nullptr) {
        PyErr_Clear();
        return std::string(s);
    }
    return std::string(u, static_cast<size_t>(n));
}

using CountEntry = std::tuple<std::string, uint64_t, uint64_t>;
using BsaTuple = std::tuple<std::string, std::string, py::PyList<CountEntry>>;

Result<BsaTuple> preprocess_bsa(const PreprocessBsaArgs& a) {
    TV_ASSIGN(BsaResult r, py::without_gil([&] { return build_bsa_tables(a, &python_upper); }));
    return BsaTuple{std::move(r.raw_path), std::move(r.smooth_path), py::PyList<CountEntry>{bsa_counts_list(r.counts)}};
}

using A = PreprocessBsaArgs;
const py::Function preprocess_bsa_fn = py::function<&preprocess_bsa>(
    "preprocess_bsa",
    py::params(required(&A::input_path, "input_path"), required(&A::bulk1, "bulk1"), required(&A::bulk2, "bulk2"),
               required(&A::out_prefix, "out_prefix"), required(&A::min_dp, "min_dp"), required(&A::min_gq, "min_gq"),
               required(&A::total_dp_min, "total_dp_min"), required(&A::total_dp_max, "total_dp_max"),
               required(&A::ref_allele_freq, "ref_allele_freq"), required(&A::depth_difference, "depth_difference"),
               required(&A::window_mb, "window_mb"), required(&A::step_mb, "step_mb"),
               arg(&A::ed_power, "ed_power")));

}  // namespace
}  // namespace tavrel
