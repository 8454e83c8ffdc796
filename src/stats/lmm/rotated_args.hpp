// The rotated null-model arrays shared by the Python entries on eigen-rotated data (included by py.cpp files
// only): s, xcov = UᵀX and y_rot = Uᵀy with their common checks.
#pragma once

#include <string>

#include "frame/binder.hpp"
#include "stats/lmm/null_fit.hpp"

namespace tavrel {

struct RotatedArrays {
    py::ArrayRO<double, 1> s;
    py::ArrayRO<double, 2> xcov;
    py::ArrayRO<double, 1> y_rot;
};

struct RotatedView {
    py::ArrayRO<double, 2>::RowMajor xcov;
    SpectralData data;
};

// s and y_rot contiguous (in that order; TypeError), then the row count of xcov and the length of s against
// len(y_rot) (RuntimeError). The null data with xcov left unset (n = len(y_rot), p = the columns of xcov).
inline Result<SpectralData> check_rotated_arrays(const RotatedArrays& a) {
    TV_ASSIGN(auto s, a.s.span());
    TV_ASSIGN(auto y, a.y_rot.span());
    if (a.xcov.dim(0) != y.size()) return runtime_error(std::string(kXcovRowsMessage));
    if (s.size() != y.size()) return runtime_error(std::string(kEigenLengthMessage));
    return SpectralData{s.data(), nullptr, y.data(), y.size(), a.xcov.dim(1)};
}

// The data of checked arrays with xcov in row-major order (a copy when it is not C-ordered).
inline RotatedView rotated_view(const RotatedArrays& a, const SpectralData& checked) {
    RotatedView view{a.xcov.row_major(), checked};
    view.data.xcov = view.xcov.data();
    return view;
}

inline Result<RotatedView> rotated_view(const RotatedArrays& a) {
    TV_ASSIGN(const SpectralData checked, check_rotated_arrays(a));
    return rotated_view(a, checked);
}

// The null data of checked arrays on the column space of xcov (null_fit.hpp): ValueError "xcov contains non-finite
// values", then "y_rot contains non-finite values".
inline Result<SpectralNullData> rotated_null(const RotatedArrays& a, const SpectralData& checked) {
    const RotatedView view = rotated_view(a, checked);
    return spectral_null_data(view.data.s, view.data.xcov, view.data.y_rot, view.data.n, view.data.p);
}

// The table items of the three arrays, first in every such entry's signature.
inline constexpr auto kRotatedArrayParams = py::params(py::required(&RotatedArrays::s, "s"),
                                                       py::required(&RotatedArrays::xcov, "xcov"),
                                                       py::required(&RotatedArrays::y_rot, "y_rot"));

}  // namespace tavrel
