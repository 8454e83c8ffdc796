// The module's Python classes: a type object per record type R, built from a declarative member list.
//
//     PyClass<GwasAssocTsvWriterState>::define("GwasAssocTsvWriter")
//         .constructor<&run_gwas_assoc_tsv_writer_new>(py::params(py::required(&WriterArgs::path, "path"), ...))
//         .method<&gwas_assoc_tsv_writer_write_chunk>("write_chunk", py::params(...))
//         .method_noargs<&run_gwas_assoc_tsv_writer_flush>("flush")
//         .getter<&gwas_assoc_tsv_writer_rows_written>("rows_written");
//
// Constructors and methods are declared by tables as functions are (binder.hpp): a constructor takes the options
// struct and returns R or Result<R>; a method takes the record, then the options struct, then optionally an
// Interaction&. A method without parameters is declared by method_noargs, a read-only attribute by getter.
// An instance is the object header, a BorrowFlag and the record. Methods whose implementation takes `const R&`
// take a shared borrow of the instance, those that take `R&` an exclusive one (base/borrow.hpp). Types are named
// "builtins.<Name>", cannot be subclassed, have no __dict__ and no weak references.
#pragma once

#include <deque>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "base/borrow.hpp"
#include "frame/binder.hpp"
#include "frame/registry.hpp"

namespace tavrel::py {

template <class R>
struct Instance {
    PyObject ob_base;
    BorrowFlag flag;
    alignas(R) unsigned char storage[sizeof(R)];
    R& record() { return *std::launder(reinterpret_cast<R*>(storage)); }
};

// Builds (once) the type object of a class; null with an error set when it cannot be built.
PyTypeObject* build_type(const std::string& qualified_name, size_t basicsize, bool instantiable,
                         const std::string& doc, newfunc tp_new, destructor tp_dealloc, PyMethodDef* methods,
                         PyGetSetDef* getsets);
// The type object of a class for a method call; on failure reports the error as unraisable and throws the
// internal failure "failed to create type object for `Name`".
[[noreturn]] void type_object_failure(const std::string& name);
// Sets TypeError "'<qualname of obj's type>' object cannot be cast as '<Name>'".
void set_cast_error(PyObject* obj, const std::string& class_name);
// Reports a failure of a record's destructor as unraisable.
void report_dealloc_failure();

template <class R>
class PyClass {
public:
    static PyClass& define(const char* name) {
        PyClass& c = instance();
        c.name_ = name;
        register_class(ClassEntry{c.name_.c_str(), &PyClass::type_object, [] { instance().check(); }});
        return c;
    }
    static PyClass& instance() {
        static PyClass c;
        return c;
    }
    const std::string& name() const { return name_; }

    // The type object, built on first use (normally during the import) and kept for the process.
    static PyTypeObject* type_object() {
        PyClass& c = instance();
        if (c.type_ == nullptr) {
            if (!c.methods_.empty() && c.methods_.back().ml_name != nullptr) c.methods_.push_back({});
            if (!c.getsets_.empty() && c.getsets_.back().name != nullptr) c.getsets_.push_back({});
            c.type_ = build_type("builtins." + c.name_, sizeof(Instance<R>), c.new_ != nullptr, c.doc_, c.new_,
                                 &dealloc, c.methods_.empty() ? nullptr : c.methods_.data(),
                                 c.getsets_.empty() ? nullptr : c.getsets_.data());
        }
        return c.type_;
    }

    // A constructor declared by its table: Impl takes the options struct and returns R or Result<R>.
    template <auto Impl, class... Items>
    PyClass& constructor(const Params<Items...>& p) {
        const Signature& sig =
            table_signature<Impl, 0>(name_.c_str(), p, "", Signature::Kind::Constructor, name_);
        doc_ = sig.doc();
        new_ = &new_table_entry<Impl, Params<Items...>>;
        checks_.push_back(&check_table<Impl, 0, Params<Items...>>);
        return *this;
    }

