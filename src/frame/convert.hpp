// Conversions between Python objects and the C++ types of entry parameters and results.
//
// Converter<T>::from_py(obj, arg, out) converts one argument: false with a Python exception set on failure (the
// binder turns a TypeError into "argument 'x': <message>"; other exceptions, such as OverflowError, pass through
// unchanged). Defaults are not the converters' concern: an absent argument leaves its field's initialiser (table.hpp).
//
// to_py(value) builds the Python result (a new reference, or null with an exception set).
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "frame/errors.hpp"
#include "frame/ndarray.hpp"
#include "frame/python.hpp"

namespace tavrel::py {

template <class T, class Enable = void>
struct Converter;  // specialised per supported type

// The name of an object's type, as the interpreter reports it.
std::string type_name(PyObject* obj);

// Sets TypeError "'<type>' object cannot be converted to '<target>'".
bool fail_cannot_convert(PyObject* obj, const char* target);

// Record types of the module's Python classes (declared with TV_PYCLASS_RECORD in pytype.hpp).
template <class R>
struct IsPyClass : std::false_type {};
template <class R>
PyRef new_instance(R rec);

// ---- integers -----------------------------------------------------------------------------------------------

template <class T>
struct Converter<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static bool from_py(PyObject* obj, const char*, T& out) {
        PyRef idx = PyRef::steal(PyNumber_Index(obj));  // int, bool or any object with __index__
        if (!idx) return false;
        if constexpr (std::is_unsigned_v<T>) {
            const unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
            if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
            if (v > std::numeric_limits<T>::max()) {
                PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C unsigned integer");
                return false;
            }
            out = static_cast<T>(v);
        } else {
            const long long v = PyLong_AsLongLong(idx.get());
            if (v == -1 && PyErr_Occurred()) return false;
            if (v > static_cast<long long>(std::numeric_limits<T>::max())) {
                PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
                return false;
            }
            if (v < static_cast<long long>(std::numeric_limits<T>::min())) {
                PyErr_SetString(PyExc_OverflowError, "signed integer is less than minimum");
                return false;
            }
            out = static_cast<T>(v);
        }
        return true;
    }
};

// ---- floats ---------------------------------------------------------------------------------------------------

template <class T>
struct Converter<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static bool from_py(PyObject* obj, const char*, T& out) {
        const double v = PyFloat_AsDouble(obj);  // float, int, or any object with __float__ / __index__
        if (v == -1.0 && PyErr_Occurred()) return false;
        out = static_cast<T>(v);
        return true;
    }
};

// ---- bool -----------------------------------------------------------------------------------------------------

template <>
struct Converter<bool> {
    static bool from_py(PyObject* obj, const char*, bool& out);
};

// ---- str ------------------------------------------------------------------------------------------------------

template <>
struct Converter<std::string> {
    static bool from_py(PyObject* obj, const char*, std::string& out) {
        if (!PyUnicode_Check(obj)) return fail_cannot_convert(obj, "str");
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
        if (s == nullptr) return false;
        out.assign(s, static_cast<size_t>(n));
        return true;
    }
};

// ---- any object: a new reference (None included) ------------------------------------------------------------

template <>
struct Converter<PyRef> {
    static bool from_py(PyObject* obj, const char*, PyRef& out) {
        out = PyRef::borrow(obj);
        return true;
    }
};

// ---- optional: None is absent -------------------------------------------------------------------------------

template <class T>
struct Converter<std::optional<T>> {
    static bool from_py(PyObject* obj, const char* arg, std::optional<T>& out) {
        if (obj == Py_None) {
            out.reset();
            return true;
        }
        T v{};
        if (!Converter<T>::from_py(obj, arg, v)) return false;
        out.emplace(std::move(v));
        return true;
    }
};

// ---- NumPy arrays ---------------------------------------------------------------------------------------------

template <class T, int ND, Access A>
struct Converter<NdArray<T, ND, A>> {
    static bool from_py(PyObject* obj, const char* arg, NdArray<T, ND, A>& out) {
        return NdArray<T, ND, A>::bind(obj, arg, out);
    }
};

template <class T, int ND, Access A>
struct Converter<LateArray<T, ND, A>> {
    static bool from_py(PyObject* obj, const char* arg, LateArray<T, ND, A>& out) {
        return LateArray<T, ND, A>::bind(obj, arg, out);
    }
};

// ---- sequences: any object with the sequence protocol except str ---------------------------------------------

template <class T>
struct Converter<std::vector<T>> {
    static bool from_py(PyObject* obj, const char* arg, std::vector<T>& out) {
        if (PyUnicode_Check(obj)) {
            PyErr_SetString(PyExc_TypeError, "a str is not accepted as a sequence");
            return false;
        }
        if (!PySequence_Check(obj)) return fail_cannot_convert(obj, "Sequence");
        const Py_ssize_t n = PySequence_Size(obj);
        if (n < 0) return false;
        out.clear();
        out.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
            if (!item) return false;
            T v{};
            if (!Converter<T>::from_py(item.get(), arg, v)) return false;
            out.push_back(std::move(v));
        }
        return true;
    }
};

// ---- fixed-length tuples: a real tuple of exactly that length ------------------------------------------------

