// Supports of ML trees and the site subsets they draw: winsorisation, adaptive counts, weights, draws, the
// per-edge SH-like test, the likelihood NNI verdicts of a quartet and the bootstrap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "stats/tree/ml_engine.hpp"
#include "stats/tree/ml_search.hpp"
#include "stats/tree/ml_supports.hpp"

#include "ml_sim.hpp"

using namespace tavrel;
using namespace tavrel::tree;

namespace {

using Sim = mltest::SimAlignment;

// A caterpillar-free balanced tree of 8 taxa ((((0,1),(2,3)),((4,5),(6,7)))) with internal edges `inner` and
// terminal edges `leaf`, evolved under JC69.
Sim simulate8(size_t sites, double inner, double leaf, uint64_t seed) {
    Sim s;
    s.rows = 8;
    s.cols = sites;
    MlTree& t = s.truth;
    t.nodes.resize(15);
    auto link = [&](size_t p, size_t l, size_t r) {
        t.nodes[p].left = l;
        t.nodes[p].right = r;
        t.nodes[l].parent = t.nodes[r].parent = p;
    };
    link(8, 0, 1);
    link(9, 2, 3);
    link(10, 4, 5);
    link(11, 6, 7);
    link(12, 8, 9);
    link(13, 10, 11);
    link(14, 12, 13);
    t.root = 14;
    for (size_t i = 0; i < 8; ++i) {
        t.nodes[i].taxon = i;
        t.nodes[i].name = "t" + std::to_string(i);
        t.nodes[i].branch_length = leaf;
    }
    for (size_t v = 8; v < 14; ++v) t.nodes[v].branch_length = inner;
    std::mt19937_64 g(seed);
    mltest::evolve_jc69(s, sites, g, [] { return 1.0; });
    return s;
}

}  // namespace

TEST(MlSupports, Winsorize) {
    std::vector<double> seven{5, -3, 9, 1, 100, -100, 2};
    const auto copy = seven;
    winsorize_in_place(seven, 0.01, 0.99);
    EXPECT_EQ(seven, copy);

    std::vector<double> v(101);
    std::iota(v.begin(), v.end(), 0.0);
    std::shuffle(v.begin(), v.end(), std::mt19937(4));
    winsorize_in_place(v, 0.01, 0.99);
    EXPECT_EQ(*std::min_element(v.begin(), v.end()), 1.0);  // rank 1
    EXPECT_EQ(*std::max_element(v.begin(), v.end()), 99.0);  // rank 99
    EXPECT_EQ(std::count(v.begin(), v.end(), 1.0), 2);
    EXPECT_EQ(std::count(v.begin(), v.end(), 99.0), 2);

    // A NaN stays (it sorts last under the total order and takes the top rank).
    std::vector<double> with_nan(101);
    std::iota(with_nan.begin(), with_nan.end(), 0.0);
    with_nan[50] = std::nan("");
    winsorize_in_place(with_nan, 0.01, 0.99);
    EXPECT_TRUE(std::isnan(with_nan[50]));
    EXPECT_EQ(with_nan[0], 1.0);
    EXPECT_EQ(with_nan[100], 100.0);

    // lo <= 0 and hi >= 1: unchanged.
    std::vector<double> w(20, 0.0);
    w[0] = -50;
    winsorize_in_place(w, 0.0, 1.0);
    EXPECT_EQ(w[0], -50);
}

TEST(MlSupports, AdaptiveSettings) {
    const ShLikeEdgeSettings s = read_shlike_edge_settings(100);
    EXPECT_TRUE(s.adaptive);
    EXPECT_EQ(s.pilot, 16u);
    EXPECT_EQ(s.min_reps, 25u);
    EXPECT_EQ(s.cap, 135u);
    const ShLikeEdgeSettings small = read_shlike_edge_settings(31);
    EXPECT_FALSE(small.adaptive);
    EXPECT_EQ(small.pilot, 31u);
    EXPECT_EQ(small.cap, 31u);
}

