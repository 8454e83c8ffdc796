#include "stats/tree/nj_matrix.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "stats/tree/newick.hpp"
#include "stats/tree/types.hpp"

namespace tavrel::tree {

namespace {

std::string fill(std::string_view tmpl, std::initializer_list<uint64_t> values) {
    std::string s(tmpl);
    for (uint64_t v : values) s.replace(s.find("{}"), 2, std::to_string(v));
    return s;
}

Error fail(std::string_view text) { return value_error(std::string(text)); }

// A length as the loop keeps it: unchanged when finite with a clear sign bit, else 0.
double clean_length(double v) { return std::isfinite(v) && !std::signbit(v) ? v : 0.0; }

// The best pair so far: smallest Q, then smallest first node, then smallest second node (first < second).
struct Best {
    double q;
    size_t f, g;
    bool replaced_by(double cq, size_t a, size_t b) const {
        return cq < q || (cq == q && (a < f || (a == f && b < g)));
    }
};

// Row sums over the active slots 0 .. m-1: r[s] is the sum of the row of the node in slot s over the active
// nodes in list (ascending node) order, starting from +0, exactly as a pair walk over the list adds them. The rows
// are added in list order over contiguous slots; a node's own entry is the diagonal's +0, and adding +0 leaves
// every such sum unchanged (a sum of +0 and additions is never -0), so it needs no skip.
//
// A join removes two nodes and appends the new one, so the partial sums over the list up to the first removed
// position are the same in the next round. Partial sums are kept at a few checkpoints and the next round starts
// from the last one that is still a prefix; the new node's partial sums are added up along that prefix in the
// same order.
class RowSums {
public:
    explicit RowSums(size_t n) : r_(n) {}
    const std::vector<double>& r() const { return r_; }

    void compute(const NjRowKernels& kern, const SquareDistanceStore& d, const std::vector<size_t>& list) {
        const size_t m = list.size();
        size_t p = 0;
        if (cps_.empty()) {
            std::fill(r_.begin(), r_.begin() + static_cast<ptrdiff_t>(m), 0.0);
        } else {
            p = cps_.back().pos;
            std::copy_n(cps_.back().sums.begin(), m, r_.begin());
        }
        const size_t step = std::max<size_t>(kMinStep, (m / kCheckpoints + 3) / 4 * 4);
        size_t next = (p / step + 1) * step;
        const double* rows[4];
        size_t count = 0;
        for (; p < m; ++p) {
            if (p == next) {
                if (count > 0) kern.add_rows(r_.data(), rows, count, m);
                count = 0;
                push_checkpoint(p, m);
                next += step;
            }
            rows[count++] = d.slot_row(d.slot_of(list[p]));
            if (count == 4) {
                kern.add_rows(r_.data(), rows, count, m);
                count = 0;
            }
        }
        if (count > 0) kern.add_rows(r_.data(), rows, count, m);
    }

    // After a join that removed list positions from `first_removed` on: the store already holds the new node u
    // and its distances; `moved_from` / `moved_to` are the slots of the store's move (equal when none).
    void after_join(const SquareDistanceStore& d, const std::vector<size_t>& list, size_t first_removed,
                    size_t moved_to, size_t moved_from, size_t u) {
        while (!cps_.empty() && cps_.back().pos > first_removed) {
            spare_.push_back(std::move(cps_.back().sums));
            cps_.pop_back();
        }
        const size_t su = d.slot_of(u);
        const double* row_u = d.slot_row(su);
        double acc = 0.0;
        size_t p = 0;
        for (Checkpoint& cp : cps_) {
            if (moved_to != moved_from) cp.sums[moved_to] = cp.sums[moved_from];
            for (; p < cp.pos; ++p) acc += row_u[d.slot_of(list[p])];
            cp.sums[su] = acc;
        }
    }

private:
    static constexpr size_t kCheckpoints = 32;
    static constexpr size_t kMinStep = 64;
    struct Checkpoint {
        size_t pos;
        std::vector<double> sums;
    };

    void push_checkpoint(size_t pos, size_t m) {
        std::vector<double> sums;
        if (!spare_.empty()) {
            sums = std::move(spare_.back());
            spare_.pop_back();
        } else {
            sums.resize(r_.size());
        }
        std::copy_n(r_.begin(), m, sums.begin());
        cps_.push_back({pos, std::move(sums)});
    }

    std::vector<double> r_;
    std::vector<Checkpoint> cps_;
    std::vector<std::vector<double>> spare_;
};

// The smallest distance of every active slot's row to the other active nodes, and the node where it lies; kept
// up to date through the joins (a row is scanned again only when its nearest node was joined).
class RowMinima {
public:
    explicit RowMinima(const SquareDistanceStore& d) : min_(d.taxa()), at_(d.taxa()) {
        for (size_t s = 0; s < d.active_count(); ++s) rescan(d, s);
    }
    double min(size_t slot) const { return min_[slot]; }

