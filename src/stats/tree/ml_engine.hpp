// The Jukes–Cantor likelihood engine of the maximum-likelihood searches: leaf vectors, the site cache of inside
// vectors, the uncached total log-likelihood, the re-evaluation of a changed path against a cache, outside
// vectors, the two branch-length optimisers, the distance test of the three arrangements around an edge and the
// subtree climb built on it.
//
// Four states in the order A, C, G, T with equal frequencies. A branch of length t at a site of rate r has the
// effective length t·r held in [1e-8, 10] (1e-8 when not finite). Stored vectors are float32, arithmetic float64;
// every internal vector is divided by its largest entry and the logarithm of the divisor is kept.
//
// Parallel loops split by site, collect per-site values by index and sum them in site order, so that no result
// depends on the thread count. A null pool runs them on the process-wide default pool (at or above the site
// thresholds) or on the calling thread (below).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/pool.hpp"
#include "stats/tree/distance.hpp"
#include "stats/tree/types.hpp"

namespace tavrel::tree {

inline constexpr std::string_view kMsgEmptyTreeCache = "empty tree in JC site cache";
inline constexpr std::string_view kMsgCacheSiteRange = "site index out of range when building JC cache";
inline constexpr std::string_view kMsgCacheRateRange = "site index out of range for CAT-lite site rates";
inline constexpr std::string_view kMsgCacheLeafMissing = "ML leaf node missing sample index in JC cache";
inline constexpr std::string_view kMsgCacheLeafRange = "ML leaf sample index out of range in JC cache";
inline constexpr std::string_view kMsgSiteRange = "site index out of range in ML likelihood";
inline constexpr std::string_view kMsgLeafMissing = "ML leaf node missing sample index";
inline constexpr std::string_view kMsgLeafRange = "ML leaf sample index out of range";
inline constexpr std::string_view kMsgAffectedNotInternal = "affected node is not internal in cache eval";

inline constexpr const char* kEnvCacheParMinSites = "TAVREL_ML_CACHE_PAR_MIN_SITES";
inline constexpr const char* kEnvLoglikParMinSites = "TAVREL_ML_LOGLIK_PAR_MIN_SITES";
inline constexpr const char* kEnvUpParMinSites = "TAVREL_ML_UP_PAR_MIN_SITES";
inline constexpr uint64_t kDefaultCacheParMinSites = 128;
inline constexpr uint64_t kDefaultLoglikParMinSites = 16384;
inline constexpr uint64_t kDefaultUpParMinSites = 128;

inline constexpr double kMinBranch = 1e-8;
inline constexpr double kMaxBranch = 10.0;

using Vec4 = std::array<double, 4>;

// The indicator vector of an alignment byte (lower case read as upper case, U as T, unknown bytes all ones).
const Vec4& leaf_vector(uint8_t byte);

// P(same) and P(change) of one branch.
struct JcBranch {
    double same = 1.0, diff = 0.0;
};
// The effective length t·r held in [1e-8, 10] (1e-8 when not finite), then e = exp(-4t/3).
JcBranch jc_branch(double length, double rate);
// e of the same rule, for callers that need only the decay term.
double jc_branch_factor(double length, double rate);
// (same - diff)·v[x] + diff·(v[A] + v[C] + v[G] + v[T]).
inline Vec4 jc_carry(const JcBranch& b, const Vec4& v) {
    const double sum = ((v[0] + v[1]) + v[2]) + v[3];
    const double k = b.same - b.diff, c = b.diff * sum;
    return {k * v[0] + c, k * v[1] + c, k * v[2] + c, k * v[3] + c};
}
// The largest entry, NaN entries passed over (-inf when all are NaN).
inline double max_entry(const Vec4& v) {
    double m = -__builtin_inf();
    for (double x : v)
        if (x > m) m = x;
    return m;
}
inline bool positive_finite(double v) { return v > 0.0 && v < __builtin_inf(); }
// A rate that is positive and finite, else 1.
inline double usable_rate(double r) { return positive_finite(r) ? r : 1.0; }

// ---- uncached likelihood ---------------------------------------------------------------------------------------

// The log-likelihood of column c at rate rho; work holds one vector per node and is overwritten. -inf for a
// numerically dead site.
// `unit` (optional) holds jc_branch of every node at rate 1, used when rho is 1.
Result<double> ml_site_log_likelihood(const MlTree& tree, const AlignmentView& aln, std::span<const size_t> postorder,
                                      size_t n_rows, size_t c, double rho, std::vector<Vec4>& work,
                                      std::span<const JcBranch> unit = {});

// Sum over the listed columns in list order (parallel from TAVREL_ML_LOGLIK_PAR_MIN_SITES columns on); -inf when
// any column is not finite. site_rates is indexed by column; a short list gives rate 1 past its end.
Result<double> ml_total_log_likelihood(const MlTree& tree, const AlignmentView& aln, std::span<const size_t> sites,
                                       const PoolRef& pool, std::span<const double> site_rates = {});
inline Result<double> tree_log_likelihood(const MlTree& tree, const AlignmentView& aln,
                                          std::span<const size_t> sites, const PoolRef& pool,
                                          std::span<const double> site_rates = {}) {
    return ml_total_log_likelihood(tree, aln, sites, pool, site_rates);
}

// ---- the site cache --------------------------------------------------------------------------------------------

struct JcSiteCache {
    std::vector<size_t> sites;       // alignment columns, repeats allowed
    std::vector<double> site_rates;  // one per cached site
    std::vector<float> partials;     // (k * n_nodes + v) * 4 + x
    std::vector<float> scales;       // k * n_nodes + v: log of the divisors of v's subtree
    size_t n_nodes = 0;
    double total_log_likelihood = 0.0;

