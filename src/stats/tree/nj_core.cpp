// The rapid lower-triangular core: distances of every node the joins create in one lower-triangular store of
// C = 2n - 1 nodes; each row keeps its K nearest candidates sorted (chosen when the row is first needed) and a
// heap of the nodes created since; rows are visited in the order of a lower bound of their Q, and a row scan
// stops once the distance alone proves nothing better follows. The verification passes then check the candidate.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.hpp"
#include "stats/tree/newick.hpp"
#include "stats/tree/nj_core.hpp"
#include "stats/tree/nj_driver.hpp"
#include "stats/tree/nj_lowertri.hpp"
#include "stats/tree/settings.hpp"
#include "stats/tree/types.hpp"

namespace tavrel::tree {

namespace {

inline constexpr std::string_view kMsgCoreNodeCount = "node count overflow in rapid lower-tri NJ";
inline constexpr std::string_view kMsgCoreNoPair = "failed to build rapid lower-tri NJ tree: no valid pair found";
inline constexpr std::string_view kMsgCoreDenominator = "failed to build rapid lower-tri NJ tree: invalid denominator";
inline constexpr std::string_view kMsgCoreNodeIndex = "node index overflow in rapid lower-tri NJ";

Error fail(std::string_view text) { return value_error(std::string(text)); }

// An unset variable gives no value; a set one is trimmed of Unicode whitespace and passed to
// parse_u64, whose result is returned as is, so callers fall back to their default through
// value_or whenever that result is empty.
std::optional<uint64_t> read_env_usize_opt(const char* name) {
    const std::optional<std::string> v = env_get_utf8(name);
    if (!v) return std::nullopt;
    return parse_u64(trim_unicode_ws(*v));
}

// Turns a zero into one, so counts and multipliers such as pop_mult, min_refresh and max_boost
// never collapse to zero; max_boost - 1 in rapid_core_nj would otherwise wrap.
uint64_t at_least_one(uint64_t v) { return v == 0 ? 1 : v; }

// The mode defaults: fast, accurate, lowmem, hybrid.
struct Preset {
    uint64_t fast, accurate, lowmem, hybrid;
    // Picks the field of the given mode; the return after the switch is reached only by a value
    // outside the four enumerators, which then gets the fast default.
    uint64_t of(RapidCoreMode m) const {
        switch (m) {
        case RapidCoreMode::Fast: return fast;
        case RapidCoreMode::Accurate: return accurate;
        case RapidCoreMode::Lowmem: return lowmem;
        case RapidCoreMode::Hybrid: return hybrid;
        }
        return fast;
    }
};

// One partner of a row: its distance from the row's node, and the partner node.
struct CandidateEntry {
    double dist;
    size_t node;
};
// Heap order of a row's new nodes: the smallest distance (total order) on top, then the larger node.
struct NewNodeAfter {
    // std heaps keep on top the element nothing else is ordered after, so returning true when a's
    // key is larger puts the smallest distance at the front.
    bool operator()(const CandidateEntry& a, const CandidateEntry& b) const {
        const int64_t ka = total_order_key(a.dist), kb = total_order_key(b.dist);
        return ka != kb ? ka > kb : a.node < b.node;
    }
};

// One row's lower bound on its Q, tagged with the search epoch that computed it and the row's
// version when pushed. Entries are never removed in place: bumping version_[row] makes every older
// entry of that row stale, and the search drops it on pop.
struct BoundEntry {
    double bound;
    size_t row;
    uint64_t epoch, version;
};
// Heap order of the row bounds: the smallest bound (total order) first, then the larger row, epoch, version.
struct BoundAfter {
    bool operator()(const BoundEntry& a, const BoundEntry& b) const {
        const int64_t ka = total_order_key(a.bound), kb = total_order_key(b.bound);
        if (ka != kb) return ka > kb;
        if (a.row != b.row) return a.row < b.row;
        if (a.epoch != b.epoch) return a.epoch < b.epoch;
        return a.version < b.version;
    }
};

// Neighbour-joining state over node indices 0..cap-1, where leaves are 0..n-1 and each join takes
// the next index. Each step the driver calls search for a candidate, step to expose the state to
// the verifier, then join to apply the chosen pair; search reads the list, sums and bounds that
// the previous join left.
class RapidCore {
public:
    // Every per-node vector is sized to cap so later join nodes index them directly. Each leaf
    // starts at version 1 with a -INFINITY bound from epoch 0; a search always runs with an epoch
    // of at least 1, so the first search sees these as old and refreshes them while its budget
    // lasts.
    RapidCore(LowerTriDistances d, size_t n, size_t cap, const RapidCoreSettings& s, RapidCoreProfile& prof)
        : d_(std::move(d)), s_(s), prof_(prof), alive_(cap, 0), sorted_(cap), built_(cap, 0), cursor_(cap, 0),
          consumed_(cap, 0), heaps_(cap), bound_(cap, -INFINITY), version_(cap, 0), scan_epoch_(cap, 0) {
        list_.resize(n);
        for (size_t k = 0; k < n; ++k) list_[k] = k;
        r_ = lower_tri_row_sums(list_, d_);
        created_.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            version_[i] = 1;
            push_bound(BoundEntry{-INFINITY, i, 0, 1});
        }
    }

