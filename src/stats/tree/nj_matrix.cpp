#include "stats/tree/nj_matrix.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "stats/tree/newick.hpp"
#include "stats/tree/settings.hpp"
#include "stats/tree/types.hpp"

namespace tavrel::tree {

namespace {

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

// Row sums over the active slots 0 .. m-1 as the pair walk over the list adds them: r[s] is the sum of the row of
// the node in slot s over the active nodes in list (ascending node) order, starting from +0. The rows are added in
// list order over contiguous slots; a node's own entry is the diagonal's +0, and adding +0 leaves every such sum
// unchanged (a sum of +0 and additions is never -0), so it needs no skip.
void exact_row_sums(const NjRowKernels& kern, const SquareDistanceStore& d, const std::vector<size_t>& list,
                    std::vector<double>& r) {
    const size_t m = list.size();
    std::fill(r.begin(), r.begin() + static_cast<ptrdiff_t>(m), 0.0);
    const double* rows[4];
    size_t count = 0;
    for (size_t j : list) {
        rows[count++] = d.slot_row(d.slot_of(j));
        if (count == 4) {
            kern.add_rows(r.data(), rows, count, m);
            count = 0;
        }
    }
    if (count > 0) kern.add_rows(r.data(), rows, count, m);
}

// The row sum of one slot in the same order, from its own row (the matrix is symmetric, bit for bit).
double exact_row_sum(const SquareDistanceStore& d, const std::vector<size_t>& list_slots, size_t s) {
    const double* row = d.slot_row(s);
    double acc = 0.0;
    for (size_t t : list_slots) acc += row[t];
    return acc;
}

constexpr double kUnitRoundoff = 0x1p-53;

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

// Scans the pairs of active slots with row sums r (exact or approximate): Q = D * K - r[first] - r[second],
// evaluated left to right with `first` the smaller node, and calls visit(q, x, y) for every pair whose q is at most
// the smallest q seen so far plus `margin` (NaN never). Rows are skipped by a lower bound: with D at least the row's
// minimum and r at most the largest row sum R, rounding being monotone, every q of slot x is at least
// min((Dmin K - r[x]) - R, (Dmin K - R) - r[x]). The row with the smallest bound is scanned whole first to start
// from a good minimum; then every row x whose bound does not exceed the threshold is scanned over the slots after
// x. Per row a branch-free pass finds the smallest q; only a row whose minimum is within the threshold is walked
// again for its pairs. Without finite row sums no row is skipped.
class PairScan {
public:
    explicit PairScan(size_t n) : bound_(n) {}

    // Computes the row bounds; returns the smallest (-inf when rows cannot be skipped).
    double prepare(const SquareDistanceStore& d, size_t m, const std::vector<double>& r, const RowMinima& minima) {
        k_ = static_cast<double>(m - 2);
        double rmax = -INFINITY;
        bool finite = true;
        for (size_t s = 0; s < m; ++s) {
            finite = finite && std::isfinite(r[s]);
            rmax = std::max(rmax, r[s]);
        }
        seed_ = 0;
        for (size_t s = 0; s < m; ++s) {
            const double dk = minima.min(s) * k_;
            bound_[s] = finite && std::isfinite(dk) ? std::min((dk - r[s]) - rmax, (dk - rmax) - r[s]) : -INFINITY;
            if (bound_[s] < bound_[seed_]) seed_ = s;
        }
        return bound_[seed_];
    }

    // The smallest q of the seed row.
    double seed_min(const NjRowKernels& kern, const SquareDistanceStore& d, size_t m, const std::vector<double>& r) {
        const double* row = d.slot_row(seed_);
        const size_t nx = d.node_in_slot(seed_);
        return std::min(kern.q_row(row, r.data(), d.slot_nodes(), 0, seed_, k_, r[seed_], nx),
                        kern.q_row(row, r.data(), d.slot_nodes(), seed_ + 1, m, k_, r[seed_], nx));
    }

