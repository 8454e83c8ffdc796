/*
 * Runs the compatibility-mode search on the tree in place: optional CAT site rates,
 * minimum-evolution NNI rounds, NNI rounds scored by quartet likelihoods with all-site checks,
 * then SPR rounds built from NNI chains. Every pass samples sites, builds a JC site cache and
 * outside vectors on them, picks candidate edges with select_move_subset, and scores them all
 * before moving anything. Search carries the shared state: the all-site log-likelihood L, the
 * accepted-move count A, one cursor per move kind, and the CAT rates that every likelihood call
 * reads through rates(). L is first computed between the ME and NNI phases, and the later phases
 * compare against it.
 */
#include "stats/tree/ml_compat.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <set>
#include <tuple>

#include "stats/tree/ml_cat.hpp"
#include "stats/tree/ml_engine.hpp"
#include "stats/tree/ml_search.hpp"
#include "stats/tree/ml_settings.hpp"

namespace tavrel::tree {

// Spreads k picks evenly over the list. Pick i lands at offset floor(N·i/k) from a = cursor mod N,
// wrapping around the end. Example N = 10, k = 4, cursor = 13: a = 3, the offsets 0, 2, 5, 7 give
// positions 3, 5, 8, 0, and the cursor moves to (3 + 2) mod 10 = 5, so the next call starts
// further along.
std::vector<NniEdge> strided_pick(std::span<const NniEdge> records, size_t k, uint64_t& cursor) {
    const size_t N = records.size();
    if (k >= N) return std::vector<NniEdge>(records.begin(), records.end());
    if (k == 0) return {};
    const size_t a = static_cast<size_t>(cursor % N);
    std::vector<uint8_t> taken(N, 0);
    std::vector<NniEdge> out;
    out.reserve(k);
    for (size_t i = 0; i < k; ++i) {
        // The product N·i is formed in 128 bits so it cannot overflow before the division.
        size_t pos = static_cast<size_t>((a + static_cast<size_t>((static_cast<unsigned __int128>(N) * i) / k)) % N);
        while (taken[pos]) pos = (pos + 1) % N;
        taken[pos] = 1;
        out.push_back(records[pos]);
    }
    cursor = (a + std::max<size_t>(N / k, 1)) % N;
    return out;
}

// Mode 2 takes about three quarters of k from the rotating window and fills the rest with the
// edges whose child branch is shortest, skipping any record whose (p, c, s) key is already chosen.
// A final strided pass adds records only if the list is still short. Example k = 8: six strided
// picks, then the two shortest-branch records not yet taken. Every mode other than 0 and 1 takes
// this path.
std::vector<NniEdge> select_move_subset(const MlTree& tree, std::span<const NniEdge> records, size_t k,
                                        uint64_t& cursor, int mode) {
    const size_t N = records.size();
    // A budget of 0 is how the phases request a full scan, so it returns every record, as k >= N
    // does.
    if (k == 0 || k >= N) return std::vector<NniEdge>(records.begin(), records.end());
    if (mode == 0) return select_nni_edges(tree, records, k);
    if (mode == 1) return strided_pick(records, k, cursor);
    std::vector<NniEdge> out;
    std::set<std::tuple<size_t, size_t, size_t>> keys;
    auto add = [&](const NniEdge& e) {
        if (out.size() >= k) return;
        if (keys.insert({e.p, e.c, e.s}).second) out.push_back(e);
    };
    // For k = 1, 3k/4 would be 0, so the single slot goes to the strided pick.
    const size_t b = k == 1 ? 1 : 3 * k / 4;
    for (const NniEdge& e : strided_pick(records, b, cursor)) add(e);
    std::vector<size_t> order(N);
    std::iota(order.begin(), order.end(), size_t{0});
    // stable_sort keeps list order among equal branch lengths, so ties resolve the same way on
    // every run.
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return total_order_less(tree.nodes[records[x].c].branch_length, tree.nodes[records[y].c].branch_length);
    });
    for (size_t i : order) add(records[i]);
    if (out.size() < k)
        for (const NniEdge& e : strided_pick(records, k, cursor)) add(e);
    return out;
}