    void after_join(const SquareDistanceStore& d, size_t f, size_t g, size_t moved_to, size_t moved_from, size_t u) {
        if (moved_to != moved_from) {
            min_[moved_to] = min_[moved_from];
            at_[moved_to] = at_[moved_from];
        }
        const size_t su = d.slot_of(u);
        const double* row_u = d.slot_row(su);
        for (size_t s = 0; s < d.active_count(); ++s) {
            if (s == su) continue;
            if (at_[s] == f || at_[s] == g) {
                rescan(d, s);
            } else if (row_u[s] < min_[s]) {
                min_[s] = row_u[s];
                at_[s] = u;
            }
        }
        rescan(d, su);
    }

private:
    void rescan(const SquareDistanceStore& d, size_t s) {
        const double* row = d.slot_row(s);
        double best = INFINITY;
        size_t at = s;
        for (size_t t = 0; t < d.active_count(); ++t)
            if (t != s && row[t] < best) {
                best = row[t];
                at = t;
            }
        min_[s] = best;
        at_[s] = d.node_in_slot(at);
    }

    std::vector<double> min_;
    std::vector<size_t> at_;
};

// The best pair by the tie rule over all pairs of active slots, Q = D * K - r[first] - r[second] evaluated left to
// right with `first` the smaller node. The rule picks the smallest (Q, first, second) whatever the visiting order,
// and a pair whose Q is above the best cannot change the result, so rows are skipped by a lower bound: with D at
// least the row's minimum and r at most the largest row sum R, rounding being monotone, every Q of slot x is at
// least min((Dmin K - r[x]) - R, (Dmin K - R) - r[x]). The row with the smallest bound is scanned whole first to
// start from a good best; then every row x whose bound does not exceed the best is scanned over the slots after x.
// Per row a branch-free pass finds the smallest Q (NaN never wins); only a row whose minimum can beat or tie the
// best is walked again for its pairs. Without finite row sums no row is skipped.
class QScan {
public:
    explicit QScan(size_t n) : bound_(n) {}

    Best run(const NjRowKernels& kern, const SquareDistanceStore& d, const std::vector<size_t>& list,
             const std::vector<double>& r, const RowMinima& minima) {
        const size_t m = list.size();
        const double k = static_cast<double>(m - 2);
        Best best{INFINITY, list[0], list[1]};
        double rmax = -INFINITY;
        bool finite = true;
        for (size_t s = 0; s < m; ++s) {
            finite = finite && std::isfinite(r[s]);
            rmax = std::max(rmax, r[s]);
        }
        size_t seed = 0;
        for (size_t s = 0; s < m; ++s) {
            const double dk = minima.min(s) * k;
            bound_[s] = finite && std::isfinite(dk) ? std::min((dk - r[s]) - rmax, (dk - rmax) - r[s]) : -INFINITY;
            if (bound_[s] < bound_[seed]) seed = s;
        }
        scan(kern, d, r, k, seed, 0, seed, best);
        scan(kern, d, r, k, seed, seed + 1, m, best);
        for (size_t x = 0; x + 1 < m; ++x)
            if (!(bound_[x] > best.q)) scan(kern, d, r, k, x, x + 1, m, best);
        return best;
    }

private:
    static void scan(const NjRowKernels& kern, const SquareDistanceStore& d, const std::vector<double>& r, double k,
                     size_t x, size_t y0, size_t y1, Best& best) {
        if (y0 >= y1) return;
        const double* row = d.slot_row(x);
        const double rx = r[x];
        const size_t nx = d.node_in_slot(x);
        const double row_min = kern.q_row(row, r.data(), d.slot_nodes(), y0, y1, k, rx, nx);
        if (!(row_min <= best.q)) return;
        for (size_t y = y0; y < y1; ++y) {
            const size_t ny = d.node_in_slot(y);
            const double q = nx < ny ? nj_pair_q(row[y], k, rx, r[y]) : nj_pair_q(row[y], k, r[y], rx);
            if (q != row_min) continue;
            const size_t a = std::min(nx, ny), b = std::max(nx, ny);
            if (best.replaced_by(q, a, b)) best = {q, a, b};
        }
    }

