// Argument groups shared by many entries: several parameters of a table bound to one field of the options struct,
// converted in signature order and finished (checked, resolved) in a fixed order after every argument is converted.
//
//   progress(&A::progress_every)   progress_callback=None, progress_every=<default>: the callback becomes the
//                                  entry's Interaction, the interval is the uint64_t field.
//   progress_required(&A::every)   the same as two required parameters (None still means no callback).
//   progress_callback              progress_callback=None alone.
//   threads(&A::threads)           threads=<default> into a uint64_t field (the module resolves its pool), or into a
//                                  PoolRef field, resolved by pool_for_threads before the entry runs ("threads=0").
//   packed_matrix(...)             packed, n_samples, row_flip, row_maf[, sample_indices] (packed_matrix.hpp), in
//                                  one item or as a matrix item and a per-row item with parameters between them;
//   array_field(&A::f, "name")     a one-dimensional array into an ArrayArg field (packed_matrix.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "frame/table.hpp"

namespace tavrel::py {

// Where a group's value lives: field `field` of C, or, for a null field, C itself (a base of the options struct,
// for structs whose members the module reads directly).
template <class C, class G>
struct Place {
    G C::*field = nullptr;
    template <class A>
    G& in(A& args) const {
        if constexpr (std::is_same_v<C, G>) {
            if (field == nullptr) return static_cast<G&>(args);
        }
        return static_cast<C&>(args).*field;
    }
};

// ---- progress -------------------------------------------------------------------------------------------------

template <class C, bool Required = false>
struct ProgressGroup {
    uint64_t C::*every;
};
template <class C>
constexpr ProgressGroup<C> progress(uint64_t C::*every) {
    return {every};
}
template <class C>
constexpr ProgressGroup<C, true> progress_required(uint64_t C::*every) {
    return {every};
}

template <class C, bool Required>
struct ItemOps<ProgressGroup<C, Required>> {
    static constexpr size_t slots = 2;
    struct Keep {
        PyRef callback;  // held for the call, as the arguments are
    };
    template <class A>
    static void describe(const ProgressGroup<C, Required>& g, const A& defaults, std::vector<std::string>& out) {
        if constexpr (Required) {
            out.insert(out.end(), {"progress_callback", "progress_every"});
        } else {
            out.push_back("progress_callback=None");
            out.push_back("progress_every=" + default_text(static_cast<const C&>(defaults).*g.every));
        }
    }
    template <class A>
    static bool convert(const ProgressGroup<C, Required>& g, A& args, const Signature& sig, size_t first,
                        PyObject* const* slots, Keep& keep) {
        // Any object is accepted as the callback; None is none.
        if (slots[0] != nullptr && slots[0] != Py_None) keep.callback = PyRef::borrow(slots[0]);
        if (slots[1] == nullptr) return true;
        return convert_param(sig, first + 1, slots[1], "progress_every", static_cast<C&>(args).*g.every);
    }
    static PyObject* callback(const Keep& keep) { return keep.callback.get(); }
};

// progress_callback=None alone (no interval): the callback becomes the entry's Interaction.
struct ProgressCallbackGroup {};
inline constexpr ProgressCallbackGroup progress_callback{};

template <>
struct ItemOps<ProgressCallbackGroup> {
    static constexpr size_t slots = 1;
    struct Keep {
        PyRef callback;
    };
    template <class A>
    static void describe(const ProgressCallbackGroup&, const A&, std::vector<std::string>& out) {
        out.push_back("progress_callback=None");
    }
    template <class A>
    static bool convert(const ProgressCallbackGroup&, A&, const Signature&, size_t, PyObject* const* slots,
                        Keep& keep) {
        if (slots[0] != nullptr && slots[0] != Py_None) keep.callback = PyRef::borrow(slots[0]);
        return true;
    }
    static PyObject* callback(const Keep& keep) { return keep.callback.get(); }
};

// ---- threads --------------------------------------------------------------------------------------------------

template <class C, class T>
struct ThreadsGroup {
    T C::*field;
};
template <class C, class T>
    requires(std::is_same_v<T, uint64_t> || std::is_same_v<T, PoolRef>)
constexpr ThreadsGroup<C, T> threads(T C::*field) {
    return {field};
}

template <class C, class T>
struct ItemOps<ThreadsGroup<C, T>> {
    static constexpr size_t slots = 1;
    struct Keep {
        uint64_t count = 0;
    };
    template <class A>
    static void describe(const ThreadsGroup<C, T>& g, const A& defaults, std::vector<std::string>& out) {
        if constexpr (std::is_same_v<T, PoolRef>) out.push_back("threads=0");  // a null pool is the default pool
        else out.push_back("threads=" + default_text(static_cast<const C&>(defaults).*g.field));
    }
    template <class A>
    static bool convert(const ThreadsGroup<C, T>& g, A& args, const Signature& sig, size_t first,
                        PyObject* const* slots, Keep& keep) {
        if (slots[0] == nullptr) return true;
        if constexpr (std::is_same_v<T, PoolRef>) return convert_param(sig, first, slots[0], "threads", keep.count);
        else return convert_param(sig, first, slots[0], "threads", static_cast<C&>(args).*g.field);
    }
    template <class A>
    static Status finish(const ThreadsGroup<C, T>& g, A& args, Keep& keep) {
        if constexpr (std::is_same_v<T, PoolRef>) {
            TV_ASSIGN(static_cast<C&>(args).*g.field, pool_for_threads(keep.count));
        }
        return {};
    }
};

}  // namespace tavrel::py
