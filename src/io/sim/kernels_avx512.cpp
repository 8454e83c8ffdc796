// AVX-512 variant of the simulation's keystream: sixteen ChaCha12 blocks at a time, block first + l in lane l of
// every register (native rotations), then each 256-bit half goes through an 8 × 8 transpose so that the words
// leave in block order. The same words as chacha_block.
#include <immintrin.h>

#include "io/sim/kernels.hpp"

// GCC 12 reports the undefined pass-through operand inside the unmasked _mm512_rol_epi32 and
// _mm512_extracti64x4_epi64 as uninitialised (an unmasked operation never reads it).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tavrel {

namespace {

// One ChaCha quarter round on sixteen blocks at once. Each 32-bit lane is a separate block, so
// lane l of a, b, c and d always belongs to block first + l. The rotations by 16, 12, 8 and 7 use
// the native AVX-512 rotate rather than shifts and an OR.
inline void quarter(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
    a = _mm512_add_epi32(a, b);
    d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 16);
    c = _mm512_add_epi32(c, d);
    b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 12);
    a = _mm512_add_epi32(a, b);
    d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 8);
    c = _mm512_add_epi32(c, d);
    b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 7);
}

// Rows r[0..7] hold word w of eight blocks (lane = block); afterwards r[l] holds words 0..7 of block l.
inline void transpose8(__m256i r[8]) {
    // The 32-bit unpacks pair words of neighbouring rows, and the 64-bit unpacks gather four words
    // of one block, both inside each 128-bit lane. The low 128-bit lane ends up holding blocks
    // 0..3 and the high lane blocks 4..7.
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    // Selector 0x20 joins the low 128-bit lanes of u0..u3 and u4..u7, which gives words 0..7 of
    // blocks 0..3. Selector 0x31 below joins the high lanes, which gives blocks 4..7.
    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

void sixteen_blocks(const uint32_t key[8], uint64_t first, uint32_t* out) {
    // The buffers must be 64-byte aligned because _mm512_load_si512 is an aligned load.
    alignas(64) uint32_t lo[16], hi[16];
    for (int l = 0; l < 16; ++l) {
        // The counter is added in 64 bits before it is split, so a carry reaches the high word in
        // each lane. With first = 2^32 − 1, lane 0 gets lo = 2^32 − 1 and hi = 0, and lane 1 gets
        // lo = 0 and hi = 1.
        const uint64_t c = first + static_cast<uint64_t>(l);
        lo[l] = static_cast<uint32_t>(c);
        hi[l] = static_cast<uint32_t>(c >> 32);
    }
    __m512i init[16];
    // The standard ChaCha constant words fill rows 0..3. The key follows, then the split counter,
    // then two zero words for stream 0.
    init[0] = _mm512_set1_epi32(0x61707865);
    init[1] = _mm512_set1_epi32(0x3320646e);
    init[2] = _mm512_set1_epi32(0x79622d32);
    init[3] = _mm512_set1_epi32(0x6b206574);
    for (int i = 0; i < 8; ++i) init[4 + i] = _mm512_set1_epi32(static_cast<int>(key[i]));
    init[12] = _mm512_load_si512(lo);
    init[13] = _mm512_load_si512(hi);
    init[14] = _mm512_setzero_si512();
    init[15] = _mm512_setzero_si512();
    __m512i x0 = init[0], x1 = init[1], x2 = init[2], x3 = init[3], x4 = init[4], x5 = init[5], x6 = init[6],
            x7 = init[7], x8 = init[8], x9 = init[9], x10 = init[10], x11 = init[11], x12 = init[12],
            x13 = init[13], x14 = init[14], x15 = init[15];
    // Six passes, each of four column and four diagonal quarter rounds, make the twelve rounds.
    for (int r = 0; r < 6; ++r) {
        quarter(x0, x4, x8, x12);
        quarter(x1, x5, x9, x13);
        quarter(x2, x6, x10, x14);
        quarter(x3, x7, x11, x15);
        quarter(x0, x5, x10, x15);
        quarter(x1, x6, x11, x12);
        quarter(x2, x7, x8, x13);
        quarter(x3, x4, x9, x14);
    }
    const __m512i x[16] = {x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15};
    for (int half = 0; half < 2; ++half) {
        __m256i a[8], b[8];
        for (int i = 0; i < 8; ++i) {
            // The feed-forward adds the input state back in. init still holds that input because
            // the rounds worked only on the copies x0..x15.
            const __m512i wa = _mm512_add_epi32(x[i], init[i]);
            const __m512i wb = _mm512_add_epi32(x[8 + i], init[8 + i]);
            // Half 0 takes lanes 0..7, which are blocks first..first+7, and half 1 takes lanes
            // 8..15. a gets words 0..7 of those blocks and b gets words 8..15.
            a[i] = half == 0 ? _mm512_castsi512_si256(wa) : _mm512_extracti64x4_epi64(wa, 1);
            b[i] = half == 0 ? _mm512_castsi512_si256(wb) : _mm512_extracti64x4_epi64(wb, 1);
        }
        transpose8(a);
        transpose8(b);
        // Block l of the half lands at out + 128·half + 16·l, with words 0..7 from a[l] followed
        // by words 8..15 from b[l]. Block 11 (half 1, l = 3) starts at word 176 = 16·11.
        uint32_t* o = out + 128 * half;
        for (int l = 0; l < 8; ++l) {
            // Unaligned stores, since out carries no alignment requirement.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 16 * l), a[l]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 16 * l + 8), b[l]);
        }
    }
}

}  // namespace

void chacha12_blocks_avx512(const uint32_t key[8], uint64_t first_block, size_t n_blocks, uint32_t* out) {
    size_t b = 0;
    // Each full group writes its 256 words straight into out.
    for (; b + 16 <= n_blocks; b += 16) sixteen_blocks(key, first_block + b, out + 16 * b);
    // A short tail still costs a full sixteen-block pass, written into the 256-word stack buffer.
    // Only the needed words are copied, so nothing beyond n_blocks·16 words of out is written:
    // n_blocks = 20 computes blocks 16..31 and copies 64 words.
    if (b < n_blocks) {
        uint32_t tail[16 * 16];
        sixteen_blocks(key, first_block + b, tail);
        for (size_t i = 0; i < (n_blocks - b) * 16; ++i) out[16 * b + i] = tail[i];
    }
}

}  // namespace tavrel

#pragma GCC diagnostic pop
