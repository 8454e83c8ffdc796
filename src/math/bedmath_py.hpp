// Helpers for the Python entries that take a packed genotype matrix: NumPy arguments as the shared checks of
// math/bedmath.hpp see them.
#pragma once

#include <memory>

#include "frame/ndarray.hpp"
#include "math/bedmath.hpp"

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