namespace {

// Distinct constants XOR-ed into the settings seed so that the ME, CAT and SPR sampling streams
// differ from one another.
constexpr uint64_t kSeedMe = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kSeedCatStart = 0xA24BAED4963EE407ULL;
constexpr uint64_t kSeedCatNni = 0xD6E8FEB86659FD93ULL;
constexpr uint64_t kSeedCatSpr = 0x94D049BB133111EBULL;
constexpr uint64_t kSeedSpr = 0xC2B2AE3D27D4EB4FULL;

// A scored candidate: the edge, the node x that the swap moves, the scorer's gain, and for the
// distance test the margin between its two best topologies (0 for likelihood-scored NNI).
struct Move {
    NniEdge e;
    size_t x = 0;
    double gain = 0.0, gap = 0.0;
};

struct Search {
    MlTree& tree;
    const AlignmentView& aln;
    const PoolRef& pool;
    CompatSearchSettings st;
    std::optional<CatSiteRates> cat;
    std::vector<size_t> all;
    // All-site log-likelihood under rates(). It stays -inf until compat_ml_search computes it, and
    // NNI moves that are accepted without a check leave it unchanged until the round's total.
    double L = -std::numeric_limits<double>::infinity();
    uint64_t A = 0;
    uint64_t me_cursor = 0, nni_cursor = 0, spr_cursor = 0;

    // With no CAT state the span is empty, and the likelihood routines then score every site at
    // rate 1.
    std::span<const double> rates() const {
        return cat ? std::span<const double>(cat->site_rate) : std::span<const double>();
    }
    std::vector<size_t> sample(uint64_t wanted, uint64_t seed) const {
        if (wanted < aln.cols) return stratified_site_subset(aln.cols, wanted, seed);
        return all;
    }
    // r % every is 0 for r = 0, so an enabled CAT model is refreshed at the start of each phase.
    Status cat_update_if_due(uint64_t r, uint64_t seed) {
        if (!cat || !st.cat_updates() || r % st.cat_update_every != 0) return ok_status();
        return cat_update(*cat, tree, aln, st, seed, pool);
    }
    Result<double> total() { return ml_total_log_likelihood(tree, aln, all, pool, rates()); }
    Status branch_lengths(const Move& m, const std::vector<size_t>& sites, uint64_t passes) {
        if (passes == 0) return ok_status();
        const std::vector<size_t> nbh = edge_neighbourhood_nodes(tree.nodes, m.e.p, m.e.c, m.e.s, m.x);
        if (st.local_blen_reuse) return optimize_local_branch_lengths_batched(tree, aln, sites, nbh, passes, pool);
        return optimize_local_branch_lengths(tree, aln, sites, nbh, passes, pool);
    }

    // Scores the selected candidates (in parallel from 64 on) and returns the improving ones sorted by gain.
    Result<std::vector<Move>> score(const std::vector<NniEdge>& selected, const JcSiteCache& cache,
                                    const std::vector<float>& outside, bool me, double threshold) {
        // One slot per candidate, so parallel workers write without sharing. A slot stays empty
        // when there is no verdict or the gain is below the threshold.
        std::vector<std::optional<Move>> res(selected.size());
        auto eval = [&](size_t i) {
            const NniEdge& e = selected[i];
            if (me) {
                const auto v = quartet_distance_test(tree, cache, outside, EdgeQuartet{e.p, e.c, e.s, e.a, e.b});
                if (v && v->gain >= threshold) res[i] = Move{e, v->swap, v->gain, v->margin};
            } else {
                const auto v = evaluate_nni_quartet(tree, cache, outside, NniQuartet{e.p, e.c, e.a, e.b, e.s}, st.eps,
                                                    st.opt_t);
                if (v && v->gain >= threshold) res[i] = Move{e, v->node, v->gain, 0.0};
            }
        };
        if (selected.size() < 64) {
            for (size_t i = 0; i < selected.size(); ++i) eval(i);
        } else {
            run_in_pool(pool, [&] { parallel_for_each_index(0, selected.size(), eval); });
        }
        std::vector<Move> out;
        for (auto& m : res)
            if (m) out.push_back(*m);
        std::stable_sort(out.begin(), out.end(),
                         [](const Move& a, const Move& b) { return total_order_less(b.gain, a.gain); });
        return out;
    }

