/*
 * Builds a maximum-likelihood tree for a sample-by-site alignment and returns it as Newick text.
 * build_ml_newick validates the arguments and may recode ambiguity bytes. It then calls
 * ml_tree_search, which computes start distances, joins them into a neighbour-joining tree and
 * converts that into an MlTree. The MlTree is then improved either by the compat search or by
 * nni_likelihood_search. nni_likelihood_search scores NNI candidates against a site cache of
 * evenly spaced quick columns, checks the best ones on all columns and keeps a move only when the
 * full log-likelihood rises. Supports are computed on the final tree and rendered with it.
 */
#include "stats/tree/ml_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "base/checked.hpp"
#include "base/rng.hpp"
#include "stats/tree/ml_compat.hpp"
#include "stats/tree/ml_engine.hpp"
#include "stats/tree/ml_settings.hpp"
#include "stats/tree/ml_supports.hpp"
#include "stats/tree/newick.hpp"
#include "stats/tree/nj_matrix.hpp"
#include "stats/tree/settings.hpp"

namespace tavrel::tree {

namespace {

Error msg(std::string_view text) { return value_error(std::string(text)); }

// Not finite or negative -> 0.
double adjusted(double v) { return std::isfinite(v) && v >= 0.0 ? v : 0.0; }

}  // namespace

// With n of 0 or at least count, every index comes back. Otherwise it returns floor(count·i/n) for
// i < n, with equal neighbours dropped, and always ends at count-1. Example: count 10 and n 4 give
// 0, 2, 5, 7, then 9 is appended, so there are 5 entries. That extra entry is why n+1 slots are
// reserved.
std::vector<size_t> evenly_spaced_indices(size_t count, size_t n) {
    std::vector<size_t> out;
    if (n == 0 || n >= count) {
        out.resize(count);
        std::iota(out.begin(), out.end(), size_t{0});
        return out;
    }
    out.reserve(n + 1);
    for (size_t i = 0; i < n; ++i) {
        const size_t e = saturating_mul(count, i) / n;
        if (out.empty() || out.back() != e) out.push_back(e);
    }
    if (out.back() != count - 1) out.push_back(count - 1);
    return out;
}

// Candidates are taken in the order c, s, x, c's two children when c is internal, then p. Indices
// out of range, the root (no parent) and repeats are dropped, and first occurrences keep their
// order. Every node returned therefore has a branch above it to optimise.
std::vector<size_t> edge_neighbourhood_nodes(const std::vector<MlNode>& nodes, size_t p, size_t c, size_t s,
                                             size_t x) {
    std::vector<size_t> cand{c, s, x};
    if (c < nodes.size() && nodes[c].internal()) {
        cand.push_back(*nodes[c].left);
        cand.push_back(*nodes[c].right);
    }
    cand.push_back(p);
    std::vector<size_t> out;
    for (size_t v : cand) {
        if (v >= nodes.size() || !nodes[v].parent) continue;
        if (std::find(out.begin(), out.end(), v) != out.end()) continue;
        out.push_back(v);
    }
    return out;
}

// Splits [0, total) into `wanted` strata [total·i/wanted, total·(i+1)/wanted) and draws one index
// uniformly in each. A stratum one wide yields its only index without consuming a draw. Example:
// total 10 and wanted 3 give the strata [0,3), [3,6) and [6,10). The same seed gives the same
// subset.
std::vector<size_t> stratified_site_subset(size_t total, size_t wanted, uint64_t seed) {
    std::vector<size_t> out;
    if (wanted >= total) {
        out.resize(total);
        std::iota(out.begin(), out.end(), size_t{0});
        return out;
    }
    SeededRng rng = SeededRng::seed(seed);
    out.reserve(wanted);
    for (size_t i = 0; i < wanted; ++i) {
        // total * (i + 1) fits: wanted < total and both are sizes of memory-held lists.
        const size_t lo = static_cast<size_t>((static_cast<unsigned __int128>(total) * i) / wanted);
        const size_t hi = static_cast<size_t>((static_cast<unsigned __int128>(total) * (i + 1)) / wanted);
        out.push_back(hi - lo > 1 ? lo + static_cast<size_t>(uniform_below(rng, hi - lo)) : lo);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Result<std::vector<uint32_t>> uniform_site_draws(size_t bound, size_t replicates, size_t per_replicate,
                                                 uint64_t seed) {
    // The bound must be in [1, UINT32_MAX] so that every draw lies in [0, bound) and fits a
    // uint32_t.
    if (bound == 0 || bound > UINT32_MAX) internal_failure("uniform_site_draws: bound out of range");
    // The table holds replicates·per_replicate draws, filled in order from one seeded stream.
    TV_ASSIGN(size_t n, buffer_elems(replicates, per_replicate, "SH-like draw table"));
    TV_ASSIGN(std::vector<uint32_t> out, try_alloc_vector<uint32_t>(n, "SH-like draw table"));
    SeededRng rng = SeededRng::seed(seed);
    for (auto& v : out) v = static_cast<uint32_t>(uniform_below(rng, bound));
    return out;
}

// Each column's weight is (1 - Σp²) × coverage × bonus. Base counts fold case and read U as T, and
// any other byte is not counted. Coverage is resolved rows over all rows, floored at 0.05. The
// bonus is 1.25 when at least two states occur two or more times. Example: 10 rows with 6 A, 2 G
// and 2 gaps give e 8, h = 1 - 0.5625 - 0.0625 = 0.375, coverage 0.8, so w = 0.375.
std::vector<double> site_information_weights(const AlignmentView& aln, std::span<const size_t> columns) {
    std::vector<double> out;
    out.reserve(columns.size());
    for (size_t c : columns) {
        if (c >= aln.cols) internal_failure("site_information_weights: column out of range");
        size_t count[4] = {0, 0, 0, 0};
        for (size_t r = 0; r < aln.rows; ++r) {
            uint8_t b = aln.at(r, c);
            if (b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 'a' + 'A');
            switch (b) {
                case 'A': ++count[0]; break;
                case 'C': ++count[1]; break;
                case 'G': ++count[2]; break;
                case 'T':
                case 'U': ++count[3]; break;
                default: break;
            }
        }
        const size_t e = count[0] + count[1] + count[2] + count[3];
        // Columns with fewer than two resolved bases carry no split information and get the floor
        // weight.
        if (aln.rows == 0 || e < 2) {
            out.push_back(1e-8);
            continue;
        }
        const double ed = static_cast<double>(e);
        double sq = 0.0;
        int twice = 0;
        for (size_t k : count) {
            if (k > 0) sq += (static_cast<double>(k) / ed) * (static_cast<double>(k) / ed);
            twice += k >= 2;
        }
        const double h = 1.0 - sq;
        const double coverage = std::max(ed / static_cast<double>(aln.rows), 0.05);
        const double w = std::max(h, 0.0) * coverage * (twice >= 2 ? 1.25 : 1.0);
        out.push_back(w >= 1e-8 ? w : 1e-8);
    }
    return out;
}

// With jc set, returns the Jukes–Cantor matrix. Otherwise it fills p-distances from bit planes.
Result<SquareDistanceStore> ml_start_distances(const AlignmentView& aln, size_t n_taxa, uint64_t min_overlap,
                                               const PoolRef& pool, bool jc) {
    if (jc) return pairwise_jc_distance_matrix(aln, n_taxa, min_overlap, pool);
    TV_ASSIGN(SquareDistanceStore store, SquareDistanceStore::zeros(n_taxa));
    TV_ASSIGN(const TaxonBitPlanes planes, build_taxon_planes(aln, n_taxa, pool));
    double* m = store.slot_row(0);
    // Each parallel row writes only its own upper-triangle slots, so rows never overlap.
    for_each_row(pool, n_taxa, [&](size_t i) {
        const std::vector<double> row = p_distance_row_upper(planes, n_taxa, min_overlap, i);
        std::copy(row.begin() + static_cast<ptrdiff_t>(i) + 1, row.end(), m + i * n_taxa + i + 1);
    });
    // The lower triangle is mirrored serially once every row is done.
    for (size_t i = 0; i < n_taxa; ++i)
        for (size_t j = i + 1; j < n_taxa; ++j) m[j * n_taxa + i] = m[i * n_taxa + j];
    return store;
}

// Runs neighbour joining over the active set, which holds leaf indices first and join indices
// after. On each round, r[a] is the row sum over active taxa. The pair with the smallest Q =
// (m-2)·d(a,b) - r[a] - r[b] is joined. Ties go to the smaller a and then the smaller b, so the
// result does not depend on scan order. Negative or non-finite lengths and distances become 0.
// When two taxa remain, they are joined as the root with half their distance on each side.
Result<std::vector<NjNode>> ml_nj_start_tree(SquareDistanceStore d, const std::vector<std::string>& names) {
    const size_t n = d.taxa();
    std::vector<NjNode> build;
    build.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) build.push_back(NjNode::make_leaf(names[i]));
    std::vector<size_t> active(n);
    std::iota(active.begin(), active.end(), size_t{0});
    std::vector<double> r(2 * n, 0.0);
    std::vector<double> new_row;
    while (active.size() >= 3) {
        const size_t m = active.size();
        const double nn = static_cast<double>(m);
        for (size_t a : active) r[a] = 0.0;
        for (size_t x = 0; x < m; ++x) {
            const size_t a = active[x];
            for (size_t y = x + 1; y < m; ++y) {
                const size_t b = active[y];
                const double dv = d.at(a, b);
                r[a] += dv;
                r[b] += dv;
            }
        }
        double best_q = std::numeric_limits<double>::infinity();
        size_t fa = active[0], fb = active[1];
        for (size_t x = 0; x < m; ++x) {
            const size_t a = active[x];
            for (size_t y = x + 1; y < m; ++y) {
                const size_t b = active[y];
                const double q = ((nn - 2.0) * d.at(a, b) - r[a]) - r[b];
                if (q < best_q || (q == best_q && (a < fa || (a == fa && b < fb)))) {
                    best_q = q;
                    fa = a;
                    fb = b;
                }
            }
        }
        const double dab = d.at(fa, fb);
        // max(nn-2, 1) only matters when nn is below 3, which the loop condition excludes, so the
        // divisor is always m-2 here.
        const double la = dab / 2.0 + (r[fa] - r[fb]) / (2.0 * std::max(nn - 2.0, 1.0));
        const double lb = dab - la;
        new_row.clear();
        for (size_t k : active)
            if (k != fa && k != fb) new_row.push_back(adjusted((d.at(fa, k) + d.at(fb, k) - dab) / 2.0));
        const size_t u = build.size();
        build.push_back(NjNode::make_join(fa, fb, adjusted(la), adjusted(lb)));
        // The join node and the new distance row must share index u, because later rounds look up
        // distances by build index.
        if (d.add_distance_row(fa, fb) != u) return msg(kMsgNjInitIndexMismatch);
        std::vector<size_t> next;
        next.reserve(m - 1);
        size_t i = 0;
        // new_row was filled in this same active order, so i advances in step with the taxa kept.
        for (size_t k : active) {
            if (k == fa || k == fb) continue;
            d.set(u, k, new_row[i++]);
            next.push_back(k);
        }
        next.push_back(u);
        active = std::move(next);
    }
    if (active.size() != 2) return msg(kMsgNjInitNotTwo);
    const double half = adjusted(d.at(active[0], active[1]) / 2.0);
    build.push_back(NjNode::make_join(active[0], active[1], half, half));
    return build;
}

// The root is the last build entry, the final join. A stack walk copies each node to the same
// index, so leaves, which are the first n entries, get taxon equal to their alignment row. An
// index past the root or a node reached twice is reported as an error. Non-root lengths below 1e-8
// or not finite become 1e-8, and the root gets 0.
Result<MlTree> nj_build_to_ml_tree(const std::vector<NjNode>& build) {
    MlTree tree;
    const size_t root = build.size() - 1;
    tree.nodes.resize(build.size());
    tree.root = root;
    std::vector<uint8_t> visited(build.size(), 0);
    struct Entry {
        std::optional<size_t> parent;
        size_t node;
        double length;
    };
    std::vector<Entry> stack{{std::nullopt, root, 0.0}};
    while (!stack.empty()) {
        const Entry e = stack.back();
        stack.pop_back();
        if (e.node > root) return msg(kMsgConvertInvalidNode);
        if (visited[e.node]) return msg(kMsgConvertRepeated);
        visited[e.node] = 1;
        MlNode& n = tree.nodes[e.node];
        n.parent = e.parent;
        n.branch_length = !e.parent ? 0.0 : (std::isfinite(e.length) && e.length >= 1e-8 ? e.length : 1e-8);
        const NjNode& b = build[e.node];
        if (!b.leaf) {
            n.left = b.left;
            n.right = b.right;
            stack.push_back({e.node, b.left, b.left_length});
            stack.push_back({e.node, b.right, b.right_length});
        } else {
            n.name = b.name;
            n.taxon = e.node;
        }
    }
    return tree;
}

namespace {

// One candidate NNI on edge p–c with sibling s: x is the child of c to exchange with s, and q is
// the quick-site log-likelihood after the exchange.
struct CandidateMove {
    size_t p, c, s, x;
    double q;
};

}  // namespace

// Each iteration rebuilds the quick-site cache on the current tree and tries both children of
// every selected edge. Candidates beating the cache total B are ranked by their cached score. The
// top one, or the top verify_topk on recheck iterations, is rescored on all columns. The best move
// above L + min_improve is applied, its neighbourhood branch lengths are reoptimised, and it is
// kept only if the full log-likelihood still improves. Otherwise the whole tree, lengths included,
// is restored.
Status nni_likelihood_search(MlTree& tree, const AlignmentView& aln, const PoolRef& pool, bool exact) {
    const NniSearchSettings st = read_nni_search_settings(exact);
    std::vector<size_t> all(aln.cols);
    std::iota(all.begin(), all.end(), size_t{0});
    const std::vector<size_t> quick = evenly_spaced_indices(aln.cols, st.quick_sites);
    TV_ASSIGN(double L, ml_total_log_likelihood(tree, aln, all, pool));
    if (!std::isfinite(L)) return ok_status();
    CacheEvalWorkspace ws;
    // cache_eval_affected expects every slot to be none on entry, and it leaves them so on return.
    ws.slot.assign(tree.nodes.size(), CacheEvalWorkspace::kNone);
    const bool recheck = st.full_recheck && exact;
    auto verifies_top = [&](uint64_t iteration) { return recheck && iteration % st.recheck_every == 0; };
    uint64_t iteration = 0, stalls = 0;
    std::vector<CandidateMove> moves;
    std::vector<size_t> path;
    while (iteration < st.max_iter) {
        TV_ASSIGN(JcSiteCache cache, build_jc_site_cache(tree, aln, quick, pool));
        const double B = cache.total_log_likelihood;
        if (!std::isfinite(B)) break;
        const std::vector<NniEdge> edges = nni_candidate_edges(tree.nodes);
        if (edges.empty()) break;
        const std::vector<NniEdge> selected = select_nni_edges(tree, edges, st.edge_budget);
        moves.clear();
        for (const NniEdge& e : selected) {
            for (size_t x : {e.a, e.b}) {
                TV_TRY(nni_swap(tree.nodes, e.p, e.c, x));
                path.clear();
                // After the swap, only c (when internal), p and p's ancestors have changed
                // subtrees, so only these inside vectors are recomputed.
                if (tree.nodes[e.c].internal()) path.push_back(e.c);
                path.push_back(e.p);
                for (size_t v : internal_ancestors(tree.nodes, e.p)) path.push_back(v);
                auto q = cache_eval_affected(tree, cache, path, ws);
                // Swapping s back restores the tree before q is examined, so an error still
                // returns the original topology.
                TV_TRY(nni_swap(tree.nodes, e.p, e.c, e.s));
                if (!q) return std::move(q).error();
                if (std::isfinite(*q) && *q > B + 1e-12) moves.push_back({e.p, e.c, e.s, x, *q});
            }
        }
        bool accepted = false;
        if (!moves.empty()) {
            // Sorted by descending q; the stable sort keeps edge order among equal scores.
            std::stable_sort(moves.begin(), moves.end(),
                             [](const CandidateMove& a, const CandidateMove& b) { return total_order_less(b.q, a.q); });
            const size_t verify = verifies_top(iteration) ? std::min<size_t>(moves.size(), st.verify_topk) : 1;
            std::optional<CandidateMove> best;
            double T = L;
            for (size_t i = 0; i < verify; ++i) {
                const CandidateMove& mv = moves[i];
                TV_TRY(nni_swap(tree.nodes, mv.p, mv.c, mv.x));
                auto l = ml_total_log_likelihood(tree, aln, all, pool);
                TV_TRY(nni_swap(tree.nodes, mv.p, mv.c, mv.s));
                if (!l) return std::move(l).error();
                if (std::isfinite(*l) && *l > T + st.min_improve) {
                    best = mv;
                    T = *l;
                }
            }
            if (best) {
                const MlTree backup = tree;
                TV_TRY(nni_swap(tree.nodes, best->p, best->c, best->x));
                const std::vector<size_t> nbh = edge_neighbourhood_nodes(tree.nodes, best->p, best->c, best->s, best->x);
                if (st.blen_reuse) {
                    TV_TRY(optimize_local_branch_lengths_batched(tree, aln, quick, nbh, st.blen_passes, pool));
                } else {
                    TV_TRY(optimize_local_branch_lengths(tree, aln, quick, nbh, st.blen_passes, pool));
                }
                TV_ASSIGN(double L2, ml_total_log_likelihood(tree, aln, all, pool));
                if (std::isfinite(L2) && L2 > L + st.min_improve) {
                    L = L2;
                    accepted = true;
                } else {
                    tree = backup;
                }
            }
        }
        if (accepted) {
            stalls = 0;
            ++iteration;
            continue;
        }
        ++stalls;
        // Approx mode stops at its first stall. Exact mode allows up to stall_limit stalls in a
        // row.
        if (!exact || stalls >= st.stall_limit) break;
        // The tree, the quick sites and L are as they were: the next iteration repeats this one exactly when it
        // verifies as many candidates, and would stall again; stopping now gives the same tree.
        if (verifies_top(iteration + 1) == verifies_top(iteration)) break;
        ++iteration;
    }
    return ok_status();
}

// At least two taxa are required. With fewer than four there is no internal edge to rearrange, so
// the neighbour-joining tree is returned as is.
Result<MlTree> ml_tree_search(const AlignmentView& aln, const std::vector<std::string>& names, size_t n_taxa,
                              uint64_t min_overlap, const PoolRef& pool, MlMode mode) {
    const bool jc = start_tree_uses_jc(mode == MlMode::Compat, n_taxa);
    if (n_taxa < 2) return msg(kMsgNjInitTwoSamples);
    TV_ASSIGN(SquareDistanceStore d, ml_start_distances(aln, n_taxa, min_overlap, pool, jc));
    TV_ASSIGN(std::vector<NjNode> build, ml_nj_start_tree(std::move(d), names));
    TV_ASSIGN(MlTree tree, nj_build_to_ml_tree(build));
    if (n_taxa < 4) return tree;
    if (mode == MlMode::Compat) {
        AlignmentView used = aln;
        // The compat search sees only the first n_taxa rows.
        used.rows = n_taxa;
        TV_TRY(compat_ml_search(tree, used, pool));
        return tree;
    }
    if (aln.cols == 0) return tree;
    TV_TRY(nni_likelihood_search(tree, aln, pool, mode == MlMode::Exact));
    return tree;
}

// ---- the entry -------------------------------------------------------------------------------------------------

std::vector<uint8_t> recode_ambiguity_strict(const AlignmentView& aln) {
    // Output is row-major with row stride cols. Bytes that are A, C, G, T or U in either case are
    // kept as given, and every other byte becomes N.
    std::vector<uint8_t> out(aln.rows * aln.cols);
    for (size_t r = 0; r < aln.rows; ++r)
        for (size_t c = 0; c < aln.cols; ++c) {
            const uint8_t b = aln.at(r, c);
            const uint8_t up = (b >= 'a' && b <= 'z') ? static_cast<uint8_t>(b - 'a' + 'A') : b;
            const bool base = up == 'A' || up == 'C' || up == 'G' || up == 'T' || up == 'U';
            out[r * aln.cols + c] = base ? b : static_cast<uint8_t>('N');
        }
    return out;
}

namespace {

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Replaces the first "{}" of the template with value.
std::string fill_text(std::string_view tmpl, const std::string& value) {
    std::string out(tmpl);
    const size_t at = out.find("{}");
    out.replace(at, 2, value);
    return out;
}

}  // namespace

// The argument checks run in a fixed order, so the first failing rule decides the error. The
// support mode is validated even when bootstrap_niter is 0. Both "shlike" and "local" use SH-like
// supports. "bootstrap" reruns the whole search once per replicate.
Result<std::string> build_ml_newick(const MlNewickFromAlignmentU8Args& a) {
    const size_t r = a.aln.rows, s = a.aln.cols;
    if (r < 2) return msg(kMsgNeedTwoSamples);
    if (s == 0) return msg(kMsgZeroSites);
    if (a.sample_ids.size() != r)
        return value_error(fill_message(kMsgSampleIdsMismatch, {a.sample_ids.size(), r}));
    if (a.max_taxa == 0) return msg(kMsgMaxTaxaZero);
    if (r > a.max_taxa) return value_error(fill_message(kMsgMlTooMany, {r, a.max_taxa}));
    const std::string mode_text = ascii_lower(a.ml_mode);
    MlMode mode;
    if (mode_text == "exact") {
        mode = MlMode::Exact;
    } else if (mode_text == "approx") {
        mode = MlMode::Approx;
    } else if (mode_text == "compat") {
        mode = MlMode::Compat;
    } else {
        return value_error(fill_text(kMsgInvalidMlMode, a.ml_mode));
    }
    const std::string support = ascii_lower(a.support_mode);
    if (support != "bootstrap" && support != "shlike" && support != "local")
        return value_error(fill_text(kMsgInvalidSupportMode, a.support_mode));
    std::vector<uint8_t> recoded;
    AlignmentView aln = a.aln;
    // Strict recoding is on unless the environment variable turns it off. recoded stays in scope
    // for the rest of the call, because aln points into it.
    if (mode == MlMode::Compat && env_bool_or("TAVREL_ML_COMPAT_STRICT_AMBIG", true)) {
        recoded = recode_ambiguity_strict(a.aln);
        aln = AlignmentView{recoded.data(), r, s, static_cast<ptrdiff_t>(s), 1};
    }
    // A min_overlap of 0 is treated as 1.
    const uint64_t min_overlap = a.min_overlap == 0 ? 1 : a.min_overlap;
    TV_ASSIGN(PoolRef pool, call_worker_pool(a.threads));
    TV_ASSIGN(MlTree tree, ml_tree_search(aln, a.sample_ids, r, min_overlap, pool, mode));
    std::vector<std::optional<double>> supports;
    if (a.bootstrap_niter > 0) {
        if (support == "bootstrap") {
            TV_ASSIGN(supports, bootstrap_supports(tree, aln, a.sample_ids, r, min_overlap, pool, mode,
                                                   a.bootstrap_niter));
        } else {
            TV_ASSIGN(supports, shlike_supports(tree, aln, pool, a.bootstrap_niter));
        }
    }
    TV_ASSIGN(std::string text, render_ml_newick(tree, tree.root, supports));
    text += ";";
    return text;
}

}  // namespace tavrel::tree
