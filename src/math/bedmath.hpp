// The 2-bit packed genotype matrix: its layout, the byte lookup table, the argument checks shared by every entry
// that takes one, and the row decoders.
//
// Layout (the payload rows of a SNP-major PLINK .bed file): one row per variant, (n_samples + 3) / 4 bytes per
// row, sample k in byte k / 4 at bit shift 2·(k mod 4) (sample 0 in the low pair). Codes: 00 = 0, 01 = missing,
// 10 = 1, 11 = 2 copies of the counted allele; a set row_flip exchanges 0 and 2. The bit pairs past the last sample
// in a row's last byte carry nothing and are never read as samples: whole-row decoders stop after n_samples
// values and counts take the partial last byte code by code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "stats/common.hpp"

namespace tavrel {

// ---- layout ---------------------------------------------------------------------------------------------------

// (n_samples + 3) / 4 without overflow for any 64-bit count.
constexpr uint64_t packed_bytes_per_row(uint64_t n_samples) { return n_samples / 4 + (n_samples % 4 != 0); }

// The code (0..3) of sample k of a row.
inline unsigned packed_code(const uint8_t* row, uint64_t k) { return (row[k >> 2] >> ((k & 3) * 2)) & 3u; }

// The arguments that travel with a packed matrix, as the kernels read them. `packed` is row-major (a row every
// bytes_per_row bytes); row_flip and row_maf, when set, hold `rows` entries.
struct PackedGenotypeMatrix {
    const uint8_t* packed = nullptr;
    size_t rows = 0;
    size_t bytes_per_row = 0;
    uint64_t n_samples = 0;
    const bool* row_flip = nullptr;
    const float* row_maf = nullptr;

    const uint8_t* row(size_t r) const { return packed + r * bytes_per_row; }
};

// ---- byte lookup table ------------------------------------------------------------------------------------------

// For every byte value b: its four codes (byte j of codes[4b .. 4b+3] is the code of bit pair j, so the entry read
// as a little-endian word is (b&3) + ((b>>2)&3)·2^8 + ((b>>4)&3)·2^16 + (b>>6)·2^24), and over all four pairs the
// number of called genotypes, the dosage sum and the sum of squared dosages (unflipped). The counting sections
// cover all four pairs, so they serve only bytes whose four pairs all carry samples.
struct BedByteLut {
    uint8_t codes[1024];
    uint8_t nonmissing[256];
    uint8_t dosage_sum[256];
    uint8_t dosage_sq_sum[256];
};
static_assert(sizeof(BedByteLut) == 1792, "BedByteLut is the 1792-byte table");

// Fills a table.
void build_bed_byte_lut(BedByteLut& out);

// The process-wide table: built once on the first request (concurrent first requests wait for that one build),
// read-only afterwards. Ask for it before releasing the interpreter lock, then read it from any thread.
const BedByteLut& bed_byte_lut();

// ---- shared argument checks -----------------------------------------------------------------------------------
// Every entry that takes a packed matrix applies the checks that concern it, in this order, before computing:
// sample count; row count (entries that need a row); row width; row_flip then row_maf lengths; sample subset
// (contiguous, valid against n_samples, non-empty where a sample is needed); row subset (contiguous, valid against
// the row count). The first failure ends the call.

inline constexpr std::string_view kNSamplesZeroText = "n_samples must be > 0";
inline constexpr std::string_view kNoRowsText = "packed must contain at least one SNP row";
inline constexpr std::string_view kEmptySampleIndicesText = "sample_indices must not be empty";
inline constexpr std::string_view kNotContiguousText = "The given array is not contiguous";
inline constexpr std::string_view kOutputNotContiguousText = "output not contiguous";

// A one-dimensional array argument as the checks see it: its elements when contiguous, and whether it is.
// The elements are read only when `contiguous` holds.
template <class T>
struct ArrayArg {
    const T* data = nullptr;
    size_t size = 0;
    bool contiguous = true;

    ArrayArg() = default;
    ArrayArg(const T* d, size_t n, bool c = true) : data(d), size(n), contiguous(c) {}
    ArrayArg(std::span<const T> s) : data(s.data()), size(s.size()), contiguous(true) {}
    std::span<const T> span() const { return {data, size}; }
};

// "n_samples must be > 0".
Status check_n_samples(uint64_t n_samples);
// "packed must contain at least one SNP row".
Status check_has_rows(size_t rows);
// "packed second dimension mismatch: got <cols>, expected <(n+3)/4> for n_samples=<n>".
Status check_packed_width(size_t cols, uint64_t n_samples);
// "<name> length mismatch: got <len>, expected <rows>" (also for the per-row arrays of single entries).
Status check_row_array_length(std::string_view name, size_t len, size_t rows);
// row_flip first, then row_maf.
Status check_row_flip_maf(size_t flip_len, size_t maf_len, size_t rows);
// TypeError "The given array is not contiguous" unless the array is contiguous.
Status check_contiguous(bool contiguous);
// A sample subset: contiguous, every entry valid against n_samples (named "sample_indices"), and, when
// require_nonempty, not empty. Returns the positions in order, repeats kept.
Result<std::vector<uint64_t>> check_sample_indices(const ArrayArg<int64_t>& indices, uint64_t n_samples,
                                                   bool require_nonempty);
// A row subset: contiguous and every entry valid against the row count (named "row_indices").
Result<std::vector<uint64_t>> check_row_indices(const ArrayArg<int64_t>& indices, size_t rows);

// The selection 0, 1, ..., n_samples - 1 (for an absent sample_indices).
Result<std::vector<uint64_t>> all_sample_indices(uint64_t n_samples);
// True exactly when the selection is 0, 1, ..., n_samples - 1 in this order; any other selection (a permutation,
// a repeat) is decoded by gathering.
bool is_all_samples(std::span<const uint64_t> samples, uint64_t n_samples);

// Where each selected sample sits in a row: byte index sample / 4 and bit shift 2·(sample mod 4), in selection
// order. Built once per call and shared read-only by every row.
struct SamplePositions {
    std::vector<uint64_t> byte_index;
    std::vector<uint8_t> shift;
    size_t size() const { return byte_index.size(); }
};
Result<SamplePositions> make_sample_positions(std::span<const uint64_t> samples);

}  // namespace tavrel
