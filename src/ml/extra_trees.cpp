#include "ml/extra_trees.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "base/checked.hpp"
#include "base/pool.hpp"
#include "base/rng.hpp"

namespace tavrel {
namespace {

constexpr uint64_t kTreeSeedStep = 0x9e3779b97f4a7c15ull;
// Candidates whose left-side sums are gathered in one pass over a node: their sums form independent addition
// chains (each chain still adds its samples in list order).
constexpr size_t kCandidateGroup = 8;

// What every tree reads: the rows, the response and its per-sample forms, the settings.
struct EnsembleInputs {
    const FeatureRows& rows;
    std::span<const double> y;
    ResponseKind kind;
    TreeEnsembleConfig config;
    uint64_t m_try;
    std::vector<uint8_t> y_positive;    // binary: y > 0.5
    std::vector<uint64_t> all_features;  // 0 … p−1 when every feature is a candidate
    // The rows as bits (sample k at bit k mod 64 of word k / 64): a node reads its samples in list order, which is
    // random within a row, and n bits keep a row in a few cache lines where n bytes would miss on most reads.
    std::vector<uint64_t> bits;
    size_t row_words = 0;
    const uint64_t* bit_row(uint64_t j) const { return bits.data() + j * row_words; }
};

inline uint64_t bit_of(const uint64_t* row, uint64_t k) { return (row[k >> 6] >> (k & 63)) & 1u; }

struct Node {
    size_t lo, hi;  // the node's sample list is idx[lo, hi)
    uint64_t depth;
};

// The working state of the trees of one block, reused tree after tree.
template <class Index>
struct TreeWork {
    std::vector<Index> idx, right;
    std::vector<double> yv, qv;  // the node's y − origin and its square in list order (continuous)
    std::vector<uint8_t> pv;     // the node's y > 0.5 in list order (binary)
    std::vector<double> gains;
    std::vector<Node> stack;
    std::vector<double> importance;  // the current tree's vector, p entries
    std::vector<uint64_t> touched;   // features with a non-zero entry in it

