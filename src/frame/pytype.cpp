/*
 * Builds heap type objects from slot lists and supplies the error paths the class template needs:
 * a failed type build, a failed cast of an argument, and an exception thrown by a record's
 * destructor during deallocation. build_type gathers the given pieces into a PyType_Spec, and the
 * other functions set or report Python errors.
 */
#include "frame/pytype.hpp"

namespace tavrel::py {

PyTypeObject* build_type(const std::string& qualified_name, size_t basicsize, bool instantiable,
                         const std::string& doc, newfunc tp_new, destructor tp_dealloc, PyMethodDef* methods,
                         PyGetSetDef* getsets) {
    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(tp_dealloc)});
    if (tp_new != nullptr) slots.push_back({Py_tp_new, reinterpret_cast<void*>(tp_new)});
    // A doc slot is added only for instantiable types with a non-empty doc.
    if (instantiable && !doc.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(doc.c_str())});
    if (methods != nullptr) slots.push_back({Py_tp_methods, methods});
    if (getsets != nullptr) slots.push_back({Py_tp_getset, getsets});
    // The zero-id entry ends the slot array; PyType_FromSpec reads slots up to it.
    slots.push_back({0, nullptr});
    // The name must outlive the type: PyType_FromSpec keeps a pointer into it for tp_name.
    static std::deque<std::string> names;
    names.push_back(qualified_name);
    PyType_Spec spec{};
    spec.name = names.back().c_str();
    spec.basicsize = static_cast<int>(basicsize);
    spec.itemsize = 0;
    spec.flags = Py_TPFLAGS_DEFAULT | (instantiable ? 0 : Py_TPFLAGS_DISALLOW_INSTANTIATION);
    spec.slots = slots.data();
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

void type_object_failure(const std::string& name) {
    PyErr_WriteUnraisable(nullptr);
    throw InternalFailure("failed to create type object for `" + name + "`");
}

void set_cast_error(PyObject* obj, const std::string& class_name) {
    std::string tname = "<failed to extract type name>";
    PyRef qn = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
    if (qn && PyUnicode_Check(qn.get())) {
        if (const char* s = PyUnicode_AsUTF8AndSize(qn.get(), nullptr)) tname = s;
    }
    // Drops any error left by the lookup or UTF-8 conversion, so the TypeError below is the one
    // raised; the placeholder name stays in that case.
    PyErr_Clear();
    const std::string msg = "'" + tname + "' object cannot be cast as '" + class_name + "'";
    PyErr_SetString(PyExc_TypeError, msg.c_str());
}

void report_dealloc_failure() {
    try {
        // Rethrows the exception being handled, so this must only be called from inside a catch
        // handler.
        throw;
    } catch (const std::exception& e) {
        PyErr_SetString(internal_failure_type(), e.what());
    } catch (...) {
        PyErr_SetString(internal_failure_type(), "failure while releasing an object");
    }
    PyErr_WriteUnraisable(nullptr);
}

}  // namespace tavrel::py
