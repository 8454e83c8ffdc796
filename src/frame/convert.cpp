/*
 * Helpers for argument conversion: an object's type name for messages, the shared "cannot be
 * converted" TypeError, and the bool converter, which accepts only the two bool singletons or a
 * NumPy bool scalar.
 */
#include "frame/convert.hpp"

namespace tavrel::py {

std::string type_name(PyObject* obj) {
    PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
    if (name && PyUnicode_Check(name.get())) {
        if (const char* s = PyUnicode_AsUTF8AndSize(name.get(), nullptr)) return s;
    }
    // Reached on any failure above; the pending error is cleared so the placeholder returns with
    // no error set.
    PyErr_Clear();
    return "<failed to extract type name>";
}

bool fail_cannot_convert(PyObject* obj, const char* target) {
    const std::string msg = "'" + type_name(obj) + "' object cannot be converted to '" + target + "'";
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
}

bool Converter<bool>::from_py(PyObject* obj, const char*, bool& out) {
    if (obj == Py_True || obj == Py_False) {
        out = obj == Py_True;
        return true;
    }
    // NumPy's bool scalar (numpy.bool_) counts as a bool too.
    PyObject* tp = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    PyRef mod = PyRef::steal(PyObject_GetAttrString(tp, "__module__"));
    PyErr_Clear();
    // An int such as 1 is refused: only a type whose __module__ is exactly "numpy" and whose name
    // is bool or bool_ passes here.
    if (mod && PyUnicode_Check(mod.get()) && PyUnicode_CompareWithASCIIString(mod.get(), "numpy") == 0 &&
        (type_name(obj) == "bool" || type_name(obj) == "bool_")) {
        const int t = PyObject_IsTrue(obj);
        if (t < 0) return false;
        out = t == 1;
        return true;
    }
    return fail_cannot_convert(obj, "bool");
}

}  // namespace tavrel::py
