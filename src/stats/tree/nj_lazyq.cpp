// Neighbour joining with lazy Q on one lower-triangular store of n taxa: every live slot keeps its best partner
// under Q and only compares it with the newly joined node; hill steps move the pick toward a mutually best pair,
// and an optional periodic full scan re-anchors it. A join writes the new node into the slot of one joined node.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "stats/tree/newick.hpp"
#include "stats/tree/nj_driver.hpp"
#include "stats/tree/nj_lowertri.hpp"
#include "stats/tree/settings.hpp"

namespace tavrel::tree {

namespace {

inline constexpr const char* kEnvRefineEvery = "TAVREL_LT_LAZYQ_REFINE_EVERY";
inline constexpr const char* kEnvHillSteps = "TAVREL_LT_LAZYQ_HILL_STEPS";

// Holds the loop state: per slot the row sum, an alive flag, the slot's position in list_ (for
// O(1) removal) and its cached best partner with that partner's Q; a join reuses the slot of the
// smaller joined node.
class LazyQ {
public:
    // Each row's best partner is computed on the pool, and each call writes only its own entries
    // of best_ and best_q_, so the result is the same for any thread count.
    LazyQ(LowerTriDistances d, size_t n, const PoolRef& pool)
        : d_(std::move(d)), alive_(n, 1), pos_(n), best_(n, kNoNode), best_q_(n, INFINITY), list_(n) {
        for (size_t k = 0; k < n; ++k) list_[k] = pos_[k] = k;
        r_ = lower_tri_row_sums(list_, d_);
        const double m = static_cast<double>(n);
        for_each_index(pool, n, [&](size_t k) { store(k, lower_tri_row_best(k, list_, d_, r_, m)); });
    }

    double q(size_t i, size_t j, double m) const { return d_.get(i, j) * (m - 2) - r_[i] - r_[j]; }
    // A cached partner counts only when it exists, is still alive and is not the slot itself;
    // otherwise the row must be rescanned.
    bool usable(size_t k) const {
        const size_t b = best_[k];
        return b != kNoNode && b < alive_.size() && alive_[b] && b != k;
    }
    void store(size_t k, RowBest rb) {
        best_[k] = rb.j;
        best_q_[k] = rb.q;
    }
    size_t recompute(size_t k, double m) {
        store(k, lower_tri_row_best(k, list_, d_, r_, m));
        return best_[k];
    }
    bool live(size_t k) const { return k < alive_.size() && alive_[k]; }