    struct PassOutcome {
        bool stop = false;  // the round's passes end
        uint64_t done = 0;  // moves applied (ME) or accepted (NNI)
    };

    Result<PassOutcome> move_pass(bool me, uint64_t budget, uint64_t seed) {
        const std::vector<size_t> sites = sample(me ? st.me_sites : st.quartet_sites, seed);
        TV_ASSIGN(JcSiteCache cache, build_jc_site_cache(tree, aln, sites, pool, rates()));
        if (!std::isfinite(cache.total_log_likelihood)) return PassOutcome{true, 0};
        TV_ASSIGN(std::vector<float> outside, ml_outside_partials(tree, cache, pool));
        const std::vector<NniEdge> cand = nni_candidate_edges(tree.nodes);
        if (cand.empty()) return PassOutcome{true, 0};
        const std::vector<NniEdge> selected =
            select_move_subset(tree, cand, budget, me ? me_cursor : nni_cursor, st.edge_select);
        TV_ASSIGN(std::vector<Move> moves, score(selected, cache, outside, me, me ? st.me_delta_min
                                                                                   : st.quartet_delta_min));
        const uint64_t batch_size = me ? st.me_batch : st.nni_batch();
        std::vector<Move> batch;
        std::set<size_t> used;
        // All moves were scored on the tree before any is applied. The batch therefore greedily
        // takes the highest gains whose five quartet nodes are disjoint from the nodes already
        // taken; a move that touches a taken node is dropped, not queued.
        for (const Move& m : moves) {
            if (batch.size() >= batch_size) break;
            const size_t nodes5[5] = {m.e.p, m.e.c, m.e.s, m.e.a, m.e.b};
            bool clash = false;
            for (size_t v : nodes5) clash = clash || used.count(v) != 0;
            if (clash) continue;
            used.insert(nodes5, nodes5 + 5);
            batch.push_back(m);
        }
        uint64_t done = 0;
        // ME moves are applied with local branch-length updates only, and no likelihood check is
        // made.
        for (const Move& m : batch) {
            if (me) {
                if (!nni_swap(tree.nodes, m.e.p, m.e.c, m.x)) continue;
                TV_TRY(branch_lengths(m, sites, st.me_local_blen_passes));
                ++done;
                continue;
            }
            // Each NNI move keeps a full copy of the tree to restore if the swap fails or a check
            // rejects it.
            const MlTree undo = tree;
            if (!nni_swap(tree.nodes, m.e.p, m.e.c, m.x)) {
                tree = undo;
                continue;
            }
            TV_TRY(branch_lengths(m, sites, st.local_blen_passes));
            const uint64_t n = A + 1;
            // With strict_recheck, every move must raise the all-site total above L +
            // max(min_improve, 0). Otherwise only every audit_every-th accepted move, numbered A +
            // 1, is checked, and it is reverted only when it lowers L by more than audit_tol.
            // Example: audit_every = 5 and A = 9 means move 10 is audited.
            if (st.strict_recheck) {
                TV_ASSIGN(double l2, total());
                if (!std::isfinite(l2) || l2 <= L + std::max(st.min_improve, 0.0)) {
                    tree = undo;
                    continue;
                }
                L = l2;
            } else if (st.audit_every != 0 && n % st.audit_every == 0) {
                TV_ASSIGN(double l2, total());
                if (!std::isfinite(l2) || L > l2 + st.audit_tol) {
                    tree = undo;
                    continue;
                }
                L = l2;
            }
            A = n;
            ++done;
        }
        return PassOutcome{done == 0, done};
    }

