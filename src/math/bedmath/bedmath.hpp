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

#include "base/cpu.hpp"
#include "base/error.hpp"
#include "base/pool.hpp"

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

// The packed rows and their per-row arrays as handed in by a caller (the form the argument checks read).
struct PackedInput {
    const uint8_t* packed = nullptr;  // row-major, rows × cols bytes
    size_t rows = 0;
    size_t cols = 0;
    uint64_t n_samples = 0;
    ArrayArg<bool> row_flip;
    ArrayArg<float> row_maf;

    PackedGenotypeMatrix matrix() const {
        return PackedGenotypeMatrix{packed, rows, cols, n_samples, row_flip.data, row_maf.data};
    }
};

// A packed matrix with its optional sample subset (absent: every sample in file order), as one argument group.
struct PackedMatrixArgs {
    PackedInput matrix;
    std::optional<ArrayArg<int64_t>> sample_indices;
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

// ---- decoding switches ------------------------------------------------------------------------------------------
// Each is read once per process on first use and kept; a later change of the variable has no effect. Values are
// compared after trimming white space and lower-casing ASCII letters; unset or invalid UTF-8 takes the default.

// TQ_BED_DECODE_SIMD (whole-row vector decode): on only for "1", "on", "yes" or "true"; default off.
bool bed_decode_simd_enabled();
// TQ_BED_SUBSET_SIMD (vector subset gather): off only for "0", "no", "off" or "false"; default (and empty) on.
bool bed_subset_simd_enabled();
// TAVREL_BED_AVX2_MODE (main or baseline AVX2 BED row counting): baseline only for "0", "base" or "baseline".
bool bed_avx2_mode_enabled();

// The rules of the three switches on a value (nullopt: unset or not valid text), without the caching.
bool parse_bed_decode_simd(std::optional<std::string_view> value);
bool parse_bed_subset_simd(std::optional<std::string_view> value);
bool parse_bed_avx2_mode(std::optional<std::string_view> value);

// ---- row decoders -----------------------------------------------------------------------------------------------
// A decoder writes, for each sample, the entry of a four-value table chosen by the sample's code (entry 0 for 00,
// 1 for 01 = missing, 2 for 10, 3 for 11). What the values mean lies in the table, built per row by the caller.
// `codes` is the codes section of BedByteLut (or a copy of it). The decoders only copy table entries, so every
// vector path gives the scalar path's output bit for bit. Callers guarantee the row length, the indices and the
// output sizes.

// The imputed table of a row with flip flag `flip`: [2 or 0, missing, 1, 0 or 2] in the output precision.
template <class T>
std::array<T, 4> imputed_value_table(bool flip, T missing) {
    return {flip ? T(2) : T(0), missing, T(1), flip ? T(0) : T(2)};
}

// ---- the packed-row decoder family (float32) ------------------------------------------------------------------------
// Every float32 decode of packed rows (whole rows, or the samples of a SamplePositions in selection order) goes
// through decode_packed_row_f32 / decode_packed_row_subset_f32, which make the one choice of variant:
// - a whole row of n samples takes the vector kernel when n >= kDecodeRowVectorMinSamples and its caller's policy
//   says so (WholeRowVector), otherwise the scalar one (which copies whole expanded entries from 1024 samples on);
// - a subset of n samples (given as positions, or as sample indices to gather_imputed_row_f32) takes the vector
//   gather when n >= kGatherVectorMinSamples and TQ_BED_SUBSET_SIMD is not off, otherwise the scalar one;
// vector kernels only where base/cpu allows AVX2. These are speed choices only: every variant gives the same bits.
// (Below 64 samples the vector kernel's setup costs more than it saves.)
inline constexpr size_t kDecodeRowVectorMinSamples = 64;
inline constexpr size_t kGatherVectorMinSamples = 32;

// Whole-row policy: FollowSwitch takes the vector kernel only when TQ_BED_DECODE_SIMD is on (the packed-matrix
// analyses, the GRM and the standardised blocks); Always whenever it may (the chunk reader and the linear-model
// scans, which never read the switch).
enum class WholeRowVector : unsigned char { FollowSwitch, Always };

// One variant's kernels. whole_bytes decodes the first `count` whole bytes of a row (4·count samples); gather writes
// out[k] = table[code at (byte_index[k], shift[k] mod 8)] for k < n; gather_samples writes
// out[k] = table[code of sample samples[k]] for k < n.
struct PackedRowKernels {
    void (*whole_bytes)(const uint8_t* row, size_t count, const uint8_t* codes, const float* table, float* out);
    void (*gather)(const uint8_t* row, const uint64_t* byte_index, const uint8_t* shift, size_t n, const float* table,
                   float* out);
    void (*gather_samples)(const uint8_t* row, const uint64_t* samples, size_t n, const float* table, float* out);
};
// The family: the scalar reference first, then AVX2.
extern const KernelVariant<PackedRowKernels> kPackedRowVariants[2];

// out[k] = table[code of sample k] for k < n; reads n / 4 whole bytes and the first n mod 4 codes of the next one.
void decode_packed_row_f32(const uint8_t* row, size_t n, const uint8_t* codes, const float* table, float* out,
                           WholeRowVector policy = WholeRowVector::FollowSwitch);
// out[k] = table[code of the k-th selected sample] for k < positions.size().
void decode_packed_row_subset_f32(const uint8_t* row, const SamplePositions& positions, const float* table,
                                  float* out);
// The same in double precision (scalar only).
void decode_packed_row_f64(const uint8_t* row, size_t n, const uint8_t* codes, const double* table, double* out);
// The scalar path of decode_packed_row_f32, whatever the switch says (the reference for the vector path).
void decode_packed_row_f32_scalar(const uint8_t* row, size_t n, const uint8_t* codes, const float* table, float* out);

// The kernels of the variants, for the tables and the tests. The AVX2 ones run only where the processor has AVX2.
void decode_whole_bytes_scalar(const uint8_t* row, size_t count, const uint8_t* codes, const float* table,
                               float* out);
void decode_full_bytes_avx2(const uint8_t* row, size_t count, const uint8_t* codes, const float* table, float* out);
void gather_row_subset_scalar(const uint8_t* row, const uint64_t* byte_index, const uint8_t* shift, size_t n,
                              const float* table, float* out);
void gather_row_subset_avx2(const uint8_t* row, const uint64_t* byte_index, const uint8_t* shift, size_t n,
                            const float* table, float* out);
void gather_samples_scalar(const uint8_t* row, const uint64_t* samples, size_t n, const float* table, float* out);
void gather_samples_avx2(const uint8_t* row, const uint64_t* samples, size_t n, const float* table, float* out);

// Imputed decoders: a whole row (n_samples values) or the selected samples in order (float32 through the family's
// dispatch, float64 a plain scalar loop).
inline void decode_imputed_row_f32(const uint8_t* row, uint64_t n_samples, const uint8_t* codes,
                                   const std::array<float, 4>& table, float* out) {
    decode_packed_row_f32(row, n_samples, codes, table.data(), out);
}
inline void decode_imputed_row_f64(const uint8_t* row, uint64_t n_samples, const uint8_t* codes,
                                   const std::array<double, 4>& table, double* out) {
    decode_packed_row_f64(row, n_samples, codes, table.data(), out);
}
void gather_imputed_row_f32(const uint8_t* row, std::span<const uint64_t> samples, const std::array<float, 4>& table,
                            float* out);
void gather_imputed_row_f64(const uint8_t* row, std::span<const uint64_t> samples,
                            const std::array<double, 4>& table, double* out);
// gather_imputed_row_f64 that also returns (sum, sum of squares) of the written values, accumulated in sample
// order from 0, imputed values included.
std::pair<double, double> gather_imputed_row_stats_f64(const uint8_t* row, std::span<const uint64_t> samples,
                                                       const std::array<double, 4>& table, double* out);

// Row r of the matrix for every sample in double precision: [2 or 0, missing, 1, 0 or 2] by row_flip[r], each
// missing call replaced by 2·row_maf[r] computed in double precision. `out` holds n_samples values.
void decode_raw_row_all_samples_f64(const PackedGenotypeMatrix& m, size_t r, const uint8_t* codes, double* out);

// The centring row decoder of the GRM builder. Decodes the whole row into `scratch` (n_samples values) with
// [2 or 0, -9, 1, 0 or 2], copies the selected samples to `out` and, over the selected called genotypes, forms the
// mean, the variance (divisor: the number selected, missing ones included) and 2p(1-p) with p = mean / 2 in [0, 1]
// (or fallback_mean, 0 and 0 without a called genotype). Then out[k] = (value, or mean when missing, - mean)·scale
// with scale 1, or for method 2, 1/sqrt(2p(1-p)) when that exceeds eps and 0 otherwise. Returns (variance,
// n_selected·mean), from the single-precision mean and variance.
std::pair<double, double> decode_grm_row_f32(const uint8_t* row, uint64_t n_samples,
                                             std::span<const uint64_t> selected, bool flip, float fallback_mean,
                                             int method, float eps, const uint8_t* codes, float* scratch, float* out);

// ---- standardised block decoder -----------------------------------------------------------------------------------
// A block of consecutive logical rows decoded for chosen samples as (g - mean)·inv_sd per row, a missing call as
// exactly 0. The per-row arrays are indexed by logical row p = row_start + i; logical row p reads packed row
// row_indices[p] when row_indices is set, else packed row p.
struct StandardizedBlock {
    const uint8_t* packed = nullptr;
    uint64_t bytes_per_row = 0;
    uint64_t n_samples = 0;  // the width the all-samples path decodes
    const bool* flip = nullptr;
    const float* mean = nullptr;
    const float* inv_sd = nullptr;
    std::span<const uint64_t> sample_indices;  // output order; its length is the block width n
    bool all_samples = false;                  // sample_indices is 0 .. n_samples - 1: the whole-row path is used
    const uint64_t* row_indices = nullptr;     // optional
    uint64_t row_start = 0;
    const uint8_t* codes = nullptr;  // BedByteLut codes or a copy
};

inline constexpr std::string_view kBlockLengthMismatchText =
    "decode_standardized_packed_block_f32: output length mismatch";

// The standardised table of logical row p: [(0 - mu)·s, 0, (1 - mu)·s, (2 - mu)·s], ends exchanged when flipped;
// each difference rounded to single precision, then multiplied by s.
std::array<float, 4> standardized_value_table(bool flip, float mu, float s);

// Decodes out.size() / n rows (n = sample_indices.size()) starting at row_start into `out`, row-major. An empty
// selection succeeds at once without writing; an output length that is not a multiple of n fails with
// kBlockLengthMismatchText and writes nothing. pool: nullopt decodes on the calling thread in row order; a pool
// reference (null = the default pool) decodes the rows in parallel. The output is the same either way.
Status decode_standardized_packed_block_f32(const StandardizedBlock& block, std::span<float> out,
                                            const std::optional<PoolRef>& pool);

}  // namespace tavrel
