/*
 * Computes Jukes–Cantor log-likelihoods of a rooted binary tree over alignment columns, along with
 * the pieces the searches use to score moves. Each site is pruned bottom-up; every internal vector
 * is divided by its largest entry, and the logs of those factors are carried along so deep trees
 * do not underflow. build_jc_site_cache stores per-site partials and log scales at index k·N + v.
 * cache_eval_affected re-scores branch changes through the ancestors, ml_outside_partials adds the
 * vector from above each node, and the quartet routines combine both. A cache and its outside
 * vectors describe only the tree they were built from.
 */
#include "stats/tree/ml_engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/checked.hpp"
#include "stats/tree/settings.hpp"

namespace tavrel::tree {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

Error msg(std::string_view text) { return value_error(std::string(text)); }

// Maps each byte to a leaf vector over A, C, G, T. A byte with no entry, such as a gap, allows all
// four states. Each IUPAC nucleotide code sets both its upper- and lower-case byte to the states
// it covers.
struct LeafTable {
    std::array<Vec4, 256> v;
    LeafTable() {
        for (auto& e : v) e = {1.0, 1.0, 1.0, 1.0};
        auto set = [&](char letter, Vec4 value) {
            v[static_cast<uint8_t>(letter)] = value;
            v[static_cast<uint8_t>(letter - 'A' + 'a')] = value;
        };
        set('A', {1, 0, 0, 0});
        set('C', {0, 1, 0, 0});
        set('G', {0, 0, 1, 0});
        set('T', {0, 0, 0, 1});
        set('U', {0, 0, 0, 1});
        set('M', {1, 1, 0, 0});
        set('R', {1, 0, 1, 0});
        set('W', {1, 0, 0, 1});
        set('S', {0, 1, 1, 0});
        set('Y', {0, 1, 0, 1});
        set('K', {0, 0, 1, 1});
        set('B', {0, 1, 1, 1});
        set('D', {1, 0, 1, 1});
        set('H', {1, 1, 0, 1});
        set('V', {1, 1, 1, 0});
    }
};
const LeafTable kLeafTable;

// Per-site failure codes of the parallel loops, turned into messages on the calling thread.
enum class SiteFault : uint8_t { None, LeafMissing, LeafRange, SiteRange };

// body(i) for i in [0, n): in parallel on the pool (or the default pool) when `parallel`, else in order.
template <class Body>
void for_sites(size_t n, bool parallel, const PoolRef& pool, Body&& body) {
    if (!parallel) {
        for (size_t i = 0; i < n; ++i) body(i);
        return;
    }
    run_in_pool(pool, [&] { parallel_for_each_index(0, n, body); });
}

inline Vec4 widen(const float* p) { return {p[0], p[1], p[2], p[3]}; }
inline void narrow(const Vec4& v, float* p) {
    for (int x = 0; x < 4; ++x) p[x] = static_cast<float>(v[x]);
}
inline Vec4 mul(const Vec4& a, const Vec4& b) { return {a[0] * b[0], a[1] * b[1], a[2] * b[2], a[3] * b[3]}; }
inline Vec4 scaled(const Vec4& v, double k) { return {v[0] * k, v[1] * k, v[2] * k, v[3] * k}; }
// The grouping of the sum is fixed, so a given vector gives the same total on every thread.
inline double sum4(const Vec4& v) { return ((v[0] + v[1]) + v[2]) + v[3]; }
// v divided by its largest entry, or all ones when that entry is not positive and finite.
inline Vec4 normalised_or_ones(const Vec4& v) {
    const double m = max_entry(v);
    if (!positive_finite(m)) return {1.0, 1.0, 1.0, 1.0};
    return scaled(v, 1.0 / m);
}

}  // namespace

const Vec4& leaf_vector(uint8_t byte) { return kLeafTable.v[byte]; }

// Returns JC probabilities (same, different) from e = exp(-4t/3): same = 0.25 + 0.75e and
// different = 0.25 - 0.25e, so same + 3·different = 1. A very short branch gives nearly (1, 0),
// and a very long one drives both values toward 0.25.
JcBranch jc_branch(double length, double rate) {
    const double e = jc_branch_factor(length, rate);
    return {0.25 + 0.75 * e, 0.25 - 0.25 * e};
}

double jc_branch_factor(double length, double rate) {
    double t = length * rate;
    // The product length·rate is clamped to [kMinBranch, kMaxBranch]. A non-finite product, for
    // instance from a NaN rate, is treated as the shortest branch.
    t = std::isfinite(t) ? std::min(std::max(t, kMinBranch), kMaxBranch) : kMinBranch;
    return std::exp(-4.0 * t / 3.0);
}

// ---- uncached likelihood ---------------------------------------------------------------------------------------

