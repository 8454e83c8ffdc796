// Rapid neighbour joining: every row keeps its candidates sorted by distance, so a row scan can stop once the
// distance alone proves no later candidate improves the row; rows are visited in the order of a lower bound of
// their Q held in one heap, and the search stops when the smallest remaining bound cannot beat the best pair.
// Row sums are carried from join to join.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <queue>
#include <vector>

#include "stats/tree/nj_driver.hpp"
#include "stats/tree/settings.hpp"

namespace tavrel::tree {

namespace {

// Environment settings read once per RapidNj: the scan budget per active node (default 8, at least
// 1), how many rows may still hold last round's bound when the search stops (default 0), and the
// period in rounds of a full-scan check of the pick (0 turns it off).
inline constexpr const char* kEnvPopMult = "TAVREL_RAPID_POP_MULT";
inline constexpr const char* kEnvUnrefreshed = "TAVREL_RAPID_UNREFRESHED";
inline constexpr const char* kEnvVerifyEvery = "TAVREL_RAPID_VERIFY_EVERY";

// Saturates at UINT64_MAX instead of wrapping, so a large multiplier cannot wrap the scan budget
// to a small number.
uint64_t sat_mul(uint64_t a, uint64_t b) {
    uint64_t v = 0;
    return __builtin_mul_overflow(a, b, &v) ? UINT64_MAX : v;
}

// A row's lower bound on Q as computed in round `epoch`; only the entry whose version equals
// version_[row] is current, and older ones are dropped when popped.
struct HeapEntry {
    double bound;
    size_t row;
    uint64_t epoch, version;
};

// True when a leaves the heap after b: smallest bound (total order) first, then the larger row, epoch, version.
struct After {
    bool operator()(const HeapEntry& a, const HeapEntry& b) const {
        const int64_t ka = total_order_key(a.bound), kb = total_order_key(b.bound);
        if (ka != kb) return ka > kb;
        if (a.row != b.row) return a.row < b.row;
        if (a.epoch != b.epoch) return a.epoch < b.epoch;
        return a.version < b.version;
    }
};

// Keeps per node a carried row sum, a distance-sorted candidate list with a cursor past dead
// entries, and one current heap entry; choose pops rows in bound order, and after_join patches the
// sums and queues the new node for the built lists.
class RapidNj final : public SquareJoinVariant {
public:
    RapidNj(const SquareDistanceStore& d, size_t n, const PoolRef& pool)
        : pool_(pool), r_(2 * n, 0.0), alive_(n, 0) {
        pop_mult_ = std::max<uint64_t>(read_env_usize(kEnvPopMult, 8), 1);
        unrefreshed_ = read_env_usize(kEnvUnrefreshed, 0);
        verify_every_ = read_env_usize(kEnvVerifyEvery, 0);
        std::vector<size_t> list(n);
        for (size_t x = 0; x < n; ++x) list[x] = x;
        // Row sums are computed in full only here; after that, after_join carries them.
        nj_row_sums(d, list, pool_, r_);
        grow(n);
        for (size_t x = 0; x < n; ++x) {
            version_[x] = 1;
            // A -inf bound with epoch 0 matches no real round, so the first choose refreshes every
            // row before it scans any.
            heap_.push(HeapEntry{-INFINITY, x, 0, 1});
        }
        epoch_ = 1;
    }