    // Stops at the first round that applies no move. Rounds below me_fullscan_rounds score every
    // candidate edge, and later rounds use me_edge_budget.
    Status me_phase() {
        for (uint64_t r = 0; r < st.me_rounds; ++r) {
            TV_TRY(cat_update_if_due(r, (st.seed ^ kSeedMe) ^ (r << 31)));
            const uint64_t budget = r < st.me_fullscan_rounds ? 0 : st.me_edge_budget;
            uint64_t applied = 0;
            for (uint64_t q = 0; q < st.me_passes_per_round; ++q) {
                const uint64_t seed = (st.seed ^ (r << 40)) ^ applied ^ (q << 24) ^ kSeedMe;
                TV_ASSIGN(PassOutcome o, move_pass(true, budget, seed));
                applied += o.done;
                if (o.stop) break;
            }
            if (applied == 0) break;
        }
        return ok_status();
    }

    Status nni_phase() {
        for (uint64_t r = 0; r < st.nni_rounds; ++r) {
            TV_TRY(cat_update_if_due(r, st.seed ^ A ^ (r << 33) ^ kSeedCatNni));
            const MlTree undo = tree;
            const double l_start = L;
            const uint64_t budget = r < st.fullscan_rounds ? 0 : st.edge_budget;
            uint64_t accepted = 0;
            for (uint64_t q = 0; q < st.passes_per_round; ++q) {
                const uint64_t seed = (st.seed ^ (r << 48)) ^ accepted ^ A ^ (q << 32);
                TV_ASSIGN(PassOutcome o, move_pass(false, budget, seed));
                accepted += o.done;
                if (o.stop) break;
            }
            if (accepted == 0) break;
            TV_ASSIGN(double l2, total());
            // A round whose total is not finite, or falls more than round_drop_tol below its
            // start, is undone as a whole and ends the phase. Example l_start = -1000 and
            // round_drop_tol = 0.5: a total of -1000.3 is kept, but it also fails the improvement
            // test below, so the phase stops after keeping it.
            if (!std::isfinite(l2) || l_start > l2 + st.round_drop_tol) {
                tree = undo;
                L = l_start;
                break;
            }
            L = l2;
            if (l2 <= l_start + std::max(st.min_improve, 0.0)) break;
        }
        return ok_status();
    }

