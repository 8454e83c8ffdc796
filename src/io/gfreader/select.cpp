/*
 * Resolves the sample and variant choices a reader keeps, and decides which sites a region filter
 * accepts. resolve_sample_selection and select_variant_indices each accept at most one selector
 * option and turn it into a list of file positions; no option means every sample, or no variant
 * list at all. build_region_filter stores only the criteria that were given, and
 * region_filter_accepts and retain_region_indices then narrow variant lists with them. Chromosome
 * names are compared only after normalize_chrom_key has been applied to both sides. The remaining
 * helpers gather values or convert BimSite records into SiteInfo records.
 */
#include "io/gfreader/select.hpp"

#include <map>
#include <unordered_map>

#include "base/env.hpp"

namespace tavrel {

namespace {

constexpr std::string_view kMsgOneSampleArg = "Provide only one of sample_ids or sample_indices";
constexpr std::string_view kMsgOneVariantArg = "Provide only one of snp_range, snp_indices, bim_range, or snp_sites";
constexpr std::string_view kMsgBpMinMax = "bp_min cannot be greater than bp_max";
constexpr std::string_view kMsgRegionBimRange = "bim_range start cannot be greater than end";
constexpr std::string_view kMsgRangeReversed = "One range has start > end";

// Turns a fixed message into a runtime error.
Error fail(std::string_view text) { return runtime_error(std::string(text)); }

// A list of row or column indices names each of 0..n-1 at most once ("<what> index out of range: i",
// "duplicate <what> index: i").
Status check_unique_indices(std::span<const uint64_t> indices, uint64_t n, const std::string& what) {
    // One flag per possible index, so memory grows with n, not with the list length.
    std::vector<bool> seen(n, false);
    for (const uint64_t i : indices) {
        // The range test comes first so that seen is never indexed past n.
        if (i >= n) return runtime_error(what + " index out of range: " + std::to_string(i));
        if (seen[i]) return runtime_error("duplicate " + what + " index: " + std::to_string(i));
        seen[i] = true;
    }
    return ok_status();
}

}  // namespace

// Each position must be a valid index into ids; the callers in this file pass positions that have
// already been checked.
std::vector<std::string> clone_ids_at_indices(std::span<const uint64_t> positions, std::span<const std::string> ids) {
    std::vector<std::string> out;
    out.reserve(positions.size());
    for (const uint64_t p : positions) out.push_back(ids[p]);
    return out;
}

// Returns positions and identifiers in the order the caller gave them. Example: file ids [a, b, c]
// and sample_ids [c, a] give indices [2, 0] and ids [c, a]. With neither option, every sample is
// kept in file order.
Result<SampleSelection> resolve_sample_selection(std::span<const std::string> file_ids,
                                                 const std::optional<std::vector<std::string>>& sample_ids,
                                                 const std::optional<std::vector<uint64_t>>& sample_indices) {
    const uint64_t n = file_ids.size();
    // The two selectors exclude each other; passing both is an error even if they agree.
    if (sample_ids && sample_indices) return fail(kMsgOneSampleArg);
    SampleSelection sel;
    if (sample_indices) {
        // An empty list is rejected rather than read as "all samples".
        if (sample_indices->empty()) return fail("sample_indices is empty");
        TV_TRY(check_unique_indices(*sample_indices, n, "sample"));
        sel.indices = *sample_indices;
        sel.ids = clone_ids_at_indices(sel.indices, file_ids);
        return sel;
    }
    if (sample_ids) {
        if (sample_ids->empty()) return fail("sample_ids is empty");
        // An identifier the file holds twice resolves to its last position.
        std::unordered_map<std::string_view, uint64_t> pos;
        pos.reserve(file_ids.size());
        for (uint64_t i = 0; i < n; ++i) pos[file_ids[i]] = i;
        // Marks file positions already chosen, so the same identifier listed twice is reported as
        // a duplicate.
        std::vector<bool> taken(n, false);
        sel.indices.reserve(sample_ids->size());
        for (const std::string& id : *sample_ids) {
            auto it = pos.find(id);
            if (it == pos.end()) return runtime_error("sample id not found: " + id);
            if (taken[it->second]) return runtime_error("duplicate sample id: " + id);
            taken[it->second] = true;
            sel.indices.push_back(it->second);
        }
        // The caller's identifiers are kept as given, in the caller's order.
        sel.ids = *sample_ids;
        return sel;
    }
    sel.indices.resize(n);
    for (uint64_t i = 0; i < n; ++i) sel.indices[i] = i;
    sel.ids.assign(file_ids.begin(), file_ids.end());
    return sel;
}

// An empty optional means no variant option was given, so the caller keeps all variants. snp_range
// is half-open: (2, 5) gives [2, 3, 4]. bim_range is inclusive at both ends, matches the
// chromosome string exactly with no normalization, and may yield an empty list without error.
Result<std::optional<std::vector<uint64_t>>> select_variant_indices(
    std::span<const BimSite> sites, const std::optional<SnpRangeArg>& snp_range,
    const std::optional<std::vector<uint64_t>>& snp_indices, const std::optional<BimRangeArg>& bim_range,
    const std::optional<std::vector<SnpSiteArg>>& snp_sites) {
    const uint64_t n = sites.size();
    // Counts the options that were given; two or more are rejected.
    const int given = int(snp_range.has_value()) + int(snp_indices.has_value()) + int(bim_range.has_value()) +
                      int(snp_sites.has_value());
    if (given >= 2) return fail(kMsgOneVariantArg);
    std::vector<uint64_t> out;
    if (snp_range) {
        const auto [a, b] = *snp_range;
        // Requires a < b, so an empty range such as (3, 3) is rejected too.
        if (!(a < b && b <= n))
            return runtime_error("invalid snp_range: (" + std::to_string(a) + ", " + std::to_string(b) + ")");
        out.resize(b - a);
        for (uint64_t i = a; i < b; ++i) out[i - a] = i;
    } else if (snp_indices) {
        if (snp_indices->empty()) return fail("snp_indices is empty");
        TV_TRY(check_unique_indices(*snp_indices, n, "snp"));
        out = *snp_indices;
    } else if (bim_range) {
        const auto& [chrom, start, end] = *bim_range;
        // start equal to end is allowed and selects a single position.
        if (end < start) return fail("bim_range start > end");
        for (uint64_t j = 0; j < n; ++j)
            if (sites[j].chrom == chrom && sites[j].pos >= start && sites[j].pos <= end) out.push_back(j);
    } else if (snp_sites) {
        if (snp_sites->empty()) return fail("snp_sites is empty");
        // Keys hold views into the chromosome strings of sites, which outlive the map. Each key
        // lists every row at that position, in file order.
        std::map<std::pair<std::string_view, int32_t>, std::vector<uint64_t>> by_site;
        for (uint64_t j = 0; j < n; ++j) by_site[{sites[j].chrom, sites[j].pos}].push_back(j);
        for (const auto& [chrom, pos] : *snp_sites) {
            auto it = by_site.find({chrom, pos});
            if (it == by_site.end())
                return runtime_error("snp site not found: (" + chrom + ", " + std::to_string(pos) + ")");
            // Appends every row at that site, following the order of snp_sites.
            out.insert(out.end(), it->second.begin(), it->second.end());
        }
    } else {
        return std::optional<std::vector<uint64_t>>();
    }
    return std::optional<std::vector<uint64_t>>(std::move(out));
}

// Trims whitespace, removes a leading "chr" in any letter case, trims again and upper-cases the
// rest. Examples: " chrX " gives "X", "Chr1" gives "1", and "chr" alone gives an empty key.
std::string normalize_chrom_key(std::string_view chrom) {
    std::string_view t = trim_unicode_ws(chrom);
    if (t.size() >= 3 && ascii_lower(t.substr(0, 3)) == "chr") t = trim_unicode_ws(t.substr(3));
    return ascii_upper(t);
}

// Each criterion is stored only when it was given, and list criteria only when they are non-empty.
// Chromosome names are normalized here so they can be compared with normalized site names later.
Result<RegionFilter> build_region_filter(const std::optional<std::vector<SnpSiteArg>>& snp_sites,
                                         const std::optional<BimRangeArg>& bim_range,
                                         const std::optional<std::vector<std::string>>& chr_keys,
                                         std::optional<int32_t> bp_min, std::optional<int32_t> bp_max,
                                         const std::optional<std::vector<BimRangeArg>>& ranges) {
    if (bp_min && bp_max && *bp_max < *bp_min) return fail(kMsgBpMinMax);
    RegionFilter f;
    if (snp_sites && !snp_sites->empty()) {
        f.site_keys.emplace();
        for (const auto& [chrom, pos] : *snp_sites) f.site_keys->emplace(normalize_chrom_key(chrom), pos);
    }
    if (bim_range) {
        const auto& [chrom, start, end] = *bim_range;
        if (end < start) return fail(kMsgRegionBimRange);
        f.bim_range = RegionFilter::Range{normalize_chrom_key(chrom), start, end};
    }
    if (chr_keys) {
        std::unordered_set<std::string> keys;
        for (const std::string& k : *chr_keys) {
            std::string key = normalize_chrom_key(k);
            if (!key.empty()) keys.insert(std::move(key));
        }
        // If every name normalized to an empty key, chrom_keys stays unset, so there is no
        // chromosome restriction.
        if (!keys.empty()) f.chrom_keys = std::move(keys);
    }
    f.bp_min = bp_min;
    f.bp_max = bp_max;
    if (ranges && !ranges->empty()) {
        std::vector<RegionFilter::Range> rs;
        rs.reserve(ranges->size());
        for (const auto& [chrom, start, end] : *ranges) {
            if (end < start) return fail(kMsgRangeReversed);
            rs.push_back(RegionFilter::Range{normalize_chrom_key(chrom), start, end});
        }
        f.ranges = std::move(rs);
    }
    return f;
}

// Every criterion that is set must hold; within ranges, matching any one range is enough. Example:
// bp_min 100 and ranges [(1, 50, 150)] accept site ("chr1", 120) but reject ("1", 90) at the
// bp_min test.
bool region_filter_accepts(const RegionFilter& f, const BimSite& site) {
    if (f.empty()) return true;
    const int32_t p = site.pos;
    if (f.bp_min && p < *f.bp_min) return false;
    if (f.bp_max && p > *f.bp_max) return false;
    // When only bp bounds are set, the site has passed and the name is never normalized.
    if (!f.site_keys && !f.bim_range && !f.chrom_keys && !f.ranges) return true;
    const std::string k = normalize_chrom_key(site.chrom);
    // The site must be one of the listed (chromosome, position) pairs.
    if (f.site_keys && f.site_keys->count({k, p}) == 0) return false;
    if (f.bim_range && !(k == f.bim_range->key && f.bim_range->start <= p && p <= f.bim_range->end)) return false;
    if (f.chrom_keys && f.chrom_keys->count(k) == 0) return false;
    if (f.ranges) {
        bool any = false;
        for (const auto& r : *f.ranges) {
            if (r.key == k && r.start <= p && p <= r.end) {
                any = true;
                break;
            }
        }
        if (!any) return false;
    }
    return true;
}

// True for empty and single-element lists.
bool indices_strictly_increasing(std::span<const uint64_t> indices) {
    for (size_t i = 1; i < indices.size(); ++i)
        if (indices[i] <= indices[i - 1]) return false;
    return true;
}

// Filters in place and keeps the original order. Indices past the end of sites are dropped along
// with those the filter rejects. Example: [0, 7, 2] with three sites and an accept-all filter
// becomes [0, 2].
void retain_region_indices(std::vector<uint64_t>& indices, std::span<const BimSite> sites,
                           const RegionFilter& filter) {
    size_t w = 0;
    for (const uint64_t i : indices)
        if (i < sites.size() && region_filter_accepts(filter, sites[i])) indices[w++] = i;
    indices.resize(w);
}

// Each position must be below row.size(); output k is row[positions[k]].
std::vector<float> gather_sample_values(std::span<const float> row, std::span<const uint64_t> positions) {
    std::vector<float> out(positions.size());
    for (size_t k = 0; k < positions.size(); ++k) out[k] = row[positions[k]];
    return out;
}

// Takes the site by value so that its three strings can be moved into the SiteInfo.
SiteInfo site_to_site_info(BimSite site) {
    return SiteInfo{std::move(site.chrom), site.pos, std::move(site.allele0), std::move(site.allele1)};
}

// Takes the vector by value and moves each element out of it.
std::vector<SiteInfo> sites_to_site_info(std::vector<BimSite> sites) {
    std::vector<SiteInfo> out;
    out.reserve(sites.size());
    for (BimSite& s : sites) out.push_back(site_to_site_info(std::move(s)));
    return out;
}

}  // namespace tavrel
