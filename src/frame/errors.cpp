/*
 * Carries errors between the native Error values and Python exceptions. raise sets the
 * interpreter's error from an Error, picking the class by kind or restoring a wrapped Python
 * exception. fetch_error takes the pending Python error into an Error that owns its type, value
 * and traceback, except that the module's own InternalFailure is printed and rethrown as a C++
 * exception. raise_from_current_exception turns a caught C++ exception into MemoryError or
 * InternalFailure.
 */
#include "frame/errors.hpp"

#include <cstdio>

namespace tavrel::py {

namespace {
constexpr const char* kInternalFailureDoc =
    "Raised when the native code of tavrel fails internally (a broken invariant, not a bad argument).\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that handlers for Exception do\n"
    "not catch it and it typically propagates to the top and ends the interpreter.";
constexpr const char* kGenericInternalText = "tavrel: internal failure without a message";
}  // namespace

PyObject* internal_failure_type() {
    static PyObject* type = nullptr;  // created once under the interpreter lock, kept for the process
    // If creation fails, type stays null with the error set, and the next call tries again.
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc("tavrel.InternalFailure", kInternalFailureDoc, PyExc_BaseException,
                                         nullptr);
    }
    return type;
}

PyObject* exception_class(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Runtime: return PyExc_RuntimeError;
        case ErrorKind::Value: return PyExc_ValueError;
        case ErrorKind::Type: return PyExc_TypeError;
        case ErrorKind::IO: return PyExc_OSError;
        case ErrorKind::Index: return PyExc_IndexError;
        case ErrorKind::Overflow: return PyExc_OverflowError;
        case ErrorKind::Memory: return PyExc_MemoryError;
        case ErrorKind::KeyboardInterrupt: return PyExc_KeyboardInterrupt;
        case ErrorKind::Import: return PyExc_ImportError;
        case ErrorKind::Internal: return internal_failure_type();
        case ErrorKind::Foreign: break;
    }
    // Foreign errors carry their own exception and are handled in raise; they, and any value
    // outside the enumeration, fall back to RuntimeError here.
    return PyExc_RuntimeError;
}

void raise(const Error& error) {
    // A foreign error wrapping a Python exception is restored as that very exception; any other
    // foreign error becomes a RuntimeError with its display text.
    if (error.kind() == ErrorKind::Foreign) {
        if (auto* f = dynamic_cast<const PyForeignError*>(error.foreign().get())) {
            f->restore();
            return;
        }
        PyErr_SetString(PyExc_RuntimeError, error.display_text().c_str());
        return;
    }
    PyObject* cls = exception_class(error.kind());
    if (cls == nullptr) return;  // creating the internal-failure type failed: that error is set
    // The message is the exception's single argument, exactly as given (no format interpretation).
    PyRef msg = PyRef::steal(PyUnicode_DecodeUTF8(error.text().data(), (Py_ssize_t)error.text().size(), "replace"));
    if (!msg) return;
    PyErr_SetObject(cls, msg.get());
}

std::string exception_text(PyObject* type, PyObject* value) {
    std::string name = "<unknown>";
    if (type != nullptr) {
        PyRef qn = PyRef::steal(PyObject_GetAttrString(type, "__qualname__"));
        if (qn && PyUnicode_Check(qn.get())) {
            Py_ssize_t n = 0;
            const char* s = PyUnicode_AsUTF8AndSize(qn.get(), &n);
            if (s) name.assign(s, (size_t)n);
        }
        // A missing or non-str __qualname__ leaves "<unknown>"; the error from the lookup or
        // encoding is cleared so the text can still be built.
        if (PyErr_Occurred()) PyErr_Clear();
    }
    std::string out = name + ": ";
    // A ValueError whose value prints as "bad" gives "ValueError: bad"; a null value gives
    // "ValueError: ".
    PyRef s = PyRef::steal(value ? PyObject_Str(value) : PyUnicode_FromString(""));
    Py_ssize_t n = 0;
    const char* u = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
    if (u == nullptr) {
        PyErr_Clear();
        out += "<exception str() failed>";
    } else {
        out.append(u, (size_t)n);
    }
    return out;
}