Result<double> ml_site_log_likelihood(const MlTree& tree, const AlignmentView& aln, std::span<const size_t> postorder,
                                      size_t n_rows, size_t c, double rho, std::vector<Vec4>& work,
                                      std::span<const JcBranch> unit) {
    // Prunes one column in postorder. Each internal product is divided by its largest entry m, and
    // log m is added to acc, which restores the scale in log space. A zero or non-finite m makes
    // the site -inf rather than an error, while missing or out-of-range taxa are errors. work is
    // grown to the node count and reused across calls.
    if (c >= aln.cols) return msg(kMsgSiteRange);
    const std::vector<MlNode>& nodes = tree.nodes;
    if (work.size() < nodes.size()) work.resize(nodes.size());
    double acc = 0.0;
    for (size_t v : postorder) {
        const MlNode& n = nodes[v];
        if (n.internal()) {
            const size_t l = *n.left, r = *n.right;
            // The precomputed rate-1 terms are used only when the rate is exactly 1 and a table
            // was passed in.
            const bool use_unit = rho == 1.0 && !unit.empty();
            const JcBranch bl = use_unit ? unit[l] : jc_branch(nodes[l].branch_length, rho);
            const JcBranch br = use_unit ? unit[r] : jc_branch(nodes[r].branch_length, rho);
            const Vec4 prod = mul(jc_carry(bl, work[l]), jc_carry(br, work[r]));
            const double m = max_entry(prod);
            if (!positive_finite(m)) return kNegInf;
            work[v] = scaled(prod, 1.0 / m);
            acc += std::log(m);
        } else {
            if (!n.taxon) return msg(kMsgLeafMissing);
            if (*n.taxon >= n_rows) return msg(kMsgLeafRange);
            work[v] = leaf_vector(aln.at(*n.taxon, c));
        }
    }
    const double s = sum4(work[tree.root]);
    if (!positive_finite(s)) return kNegInf;
    // The root sums over the four states with equal base frequencies of 1/4.
    return acc + std::log(0.25 * s);
}

Result<double> ml_total_log_likelihood(const MlTree& tree, const AlignmentView& aln, std::span<const size_t> sites,
                                       const PoolRef& pool, std::span<const double> site_rates) {
    TV_ASSIGN(std::vector<size_t> post, ml_postorder(tree));
    const uint64_t threshold = env_usize_or(kEnvLoglikParMinSites, kDefaultLoglikParMinSites);
    std::vector<JcBranch> unit(tree.nodes.size());
    for (size_t v = 0; v < unit.size(); ++v) unit[v] = jc_branch(tree.nodes[v].branch_length, 1.0);
    // Sites beyond the end of the rate list, and every site when the list is empty, use rate 1.
    auto rate_of = [&](size_t c) { return c < site_rates.size() ? usable_rate(site_rates[c]) : 1.0; };
    const size_t n = sites.size();
    if (n < threshold) {
        std::vector<Vec4> work(tree.nodes.size());
        double total = 0.0;
        for (size_t c : sites) {
            TV_ASSIGN(double v, ml_site_log_likelihood(tree, aln, post, aln.rows, c, rate_of(c), work, unit));
            if (!std::isfinite(v)) return kNegInf;
            total += v;
        }
        return total;
    }
    // On the parallel path each range gets its own work buffer. Values and faults are stored by
    // position and read afterwards in site order, so the reported fault and the summed total do
    // not depend on scheduling.
    TV_ASSIGN(std::vector<double> values, try_alloc_vector<double>(n, "ML log-likelihood"));
    std::vector<uint8_t> fault(n, 0);
    std::vector<std::string_view> fault_msg(n);
    run_in_pool(pool, [&] {
        parallel_ranges(0, n, [&](size_t lo, size_t hi) {
            std::vector<Vec4> work(tree.nodes.size());
            for (size_t i = lo; i < hi; ++i) {
                const size_t c = sites[i];
                auto r = ml_site_log_likelihood(tree, aln, post, aln.rows, c, rate_of(c), work, unit);
                if (r) {
                    values[i] = *r;
                } else {
                    fault[i] = 1;
                    const std::string& t = r.error().text();
                    // The error text is mapped to one of three static strings, so the stored view
                    // stays valid after r is gone. Any text other than the first two named strings
                    // is reported as the leaf-range error.
                    fault_msg[i] = t == kMsgSiteRange ? kMsgSiteRange
                                   : t == kMsgLeafMissing ? kMsgLeafMissing
                                                          : kMsgLeafRange;
                }
            }
        });
    });
    for (size_t i = 0; i < n; ++i)
        if (fault[i]) return msg(fault_msg[i]);
    double total = 0.0;
    for (double v : values) {
        if (!std::isfinite(v)) return kNegInf;
        total += v;
    }
    return total;
}

// ---- the site cache --------------------------------------------------------------------------------------------