    // Each round runs up to spr_chains_per_round chains. A chain picks one starting move by the
    // distance test on a fresh site sample, lets spr_climb extend it, and is kept only if it took
    // a step. A round that changed nothing ends the phase. Otherwise its total is kept unless it
    // falls more than spr_round_drop_tol below L; in that case the round is undone and the phase
    // ends.
    Status spr_phase() {
        const uint64_t u0 = st.seed ^ kSeedSpr;
        const uint64_t a_after_nni = A;
        for (uint64_t r = 0; r < st.spr_rounds; ++r) {
            TV_TRY(cat_update_if_due(r, (st.seed ^ a_after_nni ^ kSeedCatSpr) ^ (r << 29)));
            const MlTree round_undo = tree;
            const uint64_t budget = r < st.spr_fullscan_rounds ? 0 : st.spr_edge_budget;
            const uint64_t ur = u0 ^ (r << 44);
            // g counts the climb steps kept this round. b seeds each chain's site sample and is
            // reset from g after every successful chain, so chains after progress sample different
            // sites.
            uint64_t g = 0, b = ur;
            for (uint64_t k = 0; k < st.spr_chains_per_round;) {
                const std::vector<size_t> sites = sample(st.spr_sites, b ^ (k << 28));
                TV_ASSIGN(JcSiteCache cache, build_jc_site_cache(tree, aln, sites, pool, rates()));
                if (!std::isfinite(cache.total_log_likelihood)) break;
                TV_ASSIGN(std::vector<float> outside, ml_outside_partials(tree, cache, pool));
                const std::vector<NniEdge> cand = nni_candidate_edges(tree.nodes);
                if (cand.empty()) break;
                std::vector<NniEdge> selected = select_move_subset(tree, cand, budget, spr_cursor, st.edge_select);
                const size_t m = selected.size();
                // Low-confidence mode keeps only the first e selected edges, where e = min(m,
                // max(ceil(m·frac), spr_lowconf_edge_min, 1)). Example m = 40, frac = 0.25,
                // minimum 5: e = 10.
                if (st.spr_lowconf_only) {
                    const size_t e =
                        m == 0 ? 0
                               : std::min<size_t>(
                                     m, std::max<size_t>(
                                            {static_cast<size_t>(std::ceil(static_cast<double>(m) *
                                                                           st.spr_lowconf_edge_frac)),
                                             static_cast<size_t>(st.spr_lowconf_edge_min), size_t{1}}));
                    selected.resize(e);
                }
                TV_ASSIGN(std::vector<Move> moves, score(selected, cache, outside, true, st.spr_delta_min));
                if (moves.empty()) break;
                ++k;
                std::optional<Move> start;
                if (!st.spr_lowconf_only) {
                    start = moves[0];
                } else {
                    // t is the spr_lowconf_gap_q quantile of the finite, non-negative margins,
                    // taken at the rounded index and capped by spr_lowconf_gap_cap when that is
                    // positive. The start is the highest-gain move whose margin is at most t and
                    // whose gain reaches spr_lowconf_delta_min. Example: five margins and q = 0.5
                    // give index round(2) = 2, the median.
                    std::vector<double> gaps;
                    for (const Move& mv : moves)
                        if (std::isfinite(mv.gap) && mv.gap >= 0.0) gaps.push_back(mv.gap);
                    std::sort(gaps.begin(), gaps.end(), total_order_less);
                    double t = 0.0;
                    if (!gaps.empty()) {
                        const size_t N = gaps.size();
                        const size_t idx = std::min<size_t>(
                            N - 1, static_cast<size_t>(std::round(static_cast<double>(N - 1) * st.spr_lowconf_gap_q)));
                        t = gaps[idx];
                    }
                    if (st.spr_lowconf_gap_cap > 0.0) t = std::min(t, st.spr_lowconf_gap_cap);
                    for (const Move& mv : moves)
                        if (mv.gap <= t + 1e-12 && mv.gain >= st.spr_lowconf_delta_min) {
                            start = mv;
                            break;
                        }
                    if (!start && st.spr_lowconf_fallback) start = moves[0];
                }
                if (!start) continue;
                const MlTree chain_undo = tree;
                TV_ASSIGN(size_t steps, spr_climb(tree, aln, sites, rates(), start->e.p, start->e.c, start->x,
                                                  st.spr_len, st.spr_delta_min, pool));
                // A chain that took no step is undone in full; a successful chain reseeds b from
                // the running step count.
                if (steps > 0) {
                    g += steps;
                    b = g ^ ur;
                } else {
                    tree = chain_undo;
                }
            }
            if (g == 0) break;
            TV_ASSIGN(double l2, total());
            if (std::isfinite(l2) && !(L > l2 + st.spr_round_drop_tol)) {
                L = l2;
                continue;
            }
            tree = round_undo;
            break;
        }
        return ok_status();
    }
};

}  // namespace

// An alignment without columns returns (0, -inf) and leaves the tree untouched. The CAT start is
// refreshed once on the input tree before any move. A non-finite total after the ME phase returns
// early with count 0.
Result<std::pair<uint64_t, double>> compat_ml_search(MlTree& tree, const AlignmentView& aln, const PoolRef& pool) {
    if (aln.cols == 0) return std::pair<uint64_t, double>{0, -std::numeric_limits<double>::infinity()};
    Search s{tree, aln, pool, read_compat_settings(aln.rows, aln.cols), std::nullopt, {}};
    s.all.resize(aln.cols);
    std::iota(s.all.begin(), s.all.end(), size_t{0});
    if (s.st.cat) {
        s.cat = build_cat_start(aln, s.st);
        if (s.st.cat_updates()) TV_TRY(cat_update(*s.cat, tree, aln, s.st, s.st.seed ^ kSeedCatStart, pool));
    }
    if (s.st.me_rounds > 0) TV_TRY(s.me_phase());
    TV_ASSIGN(s.L, s.total());
    if (!std::isfinite(s.L)) return std::pair<uint64_t, double>{0, s.L};
    TV_TRY(s.nni_phase());
    if (s.st.spr_rounds > 0 && std::isfinite(s.L)) TV_TRY(s.spr_phase());
    // The count is A, which only the NNI phase advances; ME and SPR moves are not included in it.
    return std::pair<uint64_t, double>{s.A, s.L};
}

}  // namespace tavrel::tree
