// Supports of the internal edges of a maximum-likelihood tree: splits as bit masks (the bootstrap compares them
// between the tree and its replicates).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/pool.hpp"
#include "stats/tree/distance.hpp"
#include "stats/tree/ml_engine.hpp"
#include "stats/tree/ml_search.hpp"
#include "stats/tree/types.hpp"

namespace tavrel::tree {

inline constexpr std::string_view kMsgSplitLeafMissing = "leaf node missing index in split extraction";
inline constexpr std::string_view kMsgSplitLeafRange = "leaf index out of range in split extraction";

// ceil(n / 64) words; taxon k is bit k mod 64 of word k / 64.
using SplitMask = std::vector<uint64_t>;

// The canonical form of a cluster of n taxa: none when trivial (no taxon or all), else the smaller side, and for
// equal sides the mask whose first differing word is smaller.
std::optional<SplitMask> canonical_split(const SplitMask& cluster, size_t n);

// One entry per node: the split of the edge above every internal node with a parent; none elsewhere.
Result<std::vector<std::optional<SplitMask>>> extract_splits(const MlTree& tree, size_t n);

// One optional support per node: for every internal node with a split, the fraction of `replicates` searches on
// column-resampled alignments (one generator seeded from TAVREL_ML_BOOTSTRAP_SEED) whose tree holds that split.
Result<std::vector<std::optional<double>>> bootstrap_supports(const MlTree& tree, const AlignmentView& aln,
                                                              const std::vector<std::string>& names, size_t n_taxa,
                                                              uint64_t min_overlap, const PoolRef& pool,
                                                              MlMode mode, uint64_t replicates);

// ---- SH-like supports -------------------------------------------------------------------------------------------

inline constexpr std::string_view kMsgShEmptyAlignment = "cannot compute SH-like support on empty alignment";
inline constexpr std::string_view kMsgShMissingParent = "SH-like support target missing parent";
inline constexpr std::string_view kMsgShTargetNotInternal = "SH-like support target must be internal";
inline constexpr std::string_view kMsgShParentNotInternal = "SH-like support parent must be internal";
inline constexpr std::string_view kMsgShLinkage = "SH-like support found inconsistent parent-child linkage";

// Values below the order statistic of rank floor(lo (n-1)) are raised to it, values above the one of rank
// min(n-1, ceil(hi (n-1))) lowered to it (ranks under the total order). Fewer than 8 values, or lo <= 0 and
// hi >= 1 after the clamps (lo to [0, 0.49], hi to [0.51, 1]), change nothing.
void winsorize_in_place(std::span<double> values, double lo, double hi);

// max(w, 1e-12)^power (power clamped to [0.1, 2], 1 when not finite), then mixed with the mean by `mix` (clamped
// to [0, 1]; not finite: no mixing).
void shape_site_weights(std::vector<double>& w, double power, double mix);

// The settings of one pass of the edge driver, adjusted as read, for R' requested replicates.
struct ShLikeEdgeSettings {
    bool adaptive = false;
    double min_mult = 0.5, max_mult = 1.35;
    uint64_t pilot = 0, min_reps = 0, cap = 0, replicates = 0;
    double margin_k = 8.0, blend = 0.65;
    bool winsor = true, continuous = false, lowconf_only = false;
    double low = 0.01, high = 0.99, margin_lo = 0.005, margin_hi = 0.05, gamma = 1.0, margin_max = 0.005;
    bool centred = false;
};
ShLikeEdgeSettings read_shlike_edge_settings(uint64_t replicates);

struct ShLikeEdgeContext {
    const MlTree* tree = nullptr;
    const JcSiteCache* cache = nullptr;
    std::span<const float> outside;
    std::span<const uint32_t> plan;  // cap x draws cached-site positions
    size_t draws = 0;
    double floor = 1e-300;
    bool optimise = false;
    ShLikeEdgeSettings set;
};

// Adds the replicates of [from, to) whose drawn sites support the tree's arrangement.
uint64_t count_sh_like_wins(bool centred, size_t draws, std::span<const uint32_t> plan, std::span<const double> l0,
                            std::span<const double> d1, std::span<const double> d2, uint64_t from, uint64_t to,
                            uint64_t count);

// The support of the edge above node x.
Result<double> sh_like_edge_support(const ShLikeEdgeContext& ctx, size_t x);

// One optional support per node: every internal node with a parent gets its SH-like support from R replicates.
Result<std::vector<std::optional<double>>> shlike_supports(const MlTree& tree, const AlignmentView& aln,
                                                           const PoolRef& pool, uint64_t replicates);

}  // namespace tavrel::tree