Result<JcSiteCache> build_jc_site_cache(const MlTree& tree, const AlignmentView& aln, std::vector<size_t> sites,
                                        const PoolRef& pool, std::span<const double> site_rates) {
    const std::vector<MlNode>& nodes = tree.nodes;
    // Partials are stored as four floats per node per site at (k·N + v)·4. Scales use one float
    // per node per site and hold the summed log factors of that node's subtree.
    if (nodes.empty()) return msg(kMsgEmptyTreeCache);
    TV_ASSIGN(std::vector<size_t> post, ml_postorder(tree));
    const size_t S = sites.size(), N = nodes.size();
    TV_ASSIGN(size_t n_scales, buffer_elems(S, N, "JC site cache"));
    TV_ASSIGN(size_t n_partials, buffer_elems(n_scales, 4, "JC site cache"));
    JcSiteCache cache;
    cache.n_nodes = N;
    TV_ASSIGN(cache.partials, try_alloc_vector<float>(n_partials, "JC site cache"));
    TV_ASSIGN(cache.scales, try_alloc_vector<float>(n_scales, "JC site cache"));
    for (size_t c : sites) {
        // Every site, and its rate when a rate list is given, is checked before any pruning, so
        // one bad index fails the whole call.
        if (c >= aln.cols) return msg(kMsgCacheSiteRange);
        if (!site_rates.empty() && c >= site_rates.size()) return msg(kMsgCacheRateRange);
    }
    // The rate list is optional: an empty span means none given.
    cache.site_rates.resize(S, 1.0);
    if (!site_rates.empty())
        for (size_t k = 0; k < S; ++k) cache.site_rates[k] = usable_rate(site_rates[sites[k]]);
    cache.sites = std::move(sites);

    std::vector<double> values(S, 0.0);
    std::vector<SiteFault> fault(S, SiteFault::None);
    const size_t root = tree.root;
    // The branch terms at rate 1 (every site without a rate list), computed once.
    std::vector<JcBranch> unit(N);
    for (size_t v = 0; v < N; ++v) unit[v] = jc_branch(nodes[v].branch_length, 1.0);
    auto pass = [&](size_t k) {
        float* part = cache.partials.data() + k * N * 4;
        float* scale = cache.scales.data() + k * N;
        const size_t c = cache.sites[k];
        const double r = cache.site_rates[k];
        auto branch_of = [&](size_t u) { return r == 1.0 ? unit[u] : jc_branch(nodes[u].branch_length, r); };
        for (size_t v : post) {
            const MlNode& n = nodes[v];
            if (n.internal()) {
                const size_t l = *n.left, rr = *n.right;
                const Vec4 prod = mul(jc_carry(branch_of(l), widen(part + l * 4)),
                                      jc_carry(branch_of(rr), widen(part + rr * 4)));
                const double m = max_entry(prod);
                // A failed product sets only this site to -inf and skips its remaining nodes; the
                // cache total then becomes -inf below.
                if (!positive_finite(m)) {
                    values[k] = kNegInf;
                    return;
                }
                narrow(scaled(prod, 1.0 / m), part + v * 4);
                // The node's scale adds its own log factor to both children's scales, so
                // scale[root] is the site's whole log correction.
                scale[v] = static_cast<float>(std::log(m) + static_cast<double>(scale[l]) +
                                              static_cast<double>(scale[rr]));
            } else {
                if (!n.taxon) {
                    fault[k] = SiteFault::LeafMissing;
                    return;
                }
                if (*n.taxon >= aln.rows) {
                    fault[k] = SiteFault::LeafRange;
                    return;
                }
                narrow(leaf_vector(aln.at(*n.taxon, c)), part + v * 4);
                scale[v] = 0.0f;
            }
        }
        const double s = sum4(widen(part + root * 4));
        values[k] = positive_finite(s) ? std::log(0.25 * s) + static_cast<double>(scale[root]) : kNegInf;
    };
    const uint64_t threshold = env_usize_or(kEnvCacheParMinSites, kDefaultCacheParMinSites);
    for_sites(S, S >= threshold, pool, pass);
    for (size_t k = 0; k < S; ++k) {
        if (fault[k] == SiteFault::LeafMissing) return msg(kMsgCacheLeafMissing);
        if (fault[k] == SiteFault::LeafRange) return msg(kMsgCacheLeafRange);
    }
    // Leaf faults are errors, but a non-finite site only makes the total -inf, and the cache is
    // still returned; callers check total_log_likelihood.
    double total = 0.0;
    for (double v : values) {
        if (!std::isfinite(v)) {
            total = kNegInf;
            break;
        }
        total += v;
    }
    cache.total_log_likelihood = total;
    return cache;
}