TEST(MlSupports, SubsetsDrawsAndWeights) {
    const auto sub = stratified_site_subset(10, 5, 99);
    ASSERT_EQ(sub.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_GE(sub[i], 2 * i);
        EXPECT_LT(sub[i], 2 * i + 2);
    }
    EXPECT_EQ(stratified_site_subset(10, 5, 99), sub);
    EXPECT_EQ(stratified_site_subset(7, 7, 1), (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6}));
    // Widths 1 or 2 for 7 of 10: a width-1 stratum gives its lower bound.
    const auto seven = stratified_site_subset(10, 7, 5);
    ASSERT_EQ(seven.size(), 7u);
    for (size_t i = 0; i < 7; ++i) {
        const size_t lo = 10 * i / 7, hi = 10 * (i + 1) / 7;
        if (hi - lo == 1) {
            EXPECT_EQ(seven[i], lo);
        }
    }
    // The draws of one seed are pinned (ChaCha12 from the 64-bit seed, unbiased integers).
    auto draws = uniform_site_draws(1000, 2, 4, 20260321);
    ASSERT_TRUE(draws.ok());
    ASSERT_EQ(draws->size(), 8u);
    EXPECT_EQ(*draws, (std::vector<uint32_t>{790, 876, 626, 202, 509, 973, 439, 196}));
    EXPECT_EQ(sub, (std::vector<size_t>{1, 3, 5, 7, 8}));
    auto again = uniform_site_draws(1000, 2, 4, 20260321);
    EXPECT_EQ(*draws, *again);
    for (uint32_t d : *draws) EXPECT_LT(d, 1000u);

    std::vector<std::string> rows{"AAN", "AGN", "GNN", "GCA"};
    std::vector<uint8_t> bytes;
    for (auto& r : rows) bytes.insert(bytes.end(), r.begin(), r.end());
    const AlignmentView aln{bytes.data(), 4, 3, 3, 1};
    const std::vector<size_t> cols{0, 1, 2};
    const auto w = site_information_weights(aln, cols);
    EXPECT_DOUBLE_EQ(w[0], 0.625);  // A, A, G, G
    // A, G, C over three counted rows of four: H = 2/3, coverage 0.75, not informative.
    EXPECT_DOUBLE_EQ(w[1], (1.0 - 3.0 / 9.0) * 0.75);
    EXPECT_EQ(w[2], 1e-8);  // one base among N
}

TEST(MlSupports, PlainCountingRuleCountsZeroSumsAsWins) {
    const std::vector<double> l0{-1, -1, -1}, d1{1, -1, 0}, d2{0, 0, 0};
    const std::vector<uint32_t> plan{0, 1, 2, 2, 0, 0, 1, 1};  // 4 replicates of 2 draws
    // Sums of d1: 0, 0, 2, -2 -> wins 3.
    EXPECT_EQ(count_sh_like_wins(false, 2, plan, l0, d1, d2, 0, 4, 0), 3u);
    EXPECT_EQ(count_sh_like_wins(false, 2, plan, l0, d1, d2, 2, 4, 10), 11u);
    // No draws: every replicate wins.
    EXPECT_EQ(count_sh_like_wins(false, 0, plan, l0, d1, d2, 0, 4, 0), 4u);
}

TEST(MlSupports, ShLikeSupportsOfATrueTree) {
    const Sim s = simulate8(600, 0.15, 0.1, 3);
    auto sup = shlike_supports(s.truth, s.view(), nullptr, 200);
    ASSERT_TRUE(sup.ok());
    for (size_t v = 0; v < 15; ++v) {
        const bool edge = v >= 8 && v < 14;
        ASSERT_EQ((*sup)[v].has_value(), edge) << v;
        if (edge) {
            EXPECT_GE(*(*sup)[v], 0.9) << v;
            EXPECT_LE(*(*sup)[v], 1.0) << v;
        }
    }
    // Any thread count gives the same supports.
    auto pool = fresh_thread_pool(4);
    auto par = shlike_supports(s.truth, s.view(), *pool, 200);
    EXPECT_EQ(*par, *sup);
    // Fewer than 64 sites work.
    Sim few = simulate8(40, 0.15, 0.1, 4);
    auto f = shlike_supports(few.truth, few.view(), nullptr, 20);
    ASSERT_TRUE(f.ok());
    for (size_t v = 8; v < 14; ++v) {
        EXPECT_GE(*(*f)[v], 0.0);
        EXPECT_LE(*(*f)[v], 1.0);
    }
    // No sites: the error.
    AlignmentView empty = s.view();
    empty.cols = 0;
    EXPECT_EQ(shlike_supports(s.truth, empty, nullptr, 10).error().text(), kMsgShEmptyAlignment);
}

