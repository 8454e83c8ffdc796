// The chromosome order of a merge. Before the pass, each input's own order of chromosomes (the order in which its
// rows reach them) is read: a PLINK input's from its BIM sites, already in memory; a VCF or HapMap input's by a
// second reader that takes the site columns of each line and skips the genotypes. The orders are merged into one
// that keeps every input's order, the ChromKey order choosing wherever several fit, so that inputs sorted by the
// key merge in the key's order. The pass compares sites by (rank of the chromosome in that order, position).
//
// A chromosome is a ChromKey: the forms of one name (1, 01, chr1) are one chromosome, as in the site order; rows
// meet only when their chromosome texts are identical.
//
// Inputs whose orders cannot agree, and an input whose rows leave its own order, are ValueErrors: one row of an
// input that the merge takes too late would otherwise miss the rows of the other inputs at its site.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "io/gmerge/io.hpp"
#include "io/gmerge/merge.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgMergeOneChromOrder = "the inputs must list chromosomes in one order";
inline constexpr std::string_view kMsgMergeInputNotRegular =
    "is not a regular file: a VCF or HapMap input is read twice, first for its chromosome order";
inline constexpr std::string_view kMsgMergeSortedInput =
    "an input must list each chromosome's sites together and by position, under one name at each position";

// How a row leaves its input's order.
enum class RowOrderFault {
    PositionBelow,    // a position below the previous one on the same chromosome
    ChromosomeLeft,   // a chromosome the input had already left
    NameForms,        // another name of the previous row's chromosome at the same position
    Changed,          // a chromosome, or a chromosome order, that the reading before the merge did not see
};
// "input '{name}' ...", naming the row's site and the previous one (ValueError).
Error row_order_error(RowOrderFault fault, std::string_view name, std::string_view chrom, int32_t pos,
                      std::string_view prev_chrom, int32_t prev_pos);

// The chromosomes met in the inputs, numbered as first met.
class ChromTable {
public:
    uint32_t id(const ChromKey& k);
    std::optional<uint32_t> find(const ChromKey& k) const;
    const ChromKey& key(uint32_t id) const { return keys_[id]; }
    uint32_t size() const { return static_cast<uint32_t>(keys_.size()); }

private:
    std::map<ChromKey, uint32_t> ids_;
    std::vector<ChromKey> keys_;  // by number
};

// One stretch of an input's rows on one chromosome: its number, and its name as the stretch's first row gives it.
struct ChromRun {
    uint32_t chrom = 0;
    std::string name;
};

// The chromosome runs of one input, its rows checked on the way (positions never fall within a chromosome, a
// chromosome is never met again once left, a position is never named twice under two forms of one name).
class InputOrderCheck {
public:
    InputOrderCheck(std::string_view input_name, ChromTable& table) : name_(input_name), table_(table) {}
    Status add(std::string_view chrom, int32_t pos);
    std::vector<ChromRun> take_runs() { return std::move(runs_); }

private:
    std::string_view name_;
    ChromTable& table_;
    std::vector<ChromRun> runs_;
    std::vector<char> left_;  // by chromosome number: the input has moved on from it
    std::string prev_chrom_;
    int32_t prev_pos_ = 0;
    uint32_t prev_id_ = 0;
    bool has_prev_ = false;
};

// The chromosome runs of an input, read ahead of the merge (path: the input's path, for the second reader of a text
// input and for the messages). A text input must be a regular file (ValueError otherwise).
Result<std::vector<ChromRun>> read_chromosome_runs(const MergeInput& in, const std::string& path, ChromTable& table);

// The order of the chromosomes of a merge.
class MergeChromOrder {
public:
    // Reads each input's runs and merges them (ValueError naming two inputs whose orders conflict).
    static Result<MergeChromOrder> read(std::span<const std::string> paths, std::span<const MergeInput* const> inputs);
    // Merges given runs, one list per input.
    static Result<MergeChromOrder> merge(std::span<const std::string> names,
                                         std::span<const std::vector<ChromRun>> runs, ChromTable table);
    // The chromosome's place in the order, none for a chromosome no input had when read.
    std::optional<uint32_t> rank(const ChromKey& k) const {
        const std::optional<uint32_t> id = table_.find(k);
        if (!id) return std::nullopt;
        return rank_[*id];
    }

private:
    ChromTable table_;
    std::vector<uint32_t> rank_;  // by chromosome number
};

}  // namespace tavrel