Result<double> cache_eval_affected(const MlTree& tree, const JcSiteCache& cache, std::span<const size_t> affected,
                                   CacheEvalWorkspace& ws) {
    // Recomputes every cached site after branch lengths under the affected nodes change, reading
    // all other nodes from the cache. affected must list children before parents, as
    // internal_ancestors does, because a parent reads its affected child's fresh vector for the
    // same site. Example path o → P → root gives affected = [P, root]: each site recomputes P from
    // o's cached partial and new length, then the root from the new P and its cached other child.
    if (affected.empty()) return cache.total_log_likelihood;
    const std::vector<MlNode>& nodes = tree.nodes;
    const size_t N = cache.n_nodes, S = cache.site_count();
    if (nodes.size() != N) internal_failure("cache_eval_affected: tree and cache differ in node count");
    if (ws.slot.size() < N) ws.slot.resize(N, CacheEvalWorkspace::kNone);
    // Every return path, errors included, leaves all slots at none.
    struct Reset {
        CacheEvalWorkspace& ws;
        ~Reset() {
            for (size_t v : ws.marked) ws.slot[v] = CacheEvalWorkspace::kNone;
            ws.marked.clear();
        }
    } reset{ws};
    ws.marked.clear();
    for (size_t i = 0; i < affected.size(); ++i) {
        ws.slot[affected[i]] = i;
        ws.marked.push_back(affected[i]);
    }
    ws.part.assign(affected.size(), Vec4{});
    ws.scale.assign(affected.size(), 0.0);
    if (S > 0)
        for (size_t v : affected)
            if (!nodes[v].internal()) return msg(kMsgAffectedNotInternal);

    // Uses the workspace copy if the node was recomputed for this site; otherwise it uses the
    // cached partial and scale.
    auto vector_of = [&](size_t k, size_t u, Vec4& vec, double& sc) {
        const size_t s = ws.slot[u];
        if (s != CacheEvalWorkspace::kNone) {
            vec = ws.part[s];
            sc = ws.scale[s];
        } else {
            vec = widen(cache.partial(k, u));
            sc = static_cast<double>(cache.scales[k * N + u]);
        }
    };
    // The branch terms depend on the site only through its rate: computed again only when the rate changes.
    std::vector<std::pair<JcBranch, JcBranch>> branch(affected.size());
    // NaN compares unequal to every rate, so the first site always builds the branch terms.
    double last_rate = std::numeric_limits<double>::quiet_NaN();
    double total = 0.0;
    for (size_t k = 0; k < S; ++k) {
        const double r = cache.rate(k);
        if (!(r == last_rate)) {
            for (size_t i = 0; i < affected.size(); ++i) {
                const MlNode& n = nodes[affected[i]];
                branch[i] = {jc_branch(nodes[*n.left].branch_length, r), jc_branch(nodes[*n.right].branch_length, r)};
            }
            last_rate = r;
        }
        for (size_t i = 0; i < affected.size(); ++i) {
            const MlNode& n = nodes[affected[i]];
            const size_t l = *n.left, rr = *n.right;
            Vec4 vl, vr;
            double sl, sr;
            vector_of(k, l, vl, sl);
            vector_of(k, rr, vr, sr);
            const Vec4 prod = mul(jc_carry(branch[i].first, vl), jc_carry(branch[i].second, vr));
            const double m = max_entry(prod);
            if (!positive_finite(m)) return kNegInf;
            ws.part[i] = scaled(prod, 1.0 / m);
            ws.scale[i] = sl + sr + std::log(m);
        }
        Vec4 root_vec;
        double root_scale;
        // The root is read through vector_of, so a change reaches the total only if the root is in
        // affected.
        vector_of(k, tree.root, root_vec, root_scale);
        const double s = sum4(root_vec);
        if (!positive_finite(s)) return kNegInf;
        total += root_scale + std::log(0.25 * s);
    }
    return total;
}

