// The maximum-likelihood search: selection rules, the start tree, the conversion, splits, and the approx and exact
// searches on alignments simulated under Jukes–Cantor.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "stats/tree/ml_engine.hpp"
#include "stats/tree/ml_search.hpp"
#include "stats/tree/ml_supports.hpp"
#include "stats/tree/newick.hpp"
#include "stats/tree/nj_matrix.hpp"

#include "ml_sim.hpp"

using namespace tavrel;
using namespace tavrel::tree;

namespace {

using Simulated = mltest::SimAlignment;

// A random binary tree with branch lengths in [lo, hi] and `sites` columns evolved along it under JC69.
Simulated simulate(size_t n, size_t sites, uint32_t seed, double lo, double hi, double terminal = -1.0) {
    // One generator seeded once drives both the drawn tree and the evolved sites, so a seed fixes
    // the whole alignment and its true tree.
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> len(lo, hi);
    Simulated s;
    s.truth = mltest::random_join_tree(n, g, len, "s");
    // A positive `terminal` gives each of the first n nodes that one length; the default of -1, or
    // any value at or below zero, keeps the drawn lengths.
    if (terminal > 0.0)
        for (size_t i = 0; i < n; ++i) s.truth.nodes[i].branch_length = terminal;
    s.rows = n;
    mltest::evolve_jc69(s, sites, g, [] { return 1.0; });
    return s;
}

// Entries of extract_splits without a value are skipped, so the set holds only the splits that
// exist, each once.
std::set<SplitMask> split_set(const MlTree& t, size_t n) {
    std::set<SplitMask> out;
    auto splits = extract_splits(t, n);
    EXPECT_TRUE(splits.ok());
    for (const auto& s : *splits)
        if (s) out.insert(*s);
    return out;
}

// Robinson–Foulds distance as the size of the symmetric difference: with splits {A, B} against {B,
// C}, A and C each count once, giving 2.
size_t rf_distance(const MlTree& a, const MlTree& b, size_t n) {
    const auto sa = split_set(a, n), sb = split_set(b, n);
    size_t d = 0;
    for (const auto& s : sa) d += sb.count(s) == 0;
    for (const auto& s : sb) d += sa.count(s) == 0;
    return d;
}

// Lists every column index 0..n-1, so a likelihood is scored over all sites.
std::vector<size_t> all_sites(size_t n) {
    std::vector<size_t> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = i;
    return s;
}

}  // namespace

