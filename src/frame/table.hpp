// Field-bound parameter tables: each parameter of a Python entry is declared once, bound to a field of the entry's
// options struct, whose member initialisers are the defaults (see binder.hpp for the whole scheme).
//
// A table is the list of its items in signature order:
//   required(&A::f, "name")     a parameter without default (the field's initialiser is not shown);
//   arg(&A::f, "name")          a parameter whose default is the field's value in a default-constructed A, printed
//                               in the text signature as repr() would (default_text.hpp: 0.02, 65536, True,
//                               "V", None);
//   arg(&A::f, "name").shown_as_ellipsis()
//                               an optional field left empty when absent, shown as "name=...";
//   kw_only / pos_only          the "*" and "/" markers;
//   a group (groups.hpp)        several parameters bound to one field, converted and checked in a fixed order;
//   another table               its items, spliced in at that place (a run of parameters shared by entries).
// A field may belong to a base class of the options struct.
//
// A call converts every given argument into its field in table order (an absent one keeps the initialiser), then
// runs each group's finishing step in table order, then calls the entry.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "frame/convert.hpp"
#include "frame/default_text.hpp"
#include "frame/errors.hpp"
#include "frame/python.hpp"

namespace tavrel::py {

class Signature;
// Rewords a conversion's TypeError as "argument 'x': ..." for parameter `param` of sig (binder.cpp); false.
bool wrap_param_conversion_error(const Signature& sig, size_t param);

// Converts one argument into out with its type's converter; false with the error set (reworded as above).
template <class T>
bool convert_param(const Signature& sig, size_t param, PyObject* obj, const char* name, T& out) {
    if (Converter<T>::from_py(obj, name, out)) return true;
    return wrap_param_conversion_error(sig, param);
}

// ---- items ----------------------------------------------------------------------------------------------------

// The markers.
struct KwOnly {};
struct PosOnly {};
inline constexpr KwOnly kw_only{};
inline constexpr PosOnly pos_only{};

enum class ArgMode { Default, Required, Ellipsis };

// One parameter bound to field `field` of C (the options struct or one of its bases).
template <class C, class T, ArgMode M>
struct FieldArg {
    T C::*field;
    const char* name;

    // The field is an std::optional left empty when the argument is absent; the signature shows "name=...".
    constexpr FieldArg<C, T, ArgMode::Ellipsis> shown_as_ellipsis() const {
        static_assert(is_std_optional<T>::value && M == ArgMode::Default,
                      "an ellipsis default needs an std::optional field");
        return {field, name};
    }
};

template <class C, class T>
constexpr FieldArg<C, T, ArgMode::Default> arg(T C::*field, const char* name) {
    return {field, name};
}
template <class C, class T>
constexpr FieldArg<C, T, ArgMode::Required> required(T C::*field, const char* name) {
    return {field, name};
}

// A table: its items in signature order. A table given as an item of another is spliced in at its place, so that
// entries sharing a run of parameters declare it once.
template <class... Items>
struct Params {
    std::tuple<Items...> items;
};

template <class Item>
constexpr std::tuple<Item> table_items(const Item& it) {
    return std::tuple<Item>(it);
}
template <class... Items>
constexpr std::tuple<Items...> table_items(const Params<Items...>& p) {
    return p.items;
}

template <class... Items>
constexpr auto params(const Items&... items) {
    return std::apply([](const auto&... it) { return Params<std::decay_t<decltype(it)>...>{std::tuple(it...)}; },
                      std::tuple_cat(table_items(items)...));
}

// ---- per-item behaviour ---------------------------------------------------------------------------------------
//
// ItemOps<Item> describes one item: `slots` (Python parameters it takes), `Keep` (what the call keeps for it:
// arrays, copies, the callback), describe() (its signature texts), convert() (its slots into the options struct;
// false with a Python error set), finish() (after every argument is converted; a Status), and callback() for the
// progress group. convert() receives the item's slots (null: not given) and the index of its first parameter in
// the signature, for convert_param. Groups specialise it (groups.hpp).

template <class Item>
struct ItemOps;

template <>
struct ItemOps<KwOnly> {
    static constexpr size_t slots = 0;
    struct Keep {};
    template <class A>
    static void describe(const KwOnly&, const A&, std::vector<std::string>& out) {
        out.push_back("*");
    }
};
template <>
struct ItemOps<PosOnly> {
    static constexpr size_t slots = 0;
    struct Keep {};
    template <class A>
    static void describe(const PosOnly&, const A&, std::vector<std::string>& out) {
        out.push_back("/");
    }
};

template <class C, class T, ArgMode M>
struct ItemOps<FieldArg<C, T, M>> {
    static constexpr size_t slots = 1;
    struct Keep {};
    template <class A>
    static void describe(const FieldArg<C, T, M>& it, const A& defaults, std::vector<std::string>& out) {
        std::string text = it.name;
        if constexpr (M == ArgMode::Ellipsis) text += "=...";
        if constexpr (M == ArgMode::Default) text += "=" + default_text(static_cast<const C&>(defaults).*it.field);
        out.push_back(std::move(text));
    }
    template <class A>
    static bool convert(const FieldArg<C, T, M>& it, A& args, const Signature& sig, size_t first, PyObject* const* slots,
                        Keep&) {
        if (slots[0] == nullptr) return true;  // absent: the initialiser stays
        return convert_param(sig, first, slots[0], it.name, static_cast<C&>(args).*it.field);
    }
};

// Defaults for the optional members of ItemOps: no finishing step, no callback.
template <class Ops, class Item, class A>
Status finish_item(const Item& it, A& args, typename Ops::Keep& keep) {
    if constexpr (requires { Ops::finish(it, args, keep); }) return Ops::finish(it, args, keep);
    else return {};
}
template <class Ops>
PyObject* item_callback(const typename Ops::Keep& keep) {
    if constexpr (requires { Ops::callback(keep); }) return Ops::callback(keep);
    else return nullptr;
}

// ---- a bound table --------------------------------------------------------------------------------------------

template <class A, class... Items>
struct Table {
    static constexpr size_t n_slots = (ItemOps<Items>::slots + ... + 0);
    using Keeps = std::tuple<typename ItemOps<Items>::Keep...>;

