// Python entries of the null-model fits on eigen-rotated data and of the low-rank (FaST-LMM) null fit. Every failed
// check is a RuntimeError with its fixed message, except a one-dimensional array that must be contiguous (TypeError
// from the array view) and, checked last, NaN or inf in the covariates or the phenotype, which the fits take by
// their column space (ValueError naming the argument).
#include <string>
#include <tuple>

#include "frame/binder.hpp"
#include "math/aireml/spectral.hpp"
#include "stats/lmm/fastlmm.hpp"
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
    TV_ASSIGN(const SpectralData checked, check_rotated_arrays(a));
    if (!(a.low < a.high)) return runtime_error(std::string(kBoundsMessage));
    TV_ASSIGN(const SpectralNullData null, rotated_null(a, checked));
    const NullFit fit = py::without_gil([&] { return fit_reml_null(null, a.low, a.high, a.max_iter, a.tol); });
    return std::tuple{fit.lbd, fit.ml, fit.reml};
}

struct MlLoglikeNullArgs : RotatedArrays {
    double log10_lbd = 0.0;
};

Result<double> ml_loglike_null_f32(const MlLoglikeNullArgs& a) {
    TV_ASSIGN(const SpectralData checked, check_rotated_arrays(a));
    TV_ASSIGN(const SpectralNullData null, rotated_null(a, checked));
    return NullLikelihood(null).ml(a.log10_lbd);
}

// The low-rank null fit: every array may have any layout (a copy in row-major order when needed); the checks follow
// the bounds and the model text, and k > n is refused last (the count n − k of complementary directions would be
// negative).
struct FastLmmRemlNullArgs {
    py::ArrayRO<double, 1> s;
    py::ArrayRO<double, 2> u1tx;
    py::ArrayRO<double, 2> u2tx;
    py::ArrayRO<double, 1> u1ty;
    py::ArrayRO<double, 1> u2ty;
    double low = 0.0;
    double high = 0.0;
    uint64_t max_iter = 50;
    double tol = 1e-2;
    std::string model = "add";
};

Status check_fastlmm_shapes(const FastLmmRemlNullArgs& a) {
    const size_t k = a.s.dim(0), p = a.u1tx.dim(1), n = a.u2ty.dim(0);
    if (k == 0) return runtime_error(std::string(kFastLmmEmptySMessage));
    if (a.u1tx.dim(0) != k) return runtime_error(std::string(kFastLmmU1xRowsMessage));
    if (a.u1ty.dim(0) != k) return runtime_error(std::string(kFastLmmU1yLenMessage));
    if (p == 0) return runtime_error(std::string(kFastLmmNoColumnMessage));
    if (a.u2tx.dim(1) != p) return runtime_error(std::string(kFastLmmColumnsMessage));
    if (a.u2tx.dim(0) != n) return runtime_error(std::string(kFastLmmU2xRowsMessage));
    if (n <= p) return runtime_error(std::string(kFastLmmDofMessage));
    if (k > n) return runtime_error(std::string(kFastLmmRankMessage));
    return {};
}

Result<std::tuple<double, double, double>> fastlmm_reml_null_f32(const FastLmmRemlNullArgs& a) {
    if (!(a.low < a.high)) return runtime_error(std::string(kBoundsMessage));
    TV_TRY(require_genetic_model(a.model));
    TV_TRY(check_fastlmm_shapes(a));
    const auto s = a.s.row_major();
    const auto u1tx = a.u1tx.row_major();
    const auto u2tx = a.u2tx.row_major();
    const auto u1ty = a.u1ty.row_major();
    const auto u2ty = a.u2ty.row_major();
    const size_t k = s.size(), n = u2ty.size(), p = a.u1tx.dim(1);
    TV_ASSIGN(const FastLmmColumnSpaceData null,
              fastlmm_column_space_data(s.data(), u1tx.data(), u2tx.data(), u1ty.data(), u2ty.data(), k, n, p));
    TV_ASSIGN(FastLmmWorkspace ws, fastlmm_workspace_new(k, null.data.p));
    const FastLmmNullFit fit = py::without_gil([&] {
        return fastlmm_reml_null_fit(null.data, ws, a.low, a.high, a.max_iter, a.tol, null.cs.explained);
    });
    return std::tuple{fit.lbd, fit.ml, reml_on_design(fit.reml, null.cs.reml_offset, -kFastLmmRemlFailure)};
}

// The AI-REML fit of both variance components on the same rotated data (its core is math/aireml's); it keeps the
// interpreter lock.
struct AiRemlNullArgs : RotatedArrays {
    uint64_t max_iter = 100;
    double tol = 1e-6;
    double min_var = 1e-12;
};

using AiRemlNullTuple = std::tuple<double, double, double, double, double, uint64_t, bool>;

Result<AiRemlNullTuple> ai_reml_null_f64(const AiRemlNullArgs& a) {
    TV_ASSIGN(RotatedView view, rotated_view(a));
    const SpectralData& d = view.data;
    TV_ASSIGN(const AiRemlNullFit fit,
              ai_reml_null_from_spectral({d.s, d.n}, view.xcov.span(), {d.y_rot, d.n}, d.n, d.p, a.max_iter, a.tol,
                                         a.min_var));
    return AiRemlNullTuple(fit.lbd, fit.ml, fit.reml, fit.c, fit.c_rho, fit.iterations, fit.converged);
}

using py::arg;
using py::required;

const py::Function lmm_reml_null_f32_fn = py::function<&lmm_reml_null_f32>(
    "lmm_reml_null_f32",
    py::params(kRotatedArrayParams, required(&LmmRemlNullArgs::low, "low"), required(&LmmRemlNullArgs::high, "high"),
               arg(&LmmRemlNullArgs::max_iter, "max_iter"), arg(&LmmRemlNullArgs::tol, "tol")));
const py::Function ml_loglike_null_f32_fn = py::function<&ml_loglike_null_f32>(
    "ml_loglike_null_f32", py::params(kRotatedArrayParams, required(&MlLoglikeNullArgs::log10_lbd, "log10_lbd")));
const py::Function ai_reml_null_f64_fn = py::function<&ai_reml_null_f64>(
    "ai_reml_null_f64", py::params(kRotatedArrayParams, arg(&AiRemlNullArgs::max_iter, "max_iter"),
                                   arg(&AiRemlNullArgs::tol, "tol"), arg(&AiRemlNullArgs::min_var, "min_var")));

using F = FastLmmRemlNullArgs;
const py::Function fastlmm_reml_null_f32_fn = py::function<&fastlmm_reml_null_f32>(
    "fastlmm_reml_null_f32",
    py::params(required(&F::s, "s"), required(&F::u1tx, "u1tx"), required(&F::u2tx, "u2tx"),
               required(&F::u1ty, "u1ty"), required(&F::u2ty, "u2ty"), required(&F::low, "low"),
               required(&F::high, "high"), arg(&F::max_iter, "max_iter"), arg(&F::tol, "tol"),
               arg(&F::model, "model")));

}  // namespace
}  // namespace tavrel