    QPick choose(size_t t, const SquareDistanceStore& d, const std::vector<size_t>& list) override {
        // alive_ is rebuilt from the active list each round; after_join does not set it, so the
        // new node becomes live here.
        std::fill(alive_.begin(), alive_.end(), 0);
        for (size_t x : list) alive_[x] = 1;
        // A new epoch makes every stored bound stale, since m and max_r both enter each bound and
        // both change between rounds.
        ++epoch_;
        const size_t m = list.size();
        double max_r = -INFINITY;
        // max_r, the largest active row sum, stands in for r[x] in every bound: Q = D*k - r[row] -
        // r[x] is at least D*k - r[row] - max_r.
        for (size_t x : list) max_r = std::max(max_r, r_[x]);
        QPick best{INFINITY, list[0], list[0]};
        std::vector<HeapEntry> deferred;
        // Budget example: m = 100 with the default multiplier gives 800 scans; m = 5 gives 40,
        // raised to the floor of 64.
        const uint64_t budget = std::max<uint64_t>(sat_mul(m, pop_mult_), 64);
        const uint64_t allowance = std::min<uint64_t>(m, unrefreshed_);
        // countdown falls once per stale entry refreshed; it starts at m, the number of live rows,
        // so it reaches 0 once every live row holds a bound of this round.
        uint64_t countdown = m, scans = 0;
        while (!heap_.empty()) {
            const HeapEntry e = heap_.top();
            heap_.pop();
            // Lazy deletion: entries of joined nodes and entries superseded by a newer push are
            // discarded here.
            if (!alive_[e.row] || e.version != version_[e.row]) continue;
            // A stale bound is recomputed and pushed back rather than scanned, so the row comes
            // back at its proper place in the order.
            if (e.epoch != epoch_) {
                const double b = row_bound(d, e.row, m, max_r);
                if (countdown > 0) --countdown;
                heap_.push(HeapEntry{b, e.row, epoch_, ++version_[e.row]});
                continue;
            }
            // Stops once enough rows are refreshed and the smallest remaining bound cannot beat
            // the best Q; the popped entry is kept to be pushed back, as it is still the row's
            // current one.
            if (countdown <= allowance && best.q <= e.bound) {
                deferred.push_back(e);
                break;
            }
            // A row already scanned this round is set aside rather than scanned again; its entry
            // goes back into the heap after the loop.
            if (scan_epoch_[e.row] == epoch_) {
                deferred.push_back(e);
                continue;
            }
            const QPick row = scan_row(d, e.row, m, max_r);
            scan_epoch_[e.row] = epoch_;
            const double b = row_bound(d, e.row, m, max_r);
            // Pushing a fresh current entry keeps the row in the heap for the rounds that follow.
            heap_.push(HeapEntry{b, e.row, epoch_, ++version_[e.row]});
            // Ties on Q go to the smaller i, then to the smaller j.
            if (row.q < best.q || (row.q == best.q && (row.i < best.i || (row.i == best.i && row.j < best.j))))
                best = row;
            ++scans;
            // Goes on while rows remain to refresh, the scan budget is not spent, or no finite Q
            // has been found; past the budget, the best pair so far is taken.
            if (!(countdown > allowance || scans < budget || !std::isfinite(best.q))) break;
        }
        // Set-aside entries return to the heap so their rows stay reachable in later rounds.
        for (const HeapEntry& e : deferred) heap_.push(e);
        // With verify_every_ = 10, rounds 0, 10, 20 and so on replace a finite pick with the full
        // scan's result.
        if (std::isfinite(best.q) && verify_every_ > 0 && t % verify_every_ == 0) best = nj_full_q_scan(d, list, r_, pool_);
        if (!std::isfinite(best.q)) best = nj_full_q_scan(d, list, r_, pool_);
        return best;
    }

    double row_sum(size_t node) const override { return r_[node]; }

    void after_join(const SquareDistanceStore&, size_t i, size_t j, size_t u, const std::vector<size_t>& rest,
                    const std::vector<double>& di, const std::vector<double>& dj, const std::vector<double>& du,
                    const std::vector<size_t>&) override {
        // Carried update: each remaining row sum loses its distances to i and j and gains its
        // distance to u, and u's sum is the total of its distances.
        double sum_u = 0.0;
        for (size_t x = 0; x < rest.size(); ++x) {
            const size_t k = rest[x];
            r_[k] = r_[k] - di[x] - dj[x] + du[x];
            sum_u += du[x];
        }
        r_[u] = sum_u;
        r_[i] = r_[j] = 0.0;
        grow(u + 1);
        // Rows never built need no patch, because their first build reads every live node, u
        // included.
        for (size_t k : rest)
            if (built_[k]) pending_[k].push_back(u);
        // The version bumps drop the joined nodes' heap entries; u enters with -inf and epoch 0,
        // so the next round refreshes it first.
        ++version_[i];
        ++version_[j];
        heap_.push(HeapEntry{-INFINITY, u, 0, ++version_[u]});
    }

private:
    // Widens the per-node arrays to cover new node ids; alive_ is only ever enlarged.
    void grow(size_t count) {
        sorted_.resize(count);
        pending_.resize(count);
        built_.resize(count, 0);
        cursor_.resize(count, 0);
        scan_epoch_.resize(count, 0);
        version_.resize(count, 0);
        if (alive_.size() < count) alive_.resize(count, 0);
    }

    // Orders by the total-order key of the distance, then by index, so equal distances keep a
    // fixed order and lower_bound finds exact positions.
    bool entry_less(const SquareDistanceStore& d, size_t row, size_t a, size_t b) const {
        const int64_t ka = total_order_key(d.at(row, a)), kb = total_order_key(d.at(row, b));
        return ka != kb ? ka < kb : a < b;
    }

