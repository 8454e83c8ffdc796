// The scans of the neighbour-joining loops over a lower-triangular store (lazy Q and the rapid core): row sums, a
// row's best partner and the full pair scan. Q = D (m - 2) - r(first) - r(second), evaluated left to right.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/pool.hpp"
#include "stats/tree/distance.hpp"
#include "stats/tree/nj_driver.hpp"

namespace tavrel::tree {

inline constexpr size_t kNoNode = SIZE_MAX;

// cap_nodes sums: for every node of the list its distances to the others, each pair of list positions visited
// once in list order and added to both members; 0 for nodes outside the list.
inline std::vector<double> lower_tri_row_sums(const std::vector<size_t>& list, const LowerTriDistances& d) {
    std::vector<double> r(d.cap_nodes, 0.0);
    for (size_t x = 0; x < list.size(); ++x)
        for (size_t y = x + 1; y < list.size(); ++y) {
            const double v = d.get(list[x], list[y]);
            r[list[x]] += v;
            r[list[y]] += v;
        }
    return r;
}

struct RowBest {
    size_t j;
    double q;
};

// The partner of i with the smallest Q over the list (i skipped); equal Q to the smaller index; a +inf Q is taken
// when nothing better exists, a NaN never: (kNoNode, +inf) without any.
inline RowBest lower_tri_row_best(size_t i, const std::vector<size_t>& list, const LowerTriDistances& d,
                                  const std::vector<double>& r, double m) {
    if (i >= r.size()) internal_failure("lower_tri_row_best: node outside the row sums");
    const double k = m - 2;
    const double ri = r[i];
    RowBest best{kNoNode, INFINITY};
    for (size_t j : list) {
        if (j == i) continue;
        const double q = d.get(i, j) * k - ri - r[j];
        if (q < best.q || (q == best.q && j < best.j)) best = RowBest{j, q};
    }
    return best;
}

struct PairBest {
    size_t first, second;
    double q;
    // Smaller Q, then the smaller first node, then the smaller second node; NaN never replaces.
    bool replaced_by(double cq, size_t a, size_t b) const {
        return cq < q || (cq == q && (a < first || (a == first && b < second)));
    }
};

// The pair (list[x], list[y]), x < y, with the smallest Q; ties by (first node, second node); starts from
// (list[0], list[1], +inf). Rows run on the pool when there is one, combined by the same rule.
inline PairBest lower_tri_full_q_scan(const std::vector<size_t>& list, const LowerTriDistances& d,
                                      const std::vector<double>& r, double m, const PoolRef& pool) {
    if (list.size() < 2) internal_failure("lower_tri_full_q_scan: fewer than two active nodes");
    const double k = m - 2;
    const size_t count = list.size();
    std::vector<PairBest> rows(count, PairBest{kNoNode, kNoNode, INFINITY});
    for_each_index(pool, count, [&](size_t x) {
        const size_t a = list[x];
        const double ra = r[a];
        PairBest best{kNoNode, kNoNode, INFINITY};
        for (size_t y = x + 1; y < count; ++y) {
            const size_t b = list[y];
            const double q = d.get(a, b) * k - ra - r[b];
            if (best.replaced_by(q, a, b)) best = PairBest{a, b, q};
        }
        rows[x] = best;
    });
    PairBest best{list[0], list[1], INFINITY};
    for (const PairBest& p : rows)
        if (p.first != kNoNode && best.replaced_by(p.q, p.first, p.second)) best = p;
    return best;
}

}  // namespace tavrel::tree
