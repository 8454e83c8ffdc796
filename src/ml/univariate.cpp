#include "ml/univariate.hpp"

#include <algorithm>
#include <cmath>

namespace tavrel {
namespace {

// Sums of y and y² over the samples of one row whose byte is 1 (group 1) and 0 (group 0), and the size of group 1.
struct GroupSums {
    double s1 = 0.0, q1 = 0.0, s0 = 0.0, q0 = 0.0;
    uint64_t n1 = 0;
};

enum class Sums { Ones, OnesAndZeros, WithSquares };

// The group sums of R consecutive rows in one pass over the samples. A sample outside a group adds y·0 = ±0 to
// that group's sum, which leaves it unchanged (a sum that starts at +0 never becomes −0), so each sum equals the
// sum over its group's samples in index order; the R rows give independent addition chains.
template <size_t R, Sums S, bool FiniteSquares>
void group_sums_block(const FeatureRows& rows, size_t first, std::span<const double> y, const double* ysq,
                      GroupSums* out) {
    const uint8_t* r[R];
    double s1[R] = {}, q1[R] = {}, s0[R] = {}, q0[R] = {};
    for (size_t j = 0; j < R; ++j) r[j] = rows.row(first + j);
    const size_t n = rows.n;
    for (size_t k = 0; k < n; ++k) {
        const double yk = y[k];
        for (size_t j = 0; j < R; ++j) {
            const double b = static_cast<double>(present(r[j][k]));
            s1[j] += yk * b;
            if constexpr (S != Sums::Ones) s0[j] += yk * (1.0 - b);
            if constexpr (S == Sums::WithSquares) {
                // y² may overflow to infinity, and infinity·0 is NaN: such a response takes the selecting form.
                if constexpr (FiniteSquares) {
                    q1[j] += ysq[k] * b;
                    q0[j] += ysq[k] * (1.0 - b);
                } else if (present(r[j][k])) {
                    q1[j] += ysq[k];
                } else {
                    q0[j] += ysq[k];
                }
            }
        }
    }
    for (size_t j = 0; j < R; ++j) {
        uint64_t ones = 0;
        for (size_t k = 0; k < n; ++k) ones += present(r[j][k]);
        out[j] = GroupSums{s1[j], q1[j], s0[j], q0[j], ones};
    }
}

template <Sums S>
std::vector<GroupSums> group_sums(const FeatureRows& rows, std::span<const double> y) {
    constexpr size_t kBlock = S == Sums::Ones ? 8 : S == Sums::OnesAndZeros ? 4 : 2;
    std::vector<double> ysq;
    bool finite_squares = true;
    if constexpr (S == Sums::WithSquares) {
        ysq.resize(rows.n);
        for (size_t k = 0; k < rows.n; ++k) {
            ysq[k] = y[k] * y[k];
            finite_squares = finite_squares && std::isfinite(ysq[k]);
        }
    }
    std::vector<GroupSums> out(rows.p);
    auto run = [&]<bool F>() {
        size_t i = 0;
        for (; i + kBlock <= rows.p; i += kBlock) group_sums_block<kBlock, S, F>(rows, i, y, ysq.data(), &out[i]);
        for (; i < rows.p; ++i) group_sums_block<1, S, F>(rows, i, y, ysq.data(), &out[i]);
    };
    if (finite_squares) run.template operator()<true>();
    else run.template operator()<false>();
    return out;
}

double abs_mean_diff(const GroupSums& g, size_t n) {
    const uint64_t n0 = n - g.n1;
    if (g.n1 == 0 || n0 == 0) return 0.0;
    return std::fabs(g.s1 / static_cast<double>(g.n1) - g.s0 / static_cast<double>(n0));
}

}  // namespace

std::vector<double> correlation_scores(const FeatureRows& rows, std::span<const double> y) {
    std::vector<double> out(rows.p, 0.0);
    const size_t n = rows.n;
    double sy = 0.0, syy = 0.0;
    for (size_t k = 0; k < n; ++k) {
        sy += y[k];
        syy += y[k] * y[k];
    }
    const double dn = static_cast<double>(n);
    const double mean = sy / dn;
    const double var_y = syy / dn - mean * mean;
    if (!(std::isfinite(var_y) && var_y > 0.0)) return out;
    const std::vector<GroupSums> g = group_sums<Sums::Ones>(rows, y);
    for (size_t i = 0; i < rows.p; ++i) {
        const double px = static_cast<double>(g[i].n1) / dn;
        const double vx = (1.0 - px) * px;
        if (vx <= 0.0) continue;
        out[i] = std::fabs((g[i].s1 / dn - px * mean) / std::sqrt(vx * var_y));
    }
    return out;
}

std::vector<double> mcc_scores(const FeatureRows& rows, std::span<const double> y) {
    const size_t n = rows.n;
    std::vector<uint8_t> yb(n);
    uint64_t positives = 0;
    for (size_t k = 0; k < n; ++k) {
        yb[k] = y[k] > 0.5 ? 1 : 0;
        positives += yb[k];
    }
    std::vector<double> out(rows.p, 0.0);
    for (size_t i = 0; i < rows.p; ++i) {
        const uint8_t* r = rows.row(i);
        uint64_t tp = 0, ones = 0;
        for (size_t k = 0; k < n; ++k) {
            const uint8_t b = present(r[k]);
            tp += b & yb[k];
            ones += b;
        }
        const double TP = static_cast<double>(tp);
        const double FP = static_cast<double>(ones - tp);
        const double FN = static_cast<double>(positives - tp);
        const double TN = static_cast<double>(n - positives - (ones - tp));
        const double d = (TP + FN) * (TP + FP) * (FP + TN) * (FN + TN);
        if (d <= 0.0) continue;
        out[i] = std::fabs(TP * TN - FP * FN) / std::sqrt(d);
    }
    return out;
}

std::vector<double> mean_diff_scores(const FeatureRows& rows, std::span<const double> y) {
    const std::vector<GroupSums> g = group_sums<Sums::OnesAndZeros>(rows, y);
    std::vector<double> out(rows.p);
    for (size_t i = 0; i < rows.p; ++i) out[i] = abs_mean_diff(g[i], rows.n);
    return out;
}

std::vector<double> fisher_scores(const FeatureRows& rows, std::span<const double> y, ResponseKind kind) {
    if (kind == ResponseKind::Binary) return mean_diff_scores(rows, y);
    const std::vector<GroupSums> g = group_sums<Sums::WithSquares>(rows, y);
    std::vector<double> out(rows.p, 0.0);
    for (size_t i = 0; i < rows.p; ++i) {
        const uint64_t n1 = g[i].n1, n0 = rows.n - n1;
        if (n1 == 0 || n0 == 0) continue;
        const double c1 = static_cast<double>(n1), c0 = static_cast<double>(n0);
        const double m1 = g[i].s1 / c1, m0 = g[i].s0 / c0;
        const double v1 = std::max(g[i].q1 / c1 - m1 * m1, 0.0);
        const double v0 = std::max(g[i].q0 / c0 - m0 * m0, 0.0);
        const double d = m1 - m0;
        out[i] = d * d / (v1 + v0 + 1e-12);
    }
    return out;
}

}  // namespace tavrel
