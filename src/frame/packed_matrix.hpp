// Helpers for the Python entries that take a packed genotype matrix: NumPy arguments as the shared checks of
// math/bedmath.hpp see them.
#pragma once

#include <memory>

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