// For each site and node, computes the normalised vector of everything outside that node's
// subtree, placed at the node below its branch. Starting from the uniform root vector, each child
// receives its parent's outside vector times its sibling's partial carried over the sibling's
// branch, then carries that down its own branch and divides by the largest entry. Scales are
// dropped, so only ratios within one vector are meaningful.
Result<std::vector<float>> ml_outside_partials(const MlTree& tree, const JcSiteCache& cache, const PoolRef& pool) {
    const std::vector<MlNode>& nodes = tree.nodes;
    if (tree.root >= nodes.size()) return msg(kMsgRootOutOfRange);
    const size_t N = cache.n_nodes, S = cache.site_count();
    if (nodes.size() != N) internal_failure("ml_outside_partials: tree and cache differ in node count");
    std::vector<size_t> pre;
    pre.reserve(N);
    // Left is pushed last so it is visited first. Every parent is visited before its children, and
    // the pass below depends on that order.
    std::vector<size_t> stack{tree.root};
    while (!stack.empty()) {
        const size_t v = stack.back();
        stack.pop_back();
        pre.push_back(v);
        if (nodes[v].internal()) {
            stack.push_back(*nodes[v].right);
            stack.push_back(*nodes[v].left);
        }
    }
    TV_ASSIGN(size_t n_out, buffer_elems(S, N * 4, "outside vectors"));
    TV_ASSIGN(std::vector<float> out, try_alloc_vector<float>(n_out, "outside vectors"));
    auto pass = [&](size_t k) {
        float* o = out.data() + k * N * 4;
        const double r = cache.rate(k);
        narrow({0.25, 0.25, 0.25, 0.25}, o + tree.root * 4);
        for (size_t p : pre) {
            const MlNode& n = nodes[p];
            if (!n.internal()) continue;
            const size_t l = *n.left, rr = *n.right;
            const Vec4 op = widen(o + p * 4);
            const JcBranch bl = jc_branch(nodes[l].branch_length, r), br = jc_branch(nodes[rr].branch_length, r);
            const Vec4 from_r = jc_carry(br, widen(cache.partial(k, rr)));
            const Vec4 from_l = jc_carry(bl, widen(cache.partial(k, l)));
            narrow(normalised_or_ones(jc_carry(bl, mul(op, from_r))), o + l * 4);
            narrow(normalised_or_ones(jc_carry(br, mul(op, from_l))), o + rr * 4);
        }
    };
    const uint64_t threshold = env_usize_or(kEnvUpParMinSites, kDefaultUpParMinSites);
    for_sites(S, S >= threshold, pool, pass);
    return out;
}

// ---- branch lengths --------------------------------------------------------------------------------------------

std::vector<size_t> internal_ancestors(const std::vector<MlNode>& nodes, size_t node) {
    // Walks up through the parents to the root, nearest first, and keeps the internal ones;
    // cache_eval_affected needs this child-first order.
    std::vector<size_t> out;
    std::optional<size_t> p = nodes[node].parent;
    while (p) {
        if (nodes[*p].internal()) out.push_back(*p);
        p = nodes[*p].parent;
    }
    return out;
}

namespace {

constexpr double kMultipliers[] = {0.55, 0.72, 0.9, 1.0, 1.12, 1.3, 1.55};

struct BranchSearch {
    double chosen = 0.0;
    bool improved = false;
};

inline double floored(double w) { return std::isfinite(w) ? std::max(w, kMinBranch) : kMinBranch; }

// The grid and its refinement for one node against a cache of total E; the node holds the last candidate after.
Result<BranchSearch> search_one_branch(MlTree& tree, const JcSiteCache& cache, size_t o,
                                       std::span<const size_t> affected, double E, CacheEvalWorkspace& ws) {
    // Tries the current length D times each multiplier, then best ± delta with delta =
    // max(0.18·best, 1e-4). A trial counts only if it is finite and beats the best so far, which
    // starts at E. Example D = 0.1 with 0.13 best on the grid: delta = 0.0234, so 0.1066 and
    // 0.1534 are tried next. If nothing beats E, chosen stays D, and improved needs a gain over E
    // greater than 1e-10.
    const double D = tree.nodes[o].branch_length;
    double best = E, chosen = D;
    auto trial = [&](double w) -> Status {
        tree.nodes[o].branch_length = w;
        TV_ASSIGN(double v, cache_eval_affected(tree, cache, affected, ws));
        if (std::isfinite(v) && v > best) {
            best = v;
            chosen = w;
        }
        return ok_status();
    };
    for (double k : kMultipliers) TV_TRY(trial(floored(k * D)));
    const double delta = std::max(0.18 * chosen, 1e-4);
    const double base = chosen;
    TV_TRY(trial(floored(base - delta)));
    TV_TRY(trial(floored(base + delta)));
    return BranchSearch{chosen, best > E + 1e-10};
}

// A node qualifies when it has a parent and some internal ancestor, so the root is never searched.
bool eligible(const std::vector<MlNode>& nodes, size_t o) {
    if (o >= nodes.size() || !nodes[o].parent) return false;
    std::optional<size_t> p = nodes[o].parent;
    while (p) {
        if (nodes[*p].internal()) return true;
        p = nodes[*p].parent;
    }
    return false;
}

}  // namespace

