// The AVX-512F micro-kernel and B packing of the portable single-precision GEMM (this file alone is compiled with
// -mavx512f; the explicit _mm512_fmadd_ps are the only fused operations, as -ffp-contract=off still holds). Called
// only through kGemmF32Variants.
//
// Tile: kMr rows × kNr columns of C, kNr / 16 vectors per row, each lane one element of C, so every element still
// takes its products one fused multiply-add at a time in the order of l. Edge tiles run the same code with fewer
// rows (one instantiation per row count) and masked columns, never touching C outside the tile.
#include <immintrin.h>

#include <utility>

#include "math/blas/gemm.hpp"

// GCC 12 reports the deliberately undefined pass-through operand inside its own AVX-512 shuffle intrinsics.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tavrel::detail {

namespace {

constexpr size_t kMr = kGemmAvx512MrF32, kNr = kGemmAvx512NrF32, kV = kNr / 16;
static_assert(kNr % 16 == 0);
// How far ahead, in floats, packing prefetches each row of a transposed B (measured best of 64 … 256).
constexpr size_t kPrefetchAhead = 128;

// Lane mask of the first `n` lanes (n may exceed 16 or be 0).
inline __mmask16 first_lanes(size_t n) {
    return n >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << n) - 1u);
}

template <size_t R>
void tile(size_t kc, const float* ap, const float* bp, float* c, size_t ldc, const __mmask16* mask) {
    __m512 acc[R][kV];
#pragma GCC unroll 16
    for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (size_t v = 0; v < kV; ++v) acc[r][v] = _mm512_maskz_loadu_ps(mask[v], c + r * ldc + 16 * v);
    for (size_t l = 0; l < kc; ++l, ap += kMr, bp += kNr) {
        __m512 bv[kV];
#pragma GCC unroll 4
        for (size_t v = 0; v < kV; ++v) bv[v] = _mm512_load_ps(bp + 16 * v);
#pragma GCC unroll 16
        for (size_t r = 0; r < R; ++r) {
            const __m512 x = _mm512_set1_ps(ap[r]);
#pragma GCC unroll 4
            for (size_t v = 0; v < kV; ++v) acc[r][v] = _mm512_fmadd_ps(x, bv[v], acc[r][v]);
        }
    }
#pragma GCC unroll 16
    for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (size_t v = 0; v < kV; ++v) _mm512_mask_storeu_ps(c + r * ldc + 16 * v, mask[v], acc[r][v]);
}

using TileFn = void (*)(size_t, const float*, const float*, float*, size_t, const __mmask16*);
// A plain table (no std::array): nothing here may leave an out-of-line library function behind (see
// tests/cpp/check_vector_code.py). fn[r - 1] updates r rows.
struct TileTable {
    TileFn fn[kMr];
};
template <size_t... R>
constexpr TileTable tiles(std::index_sequence<R...>) {
    return {{&tile<R + 1>...}};
}
constexpr TileTable kTiles = tiles(std::make_index_sequence<kMr>());

// Transposes a 16×16 block held as 16 rows: afterwards r[x] holds column x.
__attribute__((always_inline)) inline void transpose16(__m512* r) {
    __m512 t[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
    }
    // Within each 128-bit lane q, r[4g + x] then holds rows 4g … 4g + 3 of column 4q + x.
    for (int g = 0; g < 16; g += 4) {
        r[g] = _mm512_shuffle_ps(t[g], t[g + 2], 0x44);
        r[g + 1] = _mm512_shuffle_ps(t[g], t[g + 2], 0xEE);
        r[g + 2] = _mm512_shuffle_ps(t[g + 1], t[g + 3], 0x44);
        r[g + 3] = _mm512_shuffle_ps(t[g + 1], t[g + 3], 0xEE);
    }
    for (int h = 0; h < 16; h += 8)
        for (int x = 0; x < 4; ++x) {
            t[h + x] = _mm512_shuffle_f32x4(r[h + x], r[h + 4 + x], 0x88);
            t[h + 4 + x] = _mm512_shuffle_f32x4(r[h + x], r[h + 4 + x], 0xDD);
        }
    for (int x = 0; x < 8; ++x) {
        r[x] = _mm512_shuffle_f32x4(t[x], t[8 + x], 0x88);
        r[8 + x] = _mm512_shuffle_f32x4(t[x], t[8 + x], 0xDD);
    }
}

}  // namespace

void gemm_micro_avx512_f32(size_t kc, const float* ap, const float* bp, float* c, size_t ldc, size_t rows,
                           size_t cols) {
    __mmask16 mask[kV];
    for (size_t v = 0; v < kV; ++v) mask[v] = cols > 16 * v ? first_lanes(cols - 16 * v) : __mmask16(0);
    kTiles.fn[rows - 1](kc, ap, bp, c, ldc, mask);
}

void gemm_pack_b_avx512_f32(bool trans_b, const float* b, size_t ldb, size_t l0, size_t kc, size_t j0, size_t cols,
                            float* out) {
    __mmask16 mask[kV];
    for (size_t v = 0; v < kV; ++v) mask[v] = cols > 16 * v ? first_lanes(cols - 16 * v) : __mmask16(0);
    if (!trans_b) {
        for (size_t l = 0; l < kc; ++l, out += kNr) {
            const float* src = b + (l0 + l) * ldb + j0;
            for (size_t v = 0; v < kV; ++v) {
                const __m512 x = mask[v] ? _mm512_maskz_loadu_ps(mask[v], src + 16 * v) : _mm512_setzero_ps();
                _mm512_store_ps(out + 16 * v, x);
            }
        }
        return;
    }
    // Transposed: column j of the strip is a contiguous run of row j0 + j of b, so 16×16 blocks are transposed
    // in registers (missing rows and depths read as zeros, masked loads never touch them). Whole blocks take plain
    // loads; the rows are many short streams, too many for the hardware prefetcher to follow from memory, so each
    // is prefetched kPrefetchAhead floats ahead of its use.
    for (size_t v = 0; v < kV; ++v) {
        const size_t rows = cols > 16 * v ? (cols - 16 * v < 16 ? cols - 16 * v : 16) : 0;
        if (rows == 0) {
            for (size_t l = 0; l < kc; ++l) _mm512_store_ps(out + l * kNr + 16 * v, _mm512_setzero_ps());
            continue;
        }
        const float* src = b + (j0 + 16 * v) * ldb + l0;
        size_t lb = 0;
        if (rows == 16)
            for (; lb + 16 <= kc; lb += 16) {
                __m512 r[16];
                for (size_t t = 0; t < 16; ++t) {
                    r[t] = _mm512_loadu_ps(src + t * ldb + lb);
                    if (lb + kPrefetchAhead < kc)
                        _mm_prefetch(reinterpret_cast<const char*>(src + t * ldb + lb + kPrefetchAhead),
                                     _MM_HINT_T0);
                }
                transpose16(r);
                for (size_t x = 0; x < 16; ++x) _mm512_store_ps(out + (lb + x) * kNr + 16 * v, r[x]);
            }
        for (; lb < kc; lb += 16) {
            const size_t depth = kc - lb < 16 ? kc - lb : 16;
            const __mmask16 dm = first_lanes(depth);
            __m512 r[16];
            for (size_t t = 0; t < 16; ++t)
                r[t] = t < rows ? _mm512_maskz_loadu_ps(dm, src + t * ldb + lb) : _mm512_setzero_ps();
            transpose16(r);
            for (size_t x = 0; x < depth; ++x) _mm512_store_ps(out + (lb + x) * kNr + 16 * v, r[x]);
        }
    }
}

}  // namespace tavrel::detail
