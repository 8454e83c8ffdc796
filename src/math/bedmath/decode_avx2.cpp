// The AVX2 row decoders (this file alone is compiled with -mavx2); called only through kPackedRowVariants.
//
// Eight samples at a time: their bytes sit in the low byte of eight 32-bit lanes, a variable shift brings each
// sample's bit pair down, AND 3 leaves the code, and a lane permutation picks the table entry by code. Only table
// entries are copied (no arithmetic), so the output equals the scalar decoders' bit for bit.
#include <immintrin.h>

#include <cstring>

#include "math/bedmath/bedmath.hpp"

namespace tavrel {

namespace {

// The four table values in lanes 0-3 (and again in 4-7); vpermps with a code 0..3 selects table[code].
inline __m256 table_vector(const float* table) {
    return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(table));
}

// Eight codes of bytes 2k and 2k+1 of a 16-byte block: lanes 0-3 take byte 2k, lanes 4-7 byte 2k+1.
inline __m256i pair_shuffle(int k) {
    const char lo = static_cast<char>(2 * k), hi = static_cast<char>(2 * k + 1), z = static_cast<char>(0x80);
    return _mm256_setr_epi8(lo, z, z, z, lo, z, z, z, lo, z, z, z, lo, z, z, z,  //
                            hi, z, z, z, hi, z, z, z, hi, z, z, z, hi, z, z, z);
}

}  // namespace

void decode_full_bytes_avx2(const uint8_t* row, size_t count, const uint8_t* codes,
                                                             const float* table, float* out) {
    const __m256 tab = table_vector(table);
    const __m256i shifts = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    const __m256i three = _mm256_set1_epi32(3);
    const __m256i sh0 = pair_shuffle(0), sh1 = pair_shuffle(1), sh2 = pair_shuffle(2), sh3 = pair_shuffle(3),
                  sh4 = pair_shuffle(4), sh5 = pair_shuffle(5), sh6 = pair_shuffle(6), sh7 = pair_shuffle(7);
    auto emit = [&](__m256i block, __m256i sh, float* o) {
        const __m256i c = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(block, sh), shifts), three);
        _mm256_storeu_ps(o, _mm256_permutevar8x32_ps(tab, c));
    };

    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i block = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)));
        float* o = out + 4 * i;
        emit(block, sh0, o);
        emit(block, sh1, o + 8);
        emit(block, sh2, o + 16);
        emit(block, sh3, o + 24);
        emit(block, sh4, o + 32);
        emit(block, sh5, o + 40);
        emit(block, sh6, o + 48);
        emit(block, sh7, o + 56);
    }
    // The last r < 16 bytes: copied into a zeroed 16-byte block (never reading past the row), converted eight
    // codes at a time; the four codes of an odd last byte one at a time.
    const size_t r = count - i;
    if (r == 0) return;
    alignas(16) uint8_t rest[16] = {};
    std::memcpy(rest, row + i, r);
    const __m256i block = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(rest)));
    const __m256i sh[8] = {sh0, sh1, sh2, sh3, sh4, sh5, sh6, sh7};
    float* o = out + 4 * i;
    for (size_t k = 0; k < r / 2; ++k) emit(block, sh[k], o + 8 * k);
    if (r % 2) {
        const uint8_t* c = codes + 4 * static_cast<size_t>(rest[r - 1]);
        float* last = o + 4 * (r - 1);
        for (int j = 0; j < 4; ++j) last[j] = table[c[j]];
    }
}

void gather_row_subset_avx2(const uint8_t* row, const uint64_t* byte_index,
                                                             const uint8_t* shift, size_t n, const float* table,
                                                             float* out) {
    const __m256 tab = table_vector(table);
    const __m256i three = _mm256_set1_epi32(3);
    const __m256i seven = _mm256_set1_epi32(7);
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const uint64_t* b = byte_index + k;
        // Plain byte loads: a hardware gather reads four bytes per lane and could run past the row's end.
        const __m256i bytes = _mm256_setr_epi32(row[b[0]], row[b[1]], row[b[2]], row[b[3]], row[b[4]], row[b[5]],
                                                row[b[6]], row[b[7]]);
        const __m256i sh =
            _mm256_and_si256(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(shift + k))), seven);
        const __m256i c = _mm256_and_si256(_mm256_srlv_epi32(bytes, sh), three);
        _mm256_storeu_ps(out + k, _mm256_permutevar8x32_ps(tab, c));
    }
    for (; k < n; ++k) out[k] = table[(row[byte_index[k]] >> (shift[k] & 7)) & 3];
}

void gather_samples_avx2(const uint8_t* row, const uint64_t* samples, size_t n, const float* table, float* out) {
    const __m256 tab = table_vector(table);
    const __m256i three = _mm256_set1_epi32(3);
    // The low 32-bit halves of four 64-bit indices into lanes 0-3 of the result.
    const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const uint64_t* s = samples + k;
        // Plain byte loads, as in gather_row_subset_avx2.
        const __m256i bytes = _mm256_setr_epi32(row[s[0] >> 2], row[s[1] >> 2], row[s[2] >> 2], row[s[3] >> 2],
                                                row[s[4] >> 2], row[s[5] >> 2], row[s[6] >> 2], row[s[7] >> 2]);
        const __m256i a = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)),
                                                      low_halves);
        const __m256i b = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4)),
                                                      low_halves);
        const __m256i sh = _mm256_slli_epi32(_mm256_and_si256(_mm256_permute2x128_si256(a, b, 0x20), three), 1);
        const __m256i c = _mm256_and_si256(_mm256_srlv_epi32(bytes, sh), three);
        _mm256_storeu_ps(out + k, _mm256_permutevar8x32_ps(tab, c));
    }
    for (; k < n; ++k) out[k] = table[(row[samples[k] >> 2] >> ((samples[k] & 3) * 2)) & 3];
}

}  // namespace tavrel