    LowerTriDistances d_;
    // Active nodes in ascending order: join drops the two joined nodes and appends the new one,
    // which is larger than any before it.
    std::vector<size_t> list_;
    // Row sums by node, computed by lower_tri_row_sums and then kept by join, which swaps each
    // remaining row's terms for the two joined nodes for its term for the new node.
    std::vector<double> r_;

    // The candidate search of one step: (row, partner, Q).
    Candidate search(uint64_t g) {
        const size_t m = list_.size();
        // alive_ is rebuilt from the list on every search, so nodes joined away since the last
        // search read as dead.
        std::fill(alive_.begin(), alive_.end(), 0);
        for (size_t x : list_) alive_[x] = 1;
        k_ = s_.row_k;
        // The window of recent nodes a row takes into its heap grows with the boost g but never
        // beyond max(new_window, 2m): with new_window 256 and m = 200, g = 1 gives 256 and g = 2
        // gives 400. Zero means no window.
        w_ = s_.new_window == 0 ? 0
                                : std::min(std::max<uint64_t>(s_.new_window, saturating_mul(2, m)),
                                           saturating_mul(s_.new_window, g));
        // The cap on a row's heap of new nodes grows the same way: with row_k 48 and extra_cap 64,
        // g = 1 keeps 64 and g = 3 keeps max(192, 64) = 192. Zero means no cap.
        x_ = s_.extra_cap == 0 ? 0
                               : std::min(std::max<uint64_t>(saturating_mul(4, s_.row_k), s_.extra_cap),
                                          saturating_mul(s_.extra_cap, g));
        // A wrapped epoch clears every scan mark and restarts at 1, so no old mark can match the
        // new epoch; 0 stays reserved for never scanned.
        if (++epoch_ == 0) {
            std::fill(scan_epoch_.begin(), scan_epoch_.end(), 0);
            epoch_ = 1;
        }
        // The largest active row sum stands in for every partner's r_j in the Q bounds below.
        double r_max = -INFINITY;
        for (size_t x : list_) r_max = std::max(r_max, r_[x]);
        // Rows to evaluate once the refresh budget is spent: 16 · pop_mult, at least 16 and at
        // most m; pop_mult 4 with m = 100 gives 64.
        const uint64_t pop_cap = std::min<uint64_t>(std::max<uint64_t>(saturating_mul(16, s_.pop_mult), 16), m);
        // budget starts at m and drops by one per refresh, and refreshes happen only while it
        // exceeds allowance, so a search does m - allowance of them. With m = 100 and min_refresh
        // 16 the allowance is 84 and 16 rows are refreshed; an unrefreshed setting of 90 leaves
        // 10.
        const uint64_t allowance =
            s_.unrefreshed ? std::min<uint64_t>(m, *s_.unrefreshed) : m - std::min<uint64_t>(m, s_.min_refresh);
        uint64_t budget = m, evaluated = 0;
        // An infinite start value lets any finite Q win; if none is found and no pass replaces it,
        // join rejects this placeholder.
        Candidate best{list_[0], list_[0], INFINITY};
        std::vector<BoundEntry> aside;
        touched_.clear();
        while (!heap_.empty()) {
            BoundEntry e = pop_bound();
            ++prof_.heap_pops;
            const size_t i = e.row;
            // Entries of joined-away rows stay in the heap until popped and are dropped here.
            if (i >= alive_.size() || !alive_[i]) {
                ++prof_.inactive_skips;
                continue;
            }
            // A version mismatch means a newer entry for this row was pushed later, so this one is
            // stale.
            if (e.version != version_[i]) {
                ++prof_.token_skips;
                continue;
            }
            // An entry from an earlier search carries a bound computed with old row sums. While
            // refreshes remain, the row takes in new nodes and its bound is recomputed; otherwise
            // the old bound is re-pushed under the current epoch unchanged. Either way the row
            // goes back to the heap in its new place instead of being scanned now.
            if (e.epoch != epoch_) {
                double b = e.bound;
                if (budget > allowance) {
                    ++prof_.refresh_calls;
                    refresh_row(i);
                    b = row_bound(i, m, r_max);
                    --budget;
                } else {
                    ++prof_.stale_promotions;
                }
                bound_[i] = b;
                push_bound(BoundEntry{b, i, epoch_, ++version_[i]});
                continue;
            }
            // The heap yields bounds in ascending order, so every entry still in it has at least
            // this bound; once refreshes are spent, a bound no better than the best Q ends the
            // search, and the entry is set aside to be re-pushed.
            if (budget <= allowance && e.bound >= best.value) {
                ++prof_.lb_breaks;
                aside.push_back(e);
                break;
            }
            // A row is scanned once per search; its re-pushed entry is set aside so it survives
            // into the next step.
            if (scan_epoch_[i] == epoch_) {
                ++prof_.seen_skips;
                aside.push_back(e);
                continue;
            }
            ++prof_.eval_calls;
            refresh_row(i);
            double b = row_bound(i, m, r_max);
            std::pair<size_t, double> res{i, INFINITY};
            // An infinite bound means the row holds no live partner at a finite distance, so the
            // scan is skipped and the row sinks to the bottom of the heap.
            if (!std::isfinite(b)) {
                b = INFINITY;
            } else {
                res = scan_row(i, m, r_max);
            }
            scan_epoch_[i] = epoch_;
            bound_[i] = b;
            push_bound(BoundEntry{b, i, epoch_, ++version_[i]});
            touched_.push_back(i);
            // Equal Q values go to the smaller row, then the smaller partner, so the pick does not
            // depend on pop order among ties.
            if (res.second < best.value ||
                (res.second == best.value && (i < best.p || (i == best.p && res.first < best.q))))
                best = Candidate{i, res.first, res.second};
            ++evaluated;
            // After pop_cap evaluations with no refreshes left, a finite best ends the search even
            // if smaller bounds remain in the heap.
            if (budget <= allowance && evaluated >= pop_cap && std::isfinite(best.value)) {
                ++prof_.popcap_breaks;
                break;
            }
        }
        // Set-aside entries still match their row's version, so re-pushing them keeps those rows
        // reachable in later searches.
        for (const BoundEntry& e : aside) push_bound(e);
        return best;
    }

