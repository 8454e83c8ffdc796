// Admixture on in-memory hard-call genotypes: the EM step of allele frequencies P (m × K) and ancestry proportions
// Q (n × K), its log-likelihoods and metrics, Adam updates, the Adam-accelerated EM fit, and the sketch products
// A·Ω and Aᵀ·Ω of a randomized SVD.
//
// G is m × n bytes (0, 1, 2 copies of the counted allele, 3 missing), read through its strides. P, Q and every
// written matrix are row-major buffers. Every parallel loop runs on the default worker pool; the callers keep the
// interpreter lock (nothing here polls for Ctrl+C or reports progress).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tavrel::admx {

// ---- views ------------------------------------------------------------------------------------------------------

// A two-dimensional array: element [i, j] at base + i·s0 + j·s1 (strides in bytes).
template <class T>
struct Mat {
    T* base = nullptr;
    size_t rows = 0, cols = 0;
    int64_t s0 = 0, s1 = 0;

    T& at(size_t i, size_t j) const {
        using Byte = std::conditional_t<std::is_const_v<T>, const char, char>;
        return *reinterpret_cast<T*>(reinterpret_cast<Byte*>(base) + static_cast<int64_t>(i) * s0 +
                                     static_cast<int64_t>(j) * s1);
    }
    size_t size() const { return rows * cols; }
    // NumPy's C order: row stride cols·sizeof(T), column stride sizeof(T); a dimension of length 1 does not matter,
    // an array with a dimension of length 0 counts as contiguous.
    bool c_contiguous() const {
        if (rows == 0 || cols == 0) return true;
        const auto item = static_cast<int64_t>(sizeof(T));
        if (cols != 1 && s1 != item) return false;
        if (rows != 1 && s0 != item * static_cast<int64_t>(cols)) return false;
        return true;
    }
    // The elements as one row-major block (only for c_contiguous() arrays).
    std::span<T> flat() const { return {base, size()}; }
};

using GenoView = Mat<const uint8_t>;

// A one-dimensional array: element i at base + i·stride (bytes).
template <class T>
struct Vec {
    T* base = nullptr;
    size_t len = 0;
    int64_t stride = sizeof(T);
    bool contiguous() const { return len < 2 || stride == static_cast<int64_t>(sizeof(T)); }
    T& at(size_t i) const {
        using Byte = std::conditional_t<std::is_const_v<T>, const char, char>;
        return *reinterpret_cast<T*>(reinterpret_cast<Byte*>(base) + static_cast<int64_t>(i) * stride);
    }
};

// ---- messages ---------------------------------------------------------------------------------------------------

inline constexpr const char* kKZeroText = "K must be > 0";
inline constexpr const char* kPNotContiguousText = "P not contiguous";
inline constexpr const char* kQNotContiguousText = "Q not contiguous";
inline constexpr const char* kPemNotContiguousText = "p_em is not contiguous";
inline constexpr const char* kQemNotContiguousText = "q_em is not contiguous";
inline constexpr const char* kEmPShapeText = "invalid P shape in EM helper";
inline constexpr const char* kEmQShapeText = "invalid Q shape in EM helper";
inline constexpr const char* kEmOutputSizeText = "invalid EM output buffer size";
inline constexpr const char* kEmScratchSizeText = "invalid EM scratch buffer size";
inline constexpr const char* kOptEmptyText = "invalid empty input matrix for ADAM optimization";
inline constexpr const char* kOptP0NotContiguousText = "P0 not contiguous";
inline constexpr const char* kOptQ0NotContiguousText = "Q0 not contiguous";
inline constexpr const char* kOutNotContiguousText = "output not contiguous";
inline constexpr const char* kOmegaNotContiguousText = "omega not contiguous";
inline constexpr const char* kFNotContiguousText = "f not contiguous";
inline constexpr const char* kGSmallNotContiguousText = "g_small_out not contiguous";
inline constexpr const char* kYOutNotContiguousText = "y_out not contiguous";
inline constexpr const char* kSetThreadsZeroText = "admx_set_threads expects a positive thread count";

// "shape mismatch: G=(m,n), <p>=(r,c), <q>=(r,c)" with the names P/Q (EM, log-likelihood) or P0/Q0 (optimiser).
std::string g_p_q_shape_text(const char* p_name, const char* q_name, size_t gm, size_t gn, size_t pr, size_t pc,
                             size_t qr, size_t qc);
// "[a, b]": a shape as a bracketed list.
std::string shape_list_text(size_t rows, size_t cols);

// ---- constants of the step --------------------------------------------------------------------------------------

template <class T>
struct Clamps;
template <>
struct Clamps<double> {
    static constexpr double h_lo = 1e-12, h_hi = 0.999999999999, d_zero = 1e-14, bias_zero = 1e-14;
};
template <>
struct Clamps<float> {
    static constexpr float h_lo = 1e-6f, h_hi = 0.999999f, d_zero = 1e-8f, bias_zero = 1e-8f;
};
// The range of every updated P and Q entry, in both precisions.
template <class T>
inline constexpr T kEntryLo = static_cast<T>(1e-5);
template <class T>
inline constexpr T kEntryHi = static_cast<T>(0.99999);

// Below lo becomes lo, then above hi becomes hi; a NaN passes both tests.
template <class T>
inline T clamp_entry(T x, T lo, T hi) {
    if (x < lo) x = lo;
    if (x > hi) x = hi;
    return x;
}

// ---- EM step (em.cpp) -------------------------------------------------------------------------------------------

// The double-precision step (admx_em_step / admx_em_step_inplace) after the entry's checks: P_EM into p_em
// (m·K), Q_EM into q_em (n·K). p_em may be p and q_em may be q. K >= 1.
Status em_step_f64(const GenoView& g, std::span<const double> p, std::span<const double> q, size_t K,
                   std::span<double> p_em, std::span<double> q_em);

