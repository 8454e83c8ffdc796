// AVX2 variants of the simulation's kernels. Keystream: eight ChaCha12 blocks at a time, block first + l in lane l
// of every register, then an 8 × 8 transpose per half of the state so that the words leave in block order.
// Accumulation: 64 columns at a time in eight registers of running sums, each column summed over the rows in
// order with a separate multiply and add (the file is compiled without FMA).
#include <immintrin.h>

#include "io/sim/kernels.hpp"

namespace tavrel {

namespace {

inline __m256i rotl16(__m256i x) {
    const __m256i shuf = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4,
                                          5, 10, 11, 8, 9, 14, 15, 12, 13);
    return _mm256_shuffle_epi8(x, shuf);
}
inline __m256i rotl8(__m256i x) {
    const __m256i shuf = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2, 7, 4, 5,
                                          6, 11, 8, 9, 10, 15, 12, 13, 14);
    return _mm256_shuffle_epi8(x, shuf);
}
// R must be 1..31 so both shifts stay in range. quarter uses this for 12 and 7, and the
// byte-shuffle helpers above for the other two rotations.
template <int R>
inline __m256i rotl(__m256i x) {
    return _mm256_or_si256(_mm256_slli_epi32(x, R), _mm256_srli_epi32(x, 32 - R));
}

// Every lane holds a different block, so one call performs the same quarter round on eight blocks
// at once.
inline void quarter(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
    a = _mm256_add_epi32(a, b);
    d = rotl16(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d);
    b = rotl<12>(_mm256_xor_si256(b, c));
    a = _mm256_add_epi32(a, b);
    d = rotl8(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d);
    b = rotl<7>(_mm256_xor_si256(b, c));
}

// Rows r[0..7] hold word w of blocks 0..7 (lane = block); afterwards r[l] holds words 0..7 of block l.
inline void transpose8(__m256i r[8]) {
    // The 32-bit and then 64-bit unpacks transpose each 128-bit half. The permutes then join the
    // low halves of both inputs for rows 0..3 and the high halves for rows 4..7.
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Writes 128 words, with block first + l at out + 16 * l.
void eight_blocks(const uint32_t key[8], uint64_t first, uint32_t* out) {
    uint32_t lo[8], hi[8];
    // Each lane's counter is split into low and high 32-bit words; first + l wraps modulo 2^64
    // like any uint64_t sum.
    for (int l = 0; l < 8; ++l) {
        const uint64_t c = first + static_cast<uint64_t>(l);
        lo[l] = static_cast<uint32_t>(c);
        hi[l] = static_cast<uint32_t>(c >> 32);
    }
    __m256i init[16];
    // Words 0..3 are fixed constants and 4..11 the key, the same in every lane. Words 12 and 13
    // carry the per-lane counter, and 14 and 15 are zero (stream 0).
    init[0] = _mm256_set1_epi32(0x61707865);
    init[1] = _mm256_set1_epi32(0x3320646e);
    init[2] = _mm256_set1_epi32(0x79622d32);
    init[3] = _mm256_set1_epi32(0x6b206574);
    for (int i = 0; i < 8; ++i) init[4 + i] = _mm256_set1_epi32(static_cast<int>(key[i]));
    init[12] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo));
    init[13] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi));
    init[14] = _mm256_setzero_si256();
    init[15] = _mm256_setzero_si256();
    __m256i x0 = init[0], x1 = init[1], x2 = init[2], x3 = init[3], x4 = init[4], x5 = init[5], x6 = init[6],
            x7 = init[7], x8 = init[8], x9 = init[9], x10 = init[10], x11 = init[11], x12 = init[12],
            x13 = init[13], x14 = init[14], x15 = init[15];
    // Six passes, each a column round followed by a diagonal round, give twelve rounds in all.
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
    __m256i a[8] = {x0, x1, x2, x3, x4, x5, x6, x7};
    __m256i b[8] = {x8, x9, x10, x11, x12, x13, x14, x15};
    // The initial state is added back word by word before output.
    for (int i = 0; i < 8; ++i) {
        a[i] = _mm256_add_epi32(a[i], init[i]);
        b[i] = _mm256_add_epi32(b[i], init[8 + i]);
    }
    // a holds words 0..7 and b words 8..15 of all eight blocks, so each half is transposed
    // separately and the two halves of block l are stored side by side.
    transpose8(a);
    transpose8(b);
    for (int l = 0; l < 8; ++l) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * l), a[l]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * l + 8), b[l]);
    }
}

}  // namespace

void chacha12_blocks_avx2(const uint32_t key[8], uint64_t first_block, size_t n_blocks, uint32_t* out) {
    size_t b = 0;
    // With n_blocks = 11 the loop writes blocks 0..7 directly. Then b = 8, and the tail computes
    // blocks 8..15 into a buffer and copies only 3 × 16 = 48 words, so out is never written past
    // its end.
    for (; b + 8 <= n_blocks; b += 8) eight_blocks(key, first_block + b, out + 16 * b);
    if (b < n_blocks) {
        uint32_t tail[8 * 16];
        eight_blocks(key, first_block + b, tail);
        for (size_t i = 0; i < (n_blocks - b) * 16; ++i) out[16 * b + i] = tail[i];
    }
}

void accumulate_columns_avx2(const int8_t* g, size_t n, size_t m, const float* beta, size_t lo, size_t w, float* y) {
    // Loads exactly 8 bytes, sign-extends them to int32 and converts to float, so no byte past
    // column t + 7 is read.
    auto widen = [](const int8_t* p) {
        return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    };
    size_t t = 0;
    // Chunks of 64 columns keep eight independent accumulators across the rows. Each lane is one
    // column summed over rows 0..m-1 in order, the same sequence of roundings as the scalar loop.
    for (; t + 64 <= w; t += 64) {
        __m256 acc[8];
        for (int k = 0; k < 8; ++k) acc[k] = _mm256_setzero_ps();
        const int8_t* col = g + lo + t;
        for (size_t i = 0; i < m; ++i) {
            const int8_t* gi = col + i * n;
            const __m256 b = _mm256_set1_ps(beta[i]);
            for (int k = 0; k < 8; ++k) acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(widen(gi + 8 * k), b));
        }
        float* yd = y + lo + t;
        for (int k = 0; k < 8; ++k) _mm256_storeu_ps(yd + 8 * k, _mm256_add_ps(acc[k], _mm256_loadu_ps(yd + 8 * k)));
    }
    // Leftover columns go in groups of 8 and then one at a time: w = 75 gives one 64-column chunk,
    // one 8-column group (64..71) and columns 72..74 done scalar.
    for (; t + 8 <= w; t += 8) {
        __m256 acc = _mm256_setzero_ps();
        const int8_t* col = g + lo + t;
        for (size_t i = 0; i < m; ++i) acc = _mm256_add_ps(acc, _mm256_mul_ps(widen(col + i * n), _mm256_set1_ps(beta[i])));
        float* yd = y + lo + t;
        _mm256_storeu_ps(yd, _mm256_add_ps(acc, _mm256_loadu_ps(yd)));
    }
    for (; t < w; ++t) {
        float s = 0.0f;
        for (size_t i = 0; i < m; ++i) {
            const float prod = static_cast<float>(g[i * n + lo + t]) * beta[i];
            s = s + prod;
        }
        y[lo + t] = s + y[lo + t];
    }
}

}  // namespace tavrel