    std::vector<double> bound_;
};

}  // namespace

void nj_add_rows_scalar(double* r, const double* const* rows, size_t count, size_t m) {
    for (size_t c = 0; c < count; ++c) {
        const double* row = rows[c];
        for (size_t s = 0; s < m; ++s) r[s] += row[s];
    }
}

double nj_q_row_scalar(const double* row, const double* r, const size_t* node, size_t begin, size_t end, double k,
                       double rx, size_t nx) {
    double row_min = INFINITY;
    for (size_t y = begin; y < end; ++y) {
        const double v = nx < node[y] ? nj_pair_q(row[y], k, rx, r[y]) : nj_pair_q(row[y], k, r[y], rx);
        row_min = v < row_min ? v : row_min;
    }
    return row_min + 0.0;
}

const KernelVariant<NjRowKernels> kNjRowVariants[2] = {
    {"scalar", SimdFeature::None, {&nj_add_rows_scalar, &nj_q_row_scalar}},
    {"avx2", SimdFeature::Avx2, {&nj_add_rows_avx2, &nj_q_row_avx2}},
};

Result<SquareDistanceStore> prepare_distance_matrix(const DistanceMatrixView& dist, size_t n_names,
                                                    uint64_t max_taxa) {
    const size_t r = dist.rows, c = dist.cols;
    if (r <= 1) return fail(kMsgNeedTwoSamples);
    if (r != c) return value_error(fill(kMsgMatrixNotSquare, {r, c}));
    if (n_names != r) return value_error(fill(kMsgSampleIdsMismatch, {n_names, r}));
    if (max_taxa == 0) return fail(kMsgMaxTaxaZero);
    if (r > max_taxa) return value_error(fill(kMsgDistanceNjTooMany, {r, max_taxa}));
    TV_ASSIGN(SquareDistanceStore m, SquareDistanceStore::zeros(r));
    double* out = m.slot_row(0);
    for (size_t a = 0; a < r; ++a) {
        if (!std::isfinite(dist.at(a, a))) return value_error(fill(kMsgDiagonalNotFinite, {a, a}));
        for (size_t b = a + 1; b < r; ++b) {
            const double u = dist.at(a, b), l = dist.at(b, a);
            const bool fu = std::isfinite(u), fl = std::isfinite(l);
            double v;
            if (fu && fl) {
                v = (u + l) / 2;
            } else if (fu) {
                v = u;
            } else if (fl) {
                v = l;
            } else {
                return value_error(fill(kMsgBothNotFinite, {a, b, b, a}));
            }
            if (!std::isfinite(v)) return value_error(fill(kMsgInvalidAfterSymmetrization, {a, b}));
            if (!(v >= 0)) v = 0.0;
            out[a * r + b] = v;
            out[b * r + a] = v;
        }
    }
    return m;
}

Result<std::string> distance_matrix_nj(SquareDistanceStore d, std::vector<std::string> names) {
    const size_t n = names.size();
    if (n <= 1) return fail(kMsgNeedTwoSamples);
    if (d.taxa() != n || d.node_count() != n) return fail(kMsgMatrixSizeMismatch);
    std::vector<NjNode> nodes;
    nodes.reserve(2 * n - 1);
    for (auto& name : names) nodes.push_back(NjNode::make_leaf(std::move(name)));
    std::vector<size_t> list(n);
    for (size_t k = 0; k < n; ++k) list[k] = k;
    std::vector<double> fresh(n);
    const NjRowKernels kern = choose_variant(kNjRowVariants);
    RowSums sums(n);
    RowMinima minima(d);
    QScan scan(n);

    while (list.size() >= 3) {
        const size_t m = list.size();
        sums.compute(kern, d, list);
        const std::vector<double>& r = sums.r();
        const Best best = scan.run(kern, d, list, r, minima);
        if (!std::isfinite(best.q)) return fail(kMsgNoValidPair);
        const size_t f = best.f, g = best.g;
        const double k = static_cast<double>(m - 2);
        const double rf = r[d.slot_of(f)], rg = r[d.slot_of(g)];
        const double e = d.at(f, g);
        const double lf = e * 0.5 + (rf - rg) / (2 * std::max(k, 1.0));
        const double lg = e - lf;
        const size_t u_expected = nodes.size();
        nodes.push_back(NjNode::make_join(f, g, clean_length(lf), clean_length(lg)));
        size_t kept = 0, first_removed = m;
        for (size_t p = 0; p < m; ++p) {
            const size_t node = list[p];
            if (node == f || node == g) {
                first_removed = std::min(first_removed, p);
                continue;
            }
            fresh[kept] = clean_length((d.at(f, node) + d.at(g, node) - e) * 0.5);
            list[kept++] = node;
        }
        list.resize(kept);
        const size_t moved_to = d.slot_of(g), moved_from = m - 1;
        const size_t u = d.add_distance_row(f, g);
        if (u != u_expected) return fail(kMsgNjIndexMismatch);
        for (size_t x = 0; x < kept; ++x) d.set(u, list[x], fresh[x]);
        list.push_back(u);
        sums.after_join(d, list, first_removed, moved_to, moved_from, u);
        minima.after_join(d, f, g, moved_to, moved_from, u);
    }
    if (list.size() != 2) return fail(kMsgNjNotTwoActive);
    const size_t a = list[0], b = list[1];
    const double w = d.at(a, b);
    const double len = std::isfinite(w) && !std::signbit(w) ? w * 0.5 : 0.0;
    nodes.push_back(NjNode::make_join(a, b, len, len));
    std::string text = render_nj_newick(nodes, nodes.size() - 1);
    text.push_back(';');
    return text;
}

Result<std::string> run_nj_newick_from_distance_matrix(NjNewickFromDistanceMatrixArgs& a) {
    TV_ASSIGN(SquareDistanceStore d, prepare_distance_matrix(a.dist, a.sample_ids.size(), a.max_taxa));
    return distance_matrix_nj(std::move(d), std::move(a.sample_ids));
}

}  // namespace tavrel::tree