    template <class Visit>
    double run(const NjRowKernels& kern, const SquareDistanceStore& d, size_t m, const std::vector<double>& r,
               double margin, Visit&& visit) {
        double qmin = INFINITY;
        scan(kern, d, r, seed_, 0, seed_, margin, qmin, visit);
        scan(kern, d, r, seed_, seed_ + 1, m, margin, qmin, visit);
        for (size_t x = 0; x + 1 < m; ++x)
            if (!(bound_[x] > qmin + margin)) scan(kern, d, r, x, x + 1, m, margin, qmin, visit);
        return qmin;
    }

    double k() const { return k_; }

private:
    template <class Visit>
    void scan(const NjRowKernels& kern, const SquareDistanceStore& d, const std::vector<double>& r, size_t x,
              size_t y0, size_t y1, double margin, double& qmin, Visit& visit) {
        if (y0 >= y1) return;
        const double* row = d.slot_row(x);
        const double rx = r[x];
        const size_t nx = d.node_in_slot(x);
        const double row_min = kern.q_row(row, r.data(), d.slot_nodes(), y0, y1, k_, rx, nx);
        if (!(row_min <= qmin + margin)) return;
        qmin = std::min(qmin, row_min);
        for (size_t y = y0; y < y1; ++y) {
            const size_t ny = d.node_in_slot(y);
            const double q = nx < ny ? nj_pair_q(row[y], k_, rx, r[y]) : nj_pair_q(row[y], k_, r[y], rx);
            if (q <= qmin + margin) visit(q, x, y);
        }
    }

    std::vector<double> bound_;
    size_t seed_ = 0;
    double k_ = 0.0;
};

// Row sums carried from join to join: r~[s] = ((r~[s] - D(f,s)) - D(g,s)) + D(u,s) in O(m) per join, with a bound
// e[s] of its distance to the true (real-number) row sum. The exact row sums of the pair walk differ from the true
// ones by at most gamma * sum (recursive summation of non-negative terms, gamma = n u (1 + 1%)), so the pairs that
// can hold the best Q of the exact sums are those whose Q from r~ lies within a margin of the smallest; only their
// row sums are computed exactly, each from its own row in list order. When too many pairs remain (many equal
// distances) or a sum is not finite, the round falls back to exact row sums for every slot.
class CarriedSums {
public:
    explicit CarriedSums(size_t n) : r_(n), e_(n), gamma_(1.01 * static_cast<double>(n) * kUnitRoundoff) {}
    std::vector<double>& r() { return r_; }

    void reset_from_exact(const std::vector<double>& exact, size_t m) {
        for (size_t s = 0; s < m; ++s) {
            r_[s] = exact[s];
            e_[s] = gamma_ * std::fabs(exact[s]);
        }
    }

    // The largest distance of r~ to the exact row sums over the active slots; +inf when a value is not finite.
    double max_error(size_t m) const {
        double worst = 0.0;
        for (size_t s = 0; s < m; ++s) {
            if (!std::isfinite(r_[s]) || !std::isfinite(e_[s])) return INFINITY;
            worst = std::max(worst, e_[s] + gamma_ * (std::fabs(r_[s]) + e_[s]));
        }
        return worst * 1.01;
    }
    double max_abs(size_t m) const {
        double v = 0.0;
        for (size_t s = 0; s < m; ++s) v = std::max(v, std::fabs(r_[s]));
        return v;
    }

    void update(size_t s, double df, double dg, double du) {
        const double old = r_[s];
        r_[s] = ((old - df) - dg) + du;
        e_[s] += 3.03 * kUnitRoundoff * (std::fabs(old) + std::fabs(df) + std::fabs(dg) + std::fabs(du));
    }
    void move(size_t to, size_t from) {
        r_[to] = r_[from];
        e_[to] = e_[from];
    }
    void set_new(size_t s, double sum) {
        r_[s] = sum;
        e_[s] = gamma_ * std::fabs(sum);
    }

private:
    std::vector<double> r_, e_;
    double gamma_;
};

// The pair of one round and the exact row sums of its two nodes.
struct JoinChoice {
    Best best;
    double rf = 0.0, rg = 0.0;
};

// Chooses the pair of every round: from the carried sums when they allow it (the candidates' exact sums only),
// else from exact sums of every slot (the first round, sums that are not finite, too many candidates).
class JoinChooser {
public:
    JoinChooser(const SquareDistanceStore& d, size_t n, bool use_carried)
        : exact_(n), exact_of_slot_(n), stamp_(n, 0), minima_(d), scan_(n), carried_(n), use_carried_(use_carried) {}

