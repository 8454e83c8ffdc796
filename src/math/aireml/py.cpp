// Python entries of the AI-REML fits. They keep the interpreter lock for the whole call: the fits are small
// (O(n·p²) per step for the spectral form) and run on the calling thread.
#include <cstdint>
#include <string>
#include <tuple>

#include "frame/binder.hpp"
#include "math/aireml/spectral.hpp"

namespace tavrel {
namespace {

using py::ArrayRO;
using py::arg;
using py::required;

// ---- ai_reml_null_f64 -----------------------------------------------------------------------------------------

inline constexpr std::string_view kMsgXcovRows = "Xcov.n_rows must equal len(y_rot)";
inline constexpr std::string_view kMsgSLength = "len(S) must equal len(y_rot)";

struct AiRemlNullF64Args {
    ArrayRO<double, 1> s;
    ArrayRO<double, 2> xcov;
    ArrayRO<double, 1> y_rot;
    uint64_t max_iter = 100;
    double tol = 1e-6;
    double min_var = 1e-12;
};

using AiRemlNullTuple = std::tuple<double, double, double, double, double, uint64_t, bool>;

Result<AiRemlNullTuple> ai_reml_null_f64(const AiRemlNullF64Args& a) {
    TV_ASSIGN(const auto s, a.s.span());
    TV_ASSIGN(const auto y_rot, a.y_rot.span());
    if (a.xcov.dim(0) != y_rot.size()) return runtime_error(std::string(kMsgXcovRows));
    if (s.size() != y_rot.size()) return runtime_error(std::string(kMsgSLength));
    const auto xcov = a.xcov.row_major();  // a view of a C-ordered array, else a copy in row order
    TV_ASSIGN(const AiRemlNullFit fit, ai_reml_null_from_spectral(s, xcov.span(), y_rot, s.size(), a.xcov.dim(1),
                                                                  a.max_iter, a.tol, a.min_var));
    return AiRemlNullTuple(fit.lbd, fit.ml, fit.reml, fit.c, fit.c_rho, fit.iterations, fit.converged);
}

using Null = AiRemlNullF64Args;
const py::Function ai_reml_null_f64_fn = py::function<&ai_reml_null_f64>(
    "ai_reml_null_f64",
    py::params(required(&Null::s, "s"), required(&Null::xcov, "xcov"), required(&Null::y_rot, "y_rot"),
               arg(&Null::max_iter, "max_iter"), arg(&Null::tol, "tol"), arg(&Null::min_var, "min_var")));

}  // namespace
}  // namespace tavrel