// A count of 0, or one equal to n, gives every index; a count of 1 gives the two ends; (10, 3)
// steps by 3 and still ends on the last index, 9.
TEST(MlSearch, EvenlySpacedIndices) {
    EXPECT_EQ(evenly_spaced_indices(5, 5), (std::vector<size_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(evenly_spaced_indices(5, 0), (std::vector<size_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(evenly_spaced_indices(100, 1), (std::vector<size_t>{0, 99}));
    EXPECT_EQ(evenly_spaced_indices(10, 3), (std::vector<size_t>{0, 3, 6, 9}));
    EXPECT_TRUE(evenly_spaced_indices(0, 3).empty());
}

TEST(MlSearch, NeighbourhoodOfAMove) {
    // Root 6 (children 4, 5); 4 has leaves 0, 1; 5 has leaves 2, 3.
    std::vector<MlNode> nodes(7);
    // Sets both children of p and points each child back at p, so the tree links run both ways.
    auto link = [&](size_t p, size_t l, size_t r) {
        nodes[p].left = l;
        nodes[p].right = r;
        nodes[l].parent = nodes[r].parent = p;
    };
    link(6, 4, 5);
    link(4, 0, 1);
    link(5, 2, 3);
    // c internal: c, s, x, c's children, p (p is the root: no parent, not listed); x repeats a child of c.
    EXPECT_EQ(edge_neighbourhood_nodes(nodes, 6, 4, 5, 0), (std::vector<size_t>{4, 5, 0, 1}));
    // c a leaf: at most c, s, x, p.
    EXPECT_EQ(edge_neighbourhood_nodes(nodes, 4, 0, 1, 2), (std::vector<size_t>{0, 1, 2, 4}));
}

// Twelve taxa give 2·12−1 = 23 nodes, and the last index is the root that the Newick render starts
// from.
TEST(MlSearch, StartTreeMatchesDistanceMatrixNj) {
    const Simulated s = simulate(12, 400, 3, 0.02, 0.3);
    auto d = ml_start_distances(s.view(), 12, 1, nullptr, true);
    ASSERT_TRUE(d.ok());
    auto build = ml_nj_start_tree(*d, s.names);
    ASSERT_TRUE(build.ok());
    ASSERT_EQ(build->size(), 23u);
    auto reference = distance_matrix_nj(*d, s.names);
    ASSERT_TRUE(reference.ok());
    // The rendered build has no terminator, so ";" is added before comparing with the matrix form.
    EXPECT_EQ(render_nj_newick(*build, build->size() - 1) + ";", *reference);

    // Pool and no pool, p and JC: the same matrices.
    auto pool = fresh_thread_pool(3);
    // A thread pool must not change the distances for either choice of the last flag, so the raw
    // matrices are compared exactly.
    for (bool jc : {false, true}) {
        auto a = ml_start_distances(s.view(), 12, 1, nullptr, jc);
        auto b = ml_start_distances(s.view(), 12, 1, *pool, jc);
        EXPECT_EQ(a->raw(), b->raw());
    }
}

// Each make_join takes two child indices, then their two lengths: a zero or NaN length becomes
// 1e-8 and the root keeps 0.
TEST(MlSearch, ConversionFloorsLengthsAndKeepsIndices) {
    std::vector<NjNode> build{NjNode::make_leaf("a"), NjNode::make_leaf("b"), NjNode::make_leaf("c"),
                              NjNode::make_join(0, 1, 0.0, 0.5), NjNode::make_join(3, 2, std::nan(""), 2.0)};
    auto t = nj_build_to_ml_tree(build);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->root, 4u);
    EXPECT_EQ(t->nodes[0].branch_length, 1e-8);
    EXPECT_EQ(t->nodes[1].branch_length, 0.5);
    EXPECT_EQ(t->nodes[3].branch_length, 1e-8);
    EXPECT_EQ(t->nodes[2].branch_length, 2.0);
    EXPECT_EQ(t->nodes[4].branch_length, 0.0);
    EXPECT_EQ(t->nodes[2].taxon, 2u);
    EXPECT_EQ(*render_ml_newick(*t, 4), "((a:0.0000000100,b:0.5000000000):0.0000000100,c:2.0000000000)");
    std::vector<NjNode> bad = build;
    // A join that names the same child twice is rejected with its own message.
    bad[4] = NjNode::make_join(3, 3, 1.0, 1.0);
    EXPECT_EQ(nj_build_to_ml_tree(bad).error().text(), kMsgConvertRepeated);
}

TEST(MlSearch, SplitsAreCanonical) {
    // 3 of 12 taxa: the cluster itself; 9 of 12: the complement, which has 3 bits.
    SplitMask three{0b111};
    EXPECT_EQ(*canonical_split(three, 12), three);
    SplitMask nine{0b111111111000};
    EXPECT_EQ(*canonical_split(nine, 12), (SplitMask{0b111}));
    // The empty mask and the mask of all 12 taxa split nothing, so neither has a canonical form.
    EXPECT_FALSE(canonical_split(SplitMask{0}, 12));
    EXPECT_FALSE(canonical_split(SplitMask{0xfff}, 12));
    // Equal sides: the smaller first word.
    EXPECT_EQ(*canonical_split(SplitMask{0b111000}, 6), (SplitMask{0b000111}));
    // 70 taxa: bits past n are cleared in the complement.
    SplitMask big{~uint64_t{0}, 0x3e};
    // The 70-bit mask sets taxa 0..63 and 65..69; its complement is taxon 64 alone, bit 0 of the
    // second word, which is the smaller side.
    EXPECT_EQ(*canonical_split(big, 70), (SplitMask{0, 0x1}));
}

// With rows cut to 2, the exact search gives three nodes whose two leaf lengths are equal; asking
// for one sample fails at the start.
TEST(MlSearch, TwoAndThreeTaxa) {
    const Simulated s = simulate(3, 200, 5, 0.05, 0.2);
    AlignmentView two = s.view();
    two.rows = 2;
    auto t2 = ml_tree_search(two, s.names, 2, 1, nullptr, MlMode::Exact);
    ASSERT_TRUE(t2.ok());
    ASSERT_EQ(t2->nodes.size(), 3u);
    EXPECT_EQ(t2->nodes[0].branch_length, t2->nodes[1].branch_length);
    auto t3 = ml_tree_search(s.view(), s.names, 3, 1, nullptr, MlMode::Approx);
    ASSERT_TRUE(t3.ok());
    EXPECT_EQ(t3->nodes.size(), 5u);
    auto t1 = ml_tree_search(two, s.names, 1, 1, nullptr, MlMode::Approx);
    EXPECT_EQ(t1.error().text(), kMsgNjInitTwoSamples);
}

// With 3000 sites and these lengths, both modes must find the true splits and score at least the
// start tree's log-likelihood.
TEST(MlSearch, ApproxAndExactRecoverTheTrueTree) {
    for (size_t n : {size_t{16}, size_t{40}}) {
        const Simulated s = simulate(n, 3000, static_cast<uint32_t>(n), 0.03, 0.25);
        auto d = ml_start_distances(s.view(), n, 1, nullptr, false);
        auto start = nj_build_to_ml_tree(*ml_nj_start_tree(*d, s.names));
        const double start_l = *ml_total_log_likelihood(*start, s.view(), all_sites(s.cols), nullptr);
        for (MlMode mode : {MlMode::Approx, MlMode::Exact}) {
            auto t = ml_tree_search(s.view(), s.names, n, 1, nullptr, mode);
            ASSERT_TRUE(t.ok());
            EXPECT_EQ(rf_distance(*t, s.truth, n), 0u) << n;
            const double l = *ml_total_log_likelihood(*t, s.view(), all_sites(s.cols), nullptr);
            EXPECT_GE(l, start_l) << n;
        }
    }
}

// The terminal length of 0.6 is far above the internal range of 0.01 to 0.03.
TEST(MlSearch, ExactRepairsAWrongStartAndIsThreadIndependent) {
    // Long terminal edges make the p-distance start tree wrong; the likelihood search lowers its RF.
    const size_t n = 20;
    const Simulated s = simulate(n, 1500, 77, 0.01, 0.03, 0.6);
    auto d = ml_start_distances(s.view(), n, 1, nullptr, false);
    auto start = nj_build_to_ml_tree(*ml_nj_start_tree(*d, s.names));
    // Taken from the start tree before the search, as the bound that the exact result must not
    // exceed.
    const size_t rf_start = rf_distance(*start, s.truth, n);
    auto exact = ml_tree_search(s.view(), s.names, n, 1, nullptr, MlMode::Exact);
    ASSERT_TRUE(exact.ok());
    EXPECT_LE(rf_distance(*exact, s.truth, n), rf_start);
    auto pool = fresh_thread_pool(4);
    // Thresholds of 1 site push the cache and likelihood work onto the pool even at this size;
    // they are unset right after the call so that later tests do not see them.
    env_set("TAVREL_ML_CACHE_PAR_MIN_SITES", "1");
    env_set("TAVREL_ML_LOGLIK_PAR_MIN_SITES", "1");
    auto par = ml_tree_search(s.view(), s.names, n, 1, *pool, MlMode::Exact);
    env_unset("TAVREL_ML_CACHE_PAR_MIN_SITES");
    env_unset("TAVREL_ML_LOGLIK_PAR_MIN_SITES");
    ASSERT_TRUE(par.ok());
    // Compares the rendered Newick text, so topology and every printed length must match the
    // serial run.
    EXPECT_EQ(*render_ml_newick(*par, par->root), *render_ml_newick(*exact, exact->root));
}
