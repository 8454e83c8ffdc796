#include "math/blas/gemm.hpp"

#include "base/cpu.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace tavrel {

namespace {

// Blocking (Goto's scheme): a KC-deep slice of op(B), NC columns wide, is packed into NR-column strips; an MC×KC
// block of op(A) into MR-row strips; the micro-kernel updates an MR×NR tile of C over the KC slice.
template <class T>
struct Blocking;
template <>
struct Blocking<float> {
    static constexpr size_t MR = 6, NR = 16, KC = 256, MC = 96, NC = 2048;
};
template <>
struct Blocking<double> {
    static constexpr size_t MR = 6, NR = 8, KC = 256, MC = 72, NC = 1024;
};

template <class T>
inline T op_a(bool trans, const T* a, size_t lda, size_t i, size_t l) {
    return trans ? a[l * lda + i] : a[i * lda + l];
}
template <class T>
inline T op_b(bool trans, const T* b, size_t ldb, size_t l, size_t j) {
    return trans ? b[j * ldb + l] : b[l * ldb + j];
}

template <class T>
void scale_c(size_t m, size_t n, T beta, T* c, size_t ldc) {
    for (size_t i = 0; i < m; ++i) {
        T* row = c + i * ldc;
        if (beta == T(0)) std::fill(row, row + n, T(0));
        else
            for (size_t j = 0; j < n; ++j) row[j] = beta * row[j];
    }
}

template <class T>
void reference(bool ta, bool tb, size_t m, size_t n, size_t k, const T* a, size_t lda, const T* b, size_t ldb,
               T beta, T* c, size_t ldc) {
    if (m == 0 || n == 0) return;
    scale_c(m, n, beta, c, ldc);
    for (size_t i = 0; i < m; ++i) {
        T* row = c + i * ldc;
        for (size_t l = 0; l < k; ++l) {
            const T x = op_a(ta, a, lda, i, l);
            for (size_t j = 0; j < n; ++j) row[j] = std::fma(x, op_b(tb, b, ldb, l, j), row[j]);
        }
    }
}

// Packs rows [i0, i0 + mc) × columns [l0, l0 + kc) of op(A) into MR-row strips: strip s holds, for each l, the MR
// values of rows i0 + s·MR … (zero beyond the last row).
template <class T>
void pack_a(bool ta, const T* a, size_t lda, size_t i0, size_t mc, size_t l0, size_t kc, T* out) {
    constexpr size_t MR = Blocking<T>::MR;
    for (size_t s = 0; s < mc; s += MR) {
        const size_t rows = std::min(MR, mc - s);
        for (size_t l = 0; l < kc; ++l) {
            for (size_t r = 0; r < rows; ++r) out[r] = op_a(ta, a, lda, i0 + s + r, l0 + l);
            for (size_t r = rows; r < MR; ++r) out[r] = T(0);
            out += MR;
        }
    }
}

// Packs rows [l0, l0 + kc) × columns [j0, j0 + cols) of op(B) (cols <= NR) into one strip: for each l, NR values.
template <class T>
void pack_b_strip(bool tb, const T* b, size_t ldb, size_t l0, size_t kc, size_t j0, size_t cols, T* out) {
    constexpr size_t NR = Blocking<T>::NR;
    if (!tb) {
        for (size_t l = 0; l < kc; ++l) {
            const T* src = b + (l0 + l) * ldb + j0;
            for (size_t j = 0; j < cols; ++j) out[j] = src[j];
            for (size_t j = cols; j < NR; ++j) out[j] = T(0);
            out += NR;
        }
        return;
    }
    // Transposed: column j of the strip is a contiguous run of row j0 + j of b.
    for (size_t j = 0; j < NR; ++j) {
        if (j < cols) {
            const T* src = b + (j0 + j) * ldb + l0;
            for (size_t l = 0; l < kc; ++l) out[l * NR + j] = src[l];
        } else {
            for (size_t l = 0; l < kc; ++l) out[l * NR + j] = T(0);
        }
    }
}

// The portable micro-kernel: an MR×NR tile of C (leading dimension ldc) updated over kc packed steps.
template <class T>
void micro_portable(size_t kc, const T* ap, const T* bp, T* c, size_t ldc) {
    constexpr size_t MR = Blocking<T>::MR, NR = Blocking<T>::NR;
    T acc[MR][NR];
    for (size_t r = 0; r < MR; ++r)
        for (size_t j = 0; j < NR; ++j) acc[r][j] = c[r * ldc + j];
    for (size_t l = 0; l < kc; ++l, ap += MR, bp += NR)
        for (size_t r = 0; r < MR; ++r)
            for (size_t j = 0; j < NR; ++j) acc[r][j] = std::fma(ap[r], bp[j], acc[r][j]);
    for (size_t r = 0; r < MR; ++r)
        for (size_t j = 0; j < NR; ++j) c[r * ldc + j] = acc[r][j];
}

template <class T>
using MicroKernel = void (*)(size_t kc, const T* ap, const T* bp, T* c, size_t ldc);

template <class T>
struct AlignedBuffer {
    T* p = nullptr;
    explicit AlignedBuffer(size_t n) : p(static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(64)))) {}
    ~AlignedBuffer() { ::operator delete(p, std::align_val_t(64)); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
};