    // Bundles references to the core's current state for the verification passes; the driver hands
    // it to the verifier before join, which then changes what it refers to.
    CoreStep step(uint64_t t, uint64_t g, const PoolRef& pool) const {
        return CoreStep{list_, alive_, bound_, touched_, d_, r_, t, g, pool};
    }

    // Joins x and y into the next node; appends the join to the node table.
    Status join(Candidate c, std::vector<NjNode>& nodes, size_t cap) {
        // An infinite value means neither the search nor the passes found a pair.
        if (!std::isfinite(c.value)) return fail(kMsgCoreNoPair);
        // Lower index first; a == b reads distance zero instead of a diagonal entry.
        const size_t a = std::min(c.p, c.q), b = std::max(c.p, c.q);
        const double dab = a == b ? 0.0 : d_.get(a, b);
        const size_t m = list_.size();
        const double m2 = static_cast<double>(m) - 2;
        // With fewer than three active nodes the branch-length split below would divide by zero or
        // by a negative number.
        if (m2 <= 0) return fail(kMsgCoreDenominator);
        // The first branch gets half of the distance plus the row-sum difference over m - 2: with
        // r_a = 10, r_b = 6, m = 4 and d = 3 this is (4 / 2 + 3) / 2 = 2.5, leaving 0.5 for b.
        // Both are clamped at zero in the node.
        const double la = ((r_[a] - r_[b]) / m2 + dab) * 0.5;
        const double lb = dab - la;
        const size_t u = nodes.size();
        // u is the next node index, n leaves plus one per join so far, and must stay below cap =
        // 2n - 1.
        if (u >= cap) return fail(kMsgCoreNodeIndex);
        std::vector<size_t> next;
        next.reserve(m - 1);
        double sum = 0.0;
        for (size_t k : list_) {
            if (k == a || k == b) continue;
            const double dak = d_.get(a, k), dbk = d_.get(b, k);
            // The new node's distance to k: with d(a,k) = 5, d(b,k) = 4 and d(a,b) = 3 it is (5 +
            // 4 - 3) / 2 = 3; negative results become zero.
            const double x = nonneg_or_zero((dak + dbk - dab) * 0.5);
            d_.set(u, k, x);
            // k's row sum drops its terms for a and b and gains its term for u.
            r_[k] = r_[k] - dak - dbk + x;
            sum += x;
            next.push_back(k);
        }
        nodes.push_back(NjNode::make_join(a, b, nonneg_or_zero(la), nonneg_or_zero(lb)));
        // Appending u last keeps the list ascending, because u exceeds every index before it.
        next.push_back(u);
        list_.swap(next);
        r_[u] = sum;
        // The joined nodes are no longer active, so their sums are zeroed.
        r_[a] = r_[b] = 0.0;
        created_.push_back(u);
        // u's row state starts empty and unbuilt, so its first refresh seeds the sorted row from
        // the whole active list and resets its cursor and consumed count again.
        sorted_[u].clear();
        cursor_[u] = 0;
        built_[u] = 0;
        consumed_[u] = created_.size();
        heaps_[u].clear();
        scan_epoch_[u] = 0;
        // The joined rows get infinite bounds and new versions, which makes every heap entry of
        // theirs stale.
        bound_[a] = bound_[b] = INFINITY;
        bound_[u] = -INFINITY;
        ++version_[a];
        ++version_[b];
        // u enters with a -INFINITY bound from epoch 0, so it pops first in the next search and is
        // refreshed there while budget remains.
        push_bound(BoundEntry{-INFINITY, u, 0, ++version_[u]});
        return {};
    }

private:
    void push_bound(BoundEntry e) {
        heap_.push_back(e);
        std::push_heap(heap_.begin(), heap_.end(), BoundAfter{});
    }
    BoundEntry pop_bound() {
        std::pop_heap(heap_.begin(), heap_.end(), BoundAfter{});
        const BoundEntry e = heap_.back();
        heap_.pop_back();
        return e;
    }