// Searches the listed nodes one at a time, rebuilding the cache before each search so it sees the
// lengths already chosen. Passes repeat until one improves nothing or max_passes is reached, and a
// node whose cache is not finite is skipped.
Status optimize_local_branch_lengths(MlTree& tree, const AlignmentView& aln, std::span<const size_t> sites,
                                     std::span<const size_t> nodes, uint64_t max_passes, const PoolRef& pool) {
    if (nodes.empty() || max_passes == 0) return ok_status();
    CacheEvalWorkspace ws;
    const std::vector<size_t> site_list(sites.begin(), sites.end());
    for (uint64_t pass = 0; pass < max_passes; ++pass) {
        bool improved = false;
        for (size_t o : nodes) {
            if (!eligible(tree.nodes, o)) continue;
            TV_ASSIGN(JcSiteCache cache, build_jc_site_cache(tree, aln, site_list, pool));
            if (!std::isfinite(cache.total_log_likelihood)) continue;
            const std::vector<size_t> affected = internal_ancestors(tree.nodes, o);
            TV_ASSIGN(BranchSearch b, search_one_branch(tree, cache, o, affected, cache.total_log_likelihood, ws));
            tree.nodes[o].branch_length = b.chosen;
            improved = improved || b.improved;
        }
        if (!improved) break;
    }
    return ok_status();
}

// Builds one cache per pass and searches every node against it while the other nodes keep their
// starting lengths; each node is restored after its search. All chosen lengths are then applied
// together, so their joint effect is first measured by the next pass's cache.
Status optimize_local_branch_lengths_batched(MlTree& tree, const AlignmentView& aln, std::span<const size_t> sites,
                                             std::span<const size_t> nodes, uint64_t max_passes,
                                             const PoolRef& pool) {
    if (nodes.empty() || max_passes == 0) return ok_status();
    CacheEvalWorkspace ws;
    const std::vector<size_t> site_list(sites.begin(), sites.end());
    std::vector<std::pair<size_t, double>> chosen;
    for (uint64_t pass = 0; pass < max_passes; ++pass) {
        TV_ASSIGN(JcSiteCache cache, build_jc_site_cache(tree, aln, site_list, pool));
        const double J = cache.total_log_likelihood;
        if (!std::isfinite(J)) break;
        bool improved = false;
        chosen.clear();
        for (size_t o : nodes) {
            if (!eligible(tree.nodes, o)) continue;
            const double start = tree.nodes[o].branch_length;
            const std::vector<size_t> affected = internal_ancestors(tree.nodes, o);
            TV_ASSIGN(BranchSearch b, search_one_branch(tree, cache, o, affected, J, ws));
            tree.nodes[o].branch_length = start;
            chosen.emplace_back(o, b.chosen);
            improved = improved || b.improved;
        }
        for (const auto& [o, len] : chosen) tree.nodes[o].branch_length = len;
        if (!improved) break;
    }
    return ok_status();
}

// ---- the distance test of an edge ------------------------------------------------------------------------------

std::optional<QuartetVerdict> quartet_distance_test(const MlTree& tree, const JcSiteCache& cache,
                                                    std::span<const float> outside, const EdgeQuartet& q) {
    // Estimates JC distances between the four subtrees around an edge and compares the three
    // pairings by their four-point sums. A, B and C are the first, second and sibling partials
    // carried over their own branches, and D is the outside vector of upper.
    const size_t S = cache.site_count(), N = cache.n_nodes;
    if (S == 0) return std::nullopt;
    const std::vector<MlNode>& nodes = tree.nodes;
    constexpr double kCap = 0.749999999999;
    // Pairs in the order AB, AC, AD, BC, BD, CD.
    double sums[6] = {0, 0, 0, 0, 0, 0};
    // One minus the dot product of two max-normalised vectors. Two identical single-state vectors
    // give 0, and disjoint vectors are capped at kCap; NaN gives 0.
    auto term = [&](const Vec4& x, const Vec4& y) {
        const double t = 1.0 - (((x[0] * y[0] + x[1] * y[1]) + x[2] * y[2]) + x[3] * y[3]);
        if (!(t >= 0.0)) return 0.0;
        return std::min(t, kCap);
    };
    for (size_t k = 0; k < S; ++k) {
        const double r = cache.rate(k);
        auto carried = [&](size_t v) {
            return normalised_or_ones(jc_carry(jc_branch(nodes[v].branch_length, r), widen(cache.partial(k, v))));
        };
        const Vec4 A = carried(q.first), B = carried(q.second), C = carried(q.sibling);
        const Vec4 D = normalised_or_ones(widen(outside.data() + (k * N + q.upper) * 4));
        sums[0] += term(A, B);
        sums[1] += term(A, C);
        sums[2] += term(A, D);
        sums[3] += term(B, C);
        sums[4] += term(B, D);
        sums[5] += term(C, D);
    }
    double d[6];
    for (int i = 0; i < 6; ++i) {
        const double p = sums[i] / static_cast<double>(S);
        // The mean difference p becomes d = -3/4·ln(1 - 4p/3), and the cap keeps the log argument
        // positive. Example p = 0.3: 1 - 0.4 = 0.6, so d ≈ 0.383.
        d[i] = p <= 0.0 ? 0.0 : -0.75 * std::log(1.0 - 4.0 * p / 3.0);
    }
    // sum0 pairs AB with CD, the current split; sum1 is AC + BD and sum2 is AD + BC. The current
    // split wins ties and gives no verdict. Otherwise the smaller alternative wins (sum1 on a tie
    // between the two) and swaps second for AC|BD or first for AD|BC. Example sums 2.0, 1.6, 1.7:
    // swap second, gain 0.4, margin 0.1.
    const double sum0 = d[0] + d[5], sum1 = d[1] + d[4], sum2 = d[2] + d[3];
    if (sum0 <= sum1 && sum0 <= sum2) return std::nullopt;
    QuartetVerdict v;
    double best;
    if (sum1 < sum0 && sum1 <= sum2) {
        best = sum1;
        v.swap = q.second;
    } else {
        best = sum2;
        v.swap = q.first;
    }
    v.gain = sum0 - best;
    if (!positive_finite(v.gain)) return std::nullopt;
    double s[3] = {sum0, sum1, sum2};
    std::sort(s, s + 3, total_order_less);
    v.margin = s[1] - s[0] > 0.0 ? s[1] - s[0] : 0.0;
    return v;
}

