// Dosage bit packing: float dosage rows (one row per variant) packed into two bit planes per row, eight samples per
// byte (sample 8k + j at bit j of byte k). The first plane marks genotypes 1 and 2 (carries the counted allele),
// the second genotypes 0 and 1 (not two copies). A missing value takes the row's most frequent genotype.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgPackbitsOverflow = "gfd_packbits_from_dosage_block: output size overflows";

// Genotype class of a float dosage: -1 for missing (NaN, infinite or below zero; -0.0 is 0), otherwise the value
// rounded half away from zero and capped at 2. For finite v >= 0 that rounding is (v >= 0.5) + (v >= 1.5).
inline int dosage_genotype_class(float v) {
    if (!(v >= 0.0f) || v == __builtin_inff()) return -1;  // NaN fails the first test
    return (v >= 0.5f) + (v >= 1.5f);
}

// Packs one row of n values into out[0, 2B) with B = ceil(n / 8): the first plane in [0, B), the second in
// [B, 2B). Every byte is written; the bits of positions n and above are 0. The row's mode (ties: 0 over 1 and 2,
// 1 over 2; 0 for a row without a value) stands for its missing values.
void pack_dosage_row_bitplanes(const float* row, size_t n, uint8_t* out);

// Packs m rows of n row-major values into out (2 m B bytes), rows in parallel on the default worker pool. Touches
// no Python object.
void pack_dosage_bitplanes(const float* values, size_t m, size_t n, uint8_t* out);

// The shape of the packed output of m rows of n values: 2 m rows of ceil(n / 8) bytes, or no rows and no bytes
// when n is 0. MemoryError (kMsgPackbitsOverflow) when its size or its row count cannot be counted.
struct DosageBitplanesShape {
    size_t rows = 0;
    size_t row_bytes = 0;
};
Result<DosageBitplanesShape> dosage_bitplanes_shape(size_t m, size_t n);

}  // namespace tavrel
