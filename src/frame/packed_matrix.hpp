// The packed-matrix argument group (packed, n_samples, row_flip, row_maf[, sample_indices]) and the older helpers
// of the entries not yet declared by tables: NumPy arguments as the shared checks of math/bedmath.hpp see them.
#pragma once

#include <memory>
#include <optional>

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

// The packed-matrix arguments of an entry as a PackedInput: `packed` in logical row-major order (a copy for other
// layouts) and the per-row arrays in place, or copied when strided (`copy_strided`; otherwise they stay marked
// not contiguous for the checks to report). The copies live in this object, which outlives the PackedInput's use.
struct PackedArgs {
    PackedInput in;
    py::ArrayRO<uint8_t, 2>::RowMajor layout;
    std::unique_ptr<bool[]> flip_copy;
    std::unique_ptr<float[]> maf_copy;

    void bind_matrix(const py::ArrayRO<uint8_t, 2>& packed, uint64_t n_samples) {
        layout = packed.row_major();
        in.packed = layout.data();
        in.rows = packed.dim(0);
        in.cols = packed.dim(1);
        in.n_samples = n_samples;
    }
    void bind_rows(const py::ArrayRO<bool, 1>& row_flip, const py::ArrayRO<float, 1>& row_maf, bool copy_strided) {
        if (copy_strided) {
            in.row_flip = ArrayArg<bool>(logical_data(row_flip, flip_copy), row_flip.dim(0));
            in.row_maf = ArrayArg<float>(logical_data(row_maf, maf_copy), row_maf.dim(0));
        } else {
            in.row_flip = array_arg(row_flip);
            in.row_maf = array_arg(row_maf);
        }
    }
};

}  // namespace tavrel

namespace tavrel::py {

// How an entry takes the packed matrix group.
enum class PackedSamples {
    OptionalNone,  // "sample_indices=None"
    Required,      // "sample_indices"
    Absent,        // no sample_indices parameter
};
struct PackedMatrixSpec {
    PackedSamples samples = PackedSamples::OptionalNone;
    // Strided row_flip / row_maf are copied in logical order; otherwise they stay marked not contiguous for the
    // module's checks to report.
    bool copy_strided_rows = true;
    // A non-contiguous sample_indices fails with TypeError "The given array is not contiguous" when the group is
    // finished, before the module's checks; otherwise it stays marked for them.
    bool samples_contiguous_first = true;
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
    static constexpr bool has_samples = S.samples != PackedSamples::Absent;
    static constexpr size_t slots = has_samples ? 5 : 4;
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
        out.insert(out.end(), {"packed", "n_samples", "row_flip", "row_maf"});
        if constexpr (S.samples == PackedSamples::OptionalNone) out.push_back("sample_indices=None");
        if constexpr (S.samples == PackedSamples::Required) out.push_back("sample_indices");
    }
    template <class A>
    static bool convert(const PackedMatrixGroup<S, C>& g, A& args, const Signature& sig, size_t first,
                        PyObject* const* slots, Keep& keep) {
        PackedMatrixArgs& m = g.place.in(args);
        if (!convert_param(sig, first, slots[0], "packed", keep.packed)) return false;
        if (!convert_param(sig, first + 1, slots[1], "n_samples", m.matrix.n_samples)) return false;
        if (!convert_param(sig, first + 2, slots[2], "row_flip", keep.row_flip)) return false;
        if (!convert_param(sig, first + 3, slots[3], "row_maf", keep.row_maf)) return false;
        if constexpr (has_samples) {
            if (slots[4] != nullptr && !convert_param(sig, first + 4, slots[4], "sample_indices", keep.sample_indices))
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
        keep.layout = keep.packed.row_major();
        m.matrix.packed = keep.layout.data();
        m.matrix.rows = keep.packed.dim(0);
        m.matrix.cols = keep.packed.dim(1);
        if constexpr (S.copy_strided_rows) {
            m.matrix.row_flip = ArrayArg<bool>(logical_data(keep.row_flip, keep.flip_copy), keep.row_flip.dim(0));
            m.matrix.row_maf = ArrayArg<float>(logical_data(keep.row_maf, keep.maf_copy), keep.row_maf.dim(0));
        } else {
            m.matrix.row_flip = array_arg(keep.row_flip);
            m.matrix.row_maf = array_arg(keep.row_maf);
        }
        return {};
    }
};

}  // namespace tavrel::py