    // A method declared by its table: Impl takes the record (R& borrows the instance exclusively, const R& shared),
    // then the options struct, optionally an Interaction&.
    template <auto Impl, class... Items>
    PyClass& method(const char* name, const Params<Items...>& p, const char* doc = "") {
        const Signature& sig = table_signature<Impl, 1>(name, p, doc, Signature::Kind::Method, name_);
        methods_.push_back(PyMethodDef{
            name,
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_table_entry<Impl, Params<Items...>>)),
            METH_FASTCALL | METH_KEYWORDS, sig.doc().c_str()});
        checks_.push_back(&check_table<Impl, 1, Params<Items...>>);
        return *this;
    }

    template <auto Impl>
    PyClass& getter(const char* name) {
        getsets_.push_back(PyGetSetDef{name, &getter_entry<Impl>, nullptr, nullptr, nullptr});
        return *this;
    }

    template <auto Impl>
    PyClass& method_noargs(const char* name) {
        noarg_docs_.push_back(std::string(name) + "($self)\n--\n\n");
        methods_.push_back(PyMethodDef{name, &method_noargs_entry<Impl>, METH_NOARGS, noarg_docs_.back().c_str()});
        return *this;
    }

    // Checks every table row of the class (run by the module initialiser): one row per implementation, and one
    // signature parameter per slot of its items.
    void check() const {
        for (auto f : checks_) f();
    }

    // A new instance holding rec (lock held); null with an error set when it cannot be allocated.
    static PyRef make(R rec) {
        PyTypeObject* tp = type_object();
        if (tp == nullptr) return {};
        return allocate(tp, std::move(rec));
    }

    // RAII borrow of self for one call.
    template <bool Exclusive>
    class SelfBorrow {
    public:
        SelfBorrow() = default;
        SelfBorrow(const SelfBorrow&) = delete;
        ~SelfBorrow() {
            if (inst_ == nullptr) return;
            if (Exclusive) inst_->flag.release_exclusive();
            else inst_->flag.release_shared();
        }
        // False with TypeError / RuntimeError set.
        bool take(PyObject* self) {
            PyTypeObject* tp = type_object();
            if (tp == nullptr) type_object_failure(instance().name_);
            if (!PyObject_TypeCheck(self, tp)) {
                set_cast_error(self, instance().name_);
                return false;
            }
            auto* inst = reinterpret_cast<Instance<R>*>(self);
            if (Exclusive ? !inst->flag.try_exclusive() : !inst->flag.try_shared()) {
                PyErr_SetString(PyExc_RuntimeError, Exclusive ? "Already borrowed" : "Already mutably borrowed");
                return false;
            }
            inst_ = inst;
            return true;
        }
        R& record() const { return inst_->record(); }

    private:
        Instance<R>* inst_ = nullptr;
    };

