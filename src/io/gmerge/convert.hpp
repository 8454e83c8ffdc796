// Genotype conversion: one input (PLINK, VCF or HapMap) re-encoded as a VCF file or a PLINK fileset, with sample
// selection, the allele test, the row filter of the stream core (missing rate, heterozygosity, minor-allele
// frequency), folding to the minor allele and optional imputation by the row mean.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/interact.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgMergeMafRange = "maf must be within [0, 0.5]";
inline constexpr std::string_view kMsgGenoRange = "geno must be within [0, 1]";
inline constexpr std::string_view kMsgHetRange = "het must be within [0, 0.5]";
inline constexpr std::string_view kMsgConvertModel = "model must be one of: add, dom, rec, het";
inline constexpr std::string_view kMsgSampleOutOfRangeInRow = "sample index out of range while converting row";

struct ConvertGenotypesArgs {
    std::string input;
    std::string out;
    std::optional<std::string> out_fmt;  // None: "auto"
    uint64_t progress_every = 10000;     // 0: no progress reports
    uint64_t threads = 0;                // 2 or more with a PLINK input: parallel on a private pool of that size
    bool snps_only = true;
    double maf = 0.0;
    double geno = 1.0;
    bool impute = false;
    std::string model = "add";  // any model but "add" only switches the heterozygosity filter on
    double het = 0.02;
    std::optional<std::vector<std::string>> sample_ids;
    std::optional<std::vector<uint64_t>> sample_indices;
};

// The record behind PyConvertStats.
struct ConvertStats {
    std::string input;
    std::string out_fmt;  // "vcf" or "plink"
    std::string out;
    uint64_t n_samples = 0;
    uint64_t n_sites_seen = 0;
    uint64_t n_sites_written = 0;
    uint64_t n_sites_dropped_multiallelic = 0;
    uint64_t n_sites_dropped_non_snp = 0;
};

// Runs fn with the interpreter lock released (the Python adapter's hook; plain C++ callers run fn directly). The
// parallel path computes its batches through it; everything else runs with the caller's lock held.
using RunUnlocked = std::function<void(const std::function<void()>&)>;

Result<ConvertStats> run_convert_genotypes(const ConvertGenotypesArgs& a, Interaction& inter,
                                           const RunUnlocked& unlocked);

// The allele test on the two texts as read: none when either holds ',' (multiallelic) or fails the other tests
// (non-SNP); otherwise the two texts trimmed and upper-cased. `multiallelic` tells the two failures apart.
struct ConvertAlleles {
    std::string allele0, allele1;
};
std::optional<ConvertAlleles> check_convert_alleles(std::string_view allele0, std::string_view allele1,
                                                    bool snps_only, bool& multiallelic);

// Dosages to output codes: a negative value -9 (0xF7), NaN 0, any other value rounded half away from zero and
// clamped to 0..2.
void append_dosage_codes_i8(std::span<const float> values, uint8_t* out);

}  // namespace tavrel
