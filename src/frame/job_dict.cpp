/*
 * Reads typed settings and keys out of caller dicts under the interpreter lock. The optional
 * extractors clear any exception they cause and return nullopt, so a rejected value leaves nothing
 * pending and callers use the default. job_lookup tells an absent key (a null reference) from a
 * failing lookup (an error). The ValueErrors fill the "{}" of the message constants, for example
 * position 3 gives "jobs[3] must be a dict task object".
 */
#include "frame/job_dict.hpp"

#include <limits>

#include "frame/errors.hpp"

namespace tavrel::py {
namespace {

// The message with its one "{}" replaced by `value`.
std::string fill(std::string_view message, std::string_view value) {
    const size_t at = message.find("{}");
    std::string out(message.substr(0, at));
    out += value;
    out += message.substr(at + 2);
    return out;
}

}  // namespace

std::optional<uint64_t> opt_extract_usize(PyRef value) {
    if (!value) return std::nullopt;
    // PyNumber_Index turns away floats and str. A negative int gets through here but fails the
    // unsigned conversion below, so -1 yields nullopt.
    PyRef idx = PyRef::steal(PyNumber_Index(value.get()));
    if (!idx) {
        PyErr_Clear();
        return std::nullopt;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    // -1 is also the valid 2^64-1, so only a set exception marks failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    static_assert(std::numeric_limits<unsigned long long>::max() == std::numeric_limits<uint64_t>::max());
    return static_cast<uint64_t>(v);
}

std::optional<double> opt_extract_f64(PyRef value) {
    if (!value) return std::nullopt;
    const double v = PyFloat_AsDouble(value.get());
    // -1.0 is a valid value too, so the pending exception decides.
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

std::optional<std::string> opt_extract_string(PyRef value) {
    if (!value || !PyUnicode_Check(value.get())) return std::nullopt;
    Py_ssize_t n = 0;
    // Fails for a str that cannot be encoded as UTF-8, such as one holding a lone surrogate.
    const char* s = PyUnicode_AsUTF8AndSize(value.get(), &n);
    if (s == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(s, static_cast<size_t>(n));
}

std::optional<std::string> opt_extract_path_string(PyRef value) {
    if (!value || value.get() == Py_None) return std::nullopt;
    if (PyUnicode_Check(value.get())) return opt_extract_string(std::move(value));
    // PyOS_FSPath calls __fspath__; a bytes result then falls to nullopt in opt_extract_string.
    PyRef path = PyRef::steal(PyOS_FSPath(value.get()));
    if (!path) {
        PyErr_Clear();
        return std::nullopt;
    }
    return opt_extract_string(std::move(path));  // bytes paths are rejected there
}

Result<PyRef> job_lookup(PyObject* dict, std::string_view key) {
    PyRef name = PyRef::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
    if (!name) return fetch_error();
    PyObject* found = PyDict_GetItemWithError(dict, name.get());  // borrowed
    if (found == nullptr && PyErr_Occurred()) return fetch_error();
    // Takes its own reference to the borrowed item; a null found with no error set becomes the
    // null reference for an absent key.
    return PyRef::borrow(found);
}

Result<PyRef> require_job_key(PyObject* dict, std::string_view key) {
    TV_ASSIGN(PyRef value, job_lookup(dict, key));
    // A key present with None passes; only an absent key is an error.
    if (!value) return value_error(fill(kJobMissingKeyMessage, key));
    return value;
}

Error job_not_dict_error(size_t position) { return value_error(fill(kJobNotDictMessage, std::to_string(position))); }

std::string default_genetic_model() { return "add"; }

}  // namespace tavrel::py