    // Distance with the diagonal read as zero.
    double dist(size_t i, size_t j) const { return i == j ? 0.0 : d_.get(i, j); }

    // An unbuilt row is seeded with its k nearest active partners, sorted by distance then node,
    // where k is row_k held to m - 1 and at least 1; a built row instead pushes each node created
    // since its last refresh onto its heap. Non-finite distances are left out in both cases.
    void refresh_row(size_t i) {
        const size_t c = created_.size();
        std::vector<CandidateEntry>& heap = heaps_[i];
        if (!built_[i]) {
            const size_t m = list_.size();
            const uint64_t k = std::max<uint64_t>(std::min<uint64_t>(m - 1, k_), 1);
            std::vector<CandidateEntry> cand;
            cand.reserve(std::min<uint64_t>(m, 2 * k + 8));
            for (size_t j : list_) {
                if (j == i) continue;
                const double v = d_.get(i, j);
                if (std::isfinite(v)) cand.push_back(CandidateEntry{v, j});
            }
            auto less = [](const CandidateEntry& a, const CandidateEntry& b) {
                const int64_t ka = total_order_key(a.dist), kb = total_order_key(b.dist);
                return ka != kb ? ka < kb : a.node < b.node;
            };
            if (cand.size() > k) {
                std::nth_element(cand.begin(), cand.begin() + static_cast<ptrdiff_t>(k), cand.end(), less);
                cand.resize(k);
            }
            std::sort(cand.begin(), cand.end(), less);
            std::vector<size_t>& row = sorted_[i];
            row.clear();
            for (const CandidateEntry& e : cand) row.push_back(e.node);
            built_[i] = 1;
            cursor_[i] = 0;
            // Without a window, seeding counts every node created so far as taken; with one, the
            // count steps back w_ nodes so the next refresh also pushes the w_ newest onto the
            // heap: c = 300 and w_ = 256 give 44.
            consumed_[i] = w_ == 0 ? c : (w_ > c ? 0 : c - w_);
            heap.clear();
            ++prof_.row_builds;
            prof_.row_seed_items += row.size();
            return;
        }
        const size_t f = std::min<size_t>(consumed_[i], c);
        // With a window, nodes older than the newest w_ are skipped even if never taken: c = 500,
        // consumed 100 and w_ = 256 start at 244.
        const size_t start = w_ != 0 ? std::max<size_t>(f, w_ > c ? 0 : c - w_) : f;
        for (size_t p = start; p < c; ++p) {
            const size_t gnode = created_[p];
            if (gnode == i) continue;
            const double v = d_.get(i, gnode);
            if (!std::isfinite(v)) continue;
            heap.push_back(CandidateEntry{v, gnode});
            std::push_heap(heap.begin(), heap.end(), NewNodeAfter{});
        }
        // Over the cap, the heap is cut to its x_ smallest entries by popping them off in order
        // and rebuilding a heap from those.
        if (x_ != 0 && heap.size() > x_) {
            std::vector<CandidateEntry> keep;
            keep.reserve(x_);
            for (uint64_t x = 0; x < x_; ++x) {
                std::pop_heap(heap.begin(), heap.end(), NewNodeAfter{});
                keep.push_back(heap.back());
                heap.pop_back();
            }
            heap.clear();
            for (const CandidateEntry& e : keep) {
                heap.push_back(e);
                std::push_heap(heap.begin(), heap.end(), NewNodeAfter{});
            }
        }
        // Every node created so far now counts as taken, whether pushed or skipped by the window.
        consumed_[i] = c;
    }