// The single-precision step of admx_em_step_inplace_f32 and the optimiser, with its own checks (messages above).
// `tile` >= 1: the sample width of the Q accumulation (>= n: one fused sweep over G).
Status em_step_into_f32(const GenoView& g, std::span<const float> p, std::span<const float> q, std::span<float> p_em,
                        std::span<float> q_em, std::span<float> em_counts, std::span<float> em_sums, size_t tile);

// The checks shared by the three EM entries, in their order (outputs null for admx_em_step), then K = 0.
template <class T>
Status check_em_arrays(const GenoView& g, const Mat<const T>& p, const Mat<const T>& q, const Mat<T>* p_em,
                       const Mat<T>* q_em);

// ---- likelihood and metrics (metrics.cpp) -------------------------------------------------------------------------

// Σ_j L_j over the variants, per-variant totals added in variant order (so the value does not depend on the pool).
Result<double> loglikelihood_f64(const GenoView& g, const Mat<const double>& p, const Mat<const double>& q);
Result<double> loglikelihood_f32(const GenoView& g, const Mat<const float>& p, const Mat<const float>& q);
// The same for row-major P (m·K) and Q (n·K) of the optimiser; `per_variant` (m values) and `qt` (Q transposed,
// sized on the first call and then reused) are its work buffers.
Result<double> loglikelihood_f32_flat(const GenoView& g, const float* p, const float* q, size_t K,
                                      std::span<double> per_variant, std::vector<float>& qt);
Result<double> kl_divergence(const Mat<const double>& q1, const Mat<const double>& q2);
Result<double> rmse_f64(const Mat<const double>& q1, const Mat<const double>& q2);
Result<double> rmse_f32(const Mat<const float>& q1, const Mat<const float>& q2);
// Into out (rows·cols, row-major).
void map_p_f32(const Mat<const float>& p, float* out);
void map_q_f32(const Mat<const float>& q, float* out);
// Into out (m values).
void allele_frequency(const GenoView& g, float* out);

// ---- Adam (adam.cpp) ----------------------------------------------------------------------------------------------

template <class T>
struct AdamHyper {
    T alpha, beta1, beta2, epsilon;
    uint64_t t;
};
// Which member runs: its name in the messages, P or Q, the names of its four arrays.
struct AdamMember {
    const char* entry;  // "admx_adam_update_p", ...
    bool is_q;
};
// New-array members: checks, then the step into the three outputs (rows·cols each).
template <class T>
Status adam_update_new(const AdamMember& who, const Mat<const T>& x0, const Mat<const T>& x1, const Mat<const T>& m,
                       const Mat<const T>& v, const AdamHyper<T>& h, std::vector<T>& x_out, std::vector<T>& m_out,
                       std::vector<T>& v_out);
// In-place members: checks, then the step written into x0, m and v.
template <class T>
Status adam_update_inplace(const AdamMember& who, const Mat<T>& x0, const Mat<const T>& x1, const Mat<T>& m,
                           const Mat<T>& v, const AdamHyper<T>& h);

// The per-call bias correction factors c1, c2 from beta1^t, beta2^t (t saturated at 2^31 − 1).
template <class T>
std::pair<T, T> adam_bias_factors(T beta1, T beta2, uint64_t t);
// One Adam pass over rows of K entries on the default pool: x (rows·K) moved toward y with moments m, v; Q rows
// (renormalise) brought back to sum 1. The outputs may be the inputs.
template <class T>
void adam_rows(size_t rows, size_t K, const T* x, const T* y, const T* m, const T* v, T alpha, T beta1, T beta2,
               T epsilon, T c1, T c2, bool renormalise, T* x_out, T* m_out, T* v_out);

// ---- optimiser (optimize.cpp) -----------------------------------------------------------------------------------

struct OptimizeSettings {
    float lr = 0.005f, beta1 = 0.80f, beta2 = 0.88f, epsilon = 1e-8f;
    uint64_t max_iter = 1500, check_every = 5;
    float lr_decay = 0.5f, min_lr = 1e-6f;
    std::optional<uint64_t> tile_cols;
};
struct OptimizeResult {
    std::vector<float> p, q;
    double loglik = 0.0;
    uint64_t iterations = 0;
};
Result<OptimizeResult> adam_optimize_f32(const GenoView& g, const Mat<const float>& p0, const Mat<const float>& q0,
                                         const OptimizeSettings& s);

// ---- sketch products (products.cpp) -------------------------------------------------------------------------------

// Default sample-tile width of the tiled transposed product.
inline constexpr size_t kDefaultProductTile = 1024;

// A·Ω into out (m·k), Ω row-major n·k.
Status a_omega_into(const GenoView& g, std::span<const float> omega, std::span<const float> f, std::span<float> out,
                    size_t k);
// Aᵀ·Ω into out (n·k), Ω row-major m·k, samples in tiles of `tile` (0 counts as 1).
Status at_omega_tiled_into(const GenoView& g, std::span<const float> omega, std::span<const float> f,
                           std::span<float> out, size_t k, size_t tile);
// The untiled Aᵀ·Ω of admx_multiply_at_omega (the same fold with one tile).
Status at_omega_into(const GenoView& g, std::span<const float> omega, std::span<const float> f, std::span<float> out,
                     size_t k);
// The power step: both output sizes are checked before anything is written.
Status power_step_into(const GenoView& g, std::span<const float> omega, std::span<const float> f,
                       std::span<float> y_out, std::span<float> g_small_out, size_t k, size_t tile);

// "shape mismatch: <what> length=<len> expected <want>".
std::string length_mismatch_text(const char* what, size_t len, size_t want);

}  // namespace tavrel::admx
