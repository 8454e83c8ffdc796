// Python entries of the mixed-model chunk scans. Every failed check is a RuntimeError with its fixed message,
// except a one-dimensional array that must be contiguous (TypeError from the array view).
#include <cstdint>
#include <optional>

#include "frame/binder.hpp"
#include "stats/lmm_scan/fastlmm_chunk.hpp"

namespace tavrel {
namespace {

using py::ArrayRO;
using py::arg;
using py::required;

// ---- FaST-LMM chunk scans -------------------------------------------------------------------------------------

template <class T>
MatrixArg<T> matrix_arg(const ArrayRO<T, 2>& a) {
    return MatrixArg<T>{a.data(), a.dim(0), a.dim(1), a.is_c_contiguous()};
}

Result<py::PyRef> chunk_table_array(FastLmmChunkTable&& t) {
    return py::adopt_array(std::move(t.values), {static_cast<int64_t>(t.rows), static_cast<int64_t>(t.cols)});
}

struct FastlmmAssocChunkPyArgs : FastlmmAssocChunkArgs {
    ArrayRO<double, 1> s_array, u1ty_array, u2ty_array;
    ArrayRO<double, 2> u1tx_array, u2tx_array;
    ArrayRO<float, 2> u1tsnp_array, u2tsnp_array;
};

Result<py::PyRef> fastlmm_assoc_chunk_f32(FastlmmAssocChunkPyArgs& a) {
    TV_ASSIGN(a.s, a.s_array.span());
    TV_ASSIGN(a.u1ty, a.u1ty_array.span());
    TV_ASSIGN(a.u2ty, a.u2ty_array.span());
    a.u1tx = matrix_arg(a.u1tx_array);
    a.u2tx = matrix_arg(a.u2tx_array);
    a.u1tsnp_chunk = matrix_arg(a.u1tsnp_array);
    a.u2tsnp_chunk = matrix_arg(a.u2tsnp_array);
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
    a.u1tx = {u1tx.data(), a.u1tx_array.dim(0), a.u1tx_array.dim(1)};
    a.u2tx = {u2tx.data(), a.u2tx_array.dim(0), a.u2tx_array.dim(1)};
    a.snp_chunk = {snp.data(), a.snp_array.dim(0), a.snp_array.dim(1)};
    a.u1t = {u1t.data(), a.u1t_array.dim(0), a.u1t_array.dim(1)};
    TV_ASSIGN(FastLmmChunkTable t, py::without_gil([&] { return run_fastlmm_reml_chunk_f32(a); }));
    return chunk_table_array(std::move(t));
}

using FReml = FastlmmRemlChunkPyArgs;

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
