// The declarative calling frame.
//
// A Python entry is declared once, as a table row: its parameters, each bound to a field of the entry's options
// struct (table.hpp), whose member initialisers are the defaults:
//
//     struct GrmStreamArgs { std::string prefix; uint64_t method = 1; ...; uint64_t progress_every = 0; };
//     Result<GrmTuple> grm_stream_bed_f32(const GrmStreamArgs& a, Interaction& inter);
//     const py::Function grm_stream_bed_f32_fn = py::function<&grm_stream_bed_f32>("grm_stream_bed_f32",
//         py::params(py::required(&GrmStreamArgs::prefix, "prefix"), py::arg(&GrmStreamArgs::method, "method"),
//                    ..., py::progress(&GrmStreamArgs::progress_every)));
//
// From that one table come the documentation's text signature ("grm_stream_bed_f32(prefix, method=1, ...)\n--\n\n"),
// the binding of positional and keyword arguments, the conversion of each argument into its field and the defaults
// (an absent argument leaves the field's initialiser). Argument groups (groups.hpp) bind several parameters to one
// field and check them in a fixed order. The entry takes the options struct, and an Interaction& when it reports
// progress or polls Ctrl+C: the frame makes it from the progress group's callback (none without the group).
//
// Naming, one scheme for every module:
// - the adapter in py.cpp is named after the Python entry, legacy prefix included (grm_stream_bed_f32,
//   rust_eigh_debug_f64); a class member after the class in snake case and the member, the constructor "_new"
//   (gwas_assoc_tsv_writer_write_chunk, gwas_assoc_tsv_writer_new); its table row is `<adapter>_fn`;
// - the module function behind it is `run_<adapter>` without a leading "rust_" (run_grm_stream_bed_f32,
//   run_eigh_debug_f64, run_gwas_assoc_tsv_writer_new): plain C++, never a Python type, taking the options struct
//   and, when it reports progress or polls Ctrl+C, the Interaction. When its arguments and result need no Python
//   type the table binds it directly and there is no adapter (run_blas_set_num_threads);
// - the options struct is `<Entry>Args` in CamelCase (GrmStreamArgs, EighDebugArgs), declared in the module's
//   header, or shared by several entries (GrmPackedArgs); a struct holding NumPy arrays stays in py.cpp.
//
// Keyword-only and positional-only parameters: py::kw_only and py::pos_only stand in the table where Python writes
// "*" and "/". This is the only form of declaration with parameters; an entry without any is declared by
// function_noargs<&impl>("name") (a method by method_noargs, pytype.hpp).
//
// The implementation returns a value, a Result<value>, a Status or a PyRef; errors become exceptions (errors.hpp)
// and C++ exceptions never cross the boundary.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "frame/convert.hpp"
#include "frame/errors.hpp"
#include "frame/groups.hpp"
#include "frame/interaction.hpp"
#include "frame/python.hpp"
#include "frame/table.hpp"

namespace tavrel::py {

struct Param {
    std::string name;
    bool has_default = false;
    bool keyword_only = false;
    bool positional_only = false;
    mutable PyObject* interned = nullptr;  // the interned name, made on first use
};

// A parsed parameter list and everything derived from it.
class Signature {
public:
    enum class Kind { Function, Method, Constructor };
    // From the items of a table ("name", "name=default", "*", "/").
    Signature(std::string_view name, const std::vector<std::string>& items, std::string_view doc, Kind kind,
              std::string_view class_name = {});

    const std::string& name() const { return name_; }
    // How messages name the callable: "popcount()", "BedMmapReader.seek()", "SiteInfo.__new__()".
    const std::string& display() const { return display_; }
    const std::vector<Param>& params() const { return params_; }
    size_t size() const { return params_.size(); }
    // The documentation: text signature, "--" line, blank line, then the optional further text.
    const std::string& doc() const { return doc_; }
    // "(a, b=1)" as __text_signature__ shows it (with "$self, " first for methods).
    const std::string& text_signature() const { return text_signature_; }

    // Matches the call's arguments to parameter slots (borrowed references; null for an argument not given).
    // False with TypeError set, worded as the interpreter words binding failures.
    bool bind(PyObject* const* args, size_t nargs, PyObject* kwnames, PyObject** slots) const;

