// The tree ensemble's per-tree algorithm against a plain recursive transcription (byte rows, recursion, a fresh
// vector per node): the same generator draws in the same order, the same sums in list order, so the importance
// vectors must agree bit for bit. Also the candidate count, the block size and pool-size independence.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "base/pool.hpp"
#include "base/rng.hpp"
#include "ml/common.hpp"
#include "ml/extra_trees.hpp"

using namespace tavrel;

namespace {

// Holds references to the rows and y, so both must outlive it; importance accumulates over every
// grow call of one tree and is reset by tree().
struct Reference {
    const FeatureRows& rows;
    const std::vector<double>& y;
    ResponseKind kind;
    TreeEnsembleConfig cfg;
    uint64_t m_try;
    std::vector<double> importance;

    // Returns m times the Gini impurity 2q(1-q) with q = f/m, zero for a pure node: f = 2, m = 4
    // gives 2·2·2/4 = 2.
    static double gini(double f, double m) { return (f == 0 || m - f <= 0) ? 0.0 : 2.0 * f * (m - f) / m; }

    void grow(const std::vector<uint64_t>& list, uint64_t depth, SeededRng& rng) {
        const size_t m = list.size(), p = rows.p;
        // Depth counts from 0 at the root, so max_depth = 6 lets nodes at depths 0 to 5 split; a
        // node below min_samples_split makes no rng draw.
        if (m < cfg.min_samples_split || depth >= cfg.max_depth) return;
        // Continuous sums are of y less the node's value nearest its mean (the first in list order).
        double total = 0;
        for (uint64_t k : list) total += y[k];
        const double mean = total / static_cast<double>(m);
        // The strict < keeps the earliest of equally near values; a shift leaves syy - sy²/m
        // unchanged but keeps the sums small.
        double origin = y[list[0]];
        for (uint64_t k : list)
            if (std::fabs(y[k] - mean) < std::fabs(origin - mean)) origin = y[k];
        double sy = 0, syy = 0;
        uint64_t f = 0;
        for (uint64_t k : list) {
            sy += y[k] - origin;
            syy += (y[k] - origin) * (y[k] - origin);
            // f counts the positives (y > 0.5) used by the binary impurity.
            f += y[k] > 0.5;
        }
        std::vector<uint64_t> cand;
        // Only a proper subset costs rng draws; with m_try ≥ p all features are tried in index
        // order, so the draw sequence stays aligned with the real code.
        if (m_try < p) {
            cand = sample_without_replacement(rng, p, m_try);
        } else {
            for (uint64_t j = 0; j < p; ++j) cand.push_back(j);
        }
        const double dm = static_cast<double>(m);
        // The parent impurity is Gini for binary y, else the sum of squared deviations from the
        // node mean.
        const double parent = kind == ResponseKind::Binary ? gini(f, dm) : syy - sy * sy / dm;
        bool found = false;
        double best_gain = 0;
        uint64_t best = 0;
        for (uint64_t j : cand) {
            uint64_t ml = 0, fl = 0;
            double syl = 0, syyl = 0;
            for (uint64_t k : list)
                if (!present(rows.row(j)[k])) {
                    ++ml;
                    syl += y[k] - origin;
                    syyl += (y[k] - origin) * (y[k] - origin);
                    fl += y[k] > 0.5;
                }
            const uint64_t mr = m - ml;
            // Both children must hold at least min_samples_leaf samples or the candidate is
            // skipped.
            if (ml < cfg.min_samples_leaf || mr < cfg.min_samples_leaf) continue;
            double gain;
            if (kind == ResponseKind::Binary) {
                gain = parent - gini(fl, ml) - gini(f - fl, mr);
            } else {
                const double el = syyl - syl * syl / ml;
                const double er = (syy - syyl) - (sy - syl) * (sy - syl) / mr;
                gain = parent - el - er;
            }
            // NaN, infinite or non-positive gains never win; the strict > below keeps the first
            // candidate on ties, in candidate order.
            if (!(std::isfinite(gain) && gain > 0)) continue;
            if (!found || gain > best_gain) {
                found = true;
                best_gain = gain;
                best = j;
            }
        }
        if (!found) return;
        importance[best] += best_gain;
        std::vector<uint64_t> left, right;
        // The split keeps list order inside each child, which fixes the summation order further
        // down.
        for (uint64_t k : list) (present(rows.row(best)[k]) ? right : left).push_back(k);
        // Left is grown before right with the same rng, so the recursion order decides which draws
        // each node gets.
        grow(left, depth + 1, rng);
        grow(right, depth + 1, rng);
    }

