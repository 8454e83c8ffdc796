// Top-hits neighbour joining: every active node keeps its K nearest active nodes, and a join is chosen among the
// pairs (node, listed neighbour); the lists are rebuilt every 64 joins and patched after every join in between.
#include <algorithm>
#include <cmath>
#include <vector>

#include "stats/tree/nj_driver.hpp"

namespace tavrel::tree {

namespace {

// Rounds between full rebuilds of all lists; between rebuilds, after_join only patches them.
constexpr size_t kRebuildPeriod = 64;

// min(2k + 8, count) with the product saturating.
size_t presize(uint64_t k, size_t count) {
    uint64_t twice = 0, v = 0;
    if (__builtin_mul_overflow(k, uint64_t{2}, &twice) || __builtin_add_overflow(twice, uint64_t{8}, &v)) return count;
    return static_cast<size_t>(std::min<uint64_t>(v, count));
}

// The K nearest active nodes of `node` at a finite distance, ascending by distance (list order on equal
// distances, which is index order).
std::vector<size_t> top_hits_row_list(const SquareDistanceStore& d, size_t node, const std::vector<size_t>& list,
                                      uint64_t k) {
    std::vector<size_t> out;
    // K = 0 gives empty lists, so choose falls back to the full scan in every round.
    if (k == 0) return out;
    std::vector<std::pair<double, size_t>> cand;
    cand.reserve(presize(k, list.size()));
    const double* row = d.slot_row(d.slot_of(node));
    for (size_t j : list) {
        if (j == node) continue;
        const double v = row[d.slot_of(j)];
        if (std::isfinite(v)) cand.emplace_back(v, j);
    }
    // nth_element on (distance, index) pairs keeps the K smallest under the same order the sort
    // then uses, so ties at the cut go to the smaller index.
    if (cand.size() > k) {
        std::nth_element(cand.begin(), cand.begin() + static_cast<ptrdiff_t>(k), cand.end());
        cand.resize(k);
    }
    std::sort(cand.begin(), cand.end());
    out.reserve(cand.size());
    for (const auto& c : cand) out.push_back(c.second);
    return out;
}

// Row sums are recomputed in full every round; only the neighbour lists carry state from one round
// to the next.
class TopHits final : public SquareJoinVariant {
public:
    TopHits(size_t n, uint64_t k, const PoolRef& pool)
        : k_(k), pool_(pool), threshold_(std::max<uint64_t>(k, 4) / 4), lists_(n), alive_(n, 1), r_(2 * n, 0.0) {}

    void build_lists(const SquareDistanceStore& d, const std::vector<size_t>& list) {
        // Every list is cleared, so the lists of joined nodes keep no stale entries.
        for (auto& l : lists_) l.clear();
        if (list.size() < 2) return;
        // Each task writes only its own node's list.
        for_each_index(pool_, list.size(),
                       [&](size_t p) { lists_[list[p]] = top_hits_row_list(d, list[p], list, k_); });
    }

    QPick choose(size_t t, const SquareDistanceStore& d, const std::vector<size_t>& list) override {
        mark_alive(list);
        // The rebuild runs every 64 rounds, from round 64 on.
        if (t > 0 && t % kRebuildPeriod == 0) build_lists(d, list);
        nj_row_sums(d, list, pool_, r_);
        const size_t m = list.size();
        const double k = static_cast<double>(m - 2);
        std::vector<QPick> rows(m);
        // Q is computed only over each row's listed neighbours, and dead neighbours still in a
        // list are skipped.
        for_each_index(pool_, m, [&](size_t p) {
            const size_t i = list[p];
            const double* row = d.slot_row(d.slot_of(i));
            QPick best{INFINITY, i, i};
            for (size_t j : lists_[i]) {
                if (j == i || !alive_[j]) continue;
                const double q = row[d.slot_of(j)] * k - r_[i] - r_[j];
                if (q < best.q) best = QPick{q, i, j};
            }
            rows[p] = best;
        });
        QPick best{INFINITY, list[0], list[0]};
        // Strict < keeps the earliest row in list order when Q values are equal.
        for (const QPick& p : rows)
            if (p.q < best.q) best = p;
        // No finite Q, as when every list is empty, falls back to the full scan.
        if (!std::isfinite(best.q)) best = nj_full_q_scan(d, list, r_, pool_);
        return best;
    }

    double row_sum(size_t node) const override { return r_[node]; }

    void after_join(const SquareDistanceStore& d, size_t, size_t, size_t u, const std::vector<size_t>&,
                    const std::vector<double>&, const std::vector<double>&, const std::vector<double>&,
                    const std::vector<size_t>& new_list) override {
        // Makes room for the new node's list; mark_alive then counts u as live.
        lists_.resize(u + 1);
        mark_alive(new_list);
        for (size_t k : new_list) {
            if (k == u) continue;
            std::vector<size_t>& l = lists_[k];
            const double* row = d.slot_row(d.slot_of(k));
            auto dist = [&](size_t x) { return row[d.slot_of(x)]; };
            // Removes the joined nodes and the node itself before checking whether u fits.
            l.erase(std::remove_if(l.begin(), l.end(), [&](size_t x) { return x == k || !alive_[x]; }), l.end());
            if (std::find(l.begin(), l.end(), u) == l.end()) {
                if (l.size() < k_) {
                    l.push_back(u);
                } else if (!l.empty()) {
                    size_t worst = 0;
                    for (size_t x = 1; x < l.size(); ++x)
                        if (dist(l[x]) > dist(l[worst])) worst = x;
                    const double du = dist(u);
                    if (std::isfinite(du) && du < dist(l[worst])) l[worst] = u;
                }
            }
            // The stable sort keeps the earlier order among equal distances.
            std::stable_sort(l.begin(), l.end(), [&](size_t a, size_t b) { return dist(a) < dist(b); });
            l.erase(std::unique(l.begin(), l.end()), l.end());
            if (l.size() > k_) l.resize(k_);
            // A list that joins have thinned below threshold_ is rebuilt from scratch over the new
            // active list.
            if (l.size() < threshold_) l = top_hits_row_list(d, k, new_list, k_);
        }
        // The new node's list is always built fresh.
        lists_[u] = top_hits_row_list(d, u, new_list, k_);
    }

private:
    void mark_alive(const std::vector<size_t>& list) {
        // Widens alive_ to r_'s size so new node ids can index it, then clears it and sets it from
        // the list.
        alive_.assign(alive_.size() < r_.size() ? r_.size() : alive_.size(), 0);
        for (size_t x : list) alive_[x] = 1;
    }

    uint64_t k_;
    PoolRef pool_;
    uint64_t threshold_;
    std::vector<std::vector<size_t>> lists_;
    std::vector<uint8_t> alive_;
    std::vector<double> r_;
};

}  // namespace

Result<std::string> top_hits_nj(SquareDistanceStore d, std::vector<std::string> names, uint64_t k,
                                const PoolRef& pool) {
    const size_t n = names.size();
    std::vector<size_t> list(n);
    for (size_t x = 0; x < n; ++x) list[x] = x;
    TopHits variant(n, k, pool);
    // The lists are built here, before the loop, because choose does not rebuild them in round 0.
    variant.build_lists(d, list);
    return square_join_loop(std::move(d), std::move(names), variant);
}

}  // namespace tavrel::tree
