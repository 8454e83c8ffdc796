// Python entries of the null-model fits on eigen-rotated data. Every failed check is a RuntimeError with its fixed
// message, except a one-dimensional array that must be contiguous (TypeError from the array view).
#include <string>
#include <tuple>

#include "frame/binder.hpp"
#include "stats/lmm/null_fit.hpp"

namespace tavrel {
namespace {

// The rotated null-model arrays with their checks: s and y_rot contiguous (in that order), then the row count of
// xcov and the length of s against len(y_rot). xcov is read in row-major order (a copy when it is not C-ordered).
struct RotatedArrays {
    py::ArrayRO<double, 1> s;
    py::ArrayRO<double, 2> xcov;
    py::ArrayRO<double, 1> y_rot;
};

struct RotatedView {
    py::ArrayRO<double, 2>::RowMajor xcov;
    SpectralData data;
};

Result<RotatedView> rotated_view(const RotatedArrays& a) {
    TV_ASSIGN(auto s, a.s.span());
    TV_ASSIGN(auto y, a.y_rot.span());
    if (a.xcov.dim(0) != y.size()) return runtime_error(std::string(kXcovRowsMessage));
    if (s.size() != y.size()) return runtime_error(std::string(kEigenLengthMessage));
    RotatedView view{a.xcov.row_major(), {}};
    view.data = SpectralData{s.data(), view.xcov.data(), y.data(), y.size(), a.xcov.dim(1)};
    return view;
}

struct LmmRemlNullArgs : RotatedArrays {
    double low = 0.0;
    double high = 0.0;
    uint64_t max_iter = 50;
    double tol = 1e-2;
};

Result<std::tuple<double, double, double>> lmm_reml_null_f32(const LmmRemlNullArgs& a) {
    TV_ASSIGN(RotatedView view, rotated_view(a));
    if (!(a.low < a.high)) return runtime_error(std::string(kBoundsMessage));
    const NullFit fit = py::without_gil([&] { return fit_reml_null(view.data, a.low, a.high, a.max_iter, a.tol); });
    return std::tuple{fit.lbd, fit.ml, fit.reml};
}

struct MlLoglikeNullArgs : RotatedArrays {
    double log10_lbd = 0.0;
};

Result<double> ml_loglike_null_f32(const MlLoglikeNullArgs& a) {
    TV_ASSIGN(RotatedView view, rotated_view(a));
    return ml_loglike_rotated(a.log10_lbd, view.data);
}

using py::arg;
using py::required;
using R = RotatedArrays;

constexpr auto kRotatedArrays =
    py::params(required(&R::s, "s"), required(&R::xcov, "xcov"), required(&R::y_rot, "y_rot"));

const py::Function lmm_reml_null_f32_fn = py::function<&lmm_reml_null_f32>(
    "lmm_reml_null_f32",
    py::params(kRotatedArrays, required(&LmmRemlNullArgs::low, "low"), required(&LmmRemlNullArgs::high, "high"),
               arg(&LmmRemlNullArgs::max_iter, "max_iter"), arg(&LmmRemlNullArgs::tol, "tol")));
const py::Function ml_loglike_null_f32_fn = py::function<&ml_loglike_null_f32>(
    "ml_loglike_null_f32", py::params(kRotatedArrays, required(&MlLoglikeNullArgs::log10_lbd, "log10_lbd")));

}  // namespace
}  // namespace tavrel
