// LD pruning with the MAF priority rule: of packed matrices in memory (chromosome blocks pruned in parallel) and of
// PLINK filesets (one streaming pass, or read whole and pruned in memory), written as new filesets under the one
// output-target rule; and the LD-block r² entry over chosen chromosome ranges of a fileset.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/interact.hpp"
#include "math/ld/ld.hpp"
#include "stats/ld/window.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgNSamplesPositive = "n_samples must be > 0";
inline constexpr std::string_view kMsgR2Threshold = "r2_threshold must be finite and in (0, 1]";
inline constexpr std::string_view kMsgStepPositive = "step_variants must be > 0";
inline constexpr std::string_view kMsgNeedWindow = "provide one of window_bp or window_variants";
inline constexpr std::string_view kMsgWindowBpPositive = "window_bp must be > 0";
inline constexpr std::string_view kMsgWindowVariantsPositive = "window_variants must be > 0";
inline constexpr std::string_view kMsgPrunePrefixEmpty = "src_prefix/out_prefix must not be empty";
inline constexpr std::string_view kMsgEmptyPlinkInput = "empty PLINK input (no samples or no SNPs)";
inline constexpr std::string_view kMsgOutputIsInput = "output path is also an input: ";
inline constexpr std::string_view kMsgStreamUnsorted =
    "streaming packed prune requires BIM positions to be nondecreasing within each chromosome";
inline constexpr std::string_view kMsgOutputNotContiguous = "output not contiguous";

// ---- arguments ---------------------------------------------------------------------------------------------------

// The first failing test: threshold, step, a window given, window_bp > 0, window_variants > 0.
Status validate_prune_args(std::optional<int64_t> window_bp, std::optional<uint64_t> window_variants,
                           uint64_t step_variants, double r2_threshold);

// ---- in-memory prune -------------------------------------------------------------------------------------------

struct LdBlockInputs {
    std::span<const int64_t> positions;  // all m rows
    uint64_t n_samples = 0;
    LdWindowRule rule;
    std::span<const LdRowStats> stats;
    const LdPlaneMatrix* planes = nullptr;
};

// One chromosome block (ascending row indices): a removed flag per entry.
std::vector<uint8_t> prune_chromosome_block(std::span<const uint64_t> block, const LdBlockInputs& in);

// The keep mask (1 keep, 0 pruned) of m packed rows of B bytes; rows grouped by chromosome code into blocks
// pruned in parallel on the pool of `threads` (0: the default pool). The same mask for every `threads`.
Result<std::vector<uint8_t>> prune_packed_maf_priority(std::span<const uint8_t> packed, uint64_t m, uint64_t b,
                                                       uint64_t n_samples, std::span<const int32_t> chrom_codes,
                                                       std::span<const int64_t> positions,
                                                       std::optional<int64_t> window_bp,
                                                       std::optional<uint64_t> window_variants,
                                                       uint64_t step_variants, double r2_threshold, uint64_t threads);

// ---- PLINK files -------------------------------------------------------------------------------------------------

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using InputFile = std::unique_ptr<std::FILE, FileCloser>;

// Opens path for binary reading; the error is "<path>: <system reason>".
Result<InputFile> open_input_file(const std::string& path);

struct BimChromPos {
    std::string chrom;
    int64_t pos = 0;
};
struct BimChromPosView {
    std::string_view chrom;  // a view into the line
    int64_t pos = 0;
};
// Field 1 and field 4 (signed 64-bit decimal) of a BIM line; k is the 1-based line number.
Result<BimChromPos> parse_bim_chrom_pos(std::string_view line, uint64_t k, const std::string& path);
Result<BimChromPosView> parse_bim_chrom_pos_view(std::string_view line, uint64_t k, const std::string& path);

// Hash maps keyed by text that are searched with string views (no string made per lookup).
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

struct BimLayout {
    TextMap<uint64_t> chrom_last_row;
    uint64_t n = 0;
    bool positions_nondecreasing = true;
};
Result<BimLayout> scan_bim_layout(const std::string& prefix);

struct BimRowsForPrune {
    std::vector<std::string> lines;  // trimmed
    std::vector<int32_t> chrom_codes;
    std::vector<int64_t> positions;
};
Result<BimRowsForPrune> read_bim_rows_for_prune(const std::string& prefix);
Result<UninitVector<uint8_t>> load_bed_payload_for_prune(const std::string& prefix, uint64_t n_samples, uint64_t m);

