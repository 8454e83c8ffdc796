// The AVX2 bit-vector kernels (this file alone is compiled with -mavx2); called only through kBitwiseVariants.
#include <immintrin.h>

#include "math/bitwise/bitwise.hpp"
#include "math/bitwise/popcount_avx2.hpp"

namespace tavrel::bitwise {

using avx2::byte_counts;
using avx2::sum_lanes;

// Each block's 32 byte counts are summed into four 64-bit lanes by SAD against zero; two accumulators let
// consecutive blocks overlap in the pipeline. Integer sums: the grouping does not change the count.
uint64_t popcount_avx2(const uint64_t* words, size_t n) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc0 = zero, acc1 = zero;
    size_t i = 0;
    // Each pass counts two 4-word blocks, one into each accumulator, while at least 8 words
    // remain; for n = 13 it runs once and leaves i = 8.
    for (; i + 8 <= n; i += 8) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + i + 4));
        acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(byte_counts(a), zero));
        acc1 = _mm256_add_epi64(acc1, _mm256_sad_epu8(byte_counts(b), zero));
    }
    // At most one whole 4-word block remains after the loop, and it goes into acc0; for n = 13
    // this covers words 8 to 11.
    if (i + 4 <= n) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + i));
        acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(byte_counts(a), zero));
        i += 4;
    }
    // The last n % 4 words (0 to 3) are counted by the scalar kernel, which gets a count of zero
    // when none remain; for n = 13 that is word 12.
    return sum_lanes(_mm256_add_epi64(acc0, acc1)) + popcount_scalar(words + i, n - i);
}

uint64_t and_popcount_avx2(const uint64_t* lhs, const uint64_t* rhs, size_t n) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc0 = zero, acc1 = zero;
    size_t i = 0;
    // Same layout as popcount_avx2, except that each block is lhs AND rhs before it is counted;
    // nothing is written back.
    for (; i + 8 <= n; i += 8) {
        const __m256i a = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(lhs + i)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rhs + i)));
        const __m256i b = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(lhs + i + 4)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rhs + i + 4)));
        acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(byte_counts(a), zero));
        acc1 = _mm256_add_epi64(acc1, _mm256_sad_epu8(byte_counts(b), zero));
    }
    if (i + 4 <= n) {
        const __m256i a = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(lhs + i)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rhs + i)));
        acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(byte_counts(a), zero));
        i += 4;
    }
    return sum_lanes(_mm256_add_epi64(acc0, acc1)) + and_popcount_scalar(lhs + i, rhs + i, n - i);
}

namespace {
// Byte counts are at most 8 per block, so 31 blocks fit the 8-bit lanes before they are summed by SAD.
constexpr size_t kBlocksPerByteSum = 31;

template <bool Store>
AndCounts and_count_avx2_impl(const uint64_t* a, const uint64_t* b, const uint64_t* y, uint64_t* dst, size_t n) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i ones_acc = zero, hits_acc = zero;
    // Only whole 4-word blocks are handled with vectors; the last n % 4 words go through
    // and_count_scalar once all groups are done.
    const size_t blocks = n / 4;
    size_t blk = 0;
    while (blk < blocks) {
        // A group holds at most kBlocksPerByteSum blocks so the 8-bit byte counters cannot wrap.
        // For example, blocks = 70 gives groups of 31, 31 and 8.
        const size_t stop = blocks - blk > kBlocksPerByteSum ? blk + kBlocksPerByteSum : blocks;
        __m256i ones8 = zero, hits8 = zero;
        for (; blk < stop; ++blk) {
            const size_t i = blk * 4;
            const __m256i x = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
            // Store is a template parameter, so the path without dst has no test inside the loop.
            // dst may equal a: each block reads its words of a and b before it writes the same
            // positions.
            if constexpr (Store) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), x);
            // Hits come from the ANDed block x, not from the loaded words, so they match the ones
            // stored into dst.
            const __m256i h = _mm256_and_si256(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + i)));
            ones8 = _mm256_add_epi8(ones8, byte_counts(x));
            hits8 = _mm256_add_epi8(hits8, byte_counts(h));
        }
        // Flushes the group's byte counts into the 64-bit lanes before the next group. ones8 and
        // hits8 are set back to zero when the next group starts.
        ones_acc = _mm256_add_epi64(ones_acc, _mm256_sad_epu8(ones8, zero));
        hits_acc = _mm256_add_epi64(hits_acc, _mm256_sad_epu8(hits8, zero));
    }
    const size_t done = blocks * 4;
    // dst + done is passed only when storing; with null the scalar kernel counts without writing.
    const AndCounts rest = and_count_scalar(a + done, b + done, y + done, Store ? dst + done : nullptr, n - done);
    return {sum_lanes(ones_acc) + rest.ones, sum_lanes(hits_acc) + rest.hits};
}
}  // namespace

AndCounts and_count_avx2(const uint64_t* a, const uint64_t* b, const uint64_t* y, uint64_t* dst, size_t n) {
    // The instantiation is chosen once per call from whether dst is null.
    return dst != nullptr ? and_count_avx2_impl<true>(a, b, y, dst, n)
                          : and_count_avx2_impl<false>(a, b, y, nullptr, n);
}

void bitand_avx2(uint64_t* dst, const uint64_t* src, size_t n) {
    size_t i = 0;
    // Unaligned loads and stores let dst and src start at any word address; the scalar loop after
    // it covers the last n % 4 words.
    for (; i + 4 <= n; i += 4) {
        auto* d = reinterpret_cast<__m256i*>(dst + i);
        _mm256_storeu_si256(d, _mm256_and_si256(_mm256_loadu_si256(d),
                                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i))));
    }
    for (; i < n; ++i) dst[i] &= src[i];
}

void bitor_avx2(uint64_t* dst, const uint64_t* src, size_t n) {
    size_t i = 0;
    // Same block-then-tail layout as bitand_avx2, with OR in place of AND.
    for (; i + 4 <= n; i += 4) {
        auto* d = reinterpret_cast<__m256i*>(dst + i);
        _mm256_storeu_si256(d, _mm256_or_si256(_mm256_loadu_si256(d),
                                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i))));
    }
    for (; i < n; ++i) dst[i] |= src[i];
}

void bitnot_avx2(uint64_t* words, size_t n) {
    // AVX2 has no vector NOT, so each bit is inverted by XOR with this all-ones value.
    const __m256i ones = _mm256_set1_epi64x(-1);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        auto* d = reinterpret_cast<__m256i*>(words + i);
        _mm256_storeu_si256(d, _mm256_xor_si256(_mm256_loadu_si256(d), ones));
    }
    for (; i < n; ++i) words[i] = ~words[i];
}

}  // namespace tavrel::bitwise
