/*
 * Computes branch supports for a searched MlTree, either by bootstrap or by an SH-like test.
 * Splits are the leaf-set bitmasks of internal non-root nodes, each reduced to its smaller side so
 * that both sides of an edge compare equal. The bootstrap resamples columns, reruns ml_tree_search
 * in the same mode and counts how often each reference split reappears. The SH-like path builds a
 * site cache on a stratified subset of columns and scores the three quartet arrangements around
 * each internal edge site by site. It then counts the replicates, drawn from one shared draw
 * table, in which the current arrangement wins, with optional winsorising, an adaptive replicate
 * count and a second pass for middling edges.
 */
#include "stats/tree/ml_supports.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "base/checked.hpp"
#include "base/rng.hpp"
#include "stats/tree/ml_search.hpp"
#include "stats/tree/settings.hpp"

namespace tavrel::tree {

namespace {
Error msg(std::string_view text) { return value_error(std::string(text)); }
}  // namespace

// Returns nothing for an empty or full cluster, and otherwise the side with fewer taxa. On a tie
// the word sequences are compared from word 0, so with n = 4 the cluster {0,1} (0b0011) is kept
// over its complement 0b1100.
std::optional<SplitMask> canonical_split(const SplitMask& cluster, size_t n) {
    size_t c = 0;
    for (uint64_t w : cluster) c += static_cast<size_t>(std::popcount(w));
    if (c == 0 || c == n) return std::nullopt;
    SplitMask comp(cluster.size());
    for (size_t i = 0; i < cluster.size(); ++i) comp[i] = ~cluster[i];
    // Clears complement bits at or above n in the last word so they are neither counted nor
    // compared; when n is a multiple of 64, every bit is a taxon.
    if (n % 64 != 0 && !comp.empty()) comp.back() &= (uint64_t{1} << (n % 64)) - 1;
    if (n - c < c) return comp;
    if (n - c > c) return cluster;
    for (size_t i = 0; i < cluster.size(); ++i)
        if (cluster[i] != comp[i]) return cluster[i] < comp[i] ? cluster : comp;
    return cluster;
}

// Post-order visits children before parents, so each internal mask is the union of already
// finished child masks. A leaf without a taxon, or with one at or above n, is an error. Only
// internal nodes with a parent get a split, and a trivial split stays empty, so the result is
// indexed by node.
Result<std::vector<std::optional<SplitMask>>> extract_splits(const MlTree& tree, size_t n) {
    const size_t words = (n + 63) / 64;
    const std::vector<MlNode>& nodes = tree.nodes;
    std::vector<SplitMask> mask(nodes.size(), SplitMask(words, 0));
    TV_ASSIGN(std::vector<size_t> post, ml_postorder(tree));
    for (size_t v : post) {
        const MlNode& node = nodes[v];
        if (node.internal()) {
            for (size_t i = 0; i < words; ++i) mask[v][i] = mask[*node.left][i] | mask[*node.right][i];
        } else {
            if (!node.taxon) return msg(kMsgSplitLeafMissing);
            const size_t k = *node.taxon;
            if (k >= n) return msg(kMsgSplitLeafRange);
            mask[v][k / 64] |= uint64_t{1} << (k % 64);
        }
    }
    std::vector<std::optional<SplitMask>> out(nodes.size());
    for (size_t v = 0; v < nodes.size(); ++v)
        if (nodes[v].parent && nodes[v].internal()) out[v] = canonical_split(mask[v], n);
    return out;
}

namespace {

// Folds each word in by xor then multiply, so equal masks hash equally and word order matters;
// collisions are settled by the map's equality test.
struct MaskHash {
    size_t operator()(const SplitMask& m) const {
        uint64_t h = 0xcbf29ce484222325ULL;
        for (uint64_t w : m) h = (h ^ w) * 0x100000001b3ULL;
        return static_cast<size_t>(h);
    }
};

}  // namespace

Result<std::vector<std::optional<double>>> bootstrap_supports(const MlTree& tree, const AlignmentView& aln,
                                                              const std::vector<std::string>& names, size_t n_taxa,
                                                              uint64_t min_overlap, const PoolRef& pool,
                                                              MlMode mode, uint64_t replicates) {
    // The counter holds only the reference splits, each starting at zero, so replicate splits
    // absent from the tree are ignored.
    TV_ASSIGN(std::vector<std::optional<SplitMask>> reference, extract_splits(tree, n_taxa));
    std::unordered_map<SplitMask, uint64_t, MaskHash> counter;
    for (const auto& s : reference)
        if (s) counter.emplace(*s, 0);
    const size_t m = aln.cols;
    TV_ASSIGN(size_t cells, buffer_elems(n_taxa, m, "bootstrap replicate alignment"));
    // One generator seeded from ml_bootstrap_seed runs through all replicates, so the same seed
    // gives the same column draws.
    SeededRng rng = SeededRng::seed(ml_bootstrap_seed());
    std::vector<size_t> column(m);
    for (uint64_t r = 0; r < replicates; ++r) {
        // Draws m columns with replacement, so a column can appear several times or not at all.
        for (size_t j = 0; j < m; ++j) column[j] = static_cast<size_t>(uniform_below(rng, m));
        TV_ASSIGN(std::vector<uint8_t> bytes, try_alloc_vector<uint8_t>(cells, "bootstrap replicate alignment"));
        for (size_t i = 0; i < n_taxa; ++i) {
            uint8_t* row = bytes.data() + i * m;
            for (size_t j = 0; j < m; ++j) row[j] = aln.at(i, column[j]);
        }
        const AlignmentView view{bytes.data(), n_taxa, m, static_cast<ptrdiff_t>(m), 1};
        TV_ASSIGN(MlTree rep, ml_tree_search(view, names, n_taxa, min_overlap, pool, mode));
        TV_ASSIGN(std::vector<std::optional<SplitMask>> splits, extract_splits(rep, n_taxa));
        std::unordered_set<SplitMask, MaskHash> seen;
        for (const auto& s : splits) {
            if (!s) continue;
            auto it = counter.find(*s);
            // seen counts each reference split at most once per replicate, even when it occurs
            // under several nodes.
            if (it != counter.end() && seen.insert(*s).second) ++it->second;
        }
    }
    // Support is the fraction of replicates whose tree contains the split; 37 hits in 100
    // replicates give 0.37.
    std::vector<std::optional<double>> out(tree.nodes.size());
    for (size_t v = 0; v < tree.nodes.size(); ++v)
        if (reference[v])
            out[v] = static_cast<double>(counter[*reference[v]]) / static_cast<double>(replicates);
    return out;
}

// ---- SH-like supports -------------------------------------------------------------------------------------------

namespace {

double clamp_to(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }
// A double rounded half away from zero to an unsigned count: negative or NaN -> 0, saturating at the top.
uint64_t round_count(double v) {
    const double r = std::round(v);
    if (!(r > 0.0)) return 0;
    if (r >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(r);
}

}  // namespace

// lo is forced into [0, 0.49], with non-finite values becoming 0, and hi into [0.51, 1], with
// non-finite values becoming 1. Fewer than 8 values, or the full range, are left alone. Otherwise
// the bounds are order statistics: with 101 values, lo 0.01 and hi 0.99 give indices floor(1.0) =
// 1 and ceil(99.0) = 99, and values outside sorted[1]..sorted[99] are pulled to those bounds.
void winsorize_in_place(std::span<double> values, double lo, double hi) {
    lo = std::isfinite(lo) ? clamp_to(lo, 0.0, 0.49) : 0.0;
    hi = std::max(hi, 0.51);
    if (!std::isfinite(hi) || hi > 1.0) hi = 1.0;
    const size_t n = values.size();
    if (n < 8 || (lo <= 0.0 && hi >= 1.0)) return;
    std::vector<double> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end(), total_order_less);
    const double nm1 = static_cast<double>(n - 1);
    const size_t i = static_cast<size_t>(std::floor(lo * nm1));
    const size_t j = std::min(n - 1, static_cast<size_t>(std::ceil(hi * nm1)));
    const double a = sorted[i], b = sorted[j];
    for (double& v : values) {
        if (v < a) v = a;
        else if (v > b) v = b;
    }
}

void shape_site_weights(std::vector<double>& w, double power, double mix) {
    if (w.empty()) return;
    const double p = std::isfinite(power) ? clamp_to(power, 0.1, 2.0) : 1.0;
    for (double& v : w) v = std::pow(std::max(v, 1e-12), p);
    if (!std::isfinite(mix)) return;
    const double e = clamp_to(mix, 0.0, 1.0);
    if (!(e > 0.0)) return;
    double sum = 0.0;
    for (double v : w) sum += v;
    const double mean = std::max(sum / static_cast<double>(w.size()), 1e-12);
    for (double& v : w) v = v * (1.0 - e) + e * mean;
}

// Adaptive sizing needs R >= 32. The pilot defaults to max(R/6, 12), is at least 8 and at most R,
// so R = 1000 gives 166. The cap, which sizes the draw table, is round(max_mult·R) but not below
// the pilot, so R = 1000 with 1.35 gives 1350; without adaptive sizing the cap is R.
ShLikeEdgeSettings read_shlike_edge_settings(uint64_t R) {
    ShLikeEdgeSettings s;
    s.replicates = R;
    s.adaptive = env_bool_or("TAVREL_ML_SHLIKE_ADAPTIVE", true) && R >= 32;
    s.min_mult = clamp_to(env_f64_or("TAVREL_ML_SHLIKE_ADAPTIVE_MIN_MULT", 0.5), 0.05, 1.0);
    s.max_mult = clamp_to(env_f64_or("TAVREL_ML_SHLIKE_ADAPTIVE_MAX_MULT", 1.35), 1.0, 4.0);
    s.pilot = R;
    if (s.adaptive)
        s.pilot = std::min<uint64_t>(R, std::max<uint64_t>(env_usize_or("TAVREL_ML_SHLIKE_ADAPTIVE_PILOT",
                                                                         std::max<uint64_t>(R / 6, 12)),
                                                            8));
    s.min_reps = env_usize_or("TAVREL_ML_SHLIKE_ADAPTIVE_MIN_REPS", std::max<uint64_t>(R / 4, 8));
    s.margin_k = std::max(env_f64_or("TAVREL_ML_SHLIKE_ADAPTIVE_MARGIN_K", 8.0), 0.0);
    s.blend = clamp_to(env_f64_or("TAVREL_ML_SHLIKE_ADAPTIVE_BLEND", 0.65), 0.0, 1.0);
    s.winsor = env_bool_or("TAVREL_ML_SHLIKE_WINSOR", true);
    s.continuous = env_bool_or("TAVREL_ML_SHLIKE_WINSOR_CONTINUOUS", false);
    s.lowconf_only = env_bool_or("TAVREL_ML_SHLIKE_WINSOR_LOWCONF_ONLY", false);
    s.low = env_f64_or("TAVREL_ML_SHLIKE_WINSOR_LOW", 0.01);
    s.high = env_f64_or("TAVREL_ML_SHLIKE_WINSOR_HIGH", 0.99);
    s.margin_lo = std::max(env_f64_or("TAVREL_ML_SHLIKE_WINSOR_MARGIN_LO", 0.005), 0.0);
    const double hi = env_f64_or("TAVREL_ML_SHLIKE_WINSOR_MARGIN_HI", 0.05);
    // Keeps margin_hi above margin_lo, so the continuous winsor fraction never divides by zero.
    s.margin_hi = hi >= s.margin_lo + 1e-12 ? hi : s.margin_lo + 1e-12;
    s.gamma = clamp_to(env_f64_or("TAVREL_ML_SHLIKE_WINSOR_GAMMA", 1.0), 0.25, 4.0);
    s.margin_max = std::max(env_f64_or("TAVREL_ML_SHLIKE_WINSOR_MARGIN_MAX", 0.005), 0.0);
    s.centred = env_bool_or("TAVREL_ML_SHLIKE_FASTTREE_FORMULA", false);
    s.cap = s.adaptive ? std::max(round_count(s.max_mult * static_cast<double>(R)), s.pilot) : R;
    return s;
}

// Each replicate r reads row r of plan as its drawn site indices. Without centring, a replicate
// wins when the resampled sums of d1 and d2 are both non-negative, meaning the current arrangement
// is at least as good as either rival. With centring, the full-data margin is the smaller lead of
// l0 over the two rivals. A replicate then wins when that margin exceeds the gap between its two
// best totals, after each total is shifted by its full-data value. Wins in [from, to) are added to
// count, so a caller can extend an earlier tally.
uint64_t count_sh_like_wins(bool centred, size_t draws, std::span<const uint32_t> plan, std::span<const double> l0,
                            std::span<const double> d1, std::span<const double> d2, uint64_t from, uint64_t to,
                            uint64_t count) {
    double c0 = 0.0, c1 = 0.0, c2 = 0.0, margin = 0.0;
    if (centred) {
        for (size_t s = 0; s < l0.size(); ++s) {
            c0 += l0[s];
            c1 += l0[s] - d1[s];
            c2 += l0[s] - d2[s];
        }
        const double m1 = c0 - c1, m2 = c0 - c2;
        margin = std::isnan(m1) ? m2 : std::min(m1, m2);
    }
    for (uint64_t r = from; r < to; ++r) {
        const uint32_t* idx = plan.data() + r * draws;
        if (!centred) {
            double s1 = 0.0, s2 = 0.0;
            for (size_t k = 0; k < draws; ++k) {
                s1 += d1[idx[k]];
                s2 += d2[idx[k]];
            }
            count += (s1 >= 0.0 && s2 >= 0.0);
            continue;
        }
        double z0 = 0.0, z1 = 0.0, z2 = 0.0;
        for (size_t k = 0; k < draws; ++k) {
            const size_t q = idx[k];
            z0 += l0[q];
            z1 += l0[q] - d1[q];
            z2 += l0[q] - d2[q];
        }
        z0 -= c0;
        z1 -= c1;
        z2 -= c2;
        double z[3] = {z0, z1, z2};
        std::sort(z, z + 3, total_order_less);
        count += margin > z[2] - z[1];
    }
    return count;
}

// x must be internal, with an internal parent y that links back to it. The quartet vectors are
// taken for x's two children, x's sibling and y.
Result<double> sh_like_edge_support(const ShLikeEdgeContext& ctx, size_t x) {
    const std::vector<MlNode>& nodes = ctx.tree->nodes;
    const MlNode& nx = nodes[x];
    if (!nx.parent) return value_error(std::string(kMsgShMissingParent));
    if (!nx.internal()) return value_error(std::string(kMsgShTargetNotInternal));
    const size_t y = *nx.parent;
    if (!nodes[y].internal()) return value_error(std::string(kMsgShParentNotInternal));
    size_t sibling;
    if (*nodes[y].left == x) {
        sibling = *nodes[y].right;
    } else if (*nodes[y].right == x) {
        sibling = *nodes[y].left;
    } else {
        return value_error(std::string(kMsgShLinkage));
    }
    const JcSiteCache& cache = *ctx.cache;
    const size_t S = cache.site_count();
    const QuartetVectors q = quartet_vectors(*ctx.tree, cache, ctx.outside, *nx.left, *nx.right, sibling, y);
    double centre[3];
    // Each arrangement gets its own centre length when optimising is on and there are more than 15
    // sites; otherwise it uses x's current branch length.
    for (int k = 0; k < 3; ++k)
        centre[k] = ctx.optimise && S > 15 ? optimize_quartet_center(q, cache, ctx.floor, k, nx.branch_length)
                                           : nx.branch_length;
    std::vector<double> l0(S), d1(S), d2(S);
    for (size_t s = 0; s < S; ++s) {
        double l[3];
        for (int k = 0; k < 3; ++k) {
            // Arrangement 0 pairs a with b, the current split; arrangement 1 pairs a with c and
            // arrangement 2 pairs a with d. The site likelihood sums, over the bases of the x1–x2
            // side, a quarter times e on matching bases plus (0.25 − 0.25e) times the y1·y2 dot
            // product. The result is floored before the log is taken.
            const double e = jc_branch_factor(centre[k], cache.rate(s));
            const Vec4 *x1 = &q.a[s], *x2, *y1, *y2;
            if (k == 0) {
                x2 = &q.b[s], y1 = &q.c[s], y2 = &q.d[s];
            } else if (k == 1) {
                x2 = &q.c[s], y1 = &q.b[s], y2 = &q.d[s];
            } else {
                x2 = &q.d[s], y1 = &q.b[s], y2 = &q.c[s];
            }
            const double yy = (((*y1)[0] * (*y2)[0] + (*y1)[1] * (*y2)[1]) + (*y1)[2] * (*y2)[2]) + (*y1)[3] * (*y2)[3];
            const double off = (0.25 - 0.25 * e) * yy;
            double L = 0.0;
            for (int i = 0; i < 4; ++i) L += 0.25 * (*x1)[i] * (*x2)[i] * (e * (*y1)[i] * (*y2)[i] + off);
            l[k] = std::log(L >= ctx.floor ? L : ctx.floor);
        }
        // l0 is the current arrangement's log-likelihood; d1 and d2 are how far it leads each
        // rival, positive when the current arrangement is better.
        l0[s] = l[0];
        d1[s] = l[0] - l[1];
        d2[s] = l[0] - l[2];
    }
    const double n = static_cast<double>(std::max<size_t>(S, 1));
    auto margin = [&] {
        double D1 = 0.0, D2 = 0.0;
        for (size_t s = 0; s < S; ++s) {
            D1 += d1[s];
            D2 += d2[s];
        }
        return (std::abs(D1 / n) + std::abs(D2 / n)) * 0.5;
    };
    const ShLikeEdgeSettings& st = ctx.set;
    if (st.winsor) {
        const double J = margin();
        bool clamp = true;
        double lo = st.low, hi = st.high;
        // Continuous mode scales both tails by f. A margin at or above margin_hi gives f = 0,
        // hence lo 0 and hi 1 and no clamping. A margin at or below margin_lo gives f = 1, so the
        // full low and high apply. Outside continuous mode, lowconf_only clamps only edges whose
        // margin is at most margin_max.
        if (st.continuous) {
            const double f = std::pow(clamp_to((st.margin_hi - J) / (st.margin_hi - st.margin_lo), 0.0, 1.0),
                                      st.gamma);
            lo = std::min(0.49, std::max(0.0, st.low * f));
            hi = std::min(1.0, std::max(0.51, 1.0 - (1.0 - st.high) * f));
            if (lo <= 1e-12 && hi >= 0.999999999999) clamp = false;
        } else if (st.lowconf_only && !(J <= st.margin_max)) {
            clamp = false;
        }
        if (clamp) {
            winsorize_in_place(d1, lo, hi);
            winsorize_in_place(d2, lo, hi);
        }
    }
    const uint64_t R = st.replicates;
    if (!st.adaptive) {
        const uint64_t wins = count_sh_like_wins(st.centred, ctx.draws, ctx.plan, l0, d1, d2, 0, R, 0);
        return R == 0 ? 0.0 : static_cast<double>(wins) / static_cast<double>(R);
    }
    uint64_t wins = count_sh_like_wins(st.centred, ctx.draws, ctx.plan, l0, d1, d2, 0, st.pilot, 0);
    const double w = st.pilot == 0 ? 0.0 : static_cast<double>(wins) / static_cast<double>(st.pilot);
    // u peaks at 1 when the pilot win rate is 0.5, g nears 1 as the margin shrinks, and their
    // blend b picks a multiplier between min_mult and max_mult. Example: R = 1000, with 83 pilot
    // wins of 166 and a margin of 0, gives u = 1, g = 1, b = 1 and N = 1350. N is then bounded by
    // min_reps, the pilot and the cap.
    const double u = std::min(1.0, std::max(0.0, 4.0 * w * (1.0 - w)));
    const double g = clamp_to(1.0 / (margin() * st.margin_k + 1.0), 0.0, 1.0);
    const double b = clamp_to((1.0 - st.blend) * g + st.blend * u, 0.0, 1.0);
    uint64_t N = round_count(static_cast<double>(R) * (st.min_mult + (st.max_mult - st.min_mult) * b));
    N = std::max(N, std::min(st.cap, st.min_reps));
    N = std::max(N, st.pilot);
    N = std::min(N, st.cap);
    // Only the replicates after the pilot are counted again, and their wins are added to the pilot
    // wins.
    if (N > st.pilot) wins = count_sh_like_wins(st.centred, ctx.draws, ctx.plan, l0, d1, d2, st.pilot, N, wins);
    return N == 0 ? 0.0 : static_cast<double>(wins) / static_cast<double>(N);
}

namespace {

// One pass of the edge driver over `edges`: the draw table, then every edge (one task per edge with a pool).
Result<std::vector<double>> shlike_edge_supports(const MlTree& tree, const JcSiteCache& cache,
                                                 std::span<const float> outside, std::span<const size_t> edges,
                                                 uint64_t R, size_t draws, uint64_t seed, double floor,
                                                 const std::vector<double>* weights, bool optimise,
                                                 const PoolRef& pool) {
    ShLikeEdgeContext ctx;
    ctx.tree = &tree;
    ctx.cache = &cache;
    ctx.outside = outside;
    ctx.draws = draws;
    ctx.floor = floor;
    ctx.optimise = optimise;
    ctx.set = read_shlike_edge_settings(R);
    const size_t F = cache.site_count();
    std::vector<uint32_t> plan;
    double total = 0.0;
    std::vector<double> prefix;
    // When the weights match the site count, the positive finite weights build a prefix sum. Each
    // draw then picks the first site whose running total exceeds a uniform point in [0, total).
    // Otherwise, or when the total is not positive, the draws are uniform.
    if (weights && weights->size() == F) {
        prefix.resize(F);
        for (size_t s = 0; s < F; ++s) {
            const double v = (*weights)[s];
            total += positive_finite(v) ? v : 0.0;
            prefix[s] = total;
        }
    }
    if (positive_finite(total)) {
        // The table holds cap rows of `draws` indices, so adaptive sizing can extend past R up to
        // the cap; every edge reads this same table.
        TV_ASSIGN(size_t n, buffer_elems(ctx.set.cap, draws, "SH-like draw table"));
        TV_ASSIGN(plan, try_alloc_vector<uint32_t>(n, "SH-like draw table"));
        SeededRng rng = SeededRng::seed(seed);
        for (auto& v : plan) {
            const double u = uniform_f64(rng) * total;
            const size_t pos = static_cast<size_t>(std::upper_bound(prefix.begin(), prefix.end(), u) - prefix.begin());
            v = static_cast<uint32_t>(std::min(pos, F - 1));
        }
    } else {
        TV_ASSIGN(plan, uniform_site_draws(F, ctx.set.cap, draws, seed));
    }
    ctx.plan = plan;
    std::vector<double> out(edges.size(), 0.0);
    std::vector<std::optional<Error>> errors(edges.size());
    auto task = [&](size_t i) {
        auto r = sh_like_edge_support(ctx, edges[i]);
        if (r) {
            out[i] = *r;
        } else {
            errors[i] = std::move(r).error();
        }
    };
    // Each task writes only its own slot; after all tasks finish, the first error in edge order is
    // returned.
    if (pool) {
        run_in_pool(pool, [&] { parallel_for_each_index(0, edges.size(), task); });
    } else {
        for (size_t i = 0; i < edges.size(); ++i) task(i);
    }
    for (auto& e : errors)
        if (e) return std::move(*e);
    return out;
}

}  // namespace

// The site count F is bounded by a memory budget of 72 bytes per node and site. For example, 112
// MiB over 1000 nodes gives 1631 sites; the budget is then raised to at least 64 and capped by the
// cache-site setting and by m.
Result<std::vector<std::optional<double>>> shlike_supports(const MlTree& tree, const AlignmentView& aln,
                                                           const PoolRef& pool, uint64_t R) {
    const size_t m = aln.cols;
    if (m == 0) return value_error(std::string(kMsgShEmptyAlignment));
    std::vector<std::optional<double>> result(tree.nodes.size());
    if (tree.nodes.empty()) return result;
    const uint64_t cache_mb = std::max<uint64_t>(env_usize_or("TAVREL_ML_SHLIKE_CACHE_MB", 112), 16);
    const uint64_t cache_sites = std::max<uint64_t>(
        env_usize_or("TAVREL_ML_SHLIKE_CACHE_SITES", std::min<uint64_t>(std::max<uint64_t>(m, 256), 2048)), 64);
    const uint64_t budget = saturating_mul(cache_mb, uint64_t{1} << 20) / saturating_mul(72, tree.nodes.size());
    const size_t F = static_cast<size_t>(
        std::min<uint64_t>(std::min<uint64_t>(std::max<uint64_t>(budget, 64), cache_sites), m));
    const uint64_t draw_sites = env_usize_or("TAVREL_ML_SHLIKE_DRAW_SITES", F);
    const size_t D = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(draw_sites, 1), F));
    const double eps = env_f64_or("TAVREL_ML_SHLIKE_EPS", 1e-300);
    const double floor = eps >= 1e-300 ? eps : 1e-300;
    const uint64_t seed = ml_bootstrap_seed();
    const bool weighted = env_bool_or("TAVREL_ML_SHLIKE_WEIGHTED", true);
    const bool optimise = env_bool_or("TAVREL_ML_SHLIKE_OPT_T", false);
    const double power = env_f64_or("TAVREL_ML_SHLIKE_WEIGHT_POWER", 0.8);
    const double mix = env_f64_or("TAVREL_ML_SHLIKE_WEIGHT_UNIFORM_MIX", 0.15);
    const bool recheck = env_bool_or("TAVREL_ML_SHLIKE_RECHECK", true);
    const double recheck_low = env_f64_or("TAVREL_ML_SHLIKE_RECHECK_LOW", 0.2);
    const double recheck_high = env_f64_or("TAVREL_ML_SHLIKE_RECHECK_HIGH", 0.95);
    const uint64_t R2 = env_usize_or("TAVREL_ML_SHLIKE_RECHECK_NITER", std::max<uint64_t>(R / 2, 1));

    std::vector<size_t> edges;
    for (size_t v = 0; v < tree.nodes.size(); ++v)
        if (tree.nodes[v].parent && tree.nodes[v].internal()) edges.push_back(v);

    struct PassData {
        JcSiteCache cache;
        std::vector<float> outside;
        std::vector<double> weights;
    };
    // Returns no data when the subset's total log-likelihood is not finite. The caller then keeps
    // what it already has: no supports on the first pass, and the first-pass values on the second.
    auto prepare = [&](uint64_t sample_seed) -> Result<std::optional<PassData>> {
        PassData d;
        TV_ASSIGN(d.cache, build_jc_site_cache(tree, aln, stratified_site_subset(m, F, sample_seed), pool));
        if (!std::isfinite(d.cache.total_log_likelihood)) return std::optional<PassData>();
        TV_ASSIGN(d.outside, ml_outside_partials(tree, d.cache, pool));
        if (weighted) {
            d.weights = site_information_weights(aln, d.cache.sites);
            shape_site_weights(d.weights, power, mix);
        }
        return std::optional<PassData>(std::move(d));
    };
    TV_ASSIGN(std::optional<PassData> first, prepare(seed ^ 0x9e3779b97f4a7c15ULL));
    if (!first) return result;
    TV_ASSIGN(std::vector<double> s1, shlike_edge_supports(tree, first->cache, first->outside, edges, R, D, seed,
                                                           floor, weighted ? &first->weights : nullptr, optimise,
                                                           pool));
    for (size_t i = 0; i < edges.size(); ++i) result[edges[i]] = s1[i];
    // The recheck runs only when it is enabled and there are at least 50 replicates. It reruns the
    // edges whose first support lies in [low, high], with high kept at or above low.
    if (R < 50 || !recheck) return result;
    const double low = clamp_to(recheck_low, 0.0, 1.0);
    const double high = clamp_to(recheck_high, low, 1.0);
    std::vector<size_t> band;
    for (size_t i = 0; i < edges.size(); ++i)
        if (low <= s1[i] && s1[i] <= high) band.push_back(edges[i]);
    if (band.empty() || R2 == 0) return result;
    const uint64_t seed2 = seed - 0x2e4ab5cd2e6d12fdULL;
    // The first cache is released before the second is built, so only one cache is held at a time.
    first.reset();
    TV_ASSIGN(std::optional<PassData> second, prepare(seed2 ^ 0xa5a5a5a5a5a5a5a5ULL));
    if (!second) return result;
    const size_t D2 = std::min(second->cache.site_count(), D);
    TV_ASSIGN(std::vector<double> s2, shlike_edge_supports(tree, second->cache, second->outside, band, R2, D2, seed2,
                                                           floor, weighted ? &second->weights : nullptr, optimise,
                                                           pool));
    const double r1 = static_cast<double>(R), r2 = static_cast<double>(R2);
    for (size_t i = 0; i < band.size(); ++i) {
        std::optional<double>& s = result[band[i]];
        // Band supports become the replicate-weighted mean of both passes: R = 100 at 0.5 and R2 =
        // 50 at 0.8 give (50 + 40) / 150 = 0.6.
        s = s ? (s2[i] * r2 + *s * r1) / (r1 + r2) : s2[i];
    }
    return result;
}

}  // namespace tavrel::tree