template <class... Ts>
struct Converter<std::tuple<Ts...>> {
    static bool from_py(PyObject* obj, const char* arg, std::tuple<Ts...>& out) {
        constexpr Py_ssize_t N = sizeof...(Ts);
        if (!PyTuple_Check(obj)) return fail_cannot_convert(obj, "tuple");
        const Py_ssize_t n = PyTuple_Size(obj);
        if (n != N) {
            const std::string msg = "expected tuple of length " + std::to_string(N) + ", but got tuple of length " +
                                    std::to_string(n);
            PyErr_SetString(PyExc_TypeError, msg.c_str());
            return false;
        }
        return convert_items(obj, arg, out, std::index_sequence_for<Ts...>{});
    }

private:
    template <size_t... I>
    static bool convert_items(PyObject* obj, const char* arg, std::tuple<Ts...>& out, std::index_sequence<I...>) {
        return (Converter<std::tuple_element_t<I, std::tuple<Ts...>>>::from_py(
                    PyTuple_GetItem(obj, static_cast<Py_ssize_t>(I)), arg, std::get<I>(out)) &&
                ...);
    }
};

// array_from_vector as a result value: a failure to create the array becomes the error (lock held).
template <class T, class Alloc>
Result<PyRef> adopt_array(std::vector<T, Alloc>&& v, std::initializer_list<int64_t> shape) {
    PyRef a = array_from_vector<T, Alloc>(std::move(v), shape);
    if (!a) return fetch_error();
    return a;
}
template <class T, class Alloc>
Result<PyRef> adopt_array(std::vector<T, Alloc>&& v) {
    const auto n = static_cast<int64_t>(v.size());
    return adopt_array(std::move(v), {n});
}
// The first rows × cols elements of a buffer sized for a larger request, as a (rows, cols) array. A buffer more
// than twice that size is copied, so that the array does not keep the unused room alive.
template <class T, class Alloc>
Result<PyRef> adopt_rows_array(std::vector<T, Alloc>&& v, uint64_t rows, uint64_t cols) {
    const size_t used = rows * cols;
    if (used < v.size() / 2) {
        std::vector<T, Alloc> exact(used);
        if (used > 0) std::memcpy(exact.data(), v.data(), used * sizeof(T));
        v = std::move(exact);
    } else {
        v.resize(used);
    }
    return adopt_array(std::move(v), {static_cast<int64_t>(rows), static_cast<int64_t>(cols)});
}

// ---- results --------------------------------------------------------------------------------------------------

inline PyObject* to_py(PyRef r) { return r.release(); }
inline PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }
inline PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
inline PyObject* to_py(float v) { return PyFloat_FromDouble(static_cast<double>(v)); }
inline PyObject* to_py(const std::string& s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}
inline PyObject* to_py(const char* s) { return PyUnicode_FromString(s); }
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
PyObject* to_py(T v) {
    if constexpr (std::is_unsigned_v<T>) return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
    else return PyLong_FromLongLong(static_cast<long long>(v));
}
template <class T>
PyObject* to_py(std::optional<T> v);
// Every container overload is declared before to_py_value, which calls to_py for the items of tuples, lists and
// optionals: std::vector and std::tuple give no lookup into this namespace when the templates are instantiated.
template <class T>
    requires(std::is_arithmetic_v<T>)
PyObject* to_py(std::vector<T> v);
inline PyObject* to_py(const std::vector<std::string>& v);
template <class T>
struct PyList;
template <class T>
PyObject* to_py(PyList<T> l);
template <class... Ts>
PyObject* to_py(std::tuple<Ts...> t);
// to_py for any result value, including records of the module's classes (which become new instances).
template <class T>
PyObject* to_py_value(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (IsPyClass<D>::value) return new_instance<D>(std::forward<T>(v)).release();
    else return to_py(std::forward<T>(v));
}
// A list of texts becomes a Python list; numeric vectors become one-dimensional arrays (see PyList for lists).
inline PyObject* to_py(const std::vector<std::string>& v) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (!list) return nullptr;
    for (size_t i = 0; i < v.size(); ++i) {
        PyObject* s = to_py(v[i]);
        if (!s) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, static_cast<Py_ssize_t>(i), s);
    }
    return list;
}
template <class T>
    requires(std::is_arithmetic_v<T>)
PyObject* to_py(std::vector<T> v) {
    return array_from_vector<T>(std::move(v)).release();
}

// A Python list of converted items (for numbers that must come back as a list, not an array).
template <class T>
struct PyList {
    std::vector<T> items;
};
template <class T>
PyObject* to_py(PyList<T> l) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(l.items.size()));
    if (!list) return nullptr;
    for (size_t i = 0; i < l.items.size(); ++i) {
        PyObject* o = to_py_value(std::move(l.items[i]));
        if (!o) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, static_cast<Py_ssize_t>(i), o);
    }
    return list;
}

struct None {};
inline PyObject* to_py(None) { Py_RETURN_NONE; }

// Bytes that come back as a Python bytes object.
struct Bytes {
    std::string data;
};
inline PyObject* to_py(Bytes b) {
    return PyBytes_FromStringAndSize(b.data.data(), static_cast<Py_ssize_t>(b.data.size()));
}

template <class T>
PyObject* to_py(std::optional<T> v) {
    if (!v) Py_RETURN_NONE;
    return to_py_value(std::move(*v));
}

template <class... Ts>
PyObject* to_py(std::tuple<Ts...> t) {
    constexpr size_t N = sizeof...(Ts);
    PyObject* items[N > 0 ? N : 1] = {};
    bool ok = true;
    size_t k = 0;
    std::apply([&](auto&&... x) { ((ok = ok && (items[k++] = to_py_value(std::move(x))) != nullptr), ...); }, std::move(t));
    if (!ok) {
        for (size_t i = 0; i < N; ++i) Py_XDECREF(items[i]);
        return nullptr;
    }
    PyObject* tup = PyTuple_New(static_cast<Py_ssize_t>(N));
    if (!tup) {
        for (size_t i = 0; i < N; ++i) Py_XDECREF(items[i]);
        return nullptr;
    }
    for (size_t i = 0; i < N; ++i) PyTuple_SetItem(tup, static_cast<Py_ssize_t>(i), items[i]);
    return tup;
}

}  // namespace tavrel::py
