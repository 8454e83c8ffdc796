// The verification passes of the rapid core: a full scan when scheduled, forced or needed, else exact checks of
// the candidate's endpoints, a batch of rows, chain walks toward a mutually best pair and (lowmem, hybrid) a
// replay of recent rows; a pass replaces the candidate only with a smaller (Q, pair).
#include <algorithm>
#include <cmath>
#include <vector>

#include "stats/tree/nj_core.hpp"
#include "stats/tree/nj_lowertri.hpp"
#include "stats/tree/types.hpp"

namespace tavrel::tree {

namespace {

// Lexicographic order on the pairs (a, b) and (c, d). It is the tie-break for every equal-Q
// comparison below, so a tie always goes to the smaller pair whatever order the rows were scanned
// in.
bool pair_less(size_t a, size_t b, size_t c, size_t d) { return a < c || (a == c && b < d); }

// (q, x, y) beats the candidate: a smaller Q, or the same Q with a smaller pair.
bool beats(double q, size_t x, size_t y, const Candidate& c) {
    // A NaN q fails both the < and the == test, so a NaN never beats anything. Any finite q beats
    // a candidate whose value is INFINITY.
    return q < c.value || (q == c.value && pair_less(x, y, c.p, c.q));
}

// Rejects both infinities and NaN. run treats a non-finite candidate value as "no usable
// candidate" and falls back to the full scan.
bool finite(double v) { return std::isfinite(v); }

// Rows sorted by (stored bound in total order, index), adjacent duplicates removed.
void sort_rows(std::vector<size_t>& rows, const std::vector<double>& bound) {
    // Bounds are compared by their total-order keys, so NaN and infinite bounds still give a
    // strict weak ordering (a positive NaN sorts after +inf). The row index breaks ties between
    // equal bounds.
    std::sort(rows.begin(), rows.end(), [&](size_t a, size_t b) {
        const int64_t ka = total_order_key(bound[a]), kb = total_order_key(bound[b]);
        return ka != kb ? ka < kb : a < b;
    });
    // std::unique removes only adjacent copies. The sort makes every copy of an index adjacent,
    // because equal indices have equal keys.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
}

// A linear search, so building a list this way costs its current length per call. It keeps the
// first position of x.
void add_unique(std::vector<size_t>& rows, size_t x) {
    if (std::find(rows.begin(), rows.end(), x) == rows.end()) rows.push_back(x);
}

}  // namespace

// The passes run in a fixed order. A due or fallback full scan returns at once. Otherwise passes 2
// to 5 may each replace c, but only with a candidate that beats it. Pass 6 may overwrite c with a
// full scan, and pass 7 updates boost_ and forced_ for the next call. forced_ and boost_ carry
// over from one call to the next; prof_ only counts.
Candidate RapidVerifier::run(const CoreStep& st, Candidate c) {
    const size_t m = st.list.size();
    const double mf = static_cast<double>(m);
    // The exact best partner and Q of row i over the active list, with m as the active count.
    auto exact = [&](size_t i) { return lower_tri_row_best(i, st.list, st.d, st.r, mf); };
    // Indices past the alive table count as dead.
    auto alive = [&](size_t x) { return x < st.alive.size() && st.alive[x] != 0; };

    // 1. the full scan
    uint64_t period;
    // An explicit verify_every overrides the rest. Otherwise the period depends on the active
    // count: for example, with hi_active 1000 and mid_active 100, m = 500 uses verify_mid, m = 50
    // uses verify_low and m = 1000 uses verify_hi. A period of 0 turns the scheduled scan off.
    if (s_.verify_every) {
        period = *s_.verify_every;
    } else if (m >= s_.hi_active) {
        period = s_.verify_hi;
    } else if (m < s_.mid_active) {
        period = s_.verify_low;
    } else {
        period = s_.verify_mid;
    }
    // Only in Accurate mode, for steps t < bootstrap_rounds. For example, bootstrap_every 4 and
    // bootstrap_rounds 20 add scans at t = 0, 4, 8, 12 and 16.
    const bool bootstrap = s_.mode == RapidCoreMode::Accurate && s_.bootstrap_every != 0 && st.t < s_.bootstrap_rounds;
    // The period != 0 test guards the modulo against division by zero. With a nonzero period, t =
    // 0 is always due.
    const bool due = forced_ || (period != 0 && st.t % period == 0) || (bootstrap && st.t % s_.bootstrap_every == 0);
    // verify counts a scan that checked a finite candidate; fallback counts a scan forced by a
    // non-finite one, whether or not it was also scheduled.
    if (due) {
        ++prof_.mode_fullscan;
        if (finite(c.value)) {
            ++prof_.fullscan_verify;
        } else {
            ++prof_.fullscan_fallback;
        }
    } else if (!finite(c.value)) {
        ++prof_.fullscan_fallback;
    }
    // The exact scan's pair is returned as is, so every later pass is skipped. Forcing is cleared
    // and the boost decays by one.
    if (due || !finite(c.value)) {
        const PairBest full = lower_tri_full_q_scan(st.list, st.d, st.r, mf, st.pool);
        if (s_.dynamic_recheck && boost_ > 0) --boost_;
        forced_ = false;
        return Candidate{full.first, full.second, full.q};
    }

    // 2. strict check of the endpoints
    bool improved = false;
    // The walk starts at the endpoints, and each evaluated row appends its best partner, so the
    // walk follows best partners outward. It evaluates at most strict_steps rows. local is stored
    // with p <= q so its pair comparisons are consistent.
    if (s_.strict_steps != 0) {
        ++prof_.strict_rechecks;
        std::vector<size_t> walk{c.p};
        if (c.q != c.p) walk.push_back(c.q);
        Candidate local{std::min(c.p, c.q), std::max(c.p, c.q), c.value};
        for (size_t at = 0; at < walk.size() && at < s_.strict_steps; ++at) {
            const size_t v = walk[at];
            const RowBest e = exact(v);
            // A row with no partner or a non-finite Q is skipped, but entries already queued are
            // still evaluated.
            if (e.j == kNoNode || !finite(e.q)) continue;
            const size_t mn = std::min(v, e.j), mx = std::max(v, e.j);
            if (e.q < local.value || (e.q == local.value && pair_less(mn, mx, local.p, local.q)))
                local = Candidate{mn, mx, e.q};
            add_unique(walk, e.j);
        }
        if (beats(local.value, local.p, local.q, c)) {
            ++prof_.strict_updates;
            c = local;
            improved = true;
        }
    }

    // 3. a batch of rows
    if (s_.batch_rows != 0 && finite(c.value) && !st.touched.empty()) {
        // The batch is the touched rows plus both endpoints, sorted by stored bound. Only the
        // first max(batch_rows, 2) rows are evaluated: with 10 rows and batch_rows 3, that is the
        // 3 with the smallest bounds.
        std::vector<size_t> rows = st.touched;
        add_unique(rows, c.p);
        add_unique(rows, c.q);
        if (rows.size() >= 2) sort_rows(rows, st.bound);
        // At least 2 rows when available, never more than the list holds.
        const size_t used = std::min<uint64_t>(rows.size(), std::max<uint64_t>(s_.batch_rows, 2));
        prof_.strict_batch_rows += used;
        std::vector<Candidate> res(used);
        // Each task writes only its own slot in res. The merge below runs sequentially in row
        // order, so the outcome does not depend on thread timing.
        for_each_index(st.pool, used, [&](size_t x) {
            const size_t i = rows[x];
            const RowBest e = exact(i);
            // A partnerless row gets an infinite placeholder, which the finite() test in the merge
            // discards.
            res[x] = e.j == kNoNode ? Candidate{i, i, INFINITY} : Candidate{std::min(i, e.j), std::max(i, e.j), e.q};
        });
        // Each b is compared against the current c, which already holds the earlier winners, so
        // the loop keeps the best of the batch.
        for (const Candidate& b : res)
            if (finite(b.value) && beats(b.value, b.p, b.q, c)) {
                c = b;
                ++prof_.strict_updates;
                improved = true;
            }
    }

    // 4. chain walks from both endpoints
    if (s_.chain_steps != 0 && finite(c.value)) {
        // The endpoints are copied first, so the second walk starts from the original q even if
        // the first walk replaced c.
        const size_t ends[2] = {c.p, c.q};
        for (size_t s : ends) {
            ++prof_.strict_rechecks;
            if (!alive(s)) continue;
            size_t prev = kNoNode, cur = s;
            Candidate best{s, s, INFINITY};
            uint64_t steps = 0;
            // The enclosing test guarantees chain_steps is nonzero, so this loop stops after
            // exactly chain_steps evaluations unless a break comes first.
            while (steps != s_.chain_steps) {
                const RowBest e = exact(cur);
                ++steps;
                // The walk ends at a missing, self or dead partner.
                if (e.j == kNoNode || e.j == cur || !alive(e.j)) break;
                const size_t mn = std::min(cur, e.j), mx = std::max(cur, e.j);
                if (e.q < best.value || (e.q == best.value && pair_less(mn, mx, best.p, best.q)))
                    best = Candidate{mn, mx, e.q};
                // cur's best partner is the node we came from, so prev and cur are each other's
                // best: the pair is mutual and the walk stops.
                if (e.j == prev) {
                    ++prof_.chain_mutual;
                    break;
                }
                prev = cur;
                cur = e.j;
            }
            prof_.chain_eval_steps += steps;
            if (finite(best.value) && beats(best.value, best.p, best.q, c)) {
                c = best;
                ++prof_.strict_updates;
                improved = true;
            }
        }
    }

    // 5. replay of recent rows (lowmem, hybrid)
    bool skip_recheck = false;
    // Replay runs only in Lowmem and Hybrid modes.
    const bool replay_mode = s_.mode == RapidCoreMode::Lowmem || s_.mode == RapidCoreMode::Hybrid;
    if (replay_mode && s_.replay_rows != 0 && finite(c.value)) {
        // When replay is not due, the step is treated as unimproved and skip_recheck is set. That
        // suppresses pass 6 and makes pass 7 decay the boost and leave forced_ false.
        const bool replay_due = improved || (s_.replay_every != 0 && st.t % s_.replay_every == 0);
        if (!replay_due) {
            improved = false;
            skip_recheck = true;
        } else {
            std::vector<size_t> rows = st.touched;
            add_unique(rows, c.p);
            add_unique(rows, c.q);
            // Only after an improvement, and on the local_every schedule (0 means every step). Up
            // to global_rows extra rows are added: first the finite-bound rows, smallest bound
            // first, then non-finite ones in list order.
            if (s_.global_rows != 0 && improved && (s_.local_every == 0 || st.t % s_.local_every == 0)) {
                std::vector<size_t> fin;
                for (size_t x : st.list)
                    if (finite(st.bound[x])) fin.push_back(x);
                sort_rows(fin, st.bound);
                uint64_t added = 0;
                for (size_t x : fin) {
                    if (added == s_.global_rows) break;
                    rows.push_back(x);
                    ++added;
                }
                for (size_t x : st.list) {
                    if (added >= s_.global_rows) break;
                    if (finite(st.bound[x])) continue;
                    rows.push_back(x);
                    ++added;
                }
            }
            sort_rows(rows, st.bound);
            // The replay budget is replay_rows times g, clamped by saturating_mul, at least 2 and
            // capped by the list length. For example, replay_rows 4 and g 3 give 12 rows.
            const size_t limit = std::min<uint64_t>(rows.size(), std::max<uint64_t>(saturating_mul(s_.replay_rows, st.g), 2));
            if (!rows.empty()) {
                ++prof_.hybrid_replays;
                prof_.hybrid_replay_rows += limit;
                // Every slot starts infinite, so dead or partnerless rows drop out in the merge.
                std::vector<Candidate> res(limit, Candidate{0, 0, INFINITY});
                for_each_index(st.pool, limit, [&](size_t x) {
                    const size_t i = rows[x];
                    if (!alive(i)) return;
                    const RowBest e = exact(i);
                    if (e.j == kNoNode || !finite(e.q)) return;
                    res[x] = Candidate{std::min(i, e.j), std::max(i, e.j), e.q};
                });
                // The seed pair never wins, because its value is infinite and the first finite b
                // replaces it.
                Candidate best{st.list[0], st.list[0], INFINITY};
                for (const Candidate& b : res)
                    if (finite(b.value) &&
                        (b.value < best.value || (b.value == best.value && pair_less(b.p, b.q, best.p, best.q))))
                        best = b;
                // Unlike passes 2 to 4, a replay win does not set improved.
                if (finite(best.value) && beats(best.value, best.p, best.q, c)) {
                    c = best;
                    ++prof_.strict_updates;
                }
            }
        }
    }

    // 6. the accurate recheck
    if (!skip_recheck && s_.recheck_fullscan && improved && finite(c.value) && m >= s_.recheck_active) {
        ++prof_.fullscan_verify;
        const PairBest full = lower_tri_full_q_scan(st.list, st.d, st.r, mf, st.pool);
        c = Candidate{full.first, full.second, full.q};
        improved = false;
    }

    // 7. boost and forced scan
    if (s_.dynamic_recheck) {
        if (improved) {
            boost_ = std::min<uint64_t>(boost_ + 1, s_.max_boost - 1);
        } else if (boost_ > 0) {
            --boost_;
        }
    }
    // An improvement in Accurate mode that was not already settled by pass 6 forces a full scan at
    // the start of the next call.
    forced_ = s_.mode == RapidCoreMode::Accurate && improved && m >= s_.recheck_active;
    return c;
}

}  // namespace tavrel::tree
