// Genotype merging: the samples of two or more inputs joined into one output over the union of their sites, in one
// streaming pass (a k-way merge by chromosome and position with one row of look-ahead per input). Chromosomes follow
// one order agreeing with every input's own (order.hpp): inputs sorted by ChromKey merge in its order, inputs that
// list X, Y, MT keep that order. Inputs whose orders conflict, or whose rows leave their own order, are refused
// (ValueError, the output not published): a row taken out of order would miss the other inputs' rows at its site.
// Each site takes its alleles from the first input that carries it as a biallelic SNP; the other inputs are aligned
// to them by identity, swap, strand complement or both, the site is oriented so that ALT is the less frequent
// allele, and sites failing the missing-rate or frequency threshold are dropped.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgMergeTooFewInputs = "inputs must contain at least 2 items";

struct MergeGenotypesArgs {
    std::vector<std::string> inputs;
    std::string out;
    std::optional<std::string> out_fmt;  // None: "auto"
    bool sample_prefix = false;
    double maf = 0.0;
    double geno = 1.0;
};

// The record behind PyMergeStats.
struct MergeStats {
    uint64_t n_inputs = 0;
    std::string out_fmt;
    std::string out;
    std::vector<uint64_t> sample_counts;
    uint64_t n_samples_total = 0;
    uint64_t n_sites_written = 0;
    uint64_t n_sites_union_seen = 0;
    uint64_t n_sites_dropped_multiallelic = 0;
    uint64_t n_sites_dropped_non_snp = 0;
    uint64_t n_sites_dropped_maf = 0;
    uint64_t n_sites_dropped_geno = 0;
    std::vector<uint64_t> per_input_present_sites;
    std::vector<uint64_t> per_input_unaligned_sites;
    std::vector<uint64_t> per_input_absent_sites;
};

Result<MergeStats> run_merge_genotypes(const MergeGenotypesArgs& a);

// The sort key of a chromosome name: numeric keys (1, 01, +1, chr1, chrchr1, Chr1) before text keys (the trimmed
// name itself, prefix included), compared by kind, value, then text bytes (unsigned, a proper prefix first). So
// 1 ... 22 come before MT, X, Y.
struct ChromKey {
    bool numeric = false;
    int32_t value = 2147483647;
    std::string text;
    friend std::strong_ordering operator<=>(const ChromKey& a, const ChromKey& b) {
        if (a.numeric != b.numeric) return a.numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        if (const auto c = a.value <=> b.value; c != 0) return c;
        return a.text.compare(b.text) <=> 0;
    }
    friend bool operator==(const ChromKey&, const ChromKey&) = default;
};
ChromKey normalize_chrom_name(std::string_view name);

// The two alleles as upper-case letters when both are one byte among A, C, G, T (either case) and differ.
std::optional<std::pair<char, char>> snp_allele_pair(std::string_view allele0, std::string_view allele1);

// The merged name of a sample identifier: with sample_prefix, "D{k}_{id}" unless the identifier already has that
// form (an upper-case D, one or more digits, then '_').
std::string merged_sample_name(std::string_view id, uint64_t k, bool sample_prefix);

// The merged sample names made unique, in the order they are added: a name not used yet is kept; otherwise it
// becomes the first of "{name}__dup2", "{name}__dup3", ... not used yet. Every name handed out counts as used, so a
// later name equal to a generated one gets a suffix of its own.
//
// Linear in the number of names: per repeated name the search resumes at the suffix where the last one stopped,
// since used names are never released. Each used name is stepped over by one search at most: a text ends in
// "__dup{n}" (n written without leading zeros) for at most one (name, n), as n is the run of digits that ends it.
class UniqueSampleNames {
public:
    std::string add(std::string name);

private:
    std::unordered_set<std::string> used_;
    std::unordered_map<std::string, uint64_t> next_suffix_;  // per repeated name: every smaller suffix is used
};

}  // namespace tavrel