// Writes out.bed/.bim/.fam (each staged beside its target, all three renamed into place only when complete):
// the header and the kept rows, their trimmed lines, a copy of the source FAM. (kept, total).
Result<std::pair<uint64_t, uint64_t>> write_pruned_plink(const std::string& src, const std::string& out,
                                                         std::span<const uint8_t> keep,
                                                         std::span<const uint8_t> payload, uint64_t b,
                                                         std::span<const std::string> lines);

// A staged byte copy of the source FAM; "{src} -> {out}: {error}" on failure.
Result<StagedOutputFile> copy_fam_staged(const std::string& src_fam, const std::string& out_fam);
// Renames the three staged files over their targets together (none of them when one fails).
Status publish_pruned_fileset(StagedOutputFile& bed, StagedOutputFile& bim, StagedOutputFile& fam,
                              const std::string& bed_path, const std::string& bim_path, const std::string& fam_path);

// ValueError "output path is also an input: <path>" when an output file of `out` names a file of `src`, then
// check_outputs_name_distinct_files over the output files (one linked to another).
Status check_prune_output_not_input(const std::string& src, const std::string& out);

// ---- bed_prune_to_plink_rust -----------------------------------------------------------------------------------

struct BedPruneToPlinkArgs {
    std::string src_prefix;
    std::string out_prefix;
    std::optional<int64_t> window_bp;
    std::optional<uint64_t> window_variants;
    uint64_t step_variants = 1;
    double r2_threshold = 0.2;
    uint64_t threads = 0;
    uint64_t progress_every = 0;
};

struct PrunePrefixes {
    std::string src, out;
};
// Prefixes normalised and tested, arguments validated, output checked against the inputs.
Result<PrunePrefixes> prepare_bed_prune(const BedPruneToPlinkArgs& a);
// The route: the BIM pre-scan when the streaming route is taken (it succeeded, and base-pair windows, when given,
// meet positions that never decrease within a chromosome); none for the in-memory route.
std::optional<BimLayout> bed_prune_stream_layout(const BedPruneToPlinkArgs& a, const std::string& src);

// The streaming route: one pass over the fileset; progress (0, n), every interval, (n, n) through the gate (Ctrl+C:
// KeyboardInterrupt; a callback's exception unchanged). (kept, n). `layout`: the pre-scan of the source BIM
// (scan_bim_layout), which the driver has made to choose the route.
Result<std::pair<uint64_t, uint64_t>> prune_plink_streaming(const PrunePrefixes& p, const BedPruneToPlinkArgs& a,
                                                            Interaction& inter, const BimLayout& layout);

// The in-memory route's file input, its prune and its output, run by the entry in that order (the entry keeps the
// interpreter lock around the file work).
struct InMemoryPruneInput {
    BimRowsForPrune bim;
    uint64_t n_samples = 0;
    uint64_t bytes_per_row = 0;
    UninitVector<uint8_t> payload;
};
Result<InMemoryPruneInput> read_in_memory_prune_input(const std::string& src);
Result<std::vector<uint8_t>> prune_in_memory_input(const InMemoryPruneInput& in, const BedPruneToPlinkArgs& a);

// ---- bed_ldblock_r2_rust ---------------------------------------------------------------------------------------

struct BedLdblockR2Args {
    std::string bfile;
    std::vector<std::string> chrom_ranges;
    std::vector<int64_t> start_bp;
    std::vector<int64_t> end_bp;
    std::optional<std::vector<std::string>> selected_chrom;
    std::optional<std::vector<int64_t>> selected_pos;
    uint64_t threads = 0;
};

std::string_view ld_chrom_key_view(std::string_view text);
inline std::string ld_chrom_key(std::string_view text) { return std::string(ld_chrom_key_view(text)); }

struct LdBlockSelection {
    std::string prefix;
    std::vector<uint64_t> rows;  // BIM row indices, ascending
    std::vector<std::string> keys;
    std::vector<int64_t> positions;
    uint64_t n_bim_rows = 0;
    uint64_t n_samples = 0;  // read only when a row is selected
};
// Checks, BIM scan and FAM count (run with the interpreter lock held).
Result<LdBlockSelection> select_ldblock_rows(const BedLdblockR2Args& a);
// The selected rows up to the last one, once the BED's size fits the FAM and the BIM, and their r² (run without
// the lock).
Result<UninitVector<float>> compute_ldblock_r2(const LdBlockSelection& sel, uint64_t threads);
Result<std::vector<uint8_t>> read_selected_bed_rows(const std::string& prefix, uint64_t n_samples, uint64_t n_rows,
                                                    std::span<const uint64_t> wanted);

// ---- packed_prune_kernel_stats ---------------------------------------------------------------------------------

struct PackedPruneKernelStatsArgs {
    bool reset = false;
};

}  // namespace tavrel