    // Indices past the end of alive_ count as dead.
    bool live(size_t x) const { return x < alive_.size() && alive_[x]; }

    // The bound is (m - 2) · e - r_i - r_max, with e the smallest distance to a live partner in
    // the sorted row or the heap; since Q(i, j) = (m - 2) · d(i, j) - r_i - r_j and r_j ≤ r_max,
    // no partner the row holds has a smaller Q. With m = 10, e = 2, r_i = 30 and r_max = 40 it is
    // 16 - 70 = -54.
    double row_bound(size_t i, size_t m, double r_max) {
        const std::vector<size_t>& row = sorted_[i];
        size_t c = std::min(cursor_[i], row.size());
        while (c < row.size() && (row[c] == i || !live(row[c]))) ++c;
        cursor_[i] = c;
        double e = c < row.size() ? dist(i, row[c]) : INFINITY;
        if (!std::isfinite(e)) e = INFINITY;
        std::vector<CandidateEntry>& heap = heaps_[i];
        while (!heap.empty() && (heap.front().node == i || !live(heap.front().node))) {
            std::pop_heap(heap.begin(), heap.end(), NewNodeAfter{});
            heap.pop_back();
        }
        if (!heap.empty()) {
            const double dh = heap.front().dist;
            if (dh < e || std::isnan(e)) e = dh;
        }
        if (!std::isfinite(e)) return INFINITY;
        return (static_cast<double>(m) - 2) * e - r_[i] - r_max;
    }

