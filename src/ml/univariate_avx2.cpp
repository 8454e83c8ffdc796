// The correlation score's per-row sums with AVX2: 32 rows at a time, four rows per register (one per lane), eight
// registers as independent addition chains. Each lane adds yc[k] AND its presence mask for every sample in order,
// +0 where the feature is absent, which leaves a sum that started at +0 unchanged: every row's sum is the sample-order
// sum of the reference, bit for bit. Counts are integer popcounts. Called only through kCorrRowSumsVariants.
#include <immintrin.h>

#include <algorithm>

#include "ml/univariate.hpp"

namespace tavrel {
namespace {

constexpr size_t kGroups = 8;               // registers per block
constexpr size_t kBlockRows = 4 * kGroups;  // rows per block
constexpr size_t kChunk = 32;               // samples whose presence codes are built at once

// Lane j is all ones where bit j of the 4-bit code is set.
struct alignas(32) QuadMask {
    uint64_t lane[4];
};
constexpr QuadMask quad_mask(unsigned code) {
    QuadMask m{};
    for (unsigned j = 0; j < 4; ++j) m.lane[j] = (code >> j) & 1 ? ~0ull : 0;
    return m;
}
alignas(32) constexpr QuadMask kQuadMask[16] = {
    quad_mask(0),  quad_mask(1),  quad_mask(2),  quad_mask(3),  quad_mask(4),  quad_mask(5),
    quad_mask(6),  quad_mask(7),  quad_mask(8),  quad_mask(9),  quad_mask(10), quad_mask(11),
    quad_mask(12), quad_mask(13), quad_mask(14), quad_mask(15),
};

// One block of 32 rows (r[0..32), a row may repeat to fill the block): code byte t of group g has bit j set when
// row 4g + j is present at sample k0 + t.
void block_sums(const uint8_t* const* r, size_t n, const double* yc, uint64_t* ones, double* sums) {
    __m256d acc[kGroups];
    for (auto& a : acc) a = _mm256_setzero_pd();
    uint64_t count[kBlockRows] = {};
    alignas(32) uint8_t codes[kGroups][kChunk];
    const __m256i zero = _mm256_setzero_si256();
    size_t k0 = 0;
    auto add_chunk = [&](size_t len) {
        for (size_t t = 0; t < len; ++t) {
            const __m256d yk = _mm256_broadcast_sd(yc + k0 + t);
            for (size_t g = 0; g < kGroups; ++g) {
                const __m256d m = _mm256_load_pd(reinterpret_cast<const double*>(kQuadMask[codes[g][t]].lane));
                acc[g] = _mm256_add_pd(acc[g], _mm256_and_pd(yk, m));
            }
        }
    };
    for (; k0 + kChunk <= n; k0 += kChunk) {
        for (size_t g = 0; g < kGroups; ++g) {
            __m256i code = zero;
            for (size_t j = 0; j < 4; ++j) {
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r[4 * g + j] + k0));
                const __m256i present = _mm256_cmpgt_epi8(v, zero);
                count[4 * g + j] +=
                    static_cast<uint64_t>(__builtin_popcount(static_cast<uint32_t>(_mm256_movemask_epi8(present))));
                code = _mm256_or_si256(code, _mm256_and_si256(present, _mm256_set1_epi8(static_cast<char>(1 << j))));
            }
            _mm256_store_si256(reinterpret_cast<__m256i*>(codes[g]), code);
        }
        add_chunk(kChunk);
    }
    if (k0 < n) {
        const size_t len = n - k0;
        for (size_t g = 0; g < kGroups; ++g)
            for (size_t t = 0; t < len; ++t) {
                uint8_t code = 0;
                for (size_t j = 0; j < 4; ++j) {
                    const uint8_t b = present(r[4 * g + j][k0 + t]);
                    count[4 * g + j] += b;
                    code = static_cast<uint8_t>(code | (b << j));
                }
                codes[g][t] = code;
            }
        add_chunk(len);
    }
    for (size_t g = 0; g < kGroups; ++g) _mm256_storeu_pd(sums + 4 * g, acc[g]);
    std::copy(count, count + kBlockRows, ones);
}

}  // namespace

void corr_row_sums_avx2(const uint8_t* const* rows, size_t p, size_t n, const double* yc, uint64_t* ones,
                        double* sums) {
    size_t i = 0;
    for (; i + kBlockRows <= p; i += kBlockRows) block_sums(rows + i, n, yc, ones + i, sums + i);
    if (i == p) return;
    // The last partial block: its missing rows repeat the last row, and only the real rows' results are kept.
    const uint8_t* r[kBlockRows];
    for (size_t j = 0; j < kBlockRows; ++j) r[j] = rows[std::min(i + j, p - 1)];
    uint64_t o[kBlockRows];
    alignas(32) double s[kBlockRows];
    block_sums(r, n, yc, o, s);
    std::copy(o, o + (p - i), ones + i);
    std::copy(s, s + (p - i), sums + i);
}

}  // namespace tavrel