    std::vector<double> tree(uint64_t t) {
        importance.assign(rows.p, 0.0);
        // Each tree's seed depends only on cfg.seed and t, so a tree's result does not depend on
        // which thread fits it or on the others.
        SeededRng rng = SeededRng::seed(cfg.seed ^ (t * 0x9e3779b97f4a7c15ull));
        std::vector<uint64_t> root;
        // With bootstrap, all n indices are drawn with replacement before any feature draw;
        // otherwise the root is 0..n-1.
        for (uint64_t i = 0; i < rows.n; ++i) root.push_back(cfg.bootstrap ? uniform_below(rng, rows.n) : i);
        grow(root, 0, rng);
        return importance;
    }
};

FeatureRows random_rows(size_t p, size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> bytes(p * n);
    const int8_t codes[] = {-9, 0, 0, 1, 1, 2, 127};
    // Each byte is one of the seven listed codes, chosen by gen() % 7.
    for (auto& b : bytes) b = static_cast<uint8_t>(codes[gen() % 7]);
    FeatureRows rows;
    rows.p = p;
    rows.n = n;
    rows.owned = std::move(bytes);  // raw codes: present() reads them as the view of a caller's x does
    rows.base = rows.owned.data();
    // Feature j's row starts j·n bytes into the buffer, so row(j)[k] is sample k.
    rows.stride = static_cast<ptrdiff_t>(n);
    return rows;
}

}  // namespace

TEST(ExtraTrees, TreesMatchPlainRecursion) {
    for (const bool binary : {false, true}) {
        for (const bool bootstrap : {false, true}) {
            for (const double fs : {0.0, 0.5, 40.0}) {
                // The seed differs across the binary and bootstrap combinations so each one sees
                // different rows.
                const FeatureRows rows = random_rows(23, 301, 7 + binary + 2 * bootstrap);
                std::mt19937 gen(3);
                std::normal_distribution<double> nd;
                std::vector<double> y(rows.n);
                for (size_t k = 0; k < rows.n; ++k) {
                    // Adding 1 where feature 4 is present gives the trees a real signal; binary y
                    // thresholds the same value at 0.6.
                    const double v = nd(gen) + (present(rows.row(4)[k]) ? 1.0 : 0.0);
                    y[k] = binary ? (v > 0.6 ? 1.0 : 0.0) : v;
                }
                TreeEnsembleConfig cfg;
                cfg.max_depth = 6;
                cfg.min_samples_leaf = 3;
                cfg.min_samples_split = 6;
                cfg.seed = 0xfeedull;
                cfg.bootstrap = bootstrap;
                cfg.feature_subsample = fs;
                const ResponseKind kind = binary ? ResponseKind::Binary : ResponseKind::Continuous;
                const uint64_t m_try = candidate_feature_count(rows.p, fs);
                Reference ref{rows, y, kind, cfg, m_try, {}};
                for (uint64_t t : {0ull, 1ull, 17ull}) {
                    const std::vector<double> want = ref.tree(t);
                    // Vectors of doubles are compared exactly, so every sum must be formed in the
                    // same order.
                    const std::vector<double> got = fit_importance_tree(rows, y, kind, cfg, m_try, t);
                    ASSERT_EQ(got, want) << "binary=" << binary << " bootstrap=" << bootstrap << " fs=" << fs
                                         << " tree=" << t;
                    double total = 0;
                    for (double v : got) total += v;
                    // A positive total shows that at least one split happened.
                    EXPECT_GT(total, 0.0);
                }
            }
        }
    }
}

