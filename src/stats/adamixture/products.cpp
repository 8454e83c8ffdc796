// The sketch products of the randomized SVD on hard calls: A·Ω and Aᵀ·Ω with A[i, j] = g[i, j] − 2·f[i] (0 where
// g[i, j] = 3), never materialised: rows of A are decoded into float blocks and multiplied through the portable
// GEMM (per element: samples or variants in increasing order, one fused multiply-add each). A·Ω computes each block
// of rows in one task; Aᵀ·Ω is the tiled transposed fold (transposed_fold.hpp). Both give the same bits for every
// pool size.
#include <algorithm>
#include <vector>

#include "base/checked.hpp"
#include "base/pool.hpp"
#include "math/blas/gemm.hpp"
#include "stats/adamixture/admixture.hpp"
#include "stats/adamixture/decode.hpp"
#include "stats/adamixture/direct_fold.hpp"
#include "stats/adamixture/transposed_fold.hpp"

namespace tavrel::admx {

std::string length_mismatch_text(const char* what, size_t len, size_t want) {
    return std::string("shape mismatch: ") + what + " length=" + std::to_string(len) + " expected " +
           std::to_string(want);
}

namespace {

// Rows of A from the hard calls.
struct HardCallRows {
    const GenoView& g;
    const float* f;
    DecodeHardCallsFn decode = decode_hard_calls();
    void operator()(size_t row, size_t c0, size_t cols, float* dst) const {
        const float two_f = 2.0f * f[row];
        const auto* base = reinterpret_cast<const uint8_t*>(g.base) + static_cast<int64_t>(row) * g.s0;
        if (g.s1 == 1) {
            decode(base + c0, cols, two_f, dst);
        } else {
            for (size_t s = 0; s < cols; ++s) {
                const uint8_t v = base[static_cast<int64_t>(c0 + s) * g.s1];
                dst[s] = v == 3 ? 0.0f : static_cast<float>(v) - two_f;
            }
        }
    }
};

Status check_lengths(std::span<const float> f, size_t m, std::span<const float> omega, size_t omega_len,
                     std::span<float> out, size_t out_len) {
    if (f.size() != m) return runtime_error(length_mismatch_text("f", f.size(), m));
    if (omega.size() != omega_len) return runtime_error(length_mismatch_text("omega", omega.size(), omega_len));
    if (out.size() != out_len) return runtime_error(length_mismatch_text("out", out.size(), out_len));
    return {};
}

Result<size_t> product_elems(size_t a, size_t b) { return buffer_elems(a, b, "sketch product"); }

void a_omega_compute(const GenoView& g, const float* omega, const float* f, float* out, size_t k) {
    const HardCallRows rows{g, f};
    run_in_pool(PoolRef(), [&] { direct_fold(g.rows, g.cols, k, omega, rows, out); });
}

}  // namespace

Status a_omega_into(const GenoView& g, std::span<const float> omega, std::span<const float> f, std::span<float> out,
                    size_t k) {
    TV_ASSIGN(size_t omega_len, product_elems(g.cols, k));
    TV_ASSIGN(size_t out_len, product_elems(g.rows, k));
    TV_TRY(check_lengths(f, g.rows, omega, omega_len, out, out_len));
    a_omega_compute(g, omega.data(), f.data(), out.data(), k);
    return {};
}

Status at_omega_tiled_into(const GenoView& g, std::span<const float> omega, std::span<const float> f,
                           std::span<float> out, size_t k, size_t tile) {
    TV_ASSIGN(size_t omega_len, product_elems(g.rows, k));
    TV_ASSIGN(size_t out_len, product_elems(g.cols, k));
    TV_TRY(check_lengths(f, g.rows, omega, omega_len, out, out_len));
    const HardCallRows rows{g, f.data()};
    return run_in_pool(PoolRef(), [&] {
        return tiled_transposed_fold(g.rows, g.cols, k, omega.data(), tile, rows, out.data());
    });
}

Status at_omega_into(const GenoView& g, std::span<const float> omega, std::span<const float> f, std::span<float> out,
                     size_t k) {
    return at_omega_tiled_into(g, omega, f, out, k, std::max<size_t>(g.cols, 1));
}

Status power_step_into(const GenoView& g, std::span<const float> omega, std::span<const float> f,
                       std::span<float> y_out, std::span<float> g_small_out, size_t k, size_t tile) {
    TV_ASSIGN(size_t omega_len, product_elems(g.cols, k));
    TV_ASSIGN(size_t small_len, product_elems(g.rows, k));
    TV_TRY(check_lengths(f, g.rows, omega, omega_len, g_small_out, small_len));
    // y_out is checked before g_small_out is written, so that a failed call changes neither output.
    if (y_out.size() != omega_len) return runtime_error(length_mismatch_text("out", y_out.size(), omega_len));
    a_omega_compute(g, omega.data(), f.data(), g_small_out.data(), k);
    return at_omega_tiled_into(g, g_small_out, f, y_out, k, tile);
}

}  // namespace tavrel::admx