    // Walks the row's sorted partners and then its heap in ascending distance, offering each live
    // partner's Q and stopping once the bound at the current distance cannot beat the best Q
    // found; ties go to the smaller partner. Returns (i, INFINITY) when nothing is offered.
    std::pair<size_t, double> scan_row(size_t i, size_t m, double r_max) {
        const double m2 = static_cast<double>(m) - 2;
        const double ri = r_[i];
        size_t best_j = i;
        double best_q = INFINITY;
        auto offer = [&](size_t c, double dc) {
            const double q = dc * m2 - ri - r_[c];
            if (q < best_q || (q == best_q && c < best_j)) {
                best_q = q;
                best_j = c;
            }
        };
        const std::vector<size_t>& row = sorted_[i];
        for (size_t p = std::min(cursor_[i], row.size()); p < row.size(); ++p) {
            const size_t c = row[p];
            if (c == i || !live(c)) continue;
            const double dc = dist(i, c);
            if (!std::isfinite(dc)) continue;
            // Later entries are no closer, so their bound is at least this one and none of them
            // can win.
            if (best_q <= dc * m2 - ri - r_max) break;
            offer(c, dc);
        }
        std::vector<CandidateEntry>& heap = heaps_[i];
        std::vector<CandidateEntry> kept;
        while (!heap.empty()) {
            const CandidateEntry top = heap.front();
            if (top.node == i || !live(top.node)) {
                std::pop_heap(heap.begin(), heap.end(), NewNodeAfter{});
                heap.pop_back();
                continue;
            }
            // The heap top is its closest entry, so the same bound test ends the heap walk.
            if (best_q <= top.dist * m2 - ri - r_max) break;
            std::pop_heap(heap.begin(), heap.end(), NewNodeAfter{});
            heap.pop_back();
            // Popped live entries are kept and pushed back afterwards, so the heap loses only its
            // dead entries.
            kept.push_back(top);
            const double dc = dist(i, top.node);
            if (std::isfinite(dc)) offer(top.node, dc);
        }
        for (const CandidateEntry& e : kept) {
            heap.push_back(e);
            std::push_heap(heap.begin(), heap.end(), NewNodeAfter{});
        }
        return {best_j, best_q};
    }

    const RapidCoreSettings& s_;
    RapidCoreProfile& prof_;
    std::vector<uint8_t> alive_;
    // Per row, the nearest partners chosen when the row was seeded, closest first.
    std::vector<std::vector<size_t>> sorted_;
    std::vector<uint8_t> built_;
    // cursor_ is the first position in sorted_ that may still be live; consumed_ counts the
    // entries of created_ a row has already taken in.
    std::vector<size_t> cursor_, consumed_;
    std::vector<std::vector<CandidateEntry>> heaps_;
    std::vector<double> bound_;
    // version_ makes older heap entries of a row stale; scan_epoch_ holds the epoch a row was last
    // scanned in, 0 for never.
    std::vector<uint64_t> version_, scan_epoch_;
    // created_ lists join nodes in creation order; touched_ lists the rows scanned in the latest
    // search.
    std::vector<size_t> created_, touched_;
    std::vector<BoundEntry> heap_;
    // epoch_ starts at 1 so zeroed scan marks read as unscanned; k_, w_ and x_ are reset by every
    // search.
    uint64_t epoch_ = 1, k_ = 64, w_ = 0, x_ = 0;
};

}  // namespace

