/*
 * Turns a parameter list given as strings ("name", "name=default", "*", "/") into a Signature and
 * binds call arguments to it. The constructor records each parameter's name, default flag and
 * kind, counts the positional and required positional ones, and builds the display name, text
 * signature and docstring. bind takes the positional values followed by the keyword values, whose
 * names are in kwnames, and fills one slot per parameter. On excess, unknown, duplicate,
 * positional-only-by-keyword or missing arguments it raises TypeError in the interpreter's
 * wording. Function fills a method definition whose doc points at its own text, then registers
 * itself.
 */
#include "frame/binder.hpp"

#include "frame/registry.hpp"

namespace tavrel::py {

namespace {

std::string quoted_list(const std::vector<std::string>& names) {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c' (the interpreter's own style)
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

void set_type_error(const std::string& msg) { PyErr_SetString(PyExc_TypeError, msg.c_str()); }

}  // namespace

// Items are read in order: "*" makes later parameters keyword-only, and "/" marks every parameter
// before it positional-only. For ("a", "b=1", "*", "c"), n_positional_ is 2 and
// n_required_positional_ is 1.
Signature::Signature(std::string_view name, const std::vector<std::string>& items, std::string_view doc, Kind kind,
                     std::string_view class_name)
    : name_(name) {
    switch (kind) {
        case Kind::Function: display_ = std::string(name) + "()"; break;
        case Kind::Method: display_ = std::string(class_name) + "." + std::string(name) + "()"; break;
        case Kind::Constructor: display_ = std::string(class_name) + ".__new__()"; break;
    }
    bool keyword_only = false;
    std::string sig_items;
    auto add_item = [&](std::string_view item) {
        if (!sig_items.empty()) sig_items += ", ";
        sig_items += item;
    };
    if (kind == Kind::Method) add_item("$self");
    for (std::string_view item : items) {
        add_item(item);
        // Markers go into the text signature but not into params_, so slot indices count real
        // parameters only.
        if (item == "*") {
            keyword_only = true;
            continue;
        }
        if (item == "/") {
            for (Param& p : params_) p.positional_only = true;
            n_positional_only_ = params_.size();
            continue;
        }
        Param p;
        const size_t eq = item.find('=');
        p.name = std::string(item.substr(0, eq));
        p.has_default = eq != std::string_view::npos;
        p.keyword_only = keyword_only;
        if (!keyword_only) {
            ++n_positional_;
            if (!p.has_default) n_required_positional_ = n_positional_;
        }
        params_.push_back(std::move(p));
    }
    // "takes from MIN to MAX": MIN counts the positional parameters up to the last required one.
    text_signature_ = "(" + sig_items + ")";
    const std::string shown = kind == Kind::Constructor ? std::string(class_name) : std::string(name);
    doc_ = shown + "(" + sig_items + ")\n--\n\n" + std::string(doc);  // "$self, " marks a method's instance
}

// Returns the parameter index for a keyword name, or −1. Interned names are made on first lookup
// and cached per parameter, so most calls match by pointer; a failed intern is cleared, and that
// parameter is matched by the text comparison below.
int Signature::find_keyword(PyObject* key) const {
    for (size_t i = 0; i < params_.size(); ++i) {
        const Param& p = params_[i];
        if (p.interned == nullptr) {
            p.interned = PyUnicode_InternFromString(p.name.c_str());
            if (p.interned == nullptr) PyErr_Clear();
        }
        if (p.interned == key) return static_cast<int>(i);
    }
    // Keywords built at run time are not always interned: compare the text.
    for (size_t i = 0; i < params_.size(); ++i) {
        if (PyUnicode_CompareWithASCIIString(key, params_[i].name.c_str()) == 0) return static_cast<int>(i);
    }
    return -1;
}

// slots must hold one entry per parameter. On success each given argument's pointer is copied into
// its parameter's slot without a new reference, and absent ones are nullptr; on failure an error
// is set and false returned.
bool Signature::bind(PyObject* const* args, size_t nargs, PyObject* kwnames, PyObject** slots) const {
    const size_t n = params_.size();
    // Excess positionals are checked first: for "a, b=1" and three arguments the message reads
    // "takes from 1 to 2 positional arguments but 3 were given".
    if (nargs > n_positional_) {
        const char* verb = nargs == 1 ? " was given" : " were given";
        if (n_required_positional_ == n_positional_) {
            set_type_error(display_ + " takes " + std::to_string(n_positional_) + " positional arguments but " +
                           std::to_string(nargs) + verb);
        } else {
            set_type_error(display_ + " takes from " + std::to_string(n_required_positional_) + " to " +
                           std::to_string(n_positional_) + " positional arguments but " + std::to_string(nargs) +
                           verb);
        }
        return false;
    }
    for (size_t i = 0; i < nargs; ++i) slots[i] = args[i];
    // No keywords and every parameter filled, so the nulling and missing checks are skipped.
    if (kwnames == nullptr && nargs == n) return true;  // every parameter given by position
    // nullptr marks a parameter as not given, for the duplicate and missing checks below.
    for (size_t i = nargs; i < n; ++i) slots[i] = nullptr;

    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_Size(kwnames);
        std::vector<std::string> posonly_given;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GetItem(kwnames, k);
            const int idx = find_keyword(key);
            if (idx < 0) {
                const char* key_text = PyUnicode_AsUTF8AndSize(key, nullptr);
                if (key_text == nullptr) return false;
                set_type_error(display_ + " got an unexpected keyword argument '" + key_text + "'");
                return false;
            }
            const Param& p = params_[static_cast<size_t>(idx)];
            // Positional-only names given by keyword are collected and reported together after the
            // loop, unless an unknown or duplicate keyword returns first.
            if (p.positional_only) {
                posonly_given.push_back(p.name);
                continue;
            }
            // A slot already set means the argument came by position or by an earlier keyword.
            if (slots[idx] != nullptr) {
                set_type_error(display_ + " got multiple values for argument '" + p.name + "'");
                return false;
            }
            // Keyword values follow the nargs positional ones in args, in kwnames order.
            slots[idx] = args[nargs + static_cast<size_t>(k)];
        }
        if (!posonly_given.empty()) {
            std::string names;
            for (size_t i = 0; i < posonly_given.size(); ++i) names += (i ? ", '" : "'") + posonly_given[i] + "'";
            set_type_error(display_ + " got some positional-only arguments passed as keyword arguments: " + names);
            return false;
        }
    }

    // Missing required arguments: the common case (all given) costs one pass without allocation.
    bool any_missing = false;
    for (size_t i = 0; i < n; ++i) any_missing |= (slots[i] == nullptr && !params_[i].has_default);
    if (any_missing) {
        std::vector<std::string> missing_pos, missing_kw;
        for (size_t i = 0; i < n; ++i) {
            if (slots[i] == nullptr && !params_[i].has_default)
                (params_[i].keyword_only ? missing_kw : missing_pos).push_back(params_[i].name);
        }
        // Missing positional arguments are reported before keyword-only ones; each error names
        // only one of the two groups.
        const bool positional = !missing_pos.empty();
        const auto& names = positional ? missing_pos : missing_kw;
        set_type_error(display_ + " missing " + std::to_string(names.size()) + " required " +
                       (positional ? "positional" : "keyword") + (names.size() == 1 ? " argument: " : " arguments: ") +
                       quoted_list(names));
        return false;
    }
    return true;
}