TEST(ExtraTrees, CandidateCountAndBlocks) {
    // A non-positive, NaN or infinite fraction falls back to sqrt(p) rounded to nearest: sqrt(10)
    // = 3.16 gives 3, sqrt(3) = 1.73 gives 2, sqrt(100) = 10.
    EXPECT_EQ(candidate_feature_count(1, 0.3), 1u);
    EXPECT_EQ(candidate_feature_count(2, 0.0), 1u);
    EXPECT_EQ(candidate_feature_count(3, 0.0), 2u);
    EXPECT_EQ(candidate_feature_count(10, 0.0), 3u);
    EXPECT_EQ(candidate_feature_count(100, -1.0), 10u);
    EXPECT_EQ(candidate_feature_count(100, NAN), 10u);
    EXPECT_EQ(candidate_feature_count(100, INFINITY), 10u);
    EXPECT_EQ(candidate_feature_count(3, 0.5), 2u);  // 1.5 rounds up
    // 0.04 × 10 = 0.4 is raised to the minimum of 1.
    EXPECT_EQ(candidate_feature_count(10, 0.04), 1u);
    EXPECT_EQ(candidate_feature_count(10, 1.0), 1u);  // a count, not a fraction
    EXPECT_EQ(candidate_feature_count(10, 2.5), 3u);
    // Counts are capped at p.
    EXPECT_EQ(candidate_feature_count(10, 1e300), 10u);
    // small p: up to 256 blocks; p = 10^5: 83 blocks fit 64 MiB; large p: 32 blocks whatever the memory
    EXPECT_EQ(trees_per_block(1, 40), 1u);
    // Each count of trees splits into at most 256 blocks, so 256 trees give 1 tree per block and
    // 257 give 2.
    EXPECT_EQ(trees_per_block(256, 40), 1u);
    EXPECT_EQ(trees_per_block(257, 40), 2u);
    // With 83 blocks, 200 trees need ceil(200/83) = 3 per block; at p = 10^7 the 32-block floor
    // gives ceil(200/32) = 7.
    EXPECT_EQ(trees_per_block(200, 100000), 3u);
    EXPECT_EQ(trees_per_block(200, 10000000), 7u);
    EXPECT_EQ(trees_per_block(33, UINT64_MAX), 2u);
    // ceil(UINT64_MAX / 256) is computed without overflow: UINT64_MAX leaves 255 over, hence the +
    // 1.
    EXPECT_EQ(trees_per_block(UINT64_MAX, 10), UINT64_MAX / 256 + 1);
}

TEST(ExtraTrees, EnsembleSumsTreesInBlocksForEveryPool) {
    const FeatureRows rows = random_rows(40, 200, 5);
    std::vector<double> y(rows.n);
    std::mt19937 gen(1);
    std::normal_distribution<double> nd;
    for (auto& v : y) v = nd(gen);
    TreeEnsembleConfig cfg;
    // 700 trees in blocks of 3 are 233 full blocks (699 trees) and one block holding tree 699.
    cfg.n_estimators = 700;  // blocks of 3 trees, the last of one
    cfg.seed = 99;
    const uint64_t m_try = candidate_feature_count(rows.p, 0.0);
    std::vector<double> want(rows.p, 0.0);
    const uint64_t grain = trees_per_block(cfg.n_estimators, rows.p);
    ASSERT_EQ(grain, 3u);
    // want is formed in the order the ensemble must use: trees summed inside a block, blocks added
    // in order, then scaled to sum to 1.
    for (uint64_t lo = 0; lo < cfg.n_estimators; lo += grain) {
        std::vector<double> block(rows.p, 0.0);
        for (uint64_t t = lo; t < std::min(lo + grain, cfg.n_estimators); ++t) {
            const auto tree = fit_importance_tree(rows, y, ResponseKind::Continuous, cfg, m_try, t);
            for (size_t j = 0; j < rows.p; ++j) block[j] += tree[j];
        }
        for (size_t j = 0; j < rows.p; ++j) want[j] += block[j];
    }
    double s = 0;
    for (double v : want) s += v;
    for (double& v : want) v /= s;
    for (uint64_t threads : {1, 2, 5}) {
        auto pool = cached_thread_pool(threads);
        ASSERT_TRUE(pool.ok());
        auto got = run_in_pool(*pool, [&] { return ensemble_importance(rows, y, ResponseKind::Continuous, cfg); });
        ASSERT_TRUE(got.ok());
        // Exact equality for 1, 2 and 5 threads means the block sums are combined in a fixed order
        // whatever the pool.
        EXPECT_EQ(*got, want) << threads;
    }
}