private:
    PyClass() = default;

    static PyRef allocate(PyTypeObject* tp, R&& rec) {
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
        PyObject* obj = alloc(tp, 0);
        if (obj == nullptr) return {};  // rec is destroyed by the caller's scope
        auto* inst = reinterpret_cast<Instance<R>*>(obj);
        new (&inst->flag) BorrowFlag();
        new (inst->storage) R(std::move(rec));
        return PyRef::steal(obj);
    }

    static void dealloc(PyObject* self) {
        PyTypeObject* tp = Py_TYPE(self);
        try {
            reinterpret_cast<Instance<R>*>(self)->record().~R();
        } catch (...) {
            report_dealloc_failure();
        }
        auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
        free_fn(self);
        Py_DECREF(reinterpret_cast<PyObject*>(tp));
    }

    // The constructor slot receives a tuple and a dict: calls bind(flat, npos, kwnames) with them laid out as a
    // fast call.
    template <class Bind>
    static PyObject* as_fastcall(PyObject* args, PyObject* kwds, Bind&& bind) {
        const Py_ssize_t npos = PyTuple_Size(args);
        const Py_ssize_t nkw = kwds ? PyDict_Size(kwds) : 0;
        std::vector<PyObject*> flat(static_cast<size_t>(npos + nkw));
        for (Py_ssize_t i = 0; i < npos; ++i) flat[i] = PyTuple_GetItem(args, i);
        PyRef kwnames;
        if (nkw > 0) {
            kwnames = PyRef::steal(PyTuple_New(nkw));
            if (!kwnames) return nullptr;
            Py_ssize_t pos = 0, k = 0;
            PyObject *key, *value;
            while (PyDict_Next(kwds, &pos, &key, &value)) {
                Py_INCREF(key);
                PyTuple_SetItem(kwnames.get(), k, key);
                flat[npos + k] = value;
                ++k;
            }
        }
        return bind(flat.data(), static_cast<size_t>(npos), kwnames.get());
    }

    template <class Made>
    static PyObject* adopt_made(PyTypeObject* subtype, Made&& made) {
        if constexpr (is_result<std::decay_t<Made>>::value) {
            if (!made.ok()) {
                raise(made.error());
                return nullptr;
            }
            return allocate(subtype, std::move(made).value()).release();
        } else {
            return allocate(subtype, std::move(made)).release();
        }
    }

    template <auto Impl, class P>
    static PyObject* new_table_entry(PyTypeObject* subtype, PyObject* args, PyObject* kwds) {
        return guard([&]() -> PyObject* {
            return as_fastcall(args, kwds, [&](PyObject* const* flat, size_t npos, PyObject* kwnames) -> PyObject* {
                auto made = invoke_table<Impl, 0, P>(flat, npos, kwnames);
                if (!made) return nullptr;
                return adopt_made(subtype, std::move(*made));
            });
        });
    }

    template <auto Impl, class P>
    static PyObject* method_table_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guard([&]() -> PyObject* {
            using SelfArg = std::tuple_element_t<0, typename FnTraits<decltype(Impl)>::ArgsTuple>;
            constexpr bool exclusive = !std::is_const_v<std::remove_reference_t<SelfArg>>;
            SelfBorrow<exclusive> holder;
            if (!holder.take(self)) return nullptr;
            auto r = invoke_table<Impl, 1, P>(args, static_cast<size_t>(nargs), kwnames, holder.record());
            if (!r) return nullptr;
            return deliver(std::move(*r));
        });
    }

    template <auto Impl>
    static PyObject* method_noargs_entry(PyObject* self, PyObject*) {
        return guard([&]() -> PyObject* {
            using SelfArg = std::tuple_element_t<0, typename FnTraits<decltype(Impl)>::ArgsTuple>;
            constexpr bool exclusive = !std::is_const_v<std::remove_reference_t<SelfArg>>;
            SelfBorrow<exclusive> holder;
            if (!holder.take(self)) return nullptr;
            return deliver(Impl(holder.record()));
        });
    }

    template <auto Impl>
    static PyObject* getter_entry(PyObject* self, void*) {
        return guard([&]() -> PyObject* {
            SelfBorrow<false> holder;
            if (!holder.take(self)) return nullptr;
            return deliver(Impl(holder.record()));
        });
    }

    std::string name_;
    std::string doc_;
    newfunc new_ = nullptr;
    std::vector<PyMethodDef> methods_;
    std::vector<PyGetSetDef> getsets_;
    std::deque<std::string> noarg_docs_;  // deque: stable addresses for ml_doc
    std::vector<void (*)()> checks_;
    PyTypeObject* type_ = nullptr;
};

// Declares that record type R is the record of a Python class: instances convert to R (copied out under a shared
// borrow) when passed as arguments, and R values returned become new instances.
#define TV_PYCLASS_RECORD(R)                                   \
    template <>                                                \
    struct tavrel::py::IsPyClass<R> : std::true_type {}

template <class R>
PyRef new_instance(R rec) {
    return PyClass<R>::make(std::move(rec));
}

template <class R>
struct Converter<R, std::enable_if_t<IsPyClass<R>::value>> {
    static bool from_py(PyObject* obj, const char*, R& out) {
        typename PyClass<R>::template SelfBorrow<false> holder;
        if (!holder.take(obj)) return false;
        out = holder.record();
        return true;
    }
};

}  // namespace tavrel::py