// Rewrites a TypeError raised while converting p's argument as "argument 'p': <original message>",
// keeping the original's cause; other exceptions stay as they are. Always returns false, so
// callers can return it as their failure result.
bool Signature::wrap_conversion_error(const Param& p) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;  // OverflowError and others pass unchanged
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyRef t = PyRef::steal(type), v = PyRef::steal(value), trace = PyRef::steal(tb);
    std::string reason;
    PyRef s = PyRef::steal(v ? PyObject_Str(v.get()) : nullptr);
    // If the message can't be read as text, that error is cleared and the reason stays empty.
    if (const char* u = s ? PyUnicode_AsUTF8AndSize(s.get(), nullptr) : nullptr) reason = u;
    else PyErr_Clear();
    const std::string msg = "argument '" + p.name + "': " + reason;
    PyRef cause = v ? PyRef::steal(PyException_GetCause(v.get())) : PyRef();
    PyRef exc = PyRef::steal(PyObject_CallFunction(PyExc_TypeError, "s", msg.c_str()));
    // If the new exception can't be made, the error from that call stays set.
    if (!exc) return false;
    if (cause) PyException_SetCause(exc.get(), cause.release());  // steals the reference
    PyErr_SetObject(PyExc_TypeError, exc.get());
    return false;
}

bool wrap_param_conversion_error(const Signature& sig, size_t param) {
    return Signature::wrap_conversion_error(sig.params()[param]);
}

// def_.ml_doc points into doc_, so doc_ must not change while def_ is in use; without a Signature
// the doc is just the name with an empty argument list.
Function::Function(const char* name, PyCFunction entry, int flags, const Signature* sig, void (*check)())
    : sig_(sig), check_(check) {
    doc_ = sig ? sig->doc() : std::string(name) + "()\n--\n\n";
    def_.ml_name = name;
    def_.ml_meth = entry;
    def_.ml_flags = flags;
    def_.ml_doc = doc_.c_str();
    register_function(this);
}

}  // namespace tavrel::py
