/*
 * Serves progress reports and Ctrl+C checks from a running operation back to the Python caller.
 * Each method first requires the thread that constructed the object, then takes the interpreter
 * lock only for its own body. Any Python exception raised there becomes the returned error through
 * fetch_error, which also clears it. progress3 tries a three-argument callback call and falls back
 * to two arguments.
 */
#include "frame/interaction.hpp"

#include "frame/errors.hpp"

namespace tavrel::py {

// None is stored as null, so has_callback() is false and the progress methods return at once.
PyInteraction::PyInteraction(PyObject* callback)
    : callback_(callback == Py_None ? nullptr : callback), thread_(std::this_thread::get_id()) {}

void PyInteraction::require_calling_thread() const {
    if (std::this_thread::get_id() != thread_)
        internal_failure("progress and interruption checks must run on the calling thread");
}

Status PyInteraction::check_signals() {
    require_calling_thread();
    GilAcquire gil;
    if (PyErr_CheckSignals() != 0) return fetch_error();
    return {};
}

Status PyInteraction::progress(uint64_t done, uint64_t total) {
    require_calling_thread();
    if (callback_ == nullptr) return {};
    GilAcquire gil;
    PyRef args = PyRef::steal(Py_BuildValue("(KK)", (unsigned long long)done, (unsigned long long)total));
    if (!args) return fetch_error();
    PyRef r = PyRef::steal(PyObject_Call(callback_, args.get(), nullptr));
    if (!r) return fetch_error();
    return {};
}

Status PyInteraction::progress3(uint64_t done, uint64_t total, double value) {
    require_calling_thread();
    if (callback_ == nullptr) return {};
    GilAcquire gil;
    PyRef args3 = PyRef::steal(Py_BuildValue("(KKd)", (unsigned long long)done, (unsigned long long)total, value));
    if (!args3) return fetch_error();
    PyRef r = PyRef::steal(PyObject_Call(callback_, args3.get(), nullptr));
    if (r) return {};
    // Only a TypeError from the three-argument call leads to the retry with (done, total); any
    // other exception is returned as is.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return fetch_error();
    PyErr_Clear();  // the callable takes two arguments
    PyRef args2 = PyRef::steal(Py_BuildValue("(KK)", (unsigned long long)done, (unsigned long long)total));
    if (!args2) return fetch_error();
    r = PyRef::steal(PyObject_Call(callback_, args2.get(), nullptr));
    if (!r) return fetch_error();
    return {};
}

}  // namespace tavrel::py
