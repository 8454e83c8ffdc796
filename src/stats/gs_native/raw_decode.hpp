// Raw allele dosages of packed rows, the rule of the packed M'M product: 0, 1, 2 copies of the counted allele (2, 1,
// 0 when the row is flipped), a missing call 2·row_maf whether or not the row is flipped. No centring, no scaling.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/pool.hpp"
#include "math/bedmath/bedmath.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgRawBlockTooSmall = "decode_raw_block_f64: out_block too small";

// The rows and the samples a raw block decode reads. In all-samples mode every sample column 0 .. n_samples - 1
// is decoded in order; otherwise the columns of `sample_indices`, in their order (repeats kept).
struct RawBlockSource {
    PackedGenotypeMatrix matrix;
    std::span<const uint64_t> sample_indices;
    bool all_samples = false;
};

// Decodes rows [row_start, row_end) into `out`, output row i (row_len values from i·row_len) receiving packed row
// row_start + i, the rows in parallel on `pool` (null: the default pool). An empty range writes nothing; a block
// that does not fit in `out` (or whose size overflows) fails before any row is decoded.
Status decode_raw_block_f64(const RawBlockSource& src, const BedByteLut& lut, uint64_t row_start, uint64_t row_end,
                            uint64_t row_len, std::span<double> out, const PoolRef& pool);

}  // namespace tavrel