    TreeWork(size_t n, size_t p, uint64_t m_try)
        : idx(n), right(n), yv(n), qv(n), pv(n), gains(static_cast<size_t>(std::min<uint64_t>(m_try, p))),
          importance(p, 0.0) {}
};

bool counted(double gain) { return std::isfinite(gain) && gain > 0.0; }

double gini_weighted(uint64_t f, uint64_t m) {
    if (f == 0 || m <= f) return 0.0;
    const double df = static_cast<double>(f), dm = static_cast<double>(m);
    return 2.0 * df * (dm - df) / dm;
}

// Left-side (absent) sums of 2·P candidate rows over a continuous node, two candidates per SSE2 register (one per
// lane). A right-side sample adds y AND 0 = +0, which leaves a sum unchanged (a sum that starts at +0 never becomes
// −0), so each lane's sum is its left side's sum in list order; an infinite y² needs no care (no infinity·0).
// r[2q], r[2q + 1] form pair q (a row may be given twice to fill a pair).
template <size_t P, class Index>
void continuous_left_sums(const uint64_t* const* r, const Index* list, size_t m, const double* yv, const double* qv,
                          uint64_t* ones, double* syl, double* syyl) {
    constexpr size_t R = 2 * P;
    uint64_t c[R] = {};
    __m128d s[P], q[P];
    for (size_t j = 0; j < P; ++j) s[j] = q[j] = _mm_setzero_pd();
    for (size_t i = 0; i < m; ++i) {
        const uint64_t k = list[i], word = k >> 6, shift = k & 63;
        const __m128d yk = _mm_set1_pd(yv[i]), qk = _mm_set1_pd(qv[i]);
        for (size_t j = 0; j < P; ++j) {
            const uint64_t a = (r[2 * j][word] >> shift) & 1u, b = (r[2 * j + 1][word] >> shift) & 1u;
            c[2 * j] += a;
            c[2 * j + 1] += b;
            const __m128d right = _mm_load_pd(reinterpret_cast<const double*>(kPairLaneMask[a | (b << 1)]));
            s[j] = _mm_add_pd(s[j], _mm_andnot_pd(right, yk));
            q[j] = _mm_add_pd(q[j], _mm_andnot_pd(right, qk));
        }
    }
    for (size_t j = 0; j < P; ++j) {
        _mm_storeu_pd(syl + 2 * j, s[j]);
        _mm_storeu_pd(syyl + 2 * j, q[j]);
    }
    for (size_t j = 0; j < R; ++j) ones[j] = c[j];
}

template <class Index>
void binary_counts(const uint64_t* r, const Index* list, size_t m, const uint8_t* pv, uint64_t& ones, uint64_t& hits) {
    uint64_t c = 0, h = 0;
    for (size_t i = 0; i < m; ++i) {
        const uint64_t b = bit_of(r, list[i]);
        c += b;
        h += b & pv[i];
    }
    ones = c;
    hits = h;
}

// Fills w.gains[0 … count) for the candidates of a node (NaN for a candidate that leaves a side too small).
template <class Index>
void candidate_gains(const EnsembleInputs& in, TreeWork<Index>& w, const Index* list, size_t m,
                     const uint64_t* cand, size_t count) {
    const uint64_t min_leaf = in.config.min_samples_leaf;
    const double dm = static_cast<double>(m);
    auto sides_ok = [&](uint64_t ml) { return ml >= min_leaf && m - ml >= min_leaf; };
    if (in.kind == ResponseKind::Binary) {
        uint64_t f = 0;
        for (size_t i = 0; i < m; ++i) {
            w.pv[i] = in.y_positive[list[i]];
            f += w.pv[i];
        }
        const double g = gini_weighted(f, m);
        for (size_t c = 0; c < count; ++c) {
            uint64_t ones, hits;
            binary_counts(in.bit_row(cand[c]), list, m, w.pv.data(), ones, hits);
            const uint64_t ml = m - ones, fl = f - hits;
            if (!sides_ok(ml)) {
                w.gains[c] = NAN;
                continue;
            }
            w.gains[c] = g - gini_weighted(fl, ml) - gini_weighted(f - fl, m - ml);
        }
        return;
    }
    // The node's y less an origin near its mean: Syy − Sy²/m about 0 cancels to noise for a node far from 0 (a
    // response at 1e9 ranked its features at random), and the gains are unchanged by the shift in exact arithmetic.
    for (size_t i = 0; i < m; ++i) w.yv[i] = in.y[list[i]];
    const double origin = response_origin(std::span<const double>(w.yv.data(), m));
    double sy = 0.0, syy = 0.0;
    for (size_t i = 0; i < m; ++i) {
        w.yv[i] -= origin;
        w.qv[i] = w.yv[i] * w.yv[i];
        sy += w.yv[i];
        syy += w.qv[i];
    }
    const double e = syy - sy * sy / dm;
    uint64_t ones[kCandidateGroup];
    double syl[kCandidateGroup], syyl[kCandidateGroup];
    const uint64_t* r[kCandidateGroup];
    for (size_t c0 = 0; c0 < count; c0 += kCandidateGroup) {
        const size_t group = std::min(kCandidateGroup, count - c0);
        for (size_t j = 0; j < group; ++j) r[j] = in.bit_row(cand[c0 + j]);
        if (group == kCandidateGroup) {
            continuous_left_sums<kCandidateGroup / 2>(r, list, m, w.yv.data(), w.qv.data(), ones, syl, syyl);
        } else {
            for (size_t j = 0; j < group; j += 2) {
                const uint64_t* pair[2] = {r[j], r[j + 1 < group ? j + 1 : j]};
                uint64_t o[2];
                double sl[2], ql[2];
                continuous_left_sums<1>(pair, list, m, w.yv.data(), w.qv.data(), o, sl, ql);
                for (size_t h = 0; h < 2 && j + h < group; ++h) {
                    ones[j + h] = o[h];
                    syl[j + h] = sl[h];
                    syyl[j + h] = ql[h];
                }
            }
        }
        for (size_t j = 0; j < group; ++j) {
            const uint64_t ml = m - ones[j], mr = ones[j];
            if (!sides_ok(ml)) {
                w.gains[c0 + j] = NAN;
                continue;
            }
            const double dl = static_cast<double>(ml), dr = static_cast<double>(mr);
            const double el = syyl[j] - syl[j] * syl[j] / dl;
            const double syr = sy - syl[j];
            const double er = (syy - syyl[j]) - syr * syr / dr;
            w.gains[c0 + j] = e - el - er;
        }
    }
}

// Grows one tree into w.importance / w.touched (both empty on entry).
template <class Index>
void grow_tree(const EnsembleInputs& in, TreeWork<Index>& w, uint64_t tree) {
    const TreeEnsembleConfig& cfg = in.config;
    const size_t n = in.rows.n, p = in.rows.p;
    SeededRng rng = SeededRng::seed(cfg.seed ^ (tree * kTreeSeedStep));
    if (cfg.bootstrap) {
        for (size_t i = 0; i < n; ++i) w.idx[i] = static_cast<Index>(uniform_below(rng, n));
    } else {
        for (size_t i = 0; i < n; ++i) w.idx[i] = static_cast<Index>(i);
    }
    std::vector<uint64_t> drawn;
    w.stack.assign(1, Node{0, n, 0});
    while (!w.stack.empty()) {
        const Node node = w.stack.back();
        w.stack.pop_back();
        const size_t m = node.hi - node.lo;
        if (m < cfg.min_samples_split || node.depth >= cfg.max_depth) continue;
        Index* list = w.idx.data() + node.lo;
        const uint64_t* cand;
        size_t count;
        if (in.m_try < p) {
            drawn = sample_without_replacement(rng, p, in.m_try);
            cand = drawn.data();
            count = drawn.size();
        } else {
            cand = in.all_features.data();
            count = p;
        }
        candidate_gains(in, w, list, m, cand, count);
        size_t best = count;
        for (size_t c = 0; c < count; ++c)
            if (counted(w.gains[c]) && (best == count || w.gains[c] > w.gains[best])) best = c;
        if (best == count) continue;
        const uint64_t feature = cand[best];
        if (w.importance[feature] == 0.0) w.touched.push_back(feature);
        w.importance[feature] += w.gains[best];
        // Stable split: the left entries move down in place, the right ones go through w.right.
        const uint64_t* r = in.bit_row(feature);
        size_t nl = 0, nr = 0;
        for (size_t i = 0; i < m; ++i) {
            const Index k = list[i];
            if (bit_of(r, k) == 0) list[nl++] = k;
            else w.right[nr++] = k;
        }
        std::copy(w.right.begin(), w.right.begin() + static_cast<std::ptrdiff_t>(nr), list + nl);
        // The left child is popped first: depth first, left before right.
        w.stack.push_back(Node{node.lo + nl, node.hi, node.depth + 1});
        w.stack.push_back(Node{node.lo, node.lo + nl, node.depth + 1});
    }
}

EnsembleInputs make_inputs(const FeatureRows& rows, std::span<const double> y, ResponseKind kind,
                           const TreeEnsembleConfig& config, uint64_t m_try) {
    EnsembleInputs in{rows, y, kind, config, m_try, {}, {}, {}, 0};
    if (kind == ResponseKind::Binary) {
        in.y_positive.resize(rows.n);
        for (size_t k = 0; k < rows.n; ++k) in.y_positive[k] = y[k] > 0.5 ? 1 : 0;
    }
    if (m_try >= rows.p) {
        in.all_features.resize(rows.p);
        for (size_t j = 0; j < rows.p; ++j) in.all_features[j] = j;
    }
    in.row_words = rows.n / 64 + (rows.n % 64 != 0 ? 1 : 0);
    in.bits.assign(rows.p * in.row_words, 0);
    parallel_ranges(0, rows.p, [&](size_t lo, size_t hi) {
        for (size_t j = lo; j < hi; ++j) {
            const uint8_t* src = rows.row(j);
            uint64_t* dst = in.bits.data() + j * in.row_words;
            for (size_t w = 0; w < in.row_words; ++w) {
                const size_t k0 = w * 64, k1 = std::min(rows.n, k0 + 64);
                uint64_t word = 0;
                for (size_t k = k0; k < k1; ++k) word |= uint64_t{present(src[k])} << (k - k0);
                dst[w] = word;
            }
        }
    });
    return in;
}

TreeEnsembleConfig clamped(TreeEnsembleConfig c) {
    c.n_estimators = std::max<uint64_t>(c.n_estimators, 1);
    c.max_depth = std::max<uint64_t>(c.max_depth, 1);
    c.min_samples_leaf = std::max<uint64_t>(c.min_samples_leaf, 1);
    c.min_samples_split = std::max({c.min_samples_split, saturating_mul(c.min_samples_leaf, 2), uint64_t{2}});
    return c;
}

// Runs trees [lo, hi) and adds each, in tree order, into sum (p entries).
template <class Index>
void run_block(const EnsembleInputs& in, uint64_t lo, uint64_t hi, double* sum) {
    TreeWork<Index> w(in.rows.n, in.rows.p, in.m_try);
    for (uint64_t t = lo; t < hi; ++t) {
        grow_tree(in, w, t);
        // Entries of untouched features are 0, and sum + 0 = sum: adding only the touched ones is the element-wise
        // addition of the whole vector.
        for (const uint64_t j : w.touched) {
            sum[j] += w.importance[j];
            w.importance[j] = 0.0;
        }
        w.touched.clear();
    }
}

}  // namespace

uint64_t candidate_feature_count(uint64_t p, double feature_subsample) {
    if (p <= 1) return 1;
    const double dp = static_cast<double>(p);
    double v = feature_subsample;
    if (!std::isfinite(v) || v <= 0.0) v = std::sqrt(dp);
    else if (v < 1.0) v = v * dp;
    const double rounded = std::round(v);
    uint64_t r;
    if (!(rounded > 0.0)) r = 0;
    else if (rounded >= 18446744073709551616.0) r = UINT64_MAX;
    else r = static_cast<uint64_t>(rounded);
    r = std::min(r, p);
    return r == 0 ? 1 : r;
}

uint64_t trees_per_block(uint64_t n_estimators, uint64_t p) {
    const uint64_t fit = kTreeBlockBudget / saturating_mul(std::max<uint64_t>(p, 1), sizeof(double));
    const uint64_t blocks = std::clamp(fit, kMinTreeBlocks, kMaxTreeBlocks);
    const uint64_t per = n_estimators / blocks + (n_estimators % blocks != 0 ? 1 : 0);
    return std::max<uint64_t>(per, 1);
}

Result<std::vector<double>> ensemble_importance(const FeatureRows& rows, std::span<const double> y, ResponseKind kind,
                                                TreeEnsembleConfig config) {
    const size_t p = rows.p, n = rows.n;
    if (p == 0) return std::vector<double>();
    if (n == 0) return std::vector<double>(p, 0.0);
    config = clamped(config);
    const EnsembleInputs in = make_inputs(rows, y, kind, config, candidate_feature_count(p, config.feature_subsample));
    const uint64_t trees = config.n_estimators;
    const uint64_t grain = trees_per_block(trees, p);
    const uint64_t blocks = trees / grain + (trees % grain != 0 ? 1 : 0);
    TV_ASSIGN(const size_t cells, buffer_elems(static_cast<size_t>(blocks), p, "tree importance blocks"));
    TV_ASSIGN(std::vector<double> block_sums, try_alloc_vector<double>(cells, "tree importance blocks"));
    parallel_chunks(0, static_cast<size_t>(trees), static_cast<size_t>(grain), [&](size_t lo, size_t hi) {
        double* sum = block_sums.data() + (lo / grain) * p;
        if (n <= UINT32_MAX) run_block<uint32_t>(in, lo, hi, sum);
        else run_block<uint64_t>(in, lo, hi, sum);
    });
    std::vector<double> totals(p, 0.0);
    for (uint64_t b = 0; b < blocks; ++b) {
        const double* sum = block_sums.data() + b * p;
        for (size_t j = 0; j < p; ++j) totals[j] += sum[j];
    }
    double s = 0.0;
    for (size_t j = 0; j < p; ++j) s += totals[j];
    if (s > 0.0 && s <= DBL_MAX)
        for (double& v : totals) v /= s;
    return totals;
}

std::vector<double> fit_importance_tree(const FeatureRows& rows, std::span<const double> y, ResponseKind kind,
                                        const TreeEnsembleConfig& config, uint64_t m_try, uint64_t tree) {
    const EnsembleInputs in = make_inputs(rows, y, kind, clamped(config), m_try);
    std::vector<double> out(rows.p, 0.0);
    if (rows.n == 0 || rows.p == 0) return out;
    run_block<uint64_t>(in, tree, tree + 1, out.data());
    return out;
}

}  // namespace tavrel
