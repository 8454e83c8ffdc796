// Code counts of packed BED rows, the one keep/flip rule on them, and the per-row and per-task bodies that the
// packed loaders, the statistics scan, the memory-mapped reader and the BED filters run on the worker pool.
//
// A packed row of n samples has ceil(n / 4) bytes; sample k sits in byte k / 4 at bit pair 2*(k % 4), low pair
// first; codes 00 = 0, 01 = missing, 10 = 1 (heterozygous), 11 = 2 copies of the counted allele. Pairs of the last
// byte beyond sample n - 1 are never counted. Every counting path (scalar words, two AVX2 kernels) gives the same
// counts; the kernels never read past the bytes they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/cpu.hpp"
#include "base/error.hpp"
#include "io/gfcore/plink.hpp"

namespace tavrel {

// Counts of the codes 01, 10 and 11 over a row's samples (code 00 is n - missing - het - hom2).
struct RowCodeCounts {
    uint64_t missing = 0;
    uint64_t het = 0;
    uint64_t hom2 = 0;
};

// Adds b into a with every count saturating at 2^64 - 1.
void add_counts_saturating(RowCodeCounts& a, const RowCodeCounts& b);

// Counts over samples 0 .. n - 1 of a row of at least ceil(n / 4) bytes (`len` is the row's byte length). Rows of
// 256 samples or more use an AVX2 kernel when base/cpu allows AVX2 (the main or the baseline kernel, as the BED
// AVX2 mode setting says); smaller rows and other processors count 64-bit words.
RowCodeCounts count_row_codes(const uint8_t* row, size_t len, uint64_t n);

// The counting kernels over all 4 * len pairs of len whole bytes.
RowCodeCounts count_code_bytes_scalar(const uint8_t* bytes, size_t len);
// The AVX2 kernels run only when the processor has AVX2 (base/cpu.hpp).
RowCodeCounts count_code_bytes_avx2(const uint8_t* bytes, size_t len);           // 256-byte blocks, prefetching
RowCodeCounts count_code_bytes_avx2_baseline(const uint8_t* bytes, size_t len);  // 128-byte blocks

using CountCodeBytesFn = RowCodeCounts (*)(const uint8_t* bytes, size_t len);
// The family: the scalar reference, then the baseline and the main AVX2 kernel. count_code_bytes_kernel(n) is the
// one choice: scalar below kCountVectorMinSamples samples or without AVX2 (base/cpu.hpp), else the kernel that
// TAVREL_BED_AVX2_MODE names. Every variant gives the same counts.
extern const KernelVariant<CountCodeBytesFn> kCountCodeBytesVariants[3];
inline constexpr uint64_t kCountVectorMinSamples = 256;
CountCodeBytesFn count_code_bytes_kernel(uint64_t n);

struct RowVerdictParams {
    uint64_t n_samples = 0;
    float maf_threshold = 0.0f;
    float max_missing_rate = 1.0f;
    float het_threshold = 0.0f;
    bool het_filter = false;
};

// keep, and flip = the counted allele is the major one (a row written or decoded as minor-allele dosage swaps 00
// and 11). flip is false whenever keep is.
struct RowVerdict {
    bool keep = false;
    bool flip = false;
};

// The one site rule on packed rows, in double precision with the float thresholds widened: missing rate
// 1 - nm / n above max_missing_rate rejects; an all-missing row is kept only when maf_threshold <= 0 (flip false);
// with het_filter a heterozygous share het / nm outside [het_threshold, 1 - het_threshold] rejects; then
// p = (2 hom2 + het) / (2 nm), flip = p > 0.5 and the row is kept when maf_threshold <= min(p, 1 - p).
RowVerdict row_verdict(const RowCodeCounts& counts, const RowVerdictParams& params);

// ---- bodies ---------------------------------------------------------------------------------------------------

// Rows of `bytes` (whole rows of bytes_per_snp bytes) that row_verdict keeps (saturating).
uint64_t count_passing_rows(const uint8_t* bytes, size_t len, uint64_t bytes_per_snp, const RowVerdictParams& params);

// count_row_codes and row_verdict of one row.
RowVerdict row_verdict_for_filter(const uint8_t* row, size_t len, const RowVerdictParams& params);

// Verdicts of the rows of task t within a block: rows [t*R, t*R + c) of `block`, each written as two bytes
// (keep, flip) into out[2i], out[2i + 1]. The task's bytes must lie inside the block (internal failure otherwise).
void verdict_pairs_for_task(uint64_t t, uint64_t rows_per_task, uint64_t c, uint64_t bytes_per_snp,
                            std::span<const uint8_t> block, const RowVerdictParams& params, std::span<uint8_t> out);

// One entry of a sample-subset plan: `count` consecutive samples from sample `first` (0..31) of 64-bit source
// word `word` (source bytes 8*word .. 8*word + 7).
struct SubsetRun {
    uint32_t word = 0;
    uint8_t first = 0;
    uint8_t count = 0;
};

struct CollapsedRowVerdict {
    bool keep = false;
    bool flip = false;
    std::vector<uint8_t> row;  // ceil(n_sel / 4) bytes, the selected codes in plan order, 00 after the last
};

// Gathers the codes a subset plan selects into a new row of out_bytes bytes and judges it with params (whose
// n_samples is the selection's size). A plan whose codes do not fill exactly ceil(out_bytes / 8) words is
// "subset collapse output words mismatch: got {}, expected {}".
Result<CollapsedRowVerdict> collapse_subset_row_verdict(std::span<const uint8_t> src, size_t out_bytes,
                                                        std::span<const SubsetRun> runs,
                                                        const RowVerdictParams& params);

// The row scan record of the packed preparation (12 bytes per row).
struct PreparedRowVerdict {
    uint32_t non_missing = 0;  // n - missing
    uint32_t dosage_sum = 0;   // 2 hom2 + het
    bool keep = false;
    bool flip = false;
};

// Counts and judges row j; with snps_only both alleles of sites[j] must also be single A, C, G or T (any case,
// surrounding white space ignored). The allele test does not change flip.
PreparedRowVerdict prepared_row_verdict(uint64_t j, const uint8_t* row, size_t len, const RowVerdictParams& params,
                                        bool snps_only, std::span<const BimSite> sites);

// Per-row statistics in single precision from the counts of row i of a payload (rows of bytes_per_snp bytes).
struct ScanRowStats {
    float missing_rate = 0.0f;
    float maf = 0.0f;
    float sd = 0.0f;
    bool flip = false;
    float het_rate = 0.0f;
};
ScanRowStats row_stats_for_scan(uint64_t i, std::span<const uint8_t> payload, uint64_t bytes_per_snp, uint64_t n);

struct LoadRowStats {
    float missing_rate = 0.0f;
    float maf = 0.0f;
    float sd = 0.0f;
};
LoadRowStats row_stats_for_load(uint64_t i, std::span<const uint8_t> payload, uint64_t bytes_per_snp, uint64_t n);

// Statistics of a kept row of the packed preparation from its record: missing rate (n - nm) / n in single
// precision; p = s / (2 nm), maf and sd = sqrt(2p(1 - p)) in double rounded to single (0 and 0 when nm = 0).
LoadRowStats row_stats_from_counts(uint64_t n_samples, uint64_t non_missing, uint64_t dosage_sum);

}  // namespace tavrel