// Applies the first swap, then extends the chain. Each step takes x's current parent P and
// grandparent G, rebuilds the cache and outside vectors on the given sites and rates, and swaps on
// the edge from G to P only while the distance test picks x with gain at least min_gain. Returns
// the number of swaps: 0 if the first swap fails, otherwise from 1 to max(max_moves, 1).
Result<size_t> spr_climb(MlTree& tree, const AlignmentView& aln, std::span<const size_t> sites,
                         std::span<const double> site_rates, size_t p, size_t c, size_t x, uint64_t max_moves,
                         double min_gain, const PoolRef& pool) {
    if (!nni_swap(tree.nodes, p, c, x)) return size_t{0};
    size_t moves = 1;
    const std::vector<size_t> site_list(sites.begin(), sites.end());
    while (moves < max_moves) {
        const std::vector<MlNode>& nodes = tree.nodes;
        const std::optional<size_t> P = nodes[x].parent;
        if (!P) break;
        const std::optional<size_t> G = nodes[*P].parent;
        // The chain stops when x lacks a parent or grandparent, when either of them is a leaf, or
        // when x is not a child of its parent.
        if (!G || !nodes[*P].internal() || !nodes[*G].internal()) break;
        if (*nodes[*P].left != x && *nodes[*P].right != x) break;
        const size_t sib = *nodes[*G].left == *P ? *nodes[*G].right : *nodes[*G].left;
        const EdgeQuartet q{*G, *P, sib, *nodes[*P].left, *nodes[*P].right};
        TV_ASSIGN(JcSiteCache cache, build_jc_site_cache(tree, aln, site_list, pool, site_rates));
        if (!std::isfinite(cache.total_log_likelihood)) break;
        TV_ASSIGN(std::vector<float> outside, ml_outside_partials(tree, cache, pool));
        const auto verdict = quartet_distance_test(tree, cache, outside, q);
        // The negated comparison also stops the chain on a NaN gain.
        if (!verdict || verdict->swap != x || !(verdict->gain >= min_gain)) break;
        if (!nni_swap(tree.nodes, *G, *P, x)) break;
        ++moves;
    }
    return moves;
}

// ---- quartets of an internal edge -------------------------------------------------------------------------------

QuartetVectors quartet_vectors(const MlTree& tree, const JcSiteCache& cache, std::span<const float> outside,
                               size_t first, size_t second, size_t sibling, size_t upper) {
    // For each site, builds the carried vectors of first, second and sibling plus the outside
    // vector of upper, each scaled so its largest entry is 1.
    const size_t S = cache.site_count(), N = cache.n_nodes;
    QuartetVectors q;
    q.a.resize(S);
    q.b.resize(S);
    q.c.resize(S);
    q.d.resize(S);
    const std::vector<MlNode>& nodes = tree.nodes;
    for (size_t k = 0; k < S; ++k) {
        const double r = cache.rate(k);
        auto carried = [&](size_t v) {
            const double e = jc_branch_factor(nodes[v].branch_length, r);
            const Vec4 p = widen(cache.partial(k, v));
            const double c = (0.25 - 0.25 * e) * sum4(p);
            // e·p_i + different·Σp equals the JC step same·p_i + different·(Σp − p_i), because
            // same − different = e.
            return normalised_or_ones({e * p[0] + c, e * p[1] + c, e * p[2] + c, e * p[3] + c});
        };
        q.a[k] = carried(first);
        q.b[k] = carried(second);
        q.c[k] = carried(sibling);
        q.d[k] = normalised_or_ones(widen(outside.data() + (k * N + upper) * 4));
    }
    return q;
}