    LowerTriDistances d_;
    std::vector<double> r_;
    std::vector<uint8_t> alive_;
    std::vector<size_t> pos_, best_;
    std::vector<double> best_q_;
    std::vector<size_t> list_;
};

}  // namespace

Result<std::string> lazy_q_nj(const AlignmentView& aln, std::vector<std::string> names, uint64_t min_overlap,
                              const PoolRef& pool) {
    const size_t n = names.size();
    TV_ASSIGN(LowerTriDistances dist, fill_lower_tri_distances(aln, n, min_overlap, n, pool));
    std::vector<NjNode> nodes;
    nodes.reserve(2 * n);
    for (auto& name : names) nodes.push_back(NjNode::make_leaf(std::move(name)));
    std::vector<size_t> node_of(n);
    for (size_t k = 0; k < n; ++k) node_of[k] = k;
    LazyQ s(std::move(dist), n, pool);
    // Both settings come from the environment: 0 (the default) turns off the periodic full scan,
    // and the hill steps are held to at least 1.
    const uint64_t refine_every = read_env_usize(kEnvRefineEvery, 0);
    const uint64_t hill_steps = std::max<uint64_t>(read_env_usize(kEnvHillSteps, 64), 1);
    std::vector<size_t>& list = s.list_;

    for (uint64_t o = 0; list.size() >= 3; ++o) {
        const size_t count = list.size();
        const double m = static_cast<double>(count);
        PairBest pick{list[0], list[1], INFINITY};
        // The r values and m change with every join, so each cached partner's Q is evaluated
        // again; a row whose partner has died gets a full rescan. The candidate pair is stored as
        // (smaller, larger) so that PairBest's tie rule compares it the same way each time.
        for (size_t i : list) {
            if (s.usable(i)) {
                s.best_q_[i] = s.q(i, s.best_[i], m);
            } else {
                s.recompute(i, m);
            }
            if (s.usable(i)) {
                const size_t b = s.best_[i];
                const size_t lo = std::min(i, b), hi = std::max(i, b);
                if (pick.replaced_by(s.best_q_[i], lo, hi)) pick = PairBest{lo, hi, s.best_q_[i]};
            }
        }
        // Hill steps: if t's best partner l differs from u, then u becomes l. If l is u and u's
        // best partner is t, the pair is mutually best and the walk stops; otherwise t moves to
        // u's partner.
        size_t t = pick.first, u = pick.second;
        for (uint64_t step = 0; step < hill_steps; ++step) {
            if (!s.live(t)) break;
            const size_t l = s.recompute(t, m);
            if (l == u) {
                if (!s.live(u)) break;
                const size_t b = s.recompute(u, m);
                if (b == t) break;
                t = b;
            } else {
                u = l;
            }
        }
        size_t mm, ll;
        // When the walk ends on a dead or repeated node, a full pair scan picks the join.
        if (s.live(t) && s.live(u) && t != u) {
            mm = std::min(t, u);
            ll = std::max(t, u);
        } else {
            const PairBest full = lower_tri_full_q_scan(list, s.d_, s.r_, m, pool);
            mm = full.first;
            ll = full.second;
        }
        // With refine_every = 3, full scans replace the hill pick in iterations 0, 3, 6 and so on.
        if (refine_every > 0 && o % refine_every == 0) {
            const PairBest full = lower_tri_full_q_scan(list, s.d_, s.r_, m, pool);
            mm = full.first;
            ll = full.second;
        }
        if (count <= 2) return value_error(std::string(kMsgInvalidDenominator));
        const double dml = s.d_.get(mm, ll);
        // Branch lengths: with D = 4, r[mm] = 10, r[ll] = 6 and m = 4, a = ((10 - 6)/2 + 4)/2 = 3
        // and b = 1.
        const double a = ((s.r_[mm] - s.r_[ll]) / (m - 2) + dml) * 0.5;
        const double b = dml - a;
        nodes.push_back(NjNode::make_join(node_of[mm], node_of[ll], nonneg_or_zero(a), nonneg_or_zero(b)));
        // The joined node takes mm's slot, and ll's slot no longer maps to any tree node.
        node_of[mm] = nodes.size() - 1;
        node_of[ll] = kNoNode;
        double sum = 0.0;
        // Each remaining k gets distance x = (dm + dl - D)/2 to the new node. Its row sum drops dm
        // and dl and gains x, and the x values summed here make up the new node's row sum.
        for (size_t k : list) {
            if (k == mm || k == ll) continue;
            const double dm = s.d_.get(mm, k), dl = s.d_.get(ll, k);
            const double x = nonneg_or_zero((dm + dl - dml) * 0.5);
            s.r_[k] = s.r_[k] - dm - dl + x;
            s.d_.set(mm, k, x);
            sum += x;
        }
        s.r_[mm] = sum;
        s.r_[ll] = 0.0;
        s.alive_[ll] = 0;
        // Swap-remove: the last list entry moves into ll's position, and its pos_ entry follows so
        // that positions stay consistent.
        const size_t at = s.pos_[ll];
        list[at] = list.back();
        s.pos_[list[at]] = at;
        list.pop_back();
        s.pos_[ll] = kNoNode;
        // The new node's row is scanned in full. Every other row compares only its cached partner
        // with the new node, taking the new node on a tie when its index is smaller, and rescans
        // only when its partner has died.
        if (list.size() >= 2) {
            const double m1 = static_cast<double>(list.size());
            s.recompute(mm, m1);
            for (size_t k : list) {
                if (k == mm) continue;
                if (s.usable(k)) {
                    const double v = s.q(k, s.best_[k], m1), w = s.q(k, mm, m1);
                    if (v > w || (v == w && mm < s.best_[k])) {
                        s.best_[k] = mm;
                        s.best_q_[k] = w;
                    } else {
                        s.best_q_[k] = v;
                    }
                } else {
                    s.recompute(k, m1);
                }
            }
        }
    }
    // A single remaining slot is rendered alone; otherwise the last two are joined at half their
    // distance.
    if (list.size() == 1) {
        std::string text = render_nj_newick(nodes, node_of[list[0]]);
        text.push_back(';');
        return text;
    }
    return finish_nj_tree(nodes, node_of[list[0]], node_of[list[1]], s.d_.get(list[0], list[1]));
}

}  // namespace tavrel::tree
