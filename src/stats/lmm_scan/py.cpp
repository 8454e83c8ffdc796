// Python entries of the mixed-model scans on rotated data and of the rotation by U'. Every failed check is a
// RuntimeError with its fixed message, except a one-dimensional array that must be contiguous (TypeError from the
// array view) and, checked last, the covariates and phenotype that the scans take by their column space: NaN or inf
// in them, or (REML scans) as many covariate columns as samples, is a ValueError naming the argument. The rotation keeps the interpreter lock for the whole call (the workers touch only the borrowed
// arrays and their own output rows); the scans release it once for the whole scan.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/checked.hpp"
#include "frame/binder.hpp"
#include "math/linalg/fixed_effects.hpp"
#include "stats/lmm/rotated_args.hpp"
#include "stats/lmm_scan/chunk_scans.hpp"
#include "stats/lmm_scan/fastlmm_chunk.hpp"
#include "stats/lmm_scan/raw_scans.hpp"
#include "stats/lmm_scan/rotate.hpp"

namespace tavrel {
namespace {

using py::arg;
using py::required;

// ---- lmm_rotate_x_y_with_ut_f64 --------------------------------------------------------------------------------

using py::ArrayRO;

// The NumPy arrays bound from Python; the entry fills the base's spans and dimensions from them
// before the rotation runs.
struct LmmRotateXYWithUtF64PyArgs : LmmRotateXYWithUtF64Args {
    ArrayRO<float, 2> u_t_array;
    ArrayRO<double, 2> x_array;
    ArrayRO<double, 1> y_array;
};

// Takes y as a span (TypeError when not contiguous) and reads the dimensions. It then makes
// row-major copies of u_t and x, which live until return so the spans point at them during the
// rotation. The results are handed to NumPy as n × p and n × 1 arrays. The lock is held
// throughout.
Result<std::tuple<py::PyRef, py::PyRef>> lmm_rotate_x_y_with_ut_f64(LmmRotateXYWithUtF64PyArgs& a) {
    TV_ASSIGN(a.y, a.y_array.span());
    a.ut_rows = a.u_t_array.dim(0);
    a.ut_cols = a.u_t_array.dim(1);
    a.x_rows = a.x_array.dim(0);
    a.p = a.x_array.dim(1);
    // Checked before the row-major copies so that a refused call copies nothing.
    TV_TRY(check_lmm_rotate_shapes(a.y.size(), a.x_rows, a.ut_rows, a.ut_cols));
    // The copies must outlive the call below, since a.u_t and a.x are only views into them.
    const auto u_t = a.u_t_array.row_major();
    const auto x = a.x_array.row_major();
    a.u_t = u_t.span();
    a.x = x.span();
    TV_ASSIGN(RotatedXY r, run_lmm_rotate_x_y_with_ut_f64(a));
    const auto n = static_cast<int64_t>(r.n), p = static_cast<int64_t>(r.p);
    TV_ASSIGN(py::PyRef utx, py::adopt_array(std::move(r.utx), {n, p}));
    // U'y is returned as an n × 1 column, not a flat vector.
    TV_ASSIGN(py::PyRef uty, py::adopt_array(std::move(r.uty), {n, 1}));
    return std::tuple{std::move(utx), std::move(uty)};
}

using Rot = LmmRotateXYWithUtF64PyArgs;

const py::Function lmm_rotate_x_y_with_ut_f64_fn = py::function<&lmm_rotate_x_y_with_ut_f64>(
    "lmm_rotate_x_y_with_ut_f64",
    py::params(required(&Rot::u_t_array, "u_t"), required(&Rot::x_array, "x"), required(&Rot::y_array, "y"),
               py::threads(&LmmRotateXYWithUtF64Args::threads)));


// ---- lmm_reml_chunk_f32 / lmm_assoc_chunk_f32 ------------------------------------------------------------------

RotatedChunkF32 chunk_view(const py::ArrayRO<float, 2>& g) {
    // Passes the raw bytes with both byte strides and the contiguity flag, so the scan gets the
    // chunk's layout along with its data.
    return RotatedChunkF32{reinterpret_cast<const char*>(g.data()), g.dim(0), g.dim(1), g.stride_bytes(0),
                           g.stride_bytes(1), g.is_c_contiguous()};
}

// The zero-filled m × k result, written without the lock and then handed to NumPy as it is.
Result<std::vector<double>> chunk_result(size_t m, std::optional<double> nullml) {
    // buffer_elems refuses an m × k that overflows. Example: m = 1000 with nullml gives k = 4 and
    // 4000 cells.
    TV_ASSIGN(const size_t cells, buffer_elems(m, chunk_result_columns(nullml.has_value()), "chunk result"));
    return try_alloc_vector<double>(cells, "chunk result");
}

// Uses the same column count as chunk_result, so the adopted shape matches the buffer's size.
Result<py::PyRef> chunk_result_array(std::vector<double>&& out, size_t m, std::optional<double> nullml) {
    return py::adopt_array(std::move(out), {static_cast<int64_t>(m),
                                            static_cast<int64_t>(chunk_result_columns(nullml.has_value()))});
}

// low and high default to 0.0 here, but the binding makes both required.
struct LmmRemlChunkArgs : RotatedArrays {
    double low = 0.0;
    double high = 0.0;
    py::ArrayRO<float, 2> g_rot_chunk;
    uint64_t max_iter = 50;
    double tol = 1e-2;
    uint64_t threads = 0;
    std::optional<double> nullml;
};

// Checks come in order: the rotated arrays, chunk columns equal to n, bounds, then covariate
// columns. After that the null is built and the result allocated. A positive `threads` gets a
// fresh pool for this call; 0 leaves the pool empty for the scan to choose.
Result<py::PyRef> lmm_reml_chunk_f32(const LmmRemlChunkArgs& a) {
    TV_ASSIGN(const SpectralData checked, check_rotated_arrays(a));
    if (a.g_rot_chunk.dim(1) != checked.n) return runtime_error(std::string(kRemlChunkShapeMessage));
    // Written as !(low < high), so equal bounds and NaN in either bound are both refused; for
    // example low = high = 2 fails.
    if (!(a.low < a.high)) return runtime_error(std::string(kBoundsMessage));
    TV_TRY(check_covariate_columns(checked.n, checked.p, "xcov"));
    TV_ASSIGN(const SpectralNullData null, rotated_null(a, checked));
    const size_t m = a.g_rot_chunk.dim(0);
    TV_ASSIGN(std::vector<double> out, chunk_result(m, a.nullml));
    // A pool of exactly `threads` for this call alone, released when it returns.
    PoolRef pool;
    if (a.threads > 0) {
        TV_ASSIGN(pool, fresh_thread_pool(a.threads));
    }
    const RemlVariantSearch search{a.low, a.high, a.tol, a.max_iter};
    // Only the scan itself runs without the lock; the checks and allocation above need it.
    py::without_gil([&] { reml_chunk_scan(null.data, chunk_view(a.g_rot_chunk), search, a.nullml, pool, out); });
    // Releases the call's own pool before the result is handed to NumPy.
    pool.reset();
    return chunk_result_array(std::move(out), m, a.nullml);
}

struct LmmAssocChunkArgs : RotatedArrays {
    double log10_lbd = 0.0;
    py::ArrayRO<float, 2> g_rot_chunk;
    uint64_t threads = 0;
    std::optional<double> nullml;
};

// The fixed-ratio chunk scan at one λ, checked in its own order. The result buffer is allocated
// before the xcov layout check. It uses pool_for_threads rather than a fresh pool.
Result<py::PyRef> lmm_assoc_chunk_f32(const LmmAssocChunkArgs& a) {
    TV_ASSIGN(SpectralData data, check_rotated_arrays(a));
    if (a.g_rot_chunk.dim(1) != data.n) return runtime_error(std::string(kAssocChunkShapeMessage));
    TV_TRY(check_fixed_ratio_shape(data.n, data.p, a.log10_lbd));
    const size_t m = a.g_rot_chunk.dim(0);
    TV_ASSIGN(std::vector<double> out, chunk_result(m, a.nullml));
    // spectral_null_data reads xcov through its raw pointer as row-major n × p, so any other
    // layout is refused rather than copied.
    if (!a.xcov.is_c_contiguous()) return runtime_error(std::string(kXcovOrderMessage));
    TV_ASSIGN(const SpectralNullData spectral, spectral_null_data(data.s, a.xcov.data(), data.y_rot, data.n, data.p));
    TV_ASSIGN(const FixedRatioNull null, fixed_ratio_null(spectral.data, a.log10_lbd));
    // pool_for_threads gives the pool of `threads`, or the default pool for 0.
    TV_ASSIGN(const PoolRef pool, pool_for_threads(a.threads));
    py::without_gil([&] { fixed_ratio_chunk_scan(null, chunk_view(a.g_rot_chunk), a.nullml, pool, out); });
    return chunk_result_array(std::move(out), m, a.nullml);
}

using Reml = LmmRemlChunkArgs;
using Assoc = LmmAssocChunkArgs;

// kRotatedArrayParams come first, so the shared rotated arrays keep the same names and positions
// across these entries.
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

// ---- lmm_reml_chunk_from_snp_f32 / lmm_assoc_chunk_from_snp_f32 ------------------------------------------------

// The parameters of the scans from raw variants that both share: the raw rows, U', the pool and the null ML.
struct RawVariantArrays {
    // Raw variant rows, m × n, one variant per row.
    py::ArrayRO<float, 2> snp_chunk;
    py::ArrayRO<float, 2> u_t;
    uint64_t threads = 0;
    std::optional<double> nullml;
};

// After the checks of the rotated arrays: the columns of snp_chunk (each scan words it its own way), then u_t
// square of side n.
Status check_raw_variant_shapes(const RawVariantArrays& a, size_t n, std::string_view snp_message) {
    // The snp_chunk columns are checked before u_t, so a caller sees that message first.
    if (a.snp_chunk.dim(1) != n) return runtime_error(std::string(snp_message));
    if (a.u_t.dim(0) != n || a.u_t.dim(1) != n) return runtime_error(std::string(kUtSquareMessage));
    return ok_status();
}

// snp_chunk and u_t in row-major order (copies when they are laid out otherwise), kept for the call.
struct RawRowsView {
    // Each holds either a view or a row-major copy, kept for as long as this object lives.
    py::ArrayRO<float, 2>::RowMajor snp_chunk;
    py::ArrayRO<float, 2>::RowMajor u_t;