    CarriedSums& carried() { return carried_; }

    Result<JoinChoice> choose(const SquareDistanceStore& d, const std::vector<size_t>& list) {
        const size_t m = list.size();
        ++round_;
        list_slots_.resize(m);
        for (size_t p = 0; p < m; ++p) list_slots_[p] = d.slot_of(list[p]);
        JoinChoice c{Best{INFINITY, list[0], list[1]}};
        if (round_ > 1 && use_carried_ && from_carried(d, list, c)) return c;

        exact_row_sums(kern_, d, list, exact_);
        carried_.reset_from_exact(exact_, m);
        c.best = Best{INFINITY, list[0], list[1]};
        scan_.prepare(d, m, exact_, minima_);
        scan_.run(kern_, d, m, exact_, 0.0, [&](double q, size_t x, size_t y) {
            const size_t nx = d.node_in_slot(x), ny = d.node_in_slot(y);
            const size_t a = std::min(nx, ny), b = std::max(nx, ny);
            if (c.best.replaced_by(q, a, b)) c.best = {q, a, b};
        });
        if (!std::isfinite(c.best.q)) return fail(kMsgNoValidPair);
        c.rf = exact_[d.slot_of(c.best.f)];
        c.rg = exact_[d.slot_of(c.best.g)];
        return c;
    }

    void after_join(const SquareDistanceStore& d, size_t f, size_t g, size_t moved_to, size_t moved_from, size_t u,
                    double sum_u) {
        if (moved_to != moved_from) carried_.move(moved_to, moved_from);
        carried_.set_new(d.slot_of(u), sum_u);
        minima_.after_join(d, f, g, moved_to, moved_from, u);
    }

private:
    // The exact row sum of a slot, computed once per round.
    double exact_sum(const SquareDistanceStore& d, size_t slot) {
        if (stamp_[slot] != round_) {
            stamp_[slot] = round_;
            exact_of_slot_[slot] = exact_row_sum(d, list_slots_, slot);
        }
        return exact_of_slot_[slot];
    }

    // The pairs whose Q from the carried sums lies within the margin of the smallest hold every pair that can be
    // best under the exact sums: the margin covers twice the largest distance of a carried sum to its exact value
    // and the rounding of both evaluations of Q (of magnitude `scale`). False when that cannot be settled here.
    bool from_carried(const SquareDistanceStore& d, const std::vector<size_t>& list, JoinChoice& c) {
        const size_t m = list.size();
        const double err = carried_.max_error(m);
        if (!std::isfinite(err)) return false;
        const std::vector<double>& rt = carried_.r();
        const double lb = scan_.prepare(d, m, rt, minima_);
        const double scale = std::max(std::fabs(lb), std::fabs(scan_.seed_min(kern_, d, m, rt))) +
                             8 * (carried_.max_abs(m) + 2 * err) + 1;
        const double margin = 4 * err + 128 * kUnitRoundoff * scale;
        if (!std::isfinite(margin)) return false;
        pairs_.clear();
        const size_t cap = 8 * m + 64;
        bool overflow = false;
        const double qmin = scan_.run(kern_, d, m, rt, margin, [&](double q, size_t x, size_t y) {
            if (pairs_.size() < cap) {
                pairs_.emplace_back(q, x, y);
            } else {
                overflow = true;
            }
        });
        if (overflow || !std::isfinite(qmin)) return false;
        const double k = scan_.k();
        for (auto [qt, x, y] : pairs_) {
            if (!(qt <= qmin + margin)) continue;
            size_t a = d.node_in_slot(x), b = d.node_in_slot(y), sa = x, sb = y;
            if (a > b) {
                std::swap(a, b);
                std::swap(sa, sb);
            }
            const double q = nj_pair_q(d.slot_row(sa)[sb], k, exact_sum(d, sa), exact_sum(d, sb));
            if (c.best.replaced_by(q, a, b)) c.best = {q, a, b};
        }
        if (!std::isfinite(c.best.q)) return false;
        c.rf = exact_sum(d, d.slot_of(c.best.f));
        c.rg = exact_sum(d, d.slot_of(c.best.g));
        return true;
    }

