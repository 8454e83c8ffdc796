// Python entries of the null-model fits on eigen-rotated data. Every failed check is a RuntimeError with its fixed
// message, except a one-dimensional array that must be contiguous (TypeError from the array view).
#include <string>
#include <tuple>

#include "frame/binder.hpp"
#include "stats/lmm/null_fit.hpp"
#include "stats/lmm/rotated_args.hpp"

namespace tavrel {
namespace {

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
const py::Function lmm_reml_null_f32_fn = py::function<&lmm_reml_null_f32>(
    "lmm_reml_null_f32",
    py::params(kRotatedArrayParams, required(&LmmRemlNullArgs::low, "low"), required(&LmmRemlNullArgs::high, "high"),
               arg(&LmmRemlNullArgs::max_iter, "max_iter"), arg(&LmmRemlNullArgs::tol, "tol")));
const py::Function ml_loglike_null_f32_fn = py::function<&ml_loglike_null_f32>(
    "ml_loglike_null_f32", py::params(kRotatedArrayParams, required(&MlLoglikeNullArgs::log10_lbd, "log10_lbd")));

}  // namespace
}  // namespace tavrel