    explicit RawRowsView(const RawVariantArrays& a) : snp_chunk(a.snp_chunk.row_major()), u_t(a.u_t.row_major()) {}
    // The blocks point into this view's data, so the view must outlive the scan; the callers keep
    // it as a local.
    RawRowBlocks blocks(size_t m, size_t n, uint64_t block_rows) const {
        return RawRowBlocks{snp_chunk.data(), m, n, u_t.data(), block_rows};
    }
};

struct LmmRemlChunkFromSnpArgs : RotatedArrays, RawVariantArrays {
    double low = 0.0;
    double high = 0.0;
    uint64_t max_iter = 50;
    double tol = 1e-2;
    // The REML scan defaults to 256 rows per rotation block; the fixed-ratio one uses 512.
    uint64_t rotate_block_rows = 256;
};

// Same order as lmm_reml_chunk_f32, but with the raw-row shape checks. The row-major copies are
// made before the result buffer and the pool. The scan returns a Status (MemoryError when its
// block buffer cannot be made), passed on once the lock is back.
Result<py::PyRef> lmm_reml_chunk_from_snp_f32(const LmmRemlChunkFromSnpArgs& a) {
    TV_ASSIGN(const SpectralData checked, check_rotated_arrays(a));
    TV_TRY(check_raw_variant_shapes(a, checked.n, kRemlSnpChunkShapeMessage));
    if (!(a.low < a.high)) return runtime_error(std::string(kBoundsMessage));
    TV_TRY(check_covariate_columns(checked.n, checked.p, "xcov"));
    TV_ASSIGN(const SpectralNullData null, rotated_null(a, checked));
    const RawRowsView raw(a);
    const size_t m = a.snp_chunk.dim(0);
    TV_ASSIGN(std::vector<double> out, chunk_result(m, a.nullml));
    PoolRef pool;
    if (a.threads > 0) {
        TV_ASSIGN(pool, fresh_thread_pool(a.threads));
    }
    const RemlVariantSearch search{a.low, a.high, a.tol, a.max_iter};
    // without_gil hands back the scan's Status, so a failure inside the lockless part still
    // reaches Python as an error.
    TV_TRY(py::without_gil([&] {
        return reml_raw_chunk_scan(null.data, raw.blocks(m, checked.n, a.rotate_block_rows), search, a.nullml, pool,
                                   out);
    }));
    pool.reset();
    return chunk_result_array(std::move(out), m, a.nullml);
}

struct LmmAssocChunkFromSnpArgs : RotatedArrays, RawVariantArrays {
    double log10_lbd = 0.0;
    uint64_t rotate_block_rows = 512;
};

// Like lmm_assoc_chunk_f32 with the raw-row shape checks. The row-major copies of snp_chunk and
// u_t are made only after the xcov checks pass.
Result<py::PyRef> lmm_assoc_chunk_from_snp_f32(const LmmAssocChunkFromSnpArgs& a) {
    TV_ASSIGN(SpectralData data, check_rotated_arrays(a));
    TV_TRY(check_raw_variant_shapes(a, data.n, kAssocSnpChunkShapeMessage));
    TV_TRY(check_fixed_ratio_shape(data.n, data.p, a.log10_lbd));
    const size_t m = a.snp_chunk.dim(0);
    TV_ASSIGN(std::vector<double> out, chunk_result(m, a.nullml));
    if (!a.xcov.is_c_contiguous()) return runtime_error(std::string(kXcovOrderMessage));
    TV_ASSIGN(const SpectralNullData spectral, spectral_null_data(data.s, a.xcov.data(), data.y_rot, data.n, data.p));
    const RawRowsView raw(a);
    TV_ASSIGN(const FixedRatioNull null, fixed_ratio_null(spectral.data, a.log10_lbd));
    TV_ASSIGN(const PoolRef pool, pool_for_threads(a.threads));
    TV_TRY(py::without_gil([&] {
        return fixed_ratio_raw_chunk_scan(null, raw.blocks(m, data.n, a.rotate_block_rows), a.nullml, pool, out);
    }));
    return chunk_result_array(std::move(out), m, a.nullml);
}

using RemlSnp = LmmRemlChunkFromSnpArgs;
using AssocSnp = LmmAssocChunkFromSnpArgs;
using Raw = RawVariantArrays;

const py::Function lmm_reml_chunk_from_snp_f32_fn = py::function<&lmm_reml_chunk_from_snp_f32>(
    "lmm_reml_chunk_from_snp_f32",
    py::params(kRotatedArrayParams, required(&RemlSnp::low, "low"), required(&RemlSnp::high, "high"),
               required(&Raw::snp_chunk, "snp_chunk"), required(&Raw::u_t, "u_t"),
               arg(&RemlSnp::max_iter, "max_iter"), arg(&RemlSnp::tol, "tol"), py::threads(&Raw::threads),
               arg(&Raw::nullml, "nullml"), arg(&RemlSnp::rotate_block_rows, "rotate_block_rows")));
const py::Function lmm_assoc_chunk_from_snp_f32_fn = py::function<&lmm_assoc_chunk_from_snp_f32>(
    "lmm_assoc_chunk_from_snp_f32",
    py::params(kRotatedArrayParams, required(&AssocSnp::log10_lbd, "log10_lbd"),
               required(&Raw::snp_chunk, "snp_chunk"), required(&Raw::u_t, "u_t"), py::threads(&Raw::threads),
               arg(&Raw::nullml, "nullml"), arg(&AssocSnp::rotate_block_rows, "rotate_block_rows")));

// ---- FaST-LMM chunk scans -------------------------------------------------------------------------------------

template <class T>
MatrixArg<T> matrix_arg(const ArrayRO<T, 2>& a) {
    // Carries only the pointer, shape and contiguity flag, with no strides, so the receiving code
    // knows whether the rows are packed.
    return MatrixArg<T>{a.data(), a.dim(0), a.dim(1), a.is_c_contiguous()};
}

// Adopts the table's values under its own rows × cols shape.
Result<py::PyRef> chunk_table_array(FastLmmChunkTable&& t) {
    return py::adopt_array(std::move(t.values), {static_cast<int64_t>(t.rows), static_cast<int64_t>(t.cols)});
}

struct FastlmmAssocChunkPyArgs : FastlmmAssocChunkArgs {
    ArrayRO<double, 1> s_array, u1ty_array, u2ty_array;
    ArrayRO<double, 2> u1tx_array, u2tx_array;
    ArrayRO<float, 2> u1tsnp_array, u2tsnp_array;
};

// One-dimensional arrays become spans (TypeError when not contiguous), and the two-dimensional
// ones pass through matrix_arg without copying. The whole run, checks inside it included, happens
// without the lock.
Result<py::PyRef> fastlmm_assoc_chunk_f32(FastlmmAssocChunkPyArgs& a) {
    TV_ASSIGN(a.s, a.s_array.span());
    TV_ASSIGN(a.u1ty, a.u1ty_array.span());
    TV_ASSIGN(a.u2ty, a.u2ty_array.span());
    a.u1tx = matrix_arg(a.u1tx_array);
    a.u2tx = matrix_arg(a.u2tx_array);
    a.u1tsnp_chunk = matrix_arg(a.u1tsnp_array);
    a.u2tsnp_chunk = matrix_arg(a.u2tsnp_array);
    // The Result crosses the lockless section and is unwrapped once the lock is back.
    TV_ASSIGN(FastLmmChunkTable t, py::without_gil([&] { return run_fastlmm_assoc_chunk_f32(a); }));
    return chunk_table_array(std::move(t));
}

using FAssoc = FastlmmAssocChunkPyArgs;

const py::Function fastlmm_assoc_chunk_f32_fn = py::function<&fastlmm_assoc_chunk_f32>(
    "fastlmm_assoc_chunk_f32",
    py::params(required(&FAssoc::s_array, "s"), required(&FAssoc::u1tx_array, "u1tx"),
               required(&FAssoc::u2tx_array, "u2tx"), required(&FAssoc::u1ty_array, "u1ty"),
               required(&FAssoc::u2ty_array, "u2ty"), required(&FAssoc::log10_lbd, "log10_lbd"),
               required(&FAssoc::u1tsnp_array, "u1tsnp_chunk"), required(&FAssoc::u2tsnp_array, "u2tsnp_chunk"),
               py::threads(&FAssoc::threads), arg(&FAssoc::nullml, "nullml")));

// Every array of the REML scan is read in row-major order: a copy when its layout is another (one-dimensional
// ones included).
struct FastlmmRemlChunkPyArgs : FastlmmRemlChunkArgs {
    ArrayRO<double, 1> s_array, u1ty_array, u2ty_array;
    ArrayRO<double, 2> u1tx_array, u2tx_array;
    ArrayRO<float, 2> snp_array, u1t_array;
};

// Every array is taken in row-major order first. The copies live until return, so the views stored
// in `a` stay valid while the scan runs without the lock.
Result<py::PyRef> fastlmm_reml_chunk_f32(FastlmmRemlChunkPyArgs& a) {
    const auto s = a.s_array.row_major();
    const auto u1ty = a.u1ty_array.row_major();
    const auto u2ty = a.u2ty_array.row_major();
    const auto u1tx = a.u1tx_array.row_major();
    const auto u2tx = a.u2tx_array.row_major();
    const auto snp = a.snp_array.row_major();
    const auto u1t = a.u1t_array.row_major();
    a.s = s.span();
    a.u1ty = u1ty.span();
    a.u2ty = u2ty.span();
    // The dimensions come from the original arrays, since the row-major form keeps their shape.
    a.u1tx = {u1tx.data(), a.u1tx_array.dim(0), a.u1tx_array.dim(1)};
    a.u2tx = {u2tx.data(), a.u2tx_array.dim(0), a.u2tx_array.dim(1)};
    a.snp_chunk = {snp.data(), a.snp_array.dim(0), a.snp_array.dim(1)};
    a.u1t = {u1t.data(), a.u1t_array.dim(0), a.u1t_array.dim(1)};
    TV_ASSIGN(FastLmmChunkTable t, py::without_gil([&] { return run_fastlmm_reml_chunk_f32(a); }));
    return chunk_table_array(std::move(t));
}

using FReml = FastlmmRemlChunkPyArgs;

// Only this entry takes a `model` argument; low and high are required, and the rest keep the
// defaults of the argument struct.
const py::Function fastlmm_reml_chunk_f32_fn = py::function<&fastlmm_reml_chunk_f32>(
    "fastlmm_reml_chunk_f32",
    py::params(required(&FReml::s_array, "s"), required(&FReml::u1tx_array, "u1tx"),
               required(&FReml::u2tx_array, "u2tx"), required(&FReml::u1ty_array, "u1ty"),
               required(&FReml::u2ty_array, "u2ty"), required(&FReml::snp_array, "snp_chunk"),
               required(&FReml::u1t_array, "u1t"), required(&FReml::low, "low"), required(&FReml::high, "high"),
               arg(&FReml::max_iter, "max_iter"), arg(&FReml::tol, "tol"), py::threads(&FReml::threads),
               arg(&FReml::nullml, "nullml"), arg(&FReml::model, "model")));

}  // namespace
}  // namespace tavrel