// Only the four mode names, trimmed and lowercased, change the mode and label; anything else keeps
// fast. The mode is read first because every preset below depends on it, and each numeric setting
// takes its variable when set, else the mode's preset.
RapidCoreSettings read_rapid_core_settings(size_t n) {
    RapidCoreSettings s;
    const std::optional<std::string> mode = env_get_utf8("TAVREL_RAPID_CORE_MODE");
    if (mode) {
        const std::string v = ascii_lower(trim_unicode_ws(*mode));
        if (v == "accurate") s.mode = RapidCoreMode::Accurate;
        if (v == "lowmem") s.mode = RapidCoreMode::Lowmem;
        if (v == "hybrid") s.mode = RapidCoreMode::Hybrid;
        if (v == "fast" || v == "accurate" || v == "lowmem" || v == "hybrid") s.label = v;
    }
    const RapidCoreMode m = s.mode;
    auto u = [&](const char* name, Preset p) { return read_env_usize_opt(name).value_or(p.of(m)); };
    auto u_same = [&](const char* name, uint64_t dflt) { return read_env_usize_opt(name).value_or(dflt); };
    auto b = [&](const char* name, bool fast, bool accurate, bool lowmem, bool hybrid) {
        const bool dflt = m == RapidCoreMode::Fast       ? fast
                          : m == RapidCoreMode::Accurate ? accurate
                          : m == RapidCoreMode::Lowmem   ? lowmem
                                                         : hybrid;
        return read_env_bool(name, dflt);
    };
    s.pop_mult = at_least_one(u("TAVREL_RAPID_POP_MULT", {4, 8, 4, 4}));
    // Left unset, the search derives its allowance from min_refresh instead.
    s.unrefreshed = read_env_usize_opt("TAVREL_RAPID_UNREFRESHED");
    s.min_refresh = at_least_one(u("TAVREL_RAPID_MIN_REFRESH", {16, 32, 16, 16}));
    s.batch_rows = u("TAVREL_RAPID_BATCH_ROWS", {8, 24, 12, 16});
    s.new_window = u("TAVREL_RAPID_NEW_WINDOW", {0, 0, 256, 256});
    s.extra_cap = u("TAVREL_RAPID_EXTRA_CAP", {0, 0, 64, 64});
    s.strict_steps = u("TAVREL_RAPID_STRICT_STEPS", {2, 8, 6, 8});
    s.chain_steps = u("TAVREL_RAPID_CHAIN_STEPS", {8, 16, 12, 16});
    s.verify_every = read_env_usize_opt("TAVREL_RAPID_VERIFY_EVERY");
    s.verify_hi = u("TAVREL_RAPID_VERIFY_HI", {0, 16, 0, 32});
    s.verify_mid = u("TAVREL_RAPID_VERIFY_MID", {0, 64, 0, 64});
    s.verify_low = u("TAVREL_RAPID_VERIFY_LOW", {0, 0, 0, 0});
    // Defaults scale with n: n = 100 gives 75 here, 33 for mid_active and 50 for recheck_active.
    s.hi_active = u_same("TAVREL_RAPID_HI_ACTIVE", std::max<uint64_t>(3 * static_cast<uint64_t>(n) / 4, 16));
    s.mid_active = u_same("TAVREL_RAPID_MID_ACTIVE", std::max<uint64_t>(n / 3, 8));
    s.replay_rows = u("TAVREL_RAPID_HYBRID_REPLAY_ROWS", {0, 0, 48, 64});
    s.replay_every = u("TAVREL_RAPID_HYBRID_REPLAY_EVERY", {0, 0, 8, 8});
    s.dynamic_recheck = b("TAVREL_RAPID_DYNAMIC_RECHECK", false, false, true, true);
    s.max_boost = at_least_one(u("TAVREL_RAPID_DYNAMIC_MAX_BOOST", {1, 1, 3, 4}));
    s.global_rows = u("TAVREL_RAPID_LOWMEM_GLOBAL_ROWS", {0, 0, 4, 4});
    s.local_every = u("TAVREL_RAPID_LOWMEM_LOCAL_EVERY", {0, 0, 2, 4});
    s.bootstrap_rounds = u("TAVREL_RAPID_ACCURATE_BOOTSTRAP_ROUNDS", {0, 96, 0, 0});
    s.bootstrap_every = u("TAVREL_RAPID_ACCURATE_BOOTSTRAP_EVERY", {0, 8, 0, 0});
    // The full-scan recheck can only be on in accurate mode, whatever the variable says.
    s.recheck_fullscan =
        b("TAVREL_RAPID_ACCURATE_RECHECK_FULLSCAN", false, true, false, false) && m == RapidCoreMode::Accurate;
    s.recheck_active = u_same("TAVREL_RAPID_ACCURATE_RECHECK_ACTIVE", std::max<uint64_t>(n / 2, 16));
    // row_k never falls below 8.
    s.row_k = std::max<uint64_t>(u("TAVREL_RAPID_CORE_ROW_K", {64, 128, 48, 64}), 8);
    s.profile = read_env_bool("TAVREL_RAPID_CORE_PROFILE", false);
    return s;
}