namespace {
struct Fetched {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
};

Fetched fetch_normalized() {
    Fetched f;
    PyErr_Fetch(&f.type, &f.value, &f.tb);
    if (f.type == nullptr) return f;
    PyErr_NormalizeException(&f.type, &f.value, &f.tb);
    // Normalization turns the raw pair into an exception instance; the traceback is then attached
    // so the value carries the same one the triple holds.
    if (f.tb != nullptr && f.value != nullptr) PyException_SetTraceback(f.value, f.tb);
    return f;
}
}  // namespace

// Consumes the pending error, leaving none set; with nothing pending the result is "<unknown>: ".
std::string pyerr_to_text() {
    Fetched f = fetch_normalized();
    std::string text = exception_text(f.type, f.value);
    Py_XDECREF(f.type);
    Py_XDECREF(f.value);
    Py_XDECREF(f.tb);
    return text;
}

Error fetch_error() {
    Fetched f = fetch_normalized();
    if (f.type == nullptr) return runtime_error("attempted to fetch exception but none was set");
    PyObject* internal = internal_failure_type();
    if (internal != nullptr && PyErr_GivenExceptionMatches(f.type, internal)) {
        // Our own internal failure came back through Python code (for example raised inside a callback that
        // called into the module): report it and let it surface again as the same exception type.
        PyRef s = PyRef::steal(f.value ? PyObject_Str(f.value) : nullptr);
        std::string text = "tavrel: internal failure";
        Py_ssize_t n = 0;
        const char* u = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
        if (u) text.assign(u, (size_t)n);
        else PyErr_Clear();
        std::fputs("tavrel: an internal failure was raised again from Python code; its traceback follows\n", stderr);
        // Handing the triple back gives its references to the interpreter, so PyErr_Print can
        // print and clear it before the C++ throw.
        PyErr_Restore(f.type, f.value, f.tb);
        PyErr_Print();
        throw InternalFailure(text);
    }
    // The foreign error takes over the fetched references; its destructor releases them.
    return Error(std::make_shared<PyForeignError>(f.type, f.value, f.tb));
}

PyForeignError::~PyForeignError() {
    // After interpreter shutdown the references are left alone, since releasing them needs a live
    // interpreter.
    if (!Py_IsInitialized()) return;
    GilAcquire gil;
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
}

std::string PyForeignError::display_text() const {
    GilAcquire gil;
    return exception_text(type_, value_);
}

bool PyForeignError::matches(ErrorKind kind) const {
    GilAcquire gil;
    PyObject* cls = exception_class(kind);
    return cls != nullptr && PyErr_GivenExceptionMatches(type_, cls);
}

void PyForeignError::restore() const {
    // PyErr_Restore steals one reference to each, so new ones are taken first and the same error
    // can be restored again; the caller must hold the lock.
    Py_XINCREF(type_);
    Py_XINCREF(value_);
    Py_XINCREF(traceback_);
    PyErr_Restore(type_, value_, traceback_);
}

namespace detail {

void raise_internal(const char* text) {
    PyObject* cls = internal_failure_type();
    if (cls == nullptr) return;
    // A null or empty text falls back to the generic message.
    PyErr_SetString(cls, (text && *text) ? text : kGenericInternalText);
}

void raise_from_current_exception() {
    // An exception may leave a Python error already set (for example a failure inside a conversion); the C++
    // failure takes precedence and replaces it.
    try {
        // Rethrows the exception being handled, so this may be called only from inside a catch
        // block.
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_Clear();
        PyErr_NoMemory();
    } catch (const std::length_error& e) {
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::exception& e) {
        PyErr_Clear();
        raise_internal(e.what());
    } catch (...) {
        PyErr_Clear();
        raise_internal(nullptr);
    }
}

}  // namespace detail

}  // namespace tavrel::py
