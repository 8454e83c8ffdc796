// Python entry of the best AND/NOT conjunction fit. The whole call runs on the calling thread with the interpreter
// lock held (the search is short for the small p it is meant for, and Ctrl+C is not polled). Every failure after
// binding is RuntimeError with the message alone.
#include <optional>
#include <string>
#include <vector>

#include "frame/binder.hpp"
#include "stats/logreg/conjunction.hpp"

namespace tavrel {
namespace {

// The rows of x, one per sample: bytes, bytearray or a sequence of integers 0 to 255 (a row of a 2-D NumPy integer
// array included).
struct ByteRows {
    std::vector<std::vector<uint8_t>> rows;
};

}  // namespace

namespace py {
template <>
struct Converter<ByteRows> {
    static bool from_py(PyObject* obj, const char* arg, ByteRows& out) {
        if (PyUnicode_Check(obj)) {
            PyErr_SetString(PyExc_TypeError, "a str is not accepted as a sequence");
            return false;
        }
        if (!PySequence_Check(obj)) return fail_cannot_convert(obj, "Sequence");
        const Py_ssize_t n = PySequence_Size(obj);
        if (n < 0) return false;
        out.rows.clear();
        out.rows.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
            if (!item) return false;
            std::vector<uint8_t>& row = out.rows.emplace_back();
            if (PyBytes_Check(item.get())) {
                char* data = nullptr;
                Py_ssize_t len = 0;
                if (PyBytes_AsStringAndSize(item.get(), &data, &len) < 0) return false;
                row.assign(data, data + len);
            } else if (PyByteArray_Check(item.get())) {
                const char* data = PyByteArray_AsString(item.get());
                const Py_ssize_t len = PyByteArray_Size(item.get());
                row.assign(data, data + len);
            } else if (!Converter<std::vector<uint8_t>>::from_py(item.get(), arg, row)) {
                return false;
            }
        }
        return true;
    }
};
}  // namespace py

namespace {

struct FitBestAndNotArgs {
    ByteRows x;
    std::vector<double> y;
    std::string response = "binary";
    std::string score = "loglik";
    uint64_t max_literals = 0;
    bool allow_empty = true;
    std::optional<std::vector<double>> weights;
};

// str.lower() of a text (full Unicode case mapping, as Python does it).
Result<std::string> python_lower(const std::string& s) {
    py::PyRef text = py::PyRef::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
    if (!text) return py::fetch_error();
    py::PyRef lower = py::PyRef::steal(PyObject_CallMethod(text.get(), "lower", nullptr));
    if (!lower) return py::fetch_error();
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(lower.get(), &n);
    if (u == nullptr) return py::fetch_error();
    return std::string(u, static_cast<size_t>(n));
}

bool set_item(PyObject* dict, const char* key, PyObject* value) {
    if (value == nullptr) return false;
    const int rc = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return rc == 0;
}

PyObject* literal_list(const std::vector<ConjunctionLiteral>& literals) {
    std::vector<std::tuple<uint64_t, bool>> items;
    for (const ConjunctionLiteral& l : literals) items.emplace_back(l.feature, l.negated);
    return py::to_py(py::PyList<std::tuple<uint64_t, bool>>{std::move(items)});
}

PyObject* index_list(const std::vector<ConjunctionLiteral>& literals, uint64_t base) {
    // The literals are in increasing feature order, one per feature: their indices are ascending and distinct.
    std::vector<uint64_t> idx;
    for (const ConjunctionLiteral& l : literals) idx.push_back(l.feature + base);
    return py::to_py(py::PyList<uint64_t>{std::move(idx)});
}

Result<py::PyRef> fit_best_and_not(const FitBestAndNotArgs& a) {
    TV_ASSIGN(const std::string response, python_lower(a.response));
    TV_ASSIGN(const std::string score, python_lower(a.score));
    BestAndNotInput in;
    in.response = response;
    in.score = score;
    in.x = a.x.rows;
    in.y = a.y;
    if (a.weights) in.weights = std::span<const double>(*a.weights);
    in.max_literals = a.max_literals;
    in.allow_empty = a.allow_empty;
    TV_ASSIGN(const BestConjunction best, run_best_and_not_fit(in));

    py::PyRef d = py::PyRef::steal(PyDict_New());
    if (!d) return py::fetch_error();
    const std::string expression = conjunction_expression(best.literals);
    const bool ok =
        set_item(d.get(), "literals", literal_list(best.literals)) &&
        set_item(d.get(), "indices", index_list(best.literals, 0)) &&
        set_item(d.get(), "indices_1based", index_list(best.literals, 1)) &&
        set_item(d.get(), "expression", py::to_py(expression)) &&
        set_item(d.get(), "xcombine",
                 PyBytes_FromStringAndSize(reinterpret_cast<const char*>(best.mask.data()),
                                           static_cast<Py_ssize_t>(best.mask.size()))) &&
        set_item(d.get(), "score", PyFloat_FromDouble(best.score));
    if (!ok) return py::fetch_error();
    return d;
}

using A = FitBestAndNotArgs;

const py::Function fit_best_and_not_fn = py::function<&fit_best_and_not>(
    "fit_best_and_not",
    py::params(py::required(&A::x, "x"), py::required(&A::y, "y"), py::arg(&A::response, "response"),
               py::arg(&A::score, "score"), py::arg(&A::max_literals, "max_literals"),
               py::arg(&A::allow_empty, "allow_empty"), py::arg(&A::weights, "weights")));

}  // namespace
}  // namespace tavrel
