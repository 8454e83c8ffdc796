// Sample, variant and region selections shared by the reader classes, the BED filters and the streaming scans,
// and the small row and site helpers of the readers.
//
// Two chromosome matching rules coexist: select_variant_indices compares chromosome names byte for byte, while the
// region filter compares keys made by normalize_chrom_key (chr1, Chr1 and 1 are one chromosome there only).
// Every operation returns its result or a RuntimeError text; callers choose the exception they raise.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "io/gfcore/plink.hpp"
#include "io/gfreader/siteinfo.hpp"

namespace tavrel {

// The selected samples: positions in the file's sample list in selection order (the column order of every
// result), and their identifiers in the same order.
struct SampleSelection {
    std::vector<uint64_t> indices;
    std::vector<std::string> ids;
};

// Turns the sample_ids / sample_indices arguments into a selection against the file's identifiers. Neither gives
// every sample in file order. Indices keep their given order and must be in range and distinct; identifiers must
// be present and distinct (an identifier the file holds twice resolves to its last position).
Result<SampleSelection> resolve_sample_selection(std::span<const std::string> file_ids,
                                                 const std::optional<std::vector<std::string>>& sample_ids,
                                                 const std::optional<std::vector<uint64_t>>& sample_indices);

// A chunk reader's sample arguments resolved into its selection: State's sample_indices and sample_ids, and
// full_selection (every one of the file's n_file_samples samples, in file order). Errors: resolve_sample_selection's
// (all RuntimeError).
template <class State>
Status select_reader_samples(State& s, std::span<const std::string> file_ids, uint64_t n_file_samples,
                             const std::optional<std::vector<std::string>>& sample_ids,
                             const std::optional<std::vector<uint64_t>>& sample_indices) {
    TV_ASSIGN(SampleSelection sel, resolve_sample_selection(file_ids, sample_ids, sample_indices));
    s.sample_indices = std::move(sel.indices);
    s.sample_ids = std::move(sel.ids);
    s.full_selection = is_full_sample_selection(s.sample_indices, n_file_samples);
    return ok_status();
}

// Copies of the identifiers at the given positions, in their order. Every position must be below ids.size().
std::vector<std::string> clone_ids_at_indices(std::span<const uint64_t> positions, std::span<const std::string> ids);

using SnpRangeArg = std::tuple<uint64_t, uint64_t>;                // (start, end), end exclusive
using BimRangeArg = std::tuple<std::string, int32_t, int32_t>;     // (chrom, start, end), both ends inclusive
using SnpSiteArg = std::tuple<std::string, int32_t>;               // (chrom, pos)

// At most one of the four arguments turns into a list of site positions in reading order; none gives nullopt.
// Chromosomes are compared byte for byte. A bim_range that matches nothing gives an empty list.
Result<std::optional<std::vector<uint64_t>>> select_variant_indices(
    std::span<const BimSite> sites, const std::optional<SnpRangeArg>& snp_range,
    const std::optional<std::vector<uint64_t>>& snp_indices, const std::optional<BimRangeArg>& bim_range,
    const std::optional<std::vector<SnpSiteArg>>& snp_sites);

// The region parameters of the entries (chr_keys, bp_min, bp_max, ranges), absent when None; build_region_filter
// reads them.
struct RegionArgs {
    std::optional<std::vector<std::string>> chr_keys;
    std::optional<int32_t> bp_min, bp_max;
    std::optional<std::vector<BimRangeArg>> ranges;
};

// A per-site test; every part is optional and an absent part does not restrict. Chromosomes are held as
// normalize_chrom_key keys.
struct RegionFilter {
    struct Range {
        std::string key;
        int32_t start = 0;
        int32_t end = 0;
    };
    std::optional<std::set<std::pair<std::string, int32_t>>> site_keys;
    std::optional<Range> bim_range;
    std::optional<std::unordered_set<std::string>> chrom_keys;
    std::optional<int32_t> bp_min;
    std::optional<int32_t> bp_max;
    std::optional<std::vector<Range>> ranges;

    // True when no part is present (every site passes).
    bool empty() const {
        return !site_keys && !bim_range && !chrom_keys && !bp_min && !bp_max && !ranges;
    }
};

// Builds the filter. Empty snp_sites, chr_keys (after dropping keys that normalise to nothing) and ranges give no
// part. Checks in order: bp_max < bp_min, a reversed bim_range, a reversed entry of ranges.
Result<RegionFilter> build_region_filter(const std::optional<std::vector<SnpSiteArg>>& snp_sites,
                                         const std::optional<BimRangeArg>& bim_range,
                                         const std::optional<std::vector<std::string>>& chr_keys,
                                         std::optional<int32_t> bp_min, std::optional<int32_t> bp_max,
                                         const std::optional<std::vector<BimRangeArg>>& ranges);

// True when every present part of the filter accepts the site.
bool region_filter_accepts(const RegionFilter& filter, const BimSite& site);

// Trims white space, removes a leading "chr" in any letter case, trims again and upper-cases ASCII letters:
// " chr1 " -> "1", "chrX" -> "X", "x" -> "X", "CHR" -> "", "01" stays "01".
std::string normalize_chrom_key(std::string_view chrom);

// True when every element is larger than the one before it (lists of fewer than two elements included).
bool indices_strictly_increasing(std::span<const uint64_t> indices);

// Removes, in place and keeping the order, every index not below sites.size() and every index whose site the
// filter rejects.
void retain_region_indices(std::vector<uint64_t>& indices, std::span<const BimSite> sites,
                           const RegionFilter& filter);

// The row's values at the given positions, in their order. Every position must be below row.size().
std::vector<float> gather_sample_values(std::span<const float> row, std::span<const uint64_t> positions);

// Sites as the Python site records, field for field (allele0 -> ref_allele, allele1 -> alt_allele).
std::vector<SiteInfo> sites_to_site_info(std::vector<BimSite> sites);
SiteInfo site_to_site_info(BimSite site);

}  // namespace tavrel