    // The signature items ("name", "name=default", "*", "/"), defaults read from a default-constructed A.
    static std::vector<std::string> describe(const Params<Items...>& p) {
        static_assert(std::is_default_constructible_v<A>, "an options struct must be default-constructible");
        const A defaults{};
        std::vector<std::string> out;
        std::apply([&](const auto&... it) { (ItemOps<std::decay_t<decltype(it)>>::describe(it, defaults, out), ...); },
                   p.items);
        return out;
    }

    // Converts the bound slots into args, then runs the finishing steps. False with a Python error set; a
    // conversion's TypeError is reworded "argument 'x': ..." for the parameter that failed.
    static bool bind(const Params<Items...>& p, const Signature& sig, PyObject* const* slots, A& args, Keeps& keeps) {
        return [&]<size_t... I>(std::index_sequence<I...>) {
            // The first slot of each item (unused by a table without items, as flush() has).
            [[maybe_unused]] size_t offsets[sizeof...(Items) + 1] = {};
            [[maybe_unused]] size_t next = 0;
            ((offsets[I] = next, next += ItemOps<Items>::slots), ...);
            bool ok = true;
            ((ok = ok && convert_one<I>(p, sig, slots, offsets[I], args, keeps)), ...);
            if (!ok) return false;
            Status st;
            ((st.ok() ? void(st = finish_item<ItemOps<Items>>(std::get<I>(p.items), args, std::get<I>(keeps)))
                      : void()),
             ...);
            if (!st.ok()) {
                raise(st.error());
                return false;
            }
            return true;
        }(std::index_sequence_for<Items...>{});
    }

    // The progress callback given to the call (borrowed), or null.
    static PyObject* callback(const Keeps& keeps) {
        PyObject* cb = nullptr;
        [&]<size_t... I>(std::index_sequence<I...>) {
            ((cb = cb ? cb : item_callback<ItemOps<Items>>(std::get<I>(keeps))), ...);
        }(std::index_sequence_for<Items...>{});
        return cb;
    }

private:
    template <size_t I>
    static bool convert_one(const Params<Items...>& p, const Signature& sig, PyObject* const* slots, size_t offset,
                            A& args, Keeps& keeps) {
        using Item = std::tuple_element_t<I, std::tuple<Items...>>;
        using Ops = ItemOps<Item>;
        if constexpr (Ops::slots == 0) return true;
        else return Ops::convert(std::get<I>(p.items), args, sig, offset, slots + offset, std::get<I>(keeps));
    }
};

}  // namespace tavrel::py
