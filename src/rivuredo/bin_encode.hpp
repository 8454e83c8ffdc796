// Bin preparation's per-site step: the site filter (missing rate, minor-allele frequency with folding, optional
// imputation) and the encoding of a kept site as one bit row ("bin") or three ("mbin": DOM, REC, HET), and the bin
// file set writer that the preparation and the sample subsetting publish through.
//
// Bits: sample i of the selection is bit i % 8 of byte i / 8; the bits past the last sample are 0. In "bin" a
// present value rounds (halves away from zero) to r; r >= 2 sets the bit, 0 < r < 2 and a missing value set it when
// the site has strictly more r >= 2 than r <= 0 values (the majority rule); a heterozygote share (in float32) above
// `het` drops the site. "mbin" sets DOM for r > 0, REC for r >= 2, HET for 0 < r < 2 and nothing for a missing
// value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "io/gfcore/plink.hpp"

namespace tavrel::rivuredo {

enum class BinEncodeMode { Bin, Mbin };

// The filter and encoding settings of one preparation (thresholds already in float32).
struct BinEncodeSettings {
    BinEncodeMode mode = BinEncodeMode::Bin;
    uint64_t bytes_per_row = 0;
    float maf = 0.0f;
    float max_missing = 1.0f;
    bool impute = false;
    float het = 0.05f;
};

// One encoded row: the site (allele1 after folding, with the encoding suffix "|BIN", "|DOM", "|REC" or "|HET")
// and bytes_per_row bytes of bits.
struct BinSiteRow {
    std::string chrom;
    std::string allele0;
    std::string allele1;
    int32_t pos = 0;
    std::vector<uint8_t> bits;
};

// Filters and encodes one decoded row (values: at most 8 * bytes_per_row dosages, -9 missing); none drops the
// site. The values and the site are taken over.
std::optional<std::vector<BinSiteRow>> encode_bin_rows(GenoRow row, const BinEncodeSettings& s);

// The same result straight from the 2-bit codes of one BED row (codes 00 = 0, 01 missing, 10 = 1, 11 = 2) for the
// samples at `positions` (none: the first n samples in file order), bit for bit what decoding to float32 and
// encode_bin_rows give.
std::optional<std::vector<BinSiteRow>> encode_bed_codes(const uint8_t* bed_row, uint64_t n,
                                                        const std::vector<uint64_t>* positions, const BimSite& site,
                                                        const BinEncodeSettings& s);

// The values at the listed positions, in list order; RuntimeError "sample index out of range while slicing row:
// {} >= {}" at the first position not below the row length.
Result<std::vector<float>> slice_row_by_indices(std::span<const float> values, std::span<const uint64_t> positions);

}  // namespace tavrel::rivuredo