TEST(MlSupports, ShLikeTargetChecks) {
    const Sim s = simulate8(50, 0.1, 0.1, 5);
    auto cache = build_jc_site_cache(s.truth, s.view(), evenly_spaced_indices(50, 0), nullptr);
    auto outside = ml_outside_partials(s.truth, *cache, nullptr);
    ShLikeEdgeContext ctx;
    ctx.tree = &s.truth;
    ctx.cache = &*cache;
    ctx.outside = *outside;
    ctx.set = read_shlike_edge_settings(0);
    EXPECT_EQ(sh_like_edge_support(ctx, 14).error().text(), kMsgShMissingParent);
    EXPECT_EQ(sh_like_edge_support(ctx, 3).error().text(), kMsgShTargetNotInternal);
    EXPECT_EQ(*sh_like_edge_support(ctx, 8), 0.0);  // R = 0, not adaptive
    MlTree broken = s.truth;
    broken.nodes[8].parent = 13;
    ctx.tree = &broken;
    EXPECT_EQ(sh_like_edge_support(ctx, 8).error().text(), kMsgShLinkage);
}

TEST(MlSupports, LikelihoodNniVerdicts) {
    // The true tree: around edge 8 (parent 12, children 0 and 1, sibling 9) the current arrangement is best.
    const Sim s = simulate8(400, 0.2, 0.1, 6);
    auto cache = build_jc_site_cache(s.truth, s.view(), evenly_spaced_indices(400, 0), nullptr);
    auto outside = ml_outside_partials(s.truth, *cache, nullptr);
    const NniQuartet q{12, 8, 0, 1, 9};
    EXPECT_FALSE(evaluate_nni_quartet(s.truth, *cache, *outside, q, 1e-300, false));
    EXPECT_FALSE(evaluate_nni_quartet(s.truth, *cache, *outside, q, 1e-300, true));
    // Exchange 1 and 9 in the tree: the move back exchanges t = 9's position... judged on the moved tree.
    MlTree moved = s.truth;
    ASSERT_TRUE(nni_swap(moved.nodes, 12, 8, 1).ok());  // 8 now holds 0 and 9; 1 is the sibling
    auto c2 = build_jc_site_cache(moved, s.view(), evenly_spaced_indices(400, 0), nullptr);
    auto o2 = ml_outside_partials(moved, *c2, nullptr);
    const NniQuartet q2{12, 8, *moved.nodes[8].left, *moved.nodes[8].right, 1};
    auto v = evaluate_nni_quartet(moved, *c2, *o2, q2, 1e-300, true);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->node, 9u);  // 9 trades places with 1 again
    EXPECT_GT(v->gain, 0.0);
    // No cached sites: no move.
    auto none = build_jc_site_cache(s.truth, s.view(), {}, nullptr);
    EXPECT_FALSE(evaluate_nni_quartet(s.truth, *none, {}, q, 1e-300, true));
}

TEST(MlSupports, BootstrapLabels) {
    const Sim s = simulate8(300, 0.08, 0.1, 7);
    auto tree = ml_tree_search(s.view(), s.names, 8, 1, nullptr, MlMode::Approx);
    ASSERT_TRUE(tree.ok());
    auto sup = bootstrap_supports(*tree, s.view(), s.names, 8, 1, nullptr, MlMode::Approx, 10);
    ASSERT_TRUE(sup.ok());
    EXPECT_FALSE((*sup)[tree->root]);
    for (size_t v = 0; v < tree->nodes.size(); ++v) {
        if (!(*sup)[v]) continue;
        const double k = *(*sup)[v] * 10.0;
        EXPECT_EQ(k, std::round(k));
    }
    const MlNode& root = tree->nodes[tree->root];
    if (tree->nodes[*root.left].internal() && tree->nodes[*root.right].internal()) {
        EXPECT_EQ((*sup)[*root.left], (*sup)[*root.right]);
    }
    // A strongly supported tree: every split in all ten replicates.
    for (size_t v = 0; v < tree->nodes.size(); ++v) {
        if ((*sup)[v]) {
            EXPECT_GE(*(*sup)[v], 0.7);
        }
    }
}