    size_t site_count() const { return sites.size(); }
    const float* partial(size_t k, size_t v) const { return partials.data() + (k * n_nodes + v) * 4; }
    double rate(size_t k) const { return k < site_rates.size() ? usable_rate(site_rates[k]) : 1.0; }
};
using SiteLikelihoodCache = JcSiteCache;

// The cache of the listed columns; site_rates (optional) is indexed by column. Parallel over cached sites from
// TAVREL_ML_CACHE_PAR_MIN_SITES on. MemoryError when the vectors would not fit.
Result<JcSiteCache> build_jc_site_cache(const MlTree& tree, const AlignmentView& aln, std::vector<size_t> sites,
                                        const PoolRef& pool, std::span<const double> site_rates = {});
inline Result<JcSiteCache> build_site_cache(const MlTree& tree, const AlignmentView& aln, std::vector<size_t> sites,
                                            const PoolRef& pool, std::span<const double> site_rates = {}) {
    return build_jc_site_cache(tree, aln, std::move(sites), pool, site_rates);
}

// The reusable workspace of cache_eval_affected: the slot of every node (none between calls), the marked nodes
// and the float64 vectors and scales of the recomputed nodes.
struct CacheEvalWorkspace {
    static constexpr size_t kNone = SIZE_MAX;
    std::vector<size_t> slot;
    std::vector<size_t> marked;
    std::vector<Vec4> part;
    std::vector<double> scale;
};

// The total log-likelihood of the current tree over the cache's sites, recomputing only the `affected` internal
// nodes (bottom-up, every ancestor of a change up to the root) and reading every other node from the cache. An
// empty list gives the cached total unchanged. The slots are all none again on every return.
Result<double> cache_eval_affected(const MlTree& tree, const JcSiteCache& cache, std::span<const size_t> affected,
                                   CacheEvalWorkspace& ws);
inline Result<double> reevaluate_path_log_likelihood(const MlTree& tree, const JcSiteCache& cache,
                                                     std::span<const size_t> affected, CacheEvalWorkspace& ws) {
    return cache_eval_affected(tree, cache, affected, ws);
}

// Outside vectors of every node at every cached site, laid out like the cache's partials (the root's is 0.25
// each). Parallel over sites from TAVREL_ML_UP_PAR_MIN_SITES on.
Result<std::vector<float>> ml_outside_partials(const MlTree& tree, const JcSiteCache& cache, const PoolRef& pool);
inline Result<std::vector<float>> compute_outside_vectors(const MlTree& tree, const JcSiteCache& cache,
                                                          const PoolRef& pool) {
    return ml_outside_partials(tree, cache, pool);
}

// ---- branch lengths --------------------------------------------------------------------------------------------

// The internal ancestors of a node, nearest first.
std::vector<size_t> internal_ancestors(const std::vector<MlNode>& nodes, size_t node);

// One node after another, one fresh cache (no site rates) per node; each new length is written at once.
Status optimize_local_branch_lengths(MlTree& tree, const AlignmentView& aln, std::span<const size_t> sites,
                                     std::span<const size_t> nodes, uint64_t max_passes, const PoolRef& pool);
// One cache per pass; every node of the pass is scored against the tree as the pass found it and the new
// lengths are written together at its end.
Status optimize_local_branch_lengths_batched(MlTree& tree, const AlignmentView& aln, std::span<const size_t> sites,
                                             std::span<const size_t> nodes, uint64_t max_passes,
                                             const PoolRef& pool);
inline Status optimize_local_branch_lengths_reusing(MlTree& tree, const AlignmentView& aln,
                                                    std::span<const size_t> sites, std::span<const size_t> nodes,
                                                    uint64_t max_passes, const PoolRef& pool) {
    return optimize_local_branch_lengths_batched(tree, aln, sites, nodes, max_passes, pool);
}

// ---- the distance test of an edge ------------------------------------------------------------------------------

// An internal edge between upper G and lower P: the sibling of P under G and P's two children.
struct EdgeQuartet {
    size_t upper = 0, lower = 0, sibling = 0, first = 0, second = 0;
};
struct QuartetVerdict {
    size_t swap = 0;      // the child of `lower` to exchange with the sibling
    double gain = 0.0;    // drop of the summed distance
    double margin = 0.0;  // second-best sum minus best sum
};
// The minimum-evolution test of the three arrangements; no value when the current one is best.
std::optional<QuartetVerdict> quartet_distance_test(const MlTree& tree, const JcSiteCache& cache,
                                                    std::span<const float> outside, const EdgeQuartet& q);

// Moves subtree x (a child of c) up by nni_swap(p, c, x), then one level further while the distance test on a
// fresh cache of `sites` names x with a gain of at least min_gain, up to max_moves moves. The number of moves.
Result<size_t> spr_climb(MlTree& tree, const AlignmentView& aln, std::span<const size_t> sites,
                         std::span<const double> site_rates, size_t p, size_t c, size_t x, uint64_t max_moves,
                         double min_gain, const PoolRef& pool);

// ---- quartets of an internal edge -------------------------------------------------------------------------------

// The four subtrees around the edge above x (parent y), per cached site: A and B (x's children) and C (x's
// sibling) carried over their own branches, D the outside vector of y; each divided by its largest entry (all
// ones when that is not positive and finite).
struct QuartetVectors {
    std::vector<Vec4> a, b, c, d;
};
QuartetVectors quartet_vectors(const MlTree& tree, const JcSiteCache& cache, std::span<const float> outside,
                               size_t first, size_t second, size_t sibling, size_t upper);

// Sum over the sites of ln(max(floor, L)) for topology k (0: AB|CD, 1: AC|BD, 2: AD|BC) with centre length c.
double quartet_log_likelihood(const QuartetVectors& q, int topology, double centre, const JcSiteCache& cache,
                              double floor);

// The grid and two refinement passes over the centre length of one topology.
double optimize_quartet_center(const QuartetVectors& q, const JcSiteCache& cache, double floor, int topology,
                               double start);

// One NNI around the edge above m (parent v, children o and t, sibling u) judged by likelihood: the child of m to
// exchange with u and the gain, or no move.
struct NniQuartet {
    size_t v = 0, m = 0, o = 0, t = 0, u = 0;
};
struct NniVerdict {
    size_t node = 0;
    double gain = 0.0;
};
std::optional<NniVerdict> evaluate_nni_quartet(const MlTree& tree, const JcSiteCache& cache,
                                               std::span<const float> outside, const NniQuartet& q, double floor,
                                               bool optimise);

}  // namespace tavrel::tree