// Topology 0 joins a with b across the centre, topology 1 joins a with c, and topology 2 joins a
// with d. A site's value is Σ_i ¼·x1_i·x2_i·(e·y1_i·y2_i + different·Σ_j y1_j·y2_j). Rescaling any
// of the four vectors changes every topology's site value by the same factor, so differences
// between topologies survive the normalisation. Values below floor, and NaN, become floor before
// the log.
double quartet_log_likelihood(const QuartetVectors& q, int topology, double centre, const JcSiteCache& cache,
                              double floor) {
    const std::vector<Vec4>* x1 = &q.a;
    const std::vector<Vec4>*x2, *y1, *y2;
    if (topology == 0) {
        x2 = &q.b, y1 = &q.c, y2 = &q.d;
    } else if (topology == 1) {
        x2 = &q.c, y1 = &q.b, y2 = &q.d;
    } else {
        x2 = &q.d, y1 = &q.b, y2 = &q.c;
    }
    const size_t S = cache.site_count();
    if (x1->size() < S) internal_failure("quartet_log_likelihood: quartet vectors shorter than the cache");
    double total = 0.0;
    for (size_t s = 0; s < S; ++s) {
        const double e = jc_branch_factor(centre, cache.rate(s));
        const Vec4 &a = (*x1)[s], &b = (*x2)[s], &c = (*y1)[s], &d = (*y2)[s];
        const double yy = ((c[0] * d[0] + c[1] * d[1]) + c[2] * d[2]) + c[3] * d[3];
        const double off = (0.25 - 0.25 * e) * yy;
        double L = 0.0;
        for (int i = 0; i < 4; ++i) L += 0.25 * a[i] * b[i] * (e * c[i] * d[i] + off);
        total += std::log(L >= floor ? L : floor);
    }
    return total;
}

// Tries fourteen lengths: multiples of the start, the start ± 0.01 and ± 0.05, and 1e-6, 1e-4 and
// 0.01, all clamped to the branch range. It then runs two rounds of five points around the best at
// step h = max(0.35·best, 0.01), halving h after the first round. A non-finite start becomes
// 0.001, and only strict improvements move the best.
double optimize_quartet_center(const QuartetVectors& q, const JcSiteCache& cache, double floor, int topology,
                               double start) {
    auto clamp = [](double v) { return std::min(std::max(v, kMinBranch), kMaxBranch); };
    const double b0 = std::isfinite(start) ? clamp(start) : 0.001;
    double best = kNegInf, best_len = b0;
    auto trial = [&](double len) {
        len = clamp(len);
        const double v = quartet_log_likelihood(q, topology, len, cache, floor);
        if (v > best) {
            best = v;
            best_len = len;
        }
    };
    for (double len : {0.25 * b0, 0.5 * b0, 0.75 * b0, b0, 1.25 * b0, 1.5 * b0, 2.0 * b0, b0 + 0.01, b0 + 0.05,
                       b0 - 0.01, b0 - 0.05, 1e-6, 1e-4, 0.01})
        trial(len);
    double h = std::max(0.35 * best_len, 0.01);
    for (int pass = 0; pass < 2; ++pass) {
        for (double off : {-1.0, -0.5, 0.0, 0.5, 1.0}) trial(best_len + off * h);
        h /= 2.0;
    }
    return best_len;
}

// Scores the three topologies of the quartet around q.m's branch. With optimise set and more than
// 15 sites, each topology gets its own optimised centre; otherwise all three use the current
// length.
std::optional<NniVerdict> evaluate_nni_quartet(const MlTree& tree, const JcSiteCache& cache,
                                               std::span<const float> outside, const NniQuartet& q, double floor,
                                               bool optimise) {
    const size_t S = cache.site_count();
    if (S == 0) return std::nullopt;
    const QuartetVectors qv = quartet_vectors(tree, cache, outside, q.o, q.t, q.u, q.v);
    const double len = tree.nodes[q.m].branch_length;
    double l[3];
    for (int k = 0; k < 3; ++k) {
        const double c = optimise && S > 15 ? optimize_quartet_center(qv, cache, floor, k, len) : len;
        l[k] = quartet_log_likelihood(qv, k, c, cache, floor);
    }
    if (!std::isfinite(l[0]) || !std::isfinite(l[1]) || !std::isfinite(l[2])) return std::nullopt;
    // Topology 1 swaps q.t and topology 2 swaps q.o. Topology 2 beats topology 1 only when
    // strictly greater, and there is no verdict unless an alternative strictly beats topology 0.
    if (l[1] > l[0]) {
        if (l[2] > l[1]) return NniVerdict{q.o, l[2] - l[0]};
        return NniVerdict{q.t, l[1] - l[0]};
    }
    if (l[2] > l[0]) return NniVerdict{q.o, l[2] - l[0]};
    return std::nullopt;
}

}  // namespace tavrel::tree