template <class T>
void blocked(MicroKernel<T> micro, bool ta, bool tb, size_t m, size_t n, size_t k, const T* a, size_t lda, const T* b,
             size_t ldb, T beta, T* c, size_t ldc) {
    using B = Blocking<T>;
    constexpr size_t MR = B::MR, NR = B::NR;
    if (m == 0 || n == 0) return;
    scale_c(m, n, beta, c, ldc);
    if (k == 0) return;

    const size_t kc_max = std::min(B::KC, k);
    const size_t mc_max = std::min(B::MC, (m + MR - 1) / MR * MR);
    const size_t nc_max = std::min(B::NC, (n + NR - 1) / NR * NR);
    AlignedBuffer<T> apack(mc_max * kc_max), bpack(nc_max * kc_max);
    alignas(64) T tile[MR * NR];

    for (size_t jc = 0; jc < n; jc += B::NC) {
        const size_t nc = std::min(B::NC, n - jc);
        for (size_t pc = 0; pc < k; pc += B::KC) {
            const size_t kc = std::min(B::KC, k - pc);
            for (size_t ic = 0; ic < m; ic += B::MC) {
                const size_t mc = std::min(B::MC, m - ic);
                pack_a(ta, a, lda, ic, mc, pc, kc, apack.p);
                for (size_t jr = 0; jr < nc; jr += NR) {
                    const size_t cols = std::min(NR, nc - jr);
                    T* bstrip = bpack.p + (jr / NR) * NR * kc;
                    // Each strip is packed just before its first use (while the first row block runs), so a
                    // product with few rows reads B once and the strip is still in cache when used.
                    if (ic == 0) pack_b_strip(tb, b, ldb, pc, kc, jc + jr, cols, bstrip);
                    for (size_t ir = 0; ir < mc; ir += MR) {
                        const size_t rows = std::min(MR, mc - ir);
                        const T* astrip = apack.p + (ir / MR) * MR * kc;
                        T* ctile = c + (ic + ir) * ldc + jc + jr;
                        if (rows == MR && cols == NR) {
                            micro(kc, astrip, bstrip, ctile, ldc);
                            continue;
                        }
                        for (size_t r = 0; r < MR; ++r)
                            for (size_t j = 0; j < NR; ++j)
                                tile[r * NR + j] = (r < rows && j < cols) ? ctile[r * ldc + j] : T(0);
                        micro(kc, astrip, bstrip, tile, NR);
                        for (size_t r = 0; r < rows; ++r)
                            for (size_t j = 0; j < cols; ++j) ctile[r * ldc + j] = tile[r * NR + j];
                    }
                }
            }
        }
    }
}

}  // namespace

namespace detail {

void gemm_f32_reference(bool ta, bool tb, size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b,
                        size_t ldb, float beta, float* c, size_t ldc) {
    reference<float>(ta, tb, m, n, k, a, lda, b, ldb, beta, c, ldc);
}

void gemm_f64_reference(bool ta, bool tb, size_t m, size_t n, size_t k, const double* a, size_t lda,
                        const double* b, size_t ldb, double beta, double* c, size_t ldc) {
    reference<double>(ta, tb, m, n, k, a, lda, b, ldb, beta, c, ldc);
}

const KernelVariant<GemmMicroF32> kGemmMicroF32Variants[2] = {
    {"portable", SimdFeature::None, &micro_portable<float>},
    {"avx2_fma", SimdFeature::Avx2Fma, &gemm_micro_avx2_f32},
};
const KernelVariant<GemmMicroF64> kGemmMicroF64Variants[2] = {
    {"portable", SimdFeature::None, &micro_portable<double>},
    {"avx2_fma", SimdFeature::Avx2Fma, &gemm_micro_avx2_f64},
};

void gemm_f32_blocked(bool use_avx2, bool ta, bool tb, size_t m, size_t n, size_t k, const float* a, size_t lda,
                      const float* b, size_t ldb, float beta, float* c, size_t ldc) {
    blocked<float>(kGemmMicroF32Variants[use_avx2 ? 1 : 0].fn, ta, tb, m, n, k, a, lda, b, ldb, beta, c, ldc);
}

void gemm_f64_blocked(bool use_avx2, bool ta, bool tb, size_t m, size_t n, size_t k, const double* a, size_t lda,
                      const double* b, size_t ldb, double beta, double* c, size_t ldc) {
    blocked<double>(kGemmMicroF64Variants[use_avx2 ? 1 : 0].fn, ta, tb, m, n, k, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace detail

void gemm_f32(bool trans_a, bool trans_b, size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b,
              size_t ldb, float beta, float* c, size_t ldc) {
    static const detail::GemmMicroF32 micro = choose_variant(detail::kGemmMicroF32Variants);
    blocked<float>(micro, trans_a, trans_b, m, n, k, a, lda, b, ldb, beta, c, ldc);
}

void gemm_f64(bool trans_a, bool trans_b, size_t m, size_t n, size_t k, const double* a, size_t lda,
              const double* b, size_t ldb, double beta, double* c, size_t ldc) {
    static const detail::GemmMicroF64 micro = choose_variant(detail::kGemmMicroF64Variants);
    blocked<double>(micro, trans_a, trans_b, m, n, k, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace tavrel
