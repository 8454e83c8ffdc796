// The packed-matrix argument group (packed, n_samples, row_flip, row_maf[, sample_indices]) and one-dimensional
// array parameters bound to ArrayArg fields: NumPy arguments as the shared checks of math/bedmath.hpp see them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/groups.hpp"
#include "frame/ndarray.hpp"
#include "math/bedmath/bedmath.hpp"

namespace tavrel {

// A one-dimensional array for the checks: its elements when contiguous, else only the fact that it is not.
template <class T>
ArrayArg<T> array_arg(const py::ArrayRO<T, 1>& a) {
    const bool contiguous = a.span().ok();
    return ArrayArg<T>(contiguous ? a.data() : nullptr, a.dim(0), contiguous);
}

// A one-dimensional array in logical order: in place when contiguous, else copied (the copy lives in `copy`;
// a unique_ptr rather than a vector so that bool arrays copy as plain bytes too).
template <class T>
const T* logical_data(const py::ArrayRO<T, 1>& a, std::unique_ptr<T[]>& copy) {
    if (a.span().ok()) return a.data();
    copy = std::make_unique<T[]>(a.dim(0));
    a.copy_logical(copy.get());
    return copy.get();
}

}  // namespace tavrel

namespace tavrel::py {

// How an entry takes the packed matrix group.
enum class PackedSamples {
    OptionalNone,  // "sample_indices=None"
    Required,      // "sample_indices"
    Absent,        // no sample_indices parameter
};
// Which of the group's parameters one table item declares: all of them in a row, or the matrix (packed,
// n_samples) and the per-row arrays (row_flip, row_maf[, sample_indices]) as two items of the same
// PackedMatrixArgs with other parameters between them; the matrix item comes first.
enum class PackedParts { All, Matrix, Rows };
struct PackedMatrixSpec {
    PackedSamples samples = PackedSamples::OptionalNone;
    // Strided row_flip / row_maf are copied in logical order; otherwise they stay marked not contiguous for the
    // module's checks to report.
    bool copy_strided_rows = true;
    // A non-contiguous sample_indices fails with TypeError "The given array is not contiguous" when the group is
    // finished, before the module's checks; otherwise it stays marked for them.
    bool samples_contiguous_first = true;
    PackedParts parts = PackedParts::All;
};

template <PackedMatrixSpec S, class C>
struct PackedMatrixGroup {
    Place<C, PackedMatrixArgs> place;
};

// The group bound to a PackedMatrixArgs field, or with no argument to the options struct's PackedMatrixArgs base.
template <PackedMatrixSpec S = PackedMatrixSpec{}, class C>
constexpr PackedMatrixGroup<S, C> packed_matrix(PackedMatrixArgs C::*field) {
    return {Place<C, PackedMatrixArgs>{field}};
}
template <PackedMatrixSpec S = PackedMatrixSpec{}>
constexpr PackedMatrixGroup<S, PackedMatrixArgs> packed_matrix() {
    return {Place<PackedMatrixArgs, PackedMatrixArgs>{nullptr}};
}

template <PackedMatrixSpec S, class C>
struct ItemOps<PackedMatrixGroup<S, C>> {
    static constexpr bool has_matrix = S.parts != PackedParts::Rows;
    static constexpr bool has_rows = S.parts != PackedParts::Matrix;
    static constexpr bool has_samples = has_rows && S.samples != PackedSamples::Absent;
    static_assert(has_rows || S.samples == PackedSamples::Absent, "sample_indices belongs to the per-row item");
    static constexpr size_t slots = (has_matrix ? 2 : 0) + (has_rows ? 2 : 0) + (has_samples ? 1 : 0);
    // The arrays of the call, and the copies the bound PackedInput points into.
    struct Keep {
        ArrayRO<uint8_t, 2> packed;
        ArrayRO<bool, 1> row_flip;
        ArrayRO<float, 1> row_maf;
        std::optional<ArrayRO<int64_t, 1>> sample_indices;
        ArrayRO<uint8_t, 2>::RowMajor layout;
        std::unique_ptr<bool[]> flip_copy;
        std::unique_ptr<float[]> maf_copy;
    };
    template <class A>
    static void describe(const PackedMatrixGroup<S, C>&, const A&, std::vector<std::string>& out) {
        if constexpr (has_matrix) out.insert(out.end(), {"packed", "n_samples"});
        if constexpr (has_rows) out.insert(out.end(), {"row_flip", "row_maf"});
        if constexpr (S.samples == PackedSamples::OptionalNone) out.push_back("sample_indices=None");
        if constexpr (S.samples == PackedSamples::Required) out.push_back("sample_indices");
    }
    template <class A>
    static bool convert(const PackedMatrixGroup<S, C>& g, A& args, const Signature& sig, size_t first,
                        PyObject* const* slots, Keep& keep) {
        PackedMatrixArgs& m = g.place.in(args);
        size_t k = 0;
        if constexpr (has_matrix) {
            if (!convert_param(sig, first + k, slots[k], "packed", keep.packed)) return false;
            ++k;
            if (!convert_param(sig, first + k, slots[k], "n_samples", m.matrix.n_samples)) return false;
            ++k;
        }
        if constexpr (has_rows) {
            if (!convert_param(sig, first + k, slots[k], "row_flip", keep.row_flip)) return false;
            ++k;
            if (!convert_param(sig, first + k, slots[k], "row_maf", keep.row_maf)) return false;
            ++k;
        }
        // None is the absent subset only where the parameter defaults to None; a required one must be an array.
        if constexpr (S.samples == PackedSamples::Required) {
            if (!convert_param(sig, first + k, slots[k], "sample_indices", keep.sample_indices.emplace()))
                return false;
        } else if constexpr (has_samples) {
            if (slots[k] != nullptr && !convert_param(sig, first + k, slots[k], "sample_indices", keep.sample_indices))
                return false;
        }
        return true;
    }
    // The sample subset first, then the matrix in logical row-major order, then the per-row arrays.
    template <class A>
    static Status finish(const PackedMatrixGroup<S, C>& g, A& args, Keep& keep) {
        PackedMatrixArgs& m = g.place.in(args);
        if (keep.sample_indices) {
            if constexpr (S.samples_contiguous_first) {
                TV_ASSIGN(const auto span, keep.sample_indices->span());
                m.sample_indices = ArrayArg<int64_t>(span.data(), span.size());
            } else {
                m.sample_indices = array_arg(*keep.sample_indices);
            }
        }
        if constexpr (has_matrix) {
            keep.layout = keep.packed.row_major();
            m.matrix.packed = keep.layout.data();
            m.matrix.rows = keep.packed.dim(0);
            m.matrix.cols = keep.packed.dim(1);
        }
        if constexpr (has_rows) {
            if constexpr (S.copy_strided_rows) {
                m.matrix.row_flip = ArrayArg<bool>(logical_data(keep.row_flip, keep.flip_copy), keep.row_flip.dim(0));
                m.matrix.row_maf = ArrayArg<float>(logical_data(keep.row_maf, keep.maf_copy), keep.row_maf.dim(0));
            } else {
                m.matrix.row_flip = array_arg(keep.row_flip);
                m.matrix.row_maf = array_arg(keep.row_maf);
            }
        }
        return {};
    }
};

// ---- one-dimensional array fields ----------------------------------------------------------------------------

// What becomes of a strided array bound to an ArrayArg field: copied in logical order, or left marked not
// contiguous for the module's checks to report at their place in the order.
enum class Strided { Copy, Mark };

template <Strided S, class C, class F>
struct ArrayField {
    F C::*field;
    const char* name;
};

template <class F>
struct ArrayFieldTraits;
template <class T>
struct ArrayFieldTraits<ArrayArg<T>> {
    using Elem = T;
    static constexpr bool optional = false;
};
template <class T>
struct ArrayFieldTraits<std::optional<ArrayArg<T>>> {
    using Elem = T;
    static constexpr bool optional = true;
};

// A one-dimensional array parameter bound to an ArrayArg<T> field ("name"), or to an std::optional<ArrayArg<T>>
// field ("name=None"; None or an absent argument leaves it empty).
template <Strided S = Strided::Copy, class C, class F>
    requires requires { typename ArrayFieldTraits<F>::Elem; }
constexpr ArrayField<S, C, F> array_field(F C::*field, const char* name) {
    return {field, name};
}

template <Strided S, class C, class F>
struct ItemOps<ArrayField<S, C, F>> {
    using T = typename ArrayFieldTraits<F>::Elem;
    static constexpr bool optional = ArrayFieldTraits<F>::optional;
    static constexpr size_t slots = 1;
    struct Keep {
        std::optional<ArrayRO<T, 1>> array;
        std::unique_ptr<T[]> copy;
    };
    template <class A>
    static void describe(const ArrayField<S, C, F>& it, const A&, std::vector<std::string>& out) {
        out.push_back(optional ? std::string(it.name) + "=None" : std::string(it.name));
    }
    template <class A>
    static bool convert(const ArrayField<S, C, F>& it, A&, const Signature& sig, size_t first,
                        PyObject* const* slots, Keep& keep) {
        if (slots[0] == nullptr) return true;
        if constexpr (optional) return convert_param(sig, first, slots[0], it.name, keep.array);
        else return convert_param(sig, first, slots[0], it.name, keep.array.emplace());
    }
    template <class A>
    static Status finish(const ArrayField<S, C, F>& it, A& args, Keep& keep) {
        if (!keep.array) return {};
        const ArrayRO<T, 1>& a = *keep.array;
        F& out = static_cast<C&>(args).*it.field;
        if constexpr (S == Strided::Copy) out = ArrayArg<T>(logical_data(a, keep.copy), a.dim(0));
        else out = array_arg(a);
        return {};
    }
};

}  // namespace tavrel::py
