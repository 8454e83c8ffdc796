// Python entries of the mixed-model scans on rotated data. Every failed check is a RuntimeError with its fixed
// message, except a one-dimensional array that must be contiguous (TypeError from the array view).
#include <optional>
#include <string>
#include <vector>

#include "base/checked.hpp"
#include "frame/binder.hpp"
#include "stats/lmm/rotated_args.hpp"
#include "stats/lmm_scan/chunk_scans.hpp"

namespace tavrel {
namespace {

using py::arg;
using py::required;

// ---- lmm_reml_chunk_f32 / lmm_assoc_chunk_f32 ------------------------------------------------------------------

RotatedChunkF32 chunk_view(const py::ArrayRO<float, 2>& g) {
    return RotatedChunkF32{reinterpret_cast<const char*>(g.data()), g.dim(0), g.dim(1), g.stride_bytes(0),
                           g.stride_bytes(1), g.is_c_contiguous()};
}

// The zero-filled m × k result, written without the lock and then handed to NumPy as it is.
Result<std::vector<double>> chunk_result(size_t m, std::optional<double> nullml) {
    TV_ASSIGN(const size_t cells, buffer_elems(m, chunk_result_columns(nullml.has_value()), "chunk result"));
    return try_alloc_vector<double>(cells, "chunk result");
}

Result<py::PyRef> chunk_result_array(std::vector<double>&& out, size_t m, std::optional<double> nullml) {
    return py::adopt_array(std::move(out), {static_cast<int64_t>(m),
                                            static_cast<int64_t>(chunk_result_columns(nullml.has_value()))});
}

struct LmmRemlChunkArgs : RotatedArrays {
    double low = 0.0;
    double high = 0.0;
    py::ArrayRO<float, 2> g_rot_chunk;
    uint64_t max_iter = 50;
    double tol = 1e-2;
    uint64_t threads = 0;
    std::optional<double> nullml;
};

Result<py::PyRef> lmm_reml_chunk_f32(const LmmRemlChunkArgs& a) {
    TV_ASSIGN(const SpectralData checked, check_rotated_arrays(a));
    if (a.g_rot_chunk.dim(1) != checked.n) return runtime_error(std::string(kRemlChunkShapeMessage));
    if (!(a.low < a.high)) return runtime_error(std::string(kBoundsMessage));
    const RotatedView view = rotated_view(a, checked);
    const size_t m = a.g_rot_chunk.dim(0);
    TV_ASSIGN(std::vector<double> out, chunk_result(m, a.nullml));
    // A pool of exactly `threads` for this call alone, released when it returns.
    PoolRef pool;
    if (a.threads > 0) {
        TV_ASSIGN(pool, fresh_thread_pool(a.threads));
    }
    const RemlVariantSearch search{a.low, a.high, a.tol, a.max_iter};
    py::without_gil([&] { reml_chunk_scan(view.data, chunk_view(a.g_rot_chunk), search, a.nullml, pool, out); });
    pool.reset();
    return chunk_result_array(std::move(out), m, a.nullml);
}

struct LmmAssocChunkArgs : RotatedArrays {
    double log10_lbd = 0.0;
    py::ArrayRO<float, 2> g_rot_chunk;
    uint64_t threads = 0;
    std::optional<double> nullml;
};

Result<py::PyRef> lmm_assoc_chunk_f32(const LmmAssocChunkArgs& a) {
    TV_ASSIGN(SpectralData data, check_rotated_arrays(a));
    if (a.g_rot_chunk.dim(1) != data.n) return runtime_error(std::string(kAssocChunkShapeMessage));
    TV_TRY(check_fixed_ratio_shape(data.n, data.p, a.log10_lbd));
    const size_t m = a.g_rot_chunk.dim(0);
    TV_ASSIGN(std::vector<double> out, chunk_result(m, a.nullml));
    if (!a.xcov.is_c_contiguous()) return runtime_error(std::string(kXcovOrderMessage));
    data.xcov = a.xcov.data();
    TV_ASSIGN(const FixedRatioNull null, fixed_ratio_null(data, a.log10_lbd));
    TV_ASSIGN(const PoolRef pool, pool_for_threads(a.threads));
    py::without_gil([&] { fixed_ratio_chunk_scan(null, chunk_view(a.g_rot_chunk), a.nullml, pool, out); });
    return chunk_result_array(std::move(out), m, a.nullml);
}

using Reml = LmmRemlChunkArgs;
using Assoc = LmmAssocChunkArgs;

const py::Function lmm_reml_chunk_f32_fn = py::function<&lmm_reml_chunk_f32>(
    "lmm_reml_chunk_f32",
    py::params(kRotatedArrayParams, required(&Reml::low, "low"), required(&Reml::high, "high"),
               required(&Reml::g_rot_chunk, "g_rot_chunk"), arg(&Reml::max_iter, "max_iter"),
               arg(&Reml::tol, "tol"), py::threads(&Reml::threads), arg(&Reml::nullml, "nullml")));
const py::Function lmm_assoc_chunk_f32_fn = py::function<&lmm_assoc_chunk_f32>(
    "lmm_assoc_chunk_f32",
    py::params(kRotatedArrayParams, required(&Assoc::log10_lbd, "log10_lbd"),
               required(&Assoc::g_rot_chunk, "g_rot_chunk"), py::threads(&Assoc::threads),
               arg(&Assoc::nullml, "nullml")));

}  // namespace
}  // namespace tavrel
