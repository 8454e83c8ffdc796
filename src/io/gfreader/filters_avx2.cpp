// The AVX2 dosage packer (this file alone is compiled with -mavx2); called only through kPackDosageRowVariants.
#include <immintrin.h>

#include <cstring>

#include "io/gfreader/filters.hpp"

namespace tavrel {

namespace {

// Bit j of a byte moved to bit 2j of a 16-bit word.
struct Spread16 {
    uint16_t v[256] = {};
    constexpr Spread16() {
        for (unsigned x = 0; x < 256; ++x)
            for (unsigned j = 0; j < 8; ++j) v[x] = static_cast<uint16_t>(v[x] | (((x >> j) & 1u) << (2 * j)));
    }
};
constexpr Spread16 kSpread16;

}  // namespace

void pack_dosage_row_bed_avx2(std::span<const float> values, uint8_t* out) {
    const float* v = values.data();
    const size_t n = values.size();
    const __m256 zero = _mm256_setzero_ps();
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 one_half = _mm256_set1_ps(1.5f);
    const __m256 inf = _mm256_set1_ps(__builtin_inff());
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(v + i);
        // Observed: x >= 0 and finite (NaN fails the ordered comparison). Code bits: high = observed and
        // x >= 0.5; low = missing or x >= 1.5 (an infinite value is missing: low only).
        const __m256 observed = _mm256_and_ps(_mm256_cmp_ps(x, zero, _CMP_GE_OQ), _mm256_cmp_ps(x, inf, _CMP_NEQ_OQ));
        const unsigned obs = static_cast<unsigned>(_mm256_movemask_ps(observed));
        const unsigned ge05 = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(x, half, _CMP_GE_OQ)));
        const unsigned ge15 = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(x, one_half, _CMP_GE_OQ)));
        const unsigned hi = obs & ge05;
        const unsigned lo = (~obs | ge15) & 0xFFu;
        const uint16_t w = static_cast<uint16_t>(kSpread16.v[lo] | (kSpread16.v[hi] << 1));
        std::memcpy(out + i / 4, &w, 2);
    }
    pack_dosage_tail_scalar(v, i, n, out);
}

}  // namespace tavrel
