// BED filters to PLINK: three engines that write a new PLINK fileset holding the variants of a source fileset that
// pass the site filters, each row folded so that its counted allele is the minor one.
//
// - filter_bed_selection_to_plink: sample and site selection as well as filtering; rows are read as packed bytes
//   with positioned reads, judged from code counts over the selected samples and re-packed, never decoded.
// - filter_bed_mmap_to_plink: all samples; blocks of rows of a read-only memory map, judged from code counts.
// - filter_bed_stream_to_plink: all samples; rows decoded to float dosages, filtered by the stream core's row
//   control and packed again.
//
// Output fileset: "{out}.fam" (IID twice, 0, 0, 1, -9), "{out}.bim" ("{chrom}\t{chrom}_{pos}\t0\t{pos}\t{a0}\t{a1}",
// alleles exchanged on flipped rows), "{out}.bed" (magic, then ceil(n_out / 4) bytes per written row in source
// order; flipped rows have codes 00 and 11 exchanged). The pairs after the last sample are 00 from the packed
// engines and 01 from the stream engine. Files are created FAM, BED, BIM, each replacing any existing file; a
// failure leaves what was written. The engines touch no Python object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/cpu.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "io/gfcore/plink.hpp"
#include "io/gfcore/qc.hpp"
#include "io/gfreader/bed_counts.hpp"
#include "io/gfreader/select.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgPrefixEmpty = "src_prefix/out_prefix must not be empty";
inline constexpr std::string_view kMsgFillMissing =
    "bed_filter_to_plink_rust is a 2-bit native filter engine and does not support fill_missing=true";
inline constexpr std::string_view kMsgNoSamplesSelected = "No samples selected.";
inline constexpr std::string_view kMsgSourceNoSamples = "source contains no samples";

// The site filter of one call: RowVerdictParams without the sample count.
struct BedFilterSettings {
    float maf_threshold = 0.0f;
    float max_missing_rate = 1.0f;
    float het_threshold = 0.0f;
    bool het_filter = false;
};

// ---- argument checks (ValueError, before any file is touched) -------------------------------------------------

struct FilterPrefixes {
    std::string src;
    std::string out;
};

// Both prefixes through normalize_plink_prefix; either empty: "src_prefix/out_prefix must not be empty".
Result<FilterPrefixes> check_filter_prefixes(std::string_view src_prefix, std::string_view out_prefix);
// maf_threshold in [0, 0.5], max_missing_rate in [0, 1] (NaN fails).
Status check_filter_maf_missing(float maf_threshold, float max_missing_rate);
// None of the output files may be one of the source files or another output file (check_outputs_distinct).
Status check_filter_output_not_source(const FilterPrefixes& p);

// ---- engines ----------------------------------------------------------------------------------------------

struct BedSelectionArgs : RegionArgs {
    std::optional<std::vector<std::string>> sample_ids;
    std::optional<std::vector<SnpSiteArg>> snp_sites;
    std::optional<BimRangeArg> bim_range;
};

// (rows written, candidate variants after the site and region selection, samples written).
Result<std::tuple<uint64_t, uint64_t, uint64_t>> filter_bed_selection_to_plink(const std::string& src_prefix,
                                                                                const std::string& out_prefix,
                                                                                const BedFilterSettings& settings,
                                                                                const BedSelectionArgs& args);

// (rows written, rows scanned, samples, blocks). The heterozygosity test is on when het_threshold > 0; block_rows 0
// counts as 1. Verdicts of a block of at least 128 rows run in tasks of 512 rows on the default pool when parallel.
Result<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> filter_bed_mmap_to_plink(
    const std::string& src_prefix, const std::string& out_prefix, float maf_threshold, float max_missing_rate,
    float het_threshold, uint64_t block_rows, bool parallel);

// (rows written, rows read, samples).
Result<std::tuple<uint64_t, uint64_t, uint64_t>> filter_bed_stream_to_plink(const std::string& src_prefix,
                                                                             const std::string& out_prefix,
                                                                             const BedFilterSettings& settings);

// The writing body of the selection filter: ids and positions (file sample indices) in output order, the source
// sites and sample count, the candidate variant indices (strictly increasing). Returns the rows written.
Result<uint64_t> write_selected_bed_fileset(const std::string& src_prefix, const std::string& out_prefix,
                                            std::span<const std::string> ids, std::span<const uint64_t> positions,
                                            std::span<const BimSite> sites, std::span<const uint64_t> candidates,
                                            uint64_t n_src, const BedFilterSettings& settings);

// ---- the Python entries ----------------------------------------------------------------------------------
//
// Each runs its argument checks (ValueError) in a fixed order: prefixes, maf and missing rate, model, het
// threshold, fill_missing (bed_filter_to_plink_rust only), outputs distinct from the sources; then its engine,
// whose failures other than MemoryError and KeyboardInterrupt become RuntimeErrors carrying the engine's text.

struct BedFilterPrefixArgs {
    std::string src_prefix;
    std::string out_prefix;
};

struct BedFilterToPlinkArgs : BedFilterPrefixArgs, SiteRateArgs, SiteModelArgs, BedSelectionArgs {
    bool fill_missing = false;  // refused: the packed engine cannot impute
};
Result<std::tuple<uint64_t, uint64_t, uint64_t>> run_bed_filter_to_plink_rust(const BedFilterToPlinkArgs& a);

