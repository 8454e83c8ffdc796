// The maximum-likelihood tree search: the neighbour-joining start tree, its conversion to an MlTree, and the NNI
// iterations of the "approx" and "exact" modes scored on a subset of sites through the site cache. Also the small
// selection rules the searches share (evenly spaced sites, the neighbourhood of a move).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/pool.hpp"
#include "stats/tree/distance.hpp"
#include "stats/tree/types.hpp"

namespace tavrel::tree {

inline constexpr std::string_view kMsgNjInitTwoSamples = "need at least 2 samples for NJ initializer";
inline constexpr std::string_view kMsgNjInitIndexMismatch = "NJ initializer internal index mismatch";
inline constexpr std::string_view kMsgNjInitNotTwo = "NJ initializer failed to end with exactly 2 active nodes";
inline constexpr std::string_view kMsgConvertInvalidNode = "tree conversion encountered invalid node id";
inline constexpr std::string_view kMsgConvertRepeated = "tree conversion detected repeated node visit";

enum class MlMode : uint8_t { Approx, Exact, Compat };

// 0 .. count-1 when n is 0 or at least count; else floor(count·i/n) for i < n (repeats dropped) and count-1.
std::vector<size_t> evenly_spaced_indices(size_t count, size_t n);

// c, s, x, c's children (when c is internal), p: each listed once when it is a node with a parent.
std::vector<size_t> edge_neighbourhood_nodes(const std::vector<MlNode>& nodes, size_t p, size_t c, size_t s,
                                             size_t x);

// A sorted random subset: one column from each of `wanted` equal strata of [0, total) (all columns when wanted >=
// total; no draw then).
std::vector<size_t> stratified_site_subset(size_t total, size_t wanted, uint64_t seed);
inline std::vector<size_t> stratified_site_sample(size_t total, size_t wanted, uint64_t seed) {
    return stratified_site_subset(total, wanted, seed);
}
// replicates x per_replicate draws uniform in [0, bound), in draw order; MemoryError when the table would not fit.
Result<std::vector<uint32_t>> uniform_site_draws(size_t bound, size_t replicates, size_t per_replicate,
                                                 uint64_t seed);
// The informativeness weight of every listed column (Gini–Simpson diversity times coverage, 1.25 when two bases
// occur at least twice each; at least 1e-8).
std::vector<double> site_information_weights(const AlignmentView& aln, std::span<const size_t> columns);

// The start distances of n_taxa taxa: JC69 when `jc`, else uncorrected p (1.0 for a pair without value).
Result<SquareDistanceStore> ml_start_distances(const AlignmentView& aln, size_t n_taxa, uint64_t min_overlap,
                                               const PoolRef& pool, bool jc);

// Classic neighbour joining of the search's start tree: 2n-1 records, the root last.
Result<std::vector<NjNode>> ml_nj_start_tree(SquareDistanceStore d, const std::vector<std::string>& names);

// The MlTree of a build list (node indices kept; lengths below 1e-8 or not finite become 1e-8).
Result<MlTree> nj_build_to_ml_tree(const std::vector<NjNode>& build);

// The whole search of one alignment: start tree, conversion, then the mode's search. n_taxa rows are used.
Result<MlTree> ml_tree_search(const AlignmentView& aln, const std::vector<std::string>& names, size_t n_taxa,
                              uint64_t min_overlap, const PoolRef& pool, MlMode mode);

// The NNI iterations of "approx" (exact = false) or "exact" on a converted tree, in place.
Status nni_likelihood_search(MlTree& tree, const AlignmentView& aln, const PoolRef& pool, bool exact);

// ---- the entry -------------------------------------------------------------------------------------------------

inline constexpr std::string_view kMsgMlTooMany = "n_samples={} exceeds max_taxa={}; ML v1 uses NJ init (O(N^3))";
inline constexpr std::string_view kMsgInvalidMlMode =
    "invalid ml_mode='{}' (expected 'exact', 'approx', or 'compat')";
inline constexpr std::string_view kMsgInvalidSupportMode =
    "invalid support_mode='{}' (expected 'bootstrap' or 'shlike')";

struct MlNewickFromAlignmentU8Args {
    AlignmentView aln;
    std::vector<std::string> sample_ids;
    uint64_t min_overlap = 1;
    uint64_t max_taxa = 2000;
    uint64_t threads = 0;
    std::string ml_mode = "exact";
    uint64_t bootstrap_niter = 0;
    std::string support_mode = "bootstrap";
};

// A row-major copy in which every byte other than A, C, G, T, U (either case) is N.
std::vector<uint8_t> recode_ambiguity_strict(const AlignmentView& aln);

// The Newick text (with ";") of the searched tree, with supports when bootstrap_niter > 0.
Result<std::string> build_ml_newick(const MlNewickFromAlignmentU8Args& a);

}  // namespace tavrel::tree
