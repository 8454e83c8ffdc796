#include "math/blas/gemm.hpp"

#include "base/cpu.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace tavrel {

namespace {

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

// Packs rows [i0, i0 + mc) × columns [l0, l0 + kc) of op(A) into mr-row strips: strip s holds, for each l, the mr
// values of rows i0 + s·mr … (zero beyond the last row).
template <class T>
void pack_a(bool ta, const T* a, size_t lda, size_t i0, size_t mc, size_t l0, size_t kc, size_t mr, T* out) {
    for (size_t s = 0; s < mc; s += mr) {
        const size_t rows = std::min(mr, mc - s);
        if (ta) {
            for (size_t l = 0; l < kc; ++l) {
                const T* src = a + (l0 + l) * lda + i0 + s;
                for (size_t r = 0; r < rows; ++r) out[l * mr + r] = src[r];
            }
        } else {
            // Row by row: each source row is read once, in order.
            for (size_t r = 0; r < rows; ++r) {
                const T* src = a + (i0 + s + r) * lda + l0;
                for (size_t l = 0; l < kc; ++l) out[l * mr + r] = src[l];
            }
        }
        for (size_t r = rows; r < mr; ++r)
            for (size_t l = 0; l < kc; ++l) out[l * mr + r] = T(0);
        out += mr * kc;
    }
}

// Packs rows [l0, l0 + kc) × columns [j0, j0 + cols) of op(B) (cols <= NR) into one strip: for each l, NR values.
template <class T, size_t NR>
void pack_b_strip(bool tb, const T* b, size_t ldb, size_t l0, size_t kc, size_t j0, size_t cols, T* out) {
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

// The portable micro-kernel on a whole MR×NR tile.
template <class T, size_t MR, size_t NR>
void micro_portable(size_t kc, const T* ap, const T* bp, T* c, size_t ldc) {
    T acc[MR][NR];
    for (size_t r = 0; r < MR; ++r)
        for (size_t j = 0; j < NR; ++j) acc[r][j] = c[r * ldc + j];
    for (size_t l = 0; l < kc; ++l, ap += MR, bp += NR)
        for (size_t r = 0; r < MR; ++r)
            for (size_t j = 0; j < NR; ++j) acc[r][j] = std::fma(ap[r], bp[j], acc[r][j]);
    for (size_t r = 0; r < MR; ++r)
        for (size_t j = 0; j < NR; ++j) c[r * ldc + j] = acc[r][j];
}

// A whole-tile micro-kernel extended to edge tiles: those run on a copy of the tile, padded with zeros.
template <class T, size_t MR, size_t NR, void (*Whole)(size_t, const T*, const T*, T*, size_t)>
void micro_with_edges(size_t kc, const T* ap, const T* bp, T* c, size_t ldc, size_t rows, size_t cols) {
    if (rows == MR && cols == NR) {
        Whole(kc, ap, bp, c, ldc);
        return;
    }
    alignas(64) T tile[MR * NR];
    for (size_t r = 0; r < MR; ++r)
        for (size_t j = 0; j < NR; ++j) tile[r * NR + j] = (r < rows && j < cols) ? c[r * ldc + j] : T(0);
    Whole(kc, ap, bp, tile, NR);
    for (size_t r = 0; r < rows; ++r)
        for (size_t j = 0; j < cols; ++j) c[r * ldc + j] = tile[r * NR + j];
}

template <class T>
struct AlignedBuffer {
    T* p = nullptr;
    explicit AlignedBuffer(size_t n) : p(static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(64)))) {}
    ~AlignedBuffer() { ::operator delete(p, std::align_val_t(64)); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
};

template <class T>
void blocked(const detail::GemmKernel<T>& kern, bool ta, bool tb, size_t m, size_t n, size_t k, const T* a,
             size_t lda, const T* b, size_t ldb, T beta, T* c, size_t ldc) {
    const size_t mr = kern.mr, nr = kern.nr;
    if (m == 0 || n == 0) return;
    scale_c(m, n, beta, c, ldc);
    if (k == 0) return;

    const size_t kc_max = std::min(kern.kc, k);
    // Row and column blocks are packed in whole strips, so their room is rounded up to the tile.
    const size_t mc_max = (std::min(kern.mc, m) + mr - 1) / mr * mr;
    const size_t nc_max = (std::min(kern.nc, n) + nr - 1) / nr * nr;
    // With one row block each B strip is used right after it is packed, so one strip's room suffices and stays
    // in cache; otherwise the whole panel is kept for the later row blocks.
    const bool one_row_block = m <= kern.mc;
    AlignedBuffer<T> apack(mc_max * kc_max), bpack((one_row_block ? nr : nc_max) * kc_max);

    for (size_t jc = 0; jc < n; jc += kern.nc) {
        const size_t nc = std::min(kern.nc, n - jc);
        for (size_t pc = 0; pc < k; pc += kern.kc) {
            const size_t kc = std::min(kern.kc, k - pc);
            for (size_t ic = 0; ic < m; ic += kern.mc) {
                const size_t mc = std::min(kern.mc, m - ic);
                pack_a(ta, a, lda, ic, mc, pc, kc, mr, apack.p);
                for (size_t jr = 0; jr < nc; jr += nr) {
                    const size_t cols = std::min(nr, nc - jr);
                    T* bstrip = one_row_block ? bpack.p : bpack.p + (jr / nr) * nr * kc;
                    // Each strip is packed just before its first use (while the first row block runs), so a
                    // product with few rows reads B once and the strip is still in cache when used.
                    if (ic == 0) kern.pack_b(tb, b, ldb, pc, kc, jc + jr, cols, bstrip);
                    for (size_t ir = 0; ir < mc; ir += mr)
                        kern.micro(kc, apack.p + (ir / mr) * mr * kc, bstrip, c + (ic + ir) * ldc + jc + jr, ldc,
                                   std::min(mr, mc - ir), cols);
                }
            }
        }
    }
}

// Portable and AVX2 kernels share the 6×16 (float) / 6×8 (double) tile; AVX-512 takes its own, wider one. The
// vector float kernels take deep slices and every row of a block up to ~512 rows at once: measured on the scan
// rotation shapes (64 … 512 rows, both transposes), deeper slices (fewer passes over C) beat keeping the B strip
// in the first-level cache and the A block in the second.
constexpr detail::GemmKernel<float> kPortableF32{
    6, 16, 256, 96, 2048, &micro_with_edges<float, 6, 16, &micro_portable<float, 6, 16>>,
    &pack_b_strip<float, 16>};
constexpr detail::GemmKernel<float> kAvx2F32{6, 16, 1024, 528, 4096,
                                             &micro_with_edges<float, 6, 16, &detail::gemm_micro_avx2_f32>,
                                             &detail::gemm_pack_b_avx2_f32};
constexpr detail::GemmKernel<float> kAvx512F32{
    detail::kGemmAvx512MrF32, detail::kGemmAvx512NrF32, 1024, 512, 4096, &detail::gemm_micro_avx512_f32,
    &detail::gemm_pack_b_avx512_f32};
constexpr detail::GemmKernel<double> kPortableF64{
    6, 8, 256, 72, 1024, &micro_with_edges<double, 6, 8, &micro_portable<double, 6, 8>>,
    &pack_b_strip<double, 8>};
constexpr detail::GemmKernel<double> kAvx2F64{6, 8, 256, 72, 1024,
                                              &micro_with_edges<double, 6, 8, &detail::gemm_micro_avx2_f64>,
                                              &pack_b_strip<double, 8>};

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

const KernelVariant<const GemmKernel<float>*> kGemmF32Variants[3] = {
    {"portable", SimdFeature::None, &kPortableF32},
    {"avx2_fma", SimdFeature::Avx2Fma, &kAvx2F32},
    {"avx512f", SimdFeature::Avx512f, &kAvx512F32},
};
const KernelVariant<const GemmKernel<double>*> kGemmF64Variants[2] = {
    {"portable", SimdFeature::None, &kPortableF64},
    {"avx2_fma", SimdFeature::Avx2Fma, &kAvx2F64},
};

void gemm_f32_blocked(const GemmKernel<float>& kernel, bool ta, bool tb, size_t m, size_t n, size_t k,
                      const float* a, size_t lda, const float* b, size_t ldb, float beta, float* c, size_t ldc) {
    blocked<float>(kernel, ta, tb, m, n, k, a, lda, b, ldb, beta, c, ldc);
}

void gemm_f64_blocked(const GemmKernel<double>& kernel, bool ta, bool tb, size_t m, size_t n, size_t k,
                      const double* a, size_t lda, const double* b, size_t ldb, double beta, double* c,
                      size_t ldc) {
    blocked<double>(kernel, ta, tb, m, n, k, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace detail

void gemm_f32(bool trans_a, bool trans_b, size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b,
              size_t ldb, float beta, float* c, size_t ldc) {
    static const detail::GemmKernel<float>* const kernel = choose_variant(detail::kGemmF32Variants);
    blocked<float>(*kernel, trans_a, trans_b, m, n, k, a, lda, b, ldb, beta, c, ldc);
}

void gemm_f64(bool trans_a, bool trans_b, size_t m, size_t n, size_t k, const double* a, size_t lda,
              const double* b, size_t ldb, double beta, double* c, size_t ldc) {
    static const detail::GemmKernel<double>* const kernel = choose_variant(detail::kGemmF64Variants);
    blocked<double>(*kernel, trans_a, trans_b, m, n, k, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace tavrel