struct BedMmapFilterToPlinkArgs : BedFilterPrefixArgs, SiteThresholdArgs {
    uint64_t block_rows = 8192;
    bool parallel = true;
};
Result<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> run_bed_mmap_filter_to_plink_rust(
    const BedMmapFilterToPlinkArgs& a);

struct BedFilterStreamToPlinkArgs : BedFilterPrefixArgs, SiteRateArgs, SiteModelArgs {};
Result<std::tuple<uint64_t, uint64_t, uint64_t>> run_bed_filter_stream_to_plink_rust(
    const BedFilterStreamToPlinkArgs& a);

// ---- output files shared by the engines ---------------------------------------------------------------------

class BufferedWriter;

// The output fileset of one call: FAM, BED and BIM built under temporary names and published together by finish;
// a call that fails before (or in) finish leaves no file and every earlier file of those names untouched. Failures
// are RuntimeErrors: "{path}: {system text}" for the BED and BIM files, the bare system text for the directory and
// the FAM file.
struct FilterOutputFiles {
    std::string bed_path, bim_path, fam_path;
    StagedOutputFile fam;
    std::unique_ptr<BufferedWriter> bed, bim;

    explicit FilterOutputFiles(const std::string& out_prefix);
    FilterOutputFiles(FilterOutputFiles&&) noexcept;
    ~FilterOutputFiles();

    // Creates the parent directory of the BED path, then writes the FAM file (no phenotypes).
    Status write_dirs_and_fam(std::span<const std::string> ids);
    // Creates the BED file (8 MiB buffer) starting with the three header bytes, then the BIM file (4 MiB).
    Status create_bed_bim(const uint8_t header[3]);
    Status write_bed(const uint8_t* bytes, size_t n);
    // The BIM line of a site (alleles exchanged when flip); a failure is the writer's text without a path.
    Status write_bim(const BimSite& site, bool flip);
    // Flushes the BED writer, then the BIM writer, publishes the three files and closes them.
    Status finish();
};

// ---- packed-row helpers -----------------------------------------------------------------------------------

// Codes 00 and 11 exchanged in every pair (01 and 10 stay): x ^ 3 * ((~x ^ (x >> 1)) & 0x55) per byte.
void flip_codes_into(const uint8_t* src, uint8_t* dst, size_t n);
void flip_codes_in_place(uint8_t* bytes, size_t n);

// The low 2 (n % 4) bits of a byte (0xFF when n is a multiple of 4): the pairs of the last byte that hold samples.
uint8_t last_byte_sample_mask(uint64_t n);

// Sum of popcount(a[i] & b[i] & c[i]) over the shortest of the three.
uint64_t and3_popcount(std::span<const uint64_t> a, std::span<const uint64_t> b, std::span<const uint64_t> c);

// The run plan of an ordered sample subset from its sample mask (one bit per source sample): the maximal runs of
// set bits within every 32-bit half of every mask word, in increasing order.
std::vector<SubsetRun> build_subset_runs(std::span<const uint64_t> sample_mask);

// Gathers codes of any sample order from the two bit planes of a row.
class PlaneGather {
public:
    // positions: source sample indices in output order (each below n_src).
    PlaneGather(std::span<const uint64_t> positions, uint64_t n_src);

    // Splits a source row of ceil(n_src / 4) bytes into its low-bit and high-bit planes.
    void load_row(const uint8_t* row);
    // Code counts over the selected samples of the loaded row.
    RowCodeCounts counts() const;
    // The selected samples' codes in output order, ceil(n_sel / 4) bytes, flipped when asked, 00 after the last.
    void gather(bool flip, uint8_t* out) const;

private:
    struct Entry {
        uint32_t word = 0;
        uint8_t bit = 0;
    };
    uint64_t n_src_, n_sel_, src_bytes_;
    std::vector<uint64_t> mask_, lo_, hi_;
    std::vector<Entry> entries_;  // one per output sample
};

// Packs folded float dosages into BED codes (NaN, infinite or negative: 01; otherwise rounded half away from zero
// and capped at 2: 00, 10, 11); the pairs after the last sample are 01.
// The AVX2 variant runs for rows of at least 8 values when base/cpu allows AVX2; both give the same bytes.
void pack_dosage_row_bed(std::span<const float> values, uint8_t* out);
void pack_dosage_row_bed_scalar(std::span<const float> values, uint8_t* out);
void pack_dosage_row_bed_avx2(std::span<const float> values, uint8_t* out);  // only with AVX2 (base/cpu.hpp)
// Packs values [start, n) (start a multiple of 4) into bytes start / 4 onwards, one value at a time (the scalar
// kernel, and the tail of the vector one).
void pack_dosage_tail_scalar(const float* values, size_t start, size_t n, uint8_t* out);
using PackDosageRowFn = void (*)(std::span<const float> values, uint8_t* out);
// The family (scalar reference first); pack_dosage_row_bed takes the chosen variant for rows of 8 values or more.
extern const KernelVariant<PackDosageRowFn> kPackDosageRowVariants[2];

}  // namespace tavrel
