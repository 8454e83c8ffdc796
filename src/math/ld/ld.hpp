// Bit-plane LD kernels: packed 2-bit rows turned into one-bit-per-sample planes, per-row LD statistics from the
// packed bytes, and pair statistics from population counts of ANDed planes.
//
// Plane layout: sample k is bit k mod 64 of word k / 64; packed byte i fills bits 4·(i mod 16) .. +3 of word i / 16.
// Bits of samples N and above are always 0 in `high`, `low`, `missing` and `present`. For a called sample the
// dosage is high + two and its square high + 3·two; in a row without missing calls low == two.
//
// The dot kernels (ld_dosage_dot, ld_dosage_dot_rows) have a scalar and an AVX2 body giving identical exact
// integer sums; every call is counted in three process-wide atomic counters (packed_prune_kernel_stats).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/pool.hpp"
#include "base/uninit.hpp"
#include "math/bedmath/bedmath.hpp"

namespace tavrel {

inline constexpr const char* kPruneForceScalarEnv = "TAVREL_PRUNE_FORCE_SCALAR";

struct LdRowPlanes {
    std::vector<uint64_t> high, low, missing, two, present;
};

// The matrix form keeps only `high` and `low`: a sample is missing exactly when low AND NOT high (code 01), so the
// missing plane is formed on the fly (a third less memory to fill for whole matrices).
struct LdPlaneMatrix {
    UninitVector<uint64_t> high, low;  // m·W words each, row-major
    uint64_t words_per_row = 0;
    std::vector<uint64_t> tail_mask;  // W words
};

struct LdRowStats {
    double mean = 0.0;
    double sd = 0.0;
    double maf = 0.0;
    uint64_t n_present = 0;
    bool has_missing = false;
};

// W = ceil(N / 64).
inline uint64_t ld_words_per_row(uint64_t n_samples) { return n_samples / 64 + (n_samples % 64 != 0 ? 1 : 0); }
// The last word of a tail mask: the low N mod 64 bits, or all ones.
inline uint64_t ld_tail_word(uint64_t n_samples) {
    return n_samples % 64 == 0 ? ~uint64_t{0} : (uint64_t{1} << (n_samples % 64)) - 1;
}

// Encodes one packed row of N >= 1 samples (ceil(N/4) bytes) into its five planes.
LdRowPlanes encode_ld_bitplanes(std::span<const uint8_t> row, uint64_t n_samples);
// The same into existing planes (their capacity reused).
void encode_ld_bitplanes_into(std::span<const uint8_t> row, uint64_t n_samples, LdRowPlanes& p);

// Encodes m rows of bytes_per_row bytes (row r at r·bytes_per_row) on the pool (the default pool when null).
// m = 0 or N = 0 gives the empty matrix. MemoryError when the planes cannot be sized.
Result<LdPlaneMatrix> encode_ld_bitplane_matrix(std::span<const uint8_t> packed, uint64_t m, uint64_t bytes_per_row,
                                                uint64_t n_samples, const PoolRef& pool);

// Statistics of one packed row over N samples (the variance divisor is max(N - 1, 1) of the full count).
LdRowStats ld_row_stats(std::span<const uint8_t> row, uint64_t n_samples, const BedByteLut& lut);

// The same statistics from the row's planes (called count N - pc(low ∧ ¬high), dosage sum pc(high) + pc(two), sum
// of squares pc(high) + 3·pc(two)): equal to ld_row_stats of the packed row.
LdRowStats ld_row_stats_from_planes(const uint64_t* high, const uint64_t* low, uint64_t words, uint64_t n_samples);
// The statistics of n called samples with dosage sum s and sum of squares q, out of n_samples.
LdRowStats ld_stats_from_counts(uint64_t n, uint64_t s, uint64_t q, uint64_t n_samples);

// Σ_w pc(x1∧y1) + pc(x1∧y2) + pc(x2∧y1) + pc(x2∧y2), the last word of y1 and y2 first ANDed with mask[W-1]
// (W = x1.size()). Counted.
double ld_dosage_dot(std::span<const uint64_t> x1, std::span<const uint64_t> x2, std::span<const uint64_t> y1,
                     std::span<const uint64_t> y2, std::span<const uint64_t> mask);
// The same on rows i and j of two m·W plane matrices P, Q (x1 = P_i, x2 = Q_i, y1 = P_j, y2 = Q_j). Counted.
double ld_dosage_dot_rows(uint64_t i, uint64_t j, std::span<const uint64_t> p, std::span<const uint64_t> q,
                          uint64_t words, std::span<const uint64_t> tail_mask);

// r² over the samples present in both rows, from (high, two, present) planes; none when fewer than two samples
// are jointly present or a variance is degenerate.
std::optional<double> ld_r2_pairwise_complete(std::span<const uint64_t> x_high, std::span<const uint64_t> x_two,
                                              std::span<const uint64_t> x_present, std::span<const uint64_t> y_high,
                                              std::span<const uint64_t> y_two, std::span<const uint64_t> y_present);
// The same from the (high, low) planes of a plane matrix, `missing`, `two` and `present` formed on the fly.
std::optional<double> ld_r2_pairwise_complete_rows(std::span<const uint64_t> x_high, std::span<const uint64_t> x_low,
                                                   std::span<const uint64_t> y_high, std::span<const uint64_t> y_low,
                                                   std::span<const uint64_t> tail_mask);

// ---- kernel choice and counters ----------------------------------------------------------------------------

// Whether the AVX2 body may run (the processor has it and the module's SIMD level allows it), tested once.
bool ld_avx2_available();
// TAVREL_PRUNE_FORCE_SCALAR (the module's switch rule), read once.
bool prune_force_scalar();

struct PairKernelCounts {
    uint64_t calls = 0, avx2 = 0, scalar = 0;
};
// The shared counters, after adding the calling thread's pending counts.
PairKernelCounts pair_kernel_counts();
// Adds the calling thread's pending counts to the shared counters. Every task that calls the dot kernels ends with
// it (PairKernelCountFlush), so the counters are complete when a call returns.
void flush_pair_kernel_counts();
struct PairKernelCountFlush {
    PairKernelCountFlush() = default;
    PairKernelCountFlush(const PairKernelCountFlush&) = delete;
    PairKernelCountFlush& operator=(const PairKernelCountFlush&) = delete;
    ~PairKernelCountFlush() { flush_pair_kernel_counts(); }
};
void reset_pair_kernel_counts();

// The AVX2 body over the first `count` words (whole blocks of four): the partial sum and the words covered.
struct LdDotPartial {
    uint64_t sum = 0;
    uint64_t words = 0;
};
LdDotPartial ld_dosage_dot_avx2(const uint64_t* x1, const uint64_t* x2, const uint64_t* y1, const uint64_t* y2,
                                uint64_t count);
// The AVX2 row encoder over whole 32-byte steps (two words of each plane per step); the bytes covered.
uint64_t ld_encode_row_avx2(const uint8_t* row, uint64_t nbytes, uint64_t* high, uint64_t* low, uint64_t* missing);
// Encodes one packed row into its W words of high, low and missing (missing may be null: not written; the vector
// path when `vector` and the processor allows it); the row's padding codes cleared by the tail word.
void ld_encode_row_planes(const uint8_t* row, uint64_t nbytes, uint64_t words, uint64_t tail_word, uint64_t* high,
                          uint64_t* low, uint64_t* missing, bool vector = true);

// The scalar body from word `from` to W - 1 (the last word masked); the reference the AVX2 body is tested against.
uint64_t ld_dosage_dot_scalar_from(const uint64_t* x1, const uint64_t* x2, const uint64_t* y1, const uint64_t* y2,
                                   uint64_t words, uint64_t tail_word, uint64_t from);

// ---- LD-block r² ---------------------------------------------------------------------------------------------

inline constexpr const char* kLdR2KernelEnv = "TQ_LD_R2_KERNEL";

// The m×m r² matrix (row-major, float32) of m packed rows of B bytes over N samples: the BLAS path (mean-imputed,
// single precision) unless TQ_LD_R2_KERNEL selects the bitwise path ("packed" or "bitwise"); the bitwise path
// is the fallback of a failed BLAS path.
Result<UninitVector<float>> ldblock_r2_matrix(std::span<const uint8_t> block, uint64_t m, uint64_t bytes_per_row,
                                             uint64_t n_samples, uint64_t threads);
// The bitwise path alone (pairwise-complete r² for rows with missing calls).
Result<UninitVector<float>> ldblock_r2_bitwise(std::span<const uint8_t> block, uint64_t m, uint64_t bytes_per_row,
                                              uint64_t n_samples, uint64_t threads);
// The BLAS path alone (no fallback).
Result<UninitVector<float>> ldblock_r2_blas(std::span<const uint8_t> block, uint64_t m, uint64_t bytes_per_row,
                                           uint64_t n_samples, uint64_t threads);

}  // namespace tavrel