    // A row's list is built on its first bound or scan, from the nodes live at that moment; nodes
    // created later arrive through pending_.
    void ensure_sorted_row(const SquareDistanceStore& d, size_t row) {
        std::vector<size_t>& s = sorted_[row];
        auto less = [&](size_t a, size_t b) { return entry_less(d, row, a, b); };
        if (!built_[row]) {
            s.clear();
            for (size_t x = 0; x < alive_.size(); ++x)
                if (alive_[x] && x != row) s.push_back(x);
            std::sort(s.begin(), s.end(), less);
            built_[row] = 1;
            cursor_[row] = 0;
        }
        if (pending_[row].empty()) return;
        // Joined nodes have given their store slots to new nodes, so their distances can no longer be read: drop
        // them before searching. The cursor only ever passes dead entries, so it restarts at 0, and the order of
        // the live entries is unchanged.
        s.erase(std::remove_if(s.begin(), s.end(), [&](size_t x) { return x == row || !alive_[x]; }), s.end());
        cursor_[row] = 0;
        std::vector<size_t> pending;
        pending.swap(pending_[row]);
        for (size_t x : pending) {
            if (x == row || !alive_[x]) continue;
            // Insertion keeps the list sorted under entry_less, and a node already present is
            // skipped.
            const auto at = std::lower_bound(s.begin(), s.end(), x, less);
            if (at != s.end() && *at == x) continue;
            const size_t pos = static_cast<size_t>(at - s.begin());
            s.insert(at, x);
            cursor_[row] = std::min(cursor_[row], pos);
        }
    }

    // Moves the cursor to the first live entry other than the row; the row's length when there is none.
    size_t advance_cursor(size_t row) {
        const std::vector<size_t>& s = sorted_[row];
        size_t c = cursor_[row];
        while (c < s.size() && (s[c] == row || !alive_[s[c]])) ++c;
        cursor_[row] = c;
        return c;
    }

    // Example: nearest live distance 2, m = 5, r[row] = 10 and max_r = 12 give 2*3 - 10 - 12 =
    // -16, and no pair in the row goes below that.
    double row_bound(const SquareDistanceStore& d, size_t row, size_t m, double max_r) {
        ensure_sorted_row(d, row);
        const size_t c = advance_cursor(row);
        // A row with no live candidates gets +inf and so leaves the heap last.
        if (c >= sorted_[row].size()) return INFINITY;
        const double e = d.at(row, sorted_[row][c]);
        if (!std::isfinite(e)) return INFINITY;
        return e * static_cast<double>(m - 2) - r_[row] - max_r;
    }

    // Finds the row's best pair using the real r[x]; the walk goes up in distance and stops once
    // even max_r cannot bring the Q of the next distance below the best found.
    QPick scan_row(const SquareDistanceStore& d, size_t row, size_t m, double max_r) {
        ensure_sorted_row(d, row);
        QPick best{INFINITY, row, row};
        const size_t c0 = advance_cursor(row);
        const std::vector<size_t>& s = sorted_[row];
        const double k = static_cast<double>(m - 2);
        const double* drow = d.slot_row(d.slot_of(row));
        for (size_t c = c0; c < s.size(); ++c) {
            const size_t x = s[c];
            if (x == row || !alive_[x]) continue;
            const double dist = drow[d.slot_of(x)];
            if (!std::isfinite(dist)) continue;
            if (best.q <= dist * k - r_[row] - max_r) break;
            const double q = dist * k - r_[row] - r_[x];
            // Equal Q keeps the smaller x.
            if (q < best.q || (q == best.q && x < best.j)) best = QPick{q, row, x};
        }
        return best;
    }

    PoolRef pool_;
    // epoch_ counts rounds; scan_epoch_[row] records the round in which the row was last scanned,
    // and version_[row] marks its current heap entry.
    uint64_t pop_mult_ = 8, unrefreshed_ = 0, verify_every_ = 0, epoch_ = 1;
    // r_ is sized 2n at construction, and grow does not resize it.
    std::vector<double> r_;
    std::vector<uint8_t> alive_, built_;
    // built_, sorted_, cursor_ and pending_ hold each row's sorted list, its first possibly live
    // position, and the nodes waiting to be inserted.
    std::vector<std::vector<size_t>> sorted_, pending_;
    std::vector<size_t> cursor_;
    std::vector<uint64_t> scan_epoch_, version_;
    std::priority_queue<HeapEntry, std::vector<HeapEntry>, After> heap_;
};

}  // namespace

Result<std::string> rapid_nj(SquareDistanceStore d, std::vector<std::string> names, const PoolRef& pool) {
    // The variant takes its row sums from d before d is moved into the loop.
    RapidNj variant(d, names.size(), pool);
    return square_join_loop(std::move(d), std::move(names), variant);
}

}  // namespace tavrel::tree
