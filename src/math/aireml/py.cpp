// Python entry of the several-kernel AI-REML fit (on dense kernels; the spectral one-kernel fit has its entry with
// the other fits on rotated data, in stats/lmm). It keeps the interpreter lock for the whole call: the only
// parallelism is the BLAS back end's own.
#include <cstring>
#include <tuple>

#include "frame/binder.hpp"
#include "math/aireml/multi.hpp"

namespace tavrel {
namespace {

using py::arg;
using py::required;

struct AiRemlMultiArgs : AiRemlMultiOptions {
    py::ArrayRO<double, 3> k_stack;
    py::ArrayRO<double, 2> xcov;
    py::ArrayRO<double, 1> y;
};

using AiRemlMultiTuple = std::tuple<py::PyRef, double, double, uint64_t, bool>;

Result<AiRemlMultiTuple> ai_reml_multi_f64(const AiRemlMultiArgs& args) {
    const py::ArrayRO<double, 3>& ks = args.k_stack;
    TV_TRY(check_ai_reml_multi_kernels(ks.dim(0), ks.dim(1), ks.dim(2)));
    TV_ASSIGN(const auto y, args.y.span());
    const size_t q = ks.dim(0), n = ks.dim(1);
    TV_TRY(check_ai_reml_multi_design(n, y.size(), args.xcov.dim(0), args.xcov.dim(1)));

    const auto xcov = args.xcov.row_major();
    AiRemlMultiData data;
    data.q = q;
    data.n = n;
    data.p = args.xcov.dim(1);
    data.xcov_rows = args.xcov.dim(0);
    data.xcov = xcov.span();
    data.y = y;
    // Each kernel is copied straight into the fit's own buffer, so a strided stack is never copied as a whole.
    const bool contiguous = ks.is_c_contiguous();
    const auto* base = reinterpret_cast<const char*>(ks.data());
    data.copy_kernel = [&](size_t k, double* dst) {
        if (contiguous) {
            std::memcpy(dst, ks.data() + k * n * n, n * n * sizeof(double));
            return;
        }
        const char* slice = base + static_cast<int64_t>(k) * ks.stride_bytes(0);
        for (size_t i = 0; i < n; ++i) {
            const char* row = slice + static_cast<int64_t>(i) * ks.stride_bytes(1);
            for (size_t j = 0; j < n; ++j)
                std::memcpy(dst + i * n + j, row + static_cast<int64_t>(j) * ks.stride_bytes(2), sizeof(double));
        }
    };
    TV_ASSIGN(AiRemlMultiFit fit, run_ai_reml_multi_f64(data, args));
    TV_ASSIGN(py::PyRef theta, py::adopt_array(std::move(fit.theta)));
    return AiRemlMultiTuple(std::move(theta), fit.ml, fit.reml, fit.iterations, fit.converged);
}

const py::Function ai_reml_multi_f64_fn = py::function<&ai_reml_multi_f64>(
    "ai_reml_multi_f64",
    py::params(required(&AiRemlMultiArgs::k_stack, "k_stack"), required(&AiRemlMultiArgs::xcov, "xcov"),
               required(&AiRemlMultiArgs::y, "y"), arg(&AiRemlMultiOptions::max_iter, "max_iter"),
               arg(&AiRemlMultiOptions::tol, "tol"), arg(&AiRemlMultiOptions::min_var, "min_var"),
               arg(&AiRemlMultiOptions::trace_probes, "trace_probes"),
               arg(&AiRemlMultiOptions::trace_seed, "trace_seed")));
}  // namespace
}  // namespace tavrel
