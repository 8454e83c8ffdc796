// CAT site rates of the compatibility search: a grid of K relative rates scaled to mean 1, one category and one
// rate per site, category weights; the start assignment from the alignment and the likelihood reassignment of a
// sample of sites.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/pool.hpp"
#include "stats/tree/distance.hpp"
#include "stats/tree/ml_settings.hpp"
#include "stats/tree/types.hpp"

namespace tavrel::tree {

inline constexpr std::string_view kMsgCatMismatchedBuffers = "CAT reassignment received mismatched site buffers";
inline constexpr std::string_view kMsgCatSiteRange = "CAT reassignment site index out of range";
inline constexpr const char* kEnvCatParMinSites = "TAVREL_ML_COMPAT_CAT_PAR_MIN_SITES";

struct CatSiteRates {
    std::vector<double> grid;
    std::vector<uint8_t> site_category;
    std::vector<double> site_rate;
    std::vector<double> category_weights;
    double lo = 0.05, hi = 20.0;
};

// max(K, 1) weights: the pseudo-count (when positive) plus one per site of the category (above K-1: K-1),
// normalised; uniform when the sum is not positive and finite.
std::vector<double> category_frequencies(std::span<const uint8_t> site_category, size_t k, double pseudocount);
inline std::vector<double> cat_category_weights(std::span<const uint8_t> site_category, size_t k, double alpha) {
    return category_frequencies(site_category, k, alpha);
}

// Scores every listed column under every category rate and moves it to its best category when that is probable
// enough; writes categories and rates after all columns are scored. (changed count, mean posterior).
Result<std::pair<size_t, double>> reassign_cat_categories(const MlTree& tree, const AlignmentView& aln,
                                                          std::span<const double> category_rates,
                                                          std::vector<uint8_t>& site_category,
                                                          std::vector<double>& site_rates,
                                                          std::span<const size_t> sites,
                                                          std::span<const double> category_weights,
                                                          double temperature, double keep_threshold,
                                                          bool soft_rate, double prior_weight, const PoolRef& pool);

// The start categories from the alignment alone (consensus distance of each site, smoothed by rank groups).
CatSiteRates build_cat_start(const AlignmentView& aln, const CompatSearchSettings& s);

// One CAT update: reassign a stratified sample (or all sites), then recount the weights.
Status cat_update(CatSiteRates& cat, const MlTree& tree, const AlignmentView& aln, const CompatSearchSettings& s,
                  uint64_t sample_seed, const PoolRef& pool);

}  // namespace tavrel::tree