    NjRowKernels kern_ = choose_variant(kNjRowVariants);
    std::vector<double> exact_, exact_of_slot_;
    std::vector<size_t> list_slots_, stamp_;
    std::vector<std::tuple<double, size_t, size_t>> pairs_;
    RowMinima minima_;
    PairScan scan_;
    CarriedSums carried_;
    bool use_carried_;
    size_t round_ = 0;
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
    if (r != c) return value_error(fill_message(kMsgMatrixNotSquare, {r, c}));
    if (n_names != r) return value_error(fill_message(kMsgSampleIdsMismatch, {n_names, r}));
    if (max_taxa == 0) return fail(kMsgMaxTaxaZero);
    if (r > max_taxa) return value_error(fill_message(kMsgDistanceNjTooMany, {r, max_taxa}));
    TV_ASSIGN(SquareDistanceStore m, SquareDistanceStore::zeros(r));
    double* out = m.slot_row(0);
    for (size_t a = 0; a < r; ++a) {
        if (!std::isfinite(dist.at(a, a))) return value_error(fill_message(kMsgDiagonalNotFinite, {a, a}));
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
                return value_error(fill_message(kMsgBothNotFinite, {a, b, b, a}));
            }
            if (!std::isfinite(v)) return value_error(fill_message(kMsgInvalidAfterSymmetrization, {a, b}));
            if (!(v >= 0)) v = 0.0;
            out[a * r + b] = v;
            out[b * r + a] = v;
        }
    }
    return m;
}

Result<std::string> distance_matrix_nj(SquareDistanceStore d, std::vector<std::string> names, bool carried_sums) {
    const size_t n = names.size();
    if (n <= 1) return fail(kMsgNeedTwoSamples);
    if (d.taxa() != n || d.node_count() != n) return fail(kMsgMatrixSizeMismatch);
    std::vector<NjNode> nodes;
    nodes.reserve(2 * n - 1);
    for (auto& name : names) nodes.push_back(NjNode::make_leaf(std::move(name)));
    std::vector<size_t> list(n);
    for (size_t k = 0; k < n; ++k) list[k] = k;
    std::vector<double> fresh(n);
    JoinChooser chooser(d, n, carried_sums);

    while (list.size() >= 3) {
        const size_t m = list.size();
        TV_ASSIGN(const JoinChoice choice, chooser.choose(d, list));
        const Best best = choice.best;
        const double rf = choice.rf, rg = choice.rg;
        const size_t f = best.f, g = best.g;
        const double k = static_cast<double>(m - 2);
        const double e = d.at(f, g);
        const double lf = e * 0.5 + (rf - rg) / (2 * std::max(k, 1.0));
        const double lg = e - lf;
        const size_t u_expected = nodes.size();
        nodes.push_back(NjNode::make_join(f, g, clean_length(lf), clean_length(lg)));
        size_t kept = 0;
        double sum_u = 0.0;
        for (size_t p = 0; p < m; ++p) {
            const size_t node = list[p];
            if (node == f || node == g) continue;
            const double df = d.at(f, node), dg = d.at(g, node);
            const double v = clean_length((df + dg - e) * 0.5);
            chooser.carried().update(d.slot_of(node), df, dg, v);
            sum_u += v;
            fresh[kept] = v;
            list[kept++] = node;
        }
        list.resize(kept);
        const size_t moved_to = d.slot_of(g), moved_from = m - 1;
        const size_t u = d.add_distance_row(f, g);
        if (u != u_expected) return fail(kMsgNjIndexMismatch);
        for (size_t x = 0; x < kept; ++x) d.set(u, list[x], fresh[x]);
        list.push_back(u);
        chooser.after_join(d, f, g, moved_to, moved_from, u, sum_u);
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