    // Raises TypeError "argument 'x': <message>" from a conversion's TypeError (its cause kept); other exception
    // types pass unchanged. Returns false.
    static bool wrap_conversion_error(const Param& p);

private:
    int find_keyword(PyObject* key) const;
    std::string name_, display_, doc_, text_signature_;
    std::vector<Param> params_;
    size_t n_positional_ = 0;  // parameters that may be given by position
    size_t n_required_positional_ = 0;
    size_t n_positional_only_ = 0;
};

// ---- implementation signatures ------------------------------------------------------------------------------

template <class F>
struct FnTraits;
template <class R, class... Args>
struct FnTraits<R (*)(Args...)> {
    using Ret = R;
    using ArgsTuple = std::tuple<Args...>;
    static constexpr size_t arity = sizeof...(Args);
};

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

// Turns an implementation's return value into the Python result (new reference or null with an error set).
template <class R>
PyObject* deliver(R&& r) {
    using D = std::decay_t<R>;
    if constexpr (std::is_same_v<D, Status>) {
        if (!r.ok()) {
            raise(r.error());
            return nullptr;
        }
        Py_RETURN_NONE;
    } else if constexpr (is_result<D>::value) {
        if (!r.ok()) {
            raise(r.error());
            return nullptr;
        }
        return to_py_value(std::move(r).value());
    } else {
        return to_py_value(std::forward<R>(r));
    }
}

// ---- module functions -----------------------------------------------------------------------------------------

template <auto Impl>
PyObject* noargs_entry(PyObject*, PyObject*) {
    return guard([&]() -> PyObject* { return deliver(Impl()); });
}

// One module function: its method record and signature. Defining one registers it (registry.hpp) for the module
// initialiser, which adds it in the module's fixed order.
class Function {
public:
    Function(const char* name, PyCFunction entry, int flags, const Signature* sig, void (*check)());
    // Registered by address: never copied or moved (built in place by function<...>()).
    Function(const Function&) = delete;
    Function& operator=(const Function&) = delete;
    const PyMethodDef* def() const { return &def_; }
    const Signature* signature() const { return sig_; }
    void check() const {
        if (check_) check_();
    }

private:
    PyMethodDef def_;
    const Signature* sig_;
    void (*check_)();
    std::string doc_;
};

// ---- field-bound tables --------------------------------------------------------------------------------------

// The options struct and the shape of an entry taking `Lead` leading arguments (the record of a method) and then
// the options struct, optionally followed by an Interaction&.
template <auto Impl, size_t Lead>
struct TableEntry {
    using Tr = FnTraits<decltype(Impl)>;
    static_assert(Tr::arity == Lead + 1 || Tr::arity == Lead + 2,
                  "a table entry takes the options struct and, optionally, an Interaction&");
    using Args = std::decay_t<std::tuple_element_t<Lead, typename Tr::ArgsTuple>>;
    static constexpr bool wants_interaction = Tr::arity == Lead + 2;
};

template <class A, class P>
struct TableFor;
template <class A, class... Items>
struct TableFor<A, Params<Items...>> {
    using type = Table<A, Items...>;
};

// The table row of Impl. An implementation stands behind one row only: its table and signature are kept per
// implementation (a second row for the same one is refused when the module is initialised).
template <auto Impl, class P>
struct TableSlot {
    static inline const P* table = nullptr;
    static inline const Signature* signature = nullptr;
    static inline int rows = 0;
};

// Binds the call's arguments through the table of Impl and calls it with `lead` first. Empty (with an error set)
// when an argument does not bind or convert or a group's check fails.
template <auto Impl, size_t Lead, class P, class... LeadArgs>
auto invoke_table(PyObject* const* args, size_t nargs, PyObject* kwnames, LeadArgs&&... lead)
    -> std::optional<typename FnTraits<decltype(Impl)>::Ret> {
    using E = TableEntry<Impl, Lead>;
    using T = typename TableFor<typename E::Args, P>::type;
    const Signature& sig = *TableSlot<Impl, P>::signature;
    PyObject* slots[T::n_slots > 0 ? T::n_slots : 1];
    if (!sig.bind(args, nargs, kwnames, slots)) return std::nullopt;
    typename E::Args a{};
    typename T::Keeps keeps;
    if (!T::bind(*TableSlot<Impl, P>::table, sig, slots, a, keeps)) return std::nullopt;
    using R = typename FnTraits<decltype(Impl)>::Ret;
    if constexpr (E::wants_interaction) {
        PyInteraction inter(T::callback(keeps));
        return std::optional<R>(std::in_place, Impl(std::forward<LeadArgs>(lead)..., a, inter));
    } else {
        return std::optional<R>(std::in_place, Impl(std::forward<LeadArgs>(lead)..., a));
    }
}

// Records the table and its signature for Impl (once, at static initialisation).
template <auto Impl, size_t Lead, class P>
const Signature& table_signature(const char* name, const P& p, const char* doc, Signature::Kind kind,
                                 std::string_view class_name = {}) {
    using T = typename TableFor<typename TableEntry<Impl, Lead>::Args, P>::type;
    static const P table = p;
    static const Signature sig(name, T::describe(table), doc, kind, class_name);
    TableSlot<Impl, P>::table = &table;
    TableSlot<Impl, P>::signature = &sig;
    ++TableSlot<Impl, P>::rows;
    return sig;
}

// Run by the module initialiser: one row per implementation, and one signature parameter per slot of the items
// (a group that describes other parameters than it binds would shift every later argument).
template <auto Impl, size_t Lead, class P>
void check_table() {
    const Signature& sig = *TableSlot<Impl, P>::signature;
    if (TableSlot<Impl, P>::rows != 1)
        internal_failure(sig.display() + ": the implementation stands behind more than one table row");
    if (sig.size() != TableFor<typename TableEntry<Impl, Lead>::Args, P>::type::n_slots)
        internal_failure(sig.display() + ": the table's items do not match its signature");
}

template <auto Impl, class P>
PyObject* fastcall_table_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        auto r = invoke_table<Impl, 0, P>(args, static_cast<size_t>(nargs), kwnames);
        if (!r) return nullptr;
        return deliver(std::move(*r));
    });
}

// A function declared by its table: Impl takes the options struct (and optionally an Interaction&).
template <auto Impl, class... Items>
Function function(const char* name, const Params<Items...>& p, const char* doc = "") {
    using P = Params<Items...>;
    const Signature& sig = table_signature<Impl, 0>(name, p, doc, Signature::Kind::Function);
    return Function(name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_table_entry<Impl, P>)),
                    METH_FASTCALL | METH_KEYWORDS, &sig, &check_table<Impl, 0, P>);
}

// A function without parameters (METH_NOARGS); the same implementation may stand behind several names.
template <auto Impl>
Function function_noargs(const char* name) {
    return Function(name, &noargs_entry<Impl>, METH_NOARGS, nullptr, nullptr);
}

}  // namespace tavrel::py