// Builds one line such as "rapid-core profile: mode=fast, row_k=64, ..." with the settings first
// and the counters after.
std::string rapid_core_profile_line(const RapidCoreSettings& s, const RapidCoreProfile& p) {
    std::string line = "rapid-core profile: mode=" + s.label;
    auto add = [&](const char* name, uint64_t v) {
        line += ", ";
        line += name;
        line += '=';
        line += std::to_string(v);
    };
    add("row_k", s.row_k);
    add("pop_mult", s.pop_mult);
    add("min_refresh", s.min_refresh);
    add("batch_rows", s.batch_rows);
    add("new_window", s.new_window);
    add("extra_cap", s.extra_cap);
    add("strict_steps", s.strict_steps);
    add("chain_steps", s.chain_steps);
    add("row_builds", p.row_builds);
    add("row_seed_items", p.row_seed_items);
    add("refresh_calls", p.refresh_calls);
    add("eval_calls", p.eval_calls);
    add("stale_promotions", p.stale_promotions);
    add("strict_rechecks", p.strict_rechecks);
    add("strict_updates", p.strict_updates);
    add("strict_batch_rows", p.strict_batch_rows);
    add("chain_eval_steps", p.chain_eval_steps);
    add("chain_mutual", p.chain_mutual);
    add("hybrid_replays", p.hybrid_replays);
    add("hybrid_replay_rows", p.hybrid_replay_rows);
    add("mode_fullscan", p.mode_fullscan);
    add("heap_pops", p.heap_pops);
    add("inactive_skips", p.inactive_skips);
    add("token_skips", p.token_skips);
    add("seen_skips", p.seen_skips);
    add("lb_breaks", p.lb_breaks);
    add("popcap_breaks", p.popcap_breaks);
    add("fullscan_fallback", p.fullscan_fallback);
    add("fullscan_verify", p.fullscan_verify);
    return line;
}

// Runs the join loop on the rapid core: each step the search picks a candidate, the verifier may
// replace it and join applies it, until two active nodes remain.
Result<std::string> rapid_core_nj(const AlignmentView& aln, std::vector<std::string> names, uint64_t min_overlap,
                                  const PoolRef& pool) {
    const size_t n = names.size();
    uint64_t twice = 0, cap = 0;
    // Zero taxa, or a node count that would overflow, is rejected; cap is n leaves plus n - 1
    // joins.
    if (n == 0 || __builtin_mul_overflow(static_cast<uint64_t>(n), uint64_t{2}, &twice)) return fail(kMsgCoreNodeCount);
    cap = twice - 1;
    TV_ASSIGN(LowerTriDistances dist, fill_lower_tri_distances(aln, n, min_overlap, cap, pool));
    std::vector<NjNode> nodes;
    nodes.reserve(cap);
    for (auto& name : names) nodes.push_back(NjNode::make_leaf(std::move(name)));
    const RapidCoreSettings settings = read_rapid_core_settings(n);
    RapidCoreProfile prof;
    RapidCore core(std::move(dist), n, cap, settings, prof);
    RapidVerifier verifier(settings, prof);
    for (uint64_t t = 0; core.list_.size() >= 3; ++t) {
        // With dynamic recheck on, g is the verifier's boost plus one, held to 1..max_boost: boost
        // 5 with max_boost 3 gives 3. Otherwise every step uses 1.
        const uint64_t g =
            settings.dynamic_recheck ? std::min<uint64_t>(verifier.boost(), settings.max_boost - 1) + 1 : 1;
        const Candidate c = core.search(g);
        const Candidate pick = verifier.run(core.step(t, g, pool), c);
        TV_TRY(core.join(pick, nodes, cap));
    }
    std::string text;
    // Two remaining nodes get the final join; a single taxon never enters the loop and is rendered
    // alone.
    if (core.list_.size() == 2) {
        const size_t a = core.list_[0], b = core.list_[1];
        text = finish_nj_tree(nodes, a, b, core.d_.get(a, b));
    } else {
        text = render_nj_newick(nodes, core.list_[0]);
        text.push_back(';');
    }
    if (settings.profile) write_profile_line(rapid_core_profile_line(settings, prof));
    return text;
}

}  // namespace tavrel::tree
