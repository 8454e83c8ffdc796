// The Jukes–Cantor likelihood engine: closed forms, a brute-force sum over internal states, the cache against the
// uncached pass, the path re-evaluation, outside vectors, the optimisers and the distance test of an edge.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "stats/tree/ml_engine.hpp"

#include "ml_sim.hpp"

using namespace tavrel;
using namespace tavrel::tree;

namespace {

// Alignment rows held as strings.
struct TestAlignment {
    // Rows concatenated in order; every row is taken to be as long as the first.
    std::vector<uint8_t> bytes;
    size_t rows = 0, cols = 0;
    explicit TestAlignment(const std::vector<std::string>& r) : rows(r.size()), cols(r.empty() ? 0 : r[0].size()) {
        for (const auto& s : r) bytes.insert(bytes.end(), s.begin(), s.end());
    }
    // Row stride is cols and column stride 1, so at(r, c) reads bytes[r * cols + c].
    AlignmentView view() const { return {bytes.data(), rows, cols, static_cast<ptrdiff_t>(cols), 1}; }
};

TestAlignment random_alignment(size_t rows, size_t cols, uint32_t seed, bool ambiguity = true) {
    std::mt19937 g(seed);
    // The ambiguous set adds ambiguity codes, lower case, U and a gap, with ACGT repeated so plain
    // bases are drawn more often.
    const std::string letters = ambiguity ? "ACGTACGTACGTACGTRYNacgu-" : "ACGT";
    std::vector<std::string> r(rows, std::string(cols, 'A'));
    // Related rows: each row copies the previous one with some changes, so the tree has signal.
    for (size_t i = 0; i < rows; ++i)
        for (size_t c = 0; c < cols; ++c)
            r[i][c] = (i > 0 && g() % 3 != 0) ? r[i - 1][c] : letters[g() % letters.size()];
    return TestAlignment(r);
}

// A random rooted binary tree over n taxa with random lengths: leaves 0..n-1, joins after them, root last.
MlTree random_tree(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> len(0.01, 0.4);
    return mltest::random_join_tree(n, g, len, "t");
}

std::vector<size_t> all_sites(size_t n) {
    std::vector<size_t> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = i;
    return s;
}

// Jukes–Cantor transition probability: the same entry when the states match, the diff entry
// otherwise.
double p_jc(double t, double rate, int from, int to) {
    const JcBranch b = jc_branch(t, rate);
    return from == to ? b.same : b.diff;
}

// Sum over every assignment of states to the internal nodes (no scaling, no pruning): the likelihood of a site.
double brute_force_site(const MlTree& t, const AlignmentView& aln, size_t c, double rate) {
    std::vector<size_t> internal;
    for (size_t v = 0; v < t.nodes.size(); ++v)
        if (t.nodes[v].internal()) internal.push_back(v);
    std::vector<int> state(t.nodes.size(), 0);
    // 4^k combinations for k internal nodes; with 6 taxa there are 5 internal nodes and 1024
    // combinations, so this is only fit for small trees.
    const size_t combos = size_t{1} << (2 * internal.size());
    double total = 0.0;
    for (size_t code = 0; code < combos; ++code) {
        // Two bits of code per internal node select its state 0..3.
        for (size_t i = 0; i < internal.size(); ++i) state[internal[i]] = static_cast<int>((code >> (2 * i)) & 3);
        // Root prior of 1/4 for whichever state the root takes.
        double prod = 0.25;
        for (size_t v = 0; v < t.nodes.size(); ++v) {
            const MlNode& n = t.nodes[v];
            // The root has no branch of its own; its state enters only through its children.
            if (!n.parent) continue;
            const int s = state[*n.parent];
            if (n.internal()) {
                prod *= p_jc(n.branch_length, rate, s, state[v]);
            } else {
                // A leaf is summed over the four bases weighted by its leaf vector, so an
                // ambiguous letter adds several terms.
                const Vec4& leaf = leaf_vector(aln.at(*n.taxon, c));
                double sum = 0.0;
                for (int y = 0; y < 4; ++y) sum += p_jc(n.branch_length, rate, s, y) * leaf[y];
                prod *= sum;
            }
        }
        total += prod;
    }
    return std::log(total);
}

// Unsets each recorded name when it leaves scope, so the thresholds set in a test do not leak into
// later tests.
struct EnvGuard {
    std::vector<std::string> names;
    void set(const char* name, const std::string& v) {
        env_set(name, v);
        names.push_back(name);
    }
    ~EnvGuard() {
        for (const auto& n : names) env_unset(n.c_str());
    }
};

}  // namespace

TEST(MlEngine, LeafVectorsAndBranchRule) {
    // Vectors are in A, C, G, T order: lower case counts as upper case, U as T, Y as C or T, and X
    // or a gap allow every base.
    EXPECT_EQ(leaf_vector('a'), (Vec4{1, 0, 0, 0}));
    EXPECT_EQ(leaf_vector('U'), (Vec4{0, 0, 0, 1}));
    EXPECT_EQ(leaf_vector('y'), (Vec4{0, 1, 0, 1}));
    EXPECT_EQ(leaf_vector('X'), (Vec4{1, 1, 1, 1}));
    EXPECT_EQ(leaf_vector('-'), (Vec4{1, 1, 1, 1}));
    // Zero, negative, NaN and infinite lengths all fall back to a length of 1e-8 in exp(-4 t r /
    // 3).
    const double floor_e = std::exp(-4.0 * 1e-8 / 3.0);
    for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(jc_branch_factor(bad, 1.0), floor_e) << bad;
    // A length of 50 is expected to give exp(-40 / 3) = exp(-4 × 10 / 3), that is, the length
    // counts as 10.
    EXPECT_EQ(jc_branch_factor(50.0, 1.0), std::exp(-40.0 / 3.0));
    // The rate multiplies the length: 2 × 3 = 6 in the exponent.
    EXPECT_EQ(jc_branch_factor(2.0, 3.0), std::exp(-4.0 * 6.0 / 3.0));
}

TEST(MlEngine, OneAndTwoLeafClosedForms) {
    // Four sites: A/A, N/G, g/g and -/T.
    TestAlignment aln({"ANg-", "AGgT"});
    MlTree one;
    one.nodes.resize(1);
    one.nodes[0].taxon = 0;
    // A lone leaf: each site's likelihood is just 1/4 times the sum of its leaf vector.
    auto c1 = build_jc_site_cache(one, aln.view(), all_sites(4), nullptr);
    ASSERT_TRUE(c1.ok());
    auto u1 = ml_total_log_likelihood(one, aln.view(), all_sites(4), nullptr);
    ASSERT_TRUE(u1.ok());
    // A, N, g, -: ln 0.25, 0, ln 0.25, 0.
    EXPECT_NEAR(c1->total_log_likelihood, 2 * std::log(0.25), 1e-12);
    EXPECT_NEAR(*u1, 2 * std::log(0.25), 1e-12);

    MlTree two;
    two.nodes.resize(3);
    // Root 2 joins leaves 0 and 1, with branches of 0.1 and 0.35.
    two.root = 2;
    two.nodes[2].left = 0;
    two.nodes[2].right = 1;
    for (size_t i = 0; i < 2; ++i) {
        two.nodes[i].taxon = i;
        two.nodes[i].parent = 2;
    }
    two.nodes[0].branch_length = 0.1;
    two.nodes[1].branch_length = 0.35;
    const JcBranch b1 = jc_branch(0.1, 1.0), b2 = jc_branch(0.35, 1.0);
    // Equal leaf states: the root matches both (same × same) or differs from both in 3 ways (diff
    // × diff).
    const double same = std::log(0.25 * (b1.same * b2.same + 3 * b1.diff * b2.diff));
    // Unequal states: the root matches one leaf or the other, or is one of the 2 remaining bases.
    const double diff = std::log(0.25 * (b1.same * b2.diff + b1.diff * b2.same + 2 * b1.diff * b2.diff));
    // Sites: A/A same, N/G all-ones on one side (ln 0.25), g/g same, -/T (ln 0.25).
    const double expect = same + std::log(0.25) + same + std::log(0.25);
    auto c2 = build_jc_site_cache(two, aln.view(), all_sites(4), nullptr);
    ASSERT_TRUE(c2.ok());
    // The cache stores float partials, so it gets a looser tolerance than the uncached total.
    EXPECT_NEAR(c2->total_log_likelihood, expect, 1e-6);
    EXPECT_NEAR(*ml_total_log_likelihood(two, aln.view(), all_sites(4), nullptr), expect, 1e-12);
    TestAlignment ag({"A", "G"});
    EXPECT_NEAR(*ml_total_log_likelihood(two, ag.view(), all_sites(1), nullptr), diff, 1e-12);
    // Both lengths at the floor: ln 0.25 for equal bases.
    two.nodes[0].branch_length = 0.0;
    two.nodes[1].branch_length = -3.0;
    TestAlignment aa({"A", "A"});
    EXPECT_NEAR(*ml_total_log_likelihood(two, aa.view(), all_sites(1), nullptr), std::log(0.25), 1e-7);
}

TEST(MlEngine, CacheAndUncachedMatchBruteForce) {
    const size_t n = 6, m = 40;
    TestAlignment aln = random_alignment(n, m, 7);
    MlTree t = random_tree(n, 11);
    std::vector<double> rates(m);
    // Every fifth site gets rate 0; the others range from 0.3 to 0.9 in steps of 0.1.
    for (size_t c = 0; c < m; ++c) rates[c] = (c % 5 == 0) ? 0.0 : 0.3 + 0.1 * static_cast<double>(c % 7);
    double brute = 0.0;
    // usable_rate is applied here so the brute force sees the same rates as the engine.
    for (size_t c = 0; c < m; ++c) brute += brute_force_site(t, aln.view(), c, usable_rate(rates[c]));
    auto uncached = ml_total_log_likelihood(t, aln.view(), all_sites(m), nullptr, rates);
    auto cache = build_jc_site_cache(t, aln.view(), all_sites(m), nullptr, rates);
    ASSERT_TRUE(uncached.ok());
    ASSERT_TRUE(cache.ok());
    EXPECT_NEAR(*uncached, brute, 1e-9 * std::abs(brute));
    EXPECT_NEAR(cache->total_log_likelihood, brute, 1e-6 * std::abs(brute));
    EXPECT_EQ(cache->site_rates[0], 1.0);  // rate 0 counts as 1

    // Repeated columns give one entry each; an empty list a total of 0.
    auto rep = build_jc_site_cache(t, aln.view(), {3, 3, 3}, nullptr);
    EXPECT_NEAR(rep->total_log_likelihood, 3 * brute_force_site(t, aln.view(), 3, 1.0), 1e-5);
    // An empty site list totals exactly 0.
    EXPECT_EQ(build_jc_site_cache(t, aln.view(), {}, nullptr)->total_log_likelihood, 0.0);
}

TEST(MlEngine, Errors) {
    TestAlignment aln = random_alignment(4, 5, 1);
    MlTree t = random_tree(4, 2);
    auto expect_msg = [](const auto& r, std::string_view text) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), text);
    };
    // An empty tree is refused before any site is read.
    expect_msg(build_jc_site_cache(MlTree{}, aln.view(), {0}, nullptr), kMsgEmptyTreeCache);
    // Site 5 is past the 5 columns.
    expect_msg(build_jc_site_cache(t, aln.view(), {5}, nullptr), kMsgCacheSiteRange);
    const std::vector<double> short_rates(3, 1.0);
    // With only three rates, site 4 has no rate in the cache, which is an error there.
    expect_msg(build_jc_site_cache(t, aln.view(), {1, 4}, nullptr, short_rates), kMsgCacheRateRange);
    expect_msg(ml_total_log_likelihood(t, aln.view(), std::vector<size_t>{5}, nullptr), kMsgSiteRange);
    // A short rate list is no error for the uncached total.
    EXPECT_TRUE(ml_total_log_likelihood(t, aln.view(), std::vector<size_t>{4}, nullptr, short_rates).ok());
    MlTree bad = t;
    // Taxon 4 is past the 4 rows.
    bad.nodes[0].taxon = 4;
    expect_msg(build_jc_site_cache(bad, aln.view(), {0}, nullptr), kMsgCacheLeafRange);
    expect_msg(ml_total_log_likelihood(bad, aln.view(), std::vector<size_t>{0}, nullptr), kMsgLeafRange);
    bad.nodes[0].taxon.reset();
    expect_msg(build_jc_site_cache(bad, aln.view(), {0}, nullptr), kMsgCacheLeafMissing);
    expect_msg(ml_total_log_likelihood(bad, aln.view(), std::vector<size_t>{0}, nullptr), kMsgLeafMissing);
    bad = t;
    // Root index 99 is past the node list.
    bad.root = 99;
    expect_msg(build_jc_site_cache(bad, aln.view(), {0}, nullptr), kMsgRootOutOfRange);
    expect_msg(ml_total_log_likelihood(bad, aln.view(), std::vector<size_t>{0}, nullptr), kMsgRootOutOfRange);
}

TEST(MlEngine, PathReevaluation) {
    const size_t n = 12, m = 300;
    TestAlignment aln = random_alignment(n, m, 3);
    MlTree t = random_tree(n, 5);
    auto cache = build_jc_site_cache(t, aln.view(), all_sites(m), nullptr);
    ASSERT_TRUE(cache.ok());
    CacheEvalWorkspace ws;
    // An empty affected list returns the cached total exactly.
    EXPECT_EQ(*cache_eval_affected(t, *cache, {}, ws), cache->total_log_likelihood);

    auto post = ml_postorder(t);
    std::vector<size_t> internal;
    for (size_t v : *post)
        if (t.nodes[v].internal()) internal.push_back(v);
    // Listing every internal node in postorder recomputes the whole tree, so the result matches
    // the cached total within float precision.
    auto all = cache_eval_affected(t, *cache, internal, ws);
    EXPECT_NEAR(*all, cache->total_log_likelihood, 1e-6 * std::abs(*all));
    // The workspace slots are back at kNone after the call, so the same workspace can be reused.
    for (size_t s : ws.slot) EXPECT_EQ(s, CacheEvalWorkspace::kNone);

    // A changed branch: its internal ancestors give the uncached total of the changed tree.
    MlTree changed = t;
    changed.nodes[2].branch_length *= 3.0;
    // Only the internal ancestors of node 2 have partials that depend on its branch length.
    const auto path = internal_ancestors(changed.nodes, 2);
    auto re = cache_eval_affected(changed, *cache, path, ws);
    auto full = ml_total_log_likelihood(changed, aln.view(), all_sites(m), nullptr);
    EXPECT_NEAR(*re, *full, 1e-6 * std::abs(*full));

    // An NNI: c (internal) and every ancestor of p.
    auto edges = nni_candidate_edges(t.nodes);
    ASSERT_FALSE(edges.empty());
    const NniEdge e = edges[0];
    MlTree moved = t;
    ASSERT_TRUE(nni_swap(moved.nodes, e.p, e.c, e.a).ok());
    // Both c and p change children in the swap, so they come first, then p's ancestors from the
    // bottom up.
    std::vector<size_t> nni_path{e.c, e.p};
    for (size_t v : internal_ancestors(moved.nodes, e.p)) nni_path.push_back(v);
    auto q = cache_eval_affected(moved, *cache, nni_path, ws);
    auto qfull = ml_total_log_likelihood(moved, aln.view(), all_sites(m), nullptr);
    EXPECT_NEAR(*q, *qfull, 1e-6 * std::abs(*qfull));

    // A leaf in the list is an error and the slots are reset all the same.
    std::vector<size_t> with_leaf{t.root, 0};
    auto err = cache_eval_affected(t, *cache, with_leaf, ws);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().text(), kMsgAffectedNotInternal);
    for (size_t s : ws.slot) EXPECT_EQ(s, CacheEvalWorkspace::kNone);
}

TEST(MlEngine, ThreadThresholdsGiveIdenticalResults) {
    const size_t n = 9;
    MlTree t = random_tree(n, 21);
    EnvGuard env;
    // Site counts on each side of the threshold of 128.
    for (size_t m : {size_t{127}, size_t{128}}) {
        TestAlignment aln = random_alignment(n, m, 4);
        // The thresholds are set at 128, then far above any m, then at 1 with a pool; all three
        // runs must agree bit for bit, outside vectors included.
        env.set(kEnvCacheParMinSites, "128");
        env.set(kEnvUpParMinSites, "128");
        auto c_default = build_jc_site_cache(t, aln.view(), all_sites(m), nullptr);
        auto o_default = ml_outside_partials(t, *c_default, nullptr);
        env.set(kEnvCacheParMinSites, "1000000");
        env.set(kEnvUpParMinSites, "1000000");
        auto c_seq = build_jc_site_cache(t, aln.view(), all_sites(m), nullptr);
        auto o_seq = ml_outside_partials(t, *c_seq, nullptr);
        env.set(kEnvCacheParMinSites, "1");
        env.set(kEnvUpParMinSites, "1");
        auto pool = fresh_thread_pool(4);
        ASSERT_TRUE(pool.ok());
        auto c_par = build_jc_site_cache(t, aln.view(), all_sites(m), *pool);
        auto o_par = ml_outside_partials(t, *c_par, *pool);
        EXPECT_EQ(c_default->total_log_likelihood, c_seq->total_log_likelihood);
        EXPECT_EQ(c_par->total_log_likelihood, c_seq->total_log_likelihood);
        EXPECT_EQ(c_par->partials, c_seq->partials);
        EXPECT_EQ(*o_default, *o_seq);
        EXPECT_EQ(*o_par, *o_seq);
    }
    // 16383 and 16384 sit on each side of the likelihood threshold of 16384.
    for (size_t m : {size_t{16383}, size_t{16384}}) {
        TestAlignment aln = random_alignment(n, m, 6);
        env.set(kEnvLoglikParMinSites, "16384");
        auto a = ml_total_log_likelihood(t, aln.view(), all_sites(m), nullptr);
        env.set(kEnvLoglikParMinSites, "1");
        // The pool from fresh_thread_pool is dereferenced without a check.
        auto b = ml_total_log_likelihood(t, aln.view(), all_sites(m), *fresh_thread_pool(3));
        env.set(kEnvLoglikParMinSites, "100000000");
        auto c = ml_total_log_likelihood(t, aln.view(), all_sites(m), nullptr);
        EXPECT_EQ(*a, *c);
        EXPECT_EQ(*b, *c);
    }
}

// Outside vectors against a brute-force sum over the states of the nodes outside each subtree.
TEST(MlEngine, OutsideVectorsMatchBruteForce) {
    // 5 taxa give 4 internal nodes, so 256 state combinations for each node, state and site.
    const size_t n = 5, m = 12;
    TestAlignment aln = random_alignment(n, m, 8);
    MlTree t = random_tree(n, 9);
    auto cache = build_jc_site_cache(t, aln.view(), all_sites(m), nullptr);
    auto out = ml_outside_partials(t, *cache, nullptr);
    ASSERT_TRUE(out.ok());
    const size_t N = t.nodes.size();
    std::vector<size_t> internal;
    for (size_t v = 0; v < N; ++v)
        if (t.nodes[v].internal()) internal.push_back(v);
    // True when w is v or a descendant of v, found by walking parents from w.
    auto in_subtree = [&](size_t w, size_t v) {
        for (std::optional<size_t> u = w; u; u = t.nodes[*u].parent)
            if (*u == v) return true;
        return false;
    };
    for (size_t c = 0; c < m; ++c) {
        for (size_t v = 0; v < N; ++v) {
            Vec4 expect{};
            for (int x = 0; x < 4; ++x) {
                double total = 0.0;
                const size_t combos = size_t{1} << (2 * internal.size());
                for (size_t code = 0; code < combos; ++code) {
                    std::vector<int> st(N, 0);
                    bool skip = false;
                    for (size_t i = 0; i < internal.size(); ++i) {
                        st[internal[i]] = static_cast<int>((code >> (2 * i)) & 3);
                        // Nodes strictly inside v's subtree are summed out: keep one state for them.
                        if (internal[i] != v && in_subtree(internal[i], v) && st[internal[i]] != 0) skip = true;
                    }
                    // An internal v must hold state x in every counted combination.
                    if (t.nodes[v].internal() && st[v] != x) skip = true;
                    if (skip) continue;
                    // A leaf v takes state x directly; its letter is ignored, since the outside
                    // vector leaves out v's own data.
                    if (!t.nodes[v].internal()) st[v] = x;
                    double prod = 0.25;
                    for (size_t w = 0; w < N; ++w) {
                        const MlNode& nw = t.nodes[w];
                        if (!nw.parent) continue;
                        // Branches inside v's subtree are left out; v's own branch is kept, from
                        // its parent's state to x.
                        if (in_subtree(w, v) && w != v) continue;
                        const int s = st[*nw.parent];
                        if (nw.internal() || w == v) {
                            prod *= p_jc(nw.branch_length, 1.0, s, st[w]);
                        } else {
                            const Vec4& leaf = leaf_vector(aln.view().at(*nw.taxon, c));
                            double sum = 0.0;
                            for (int y = 0; y < 4; ++y) sum += p_jc(nw.branch_length, 1.0, s, y) * leaf[y];
                            prod *= sum;
                        }
                    }
                    total += prod;
                }
                expect[x] = total;
            }
            // The root's outside vector is the uniform prior.
            if (v == t.root) expect = {0.25, 0.25, 0.25, 0.25};
            const double mx = max_entry(expect);
            for (int x = 0; x < 4; ++x) {
                // Non-root vectors are compared after division by their largest entry; the root's
                // stays at 0.25 in each state.
                const double want = v == t.root ? 0.25 : expect[x] / mx;
                // Layout: site c, node v, state x at index (c * N + v) * 4 + x.
                EXPECT_NEAR((*out)[(c * N + v) * 4 + x], want, 1e-5) << "site " << c << " node " << v;
            }
        }
    }
}

TEST(MlEngine, OptimisersNeverLowerTheTotal) {
    const size_t n = 10, m = 200;
    // Plain bases only, with no ambiguity codes.
    TestAlignment aln = random_alignment(n, m, 12, false);
    for (bool batched : {false, true}) {
        MlTree t = random_tree(n, 13);
        // Lengths are stretched fourfold so that optimising them should gain more than one log
        // unit.
        for (auto& node : t.nodes) node.branch_length *= 4.0;
        std::vector<size_t> nodes(t.nodes.size());
        for (size_t v = 0; v < nodes.size(); ++v) nodes[v] = v;
        const double before = *ml_total_log_likelihood(t, aln.view(), all_sites(m), nullptr);
        // Three passes over every node, the root included in the list.
        Status s = batched ? optimize_local_branch_lengths_batched(t, aln.view(), all_sites(m), nodes, 3, nullptr)
                           : optimize_local_branch_lengths(t, aln.view(), all_sites(m), nodes, 3, nullptr);
        ASSERT_TRUE(s.ok());
        const double after = *ml_total_log_likelihood(t, aln.view(), all_sites(m), nullptr);
        EXPECT_GT(after, before + 1.0) << batched;
        EXPECT_EQ(t.nodes[t.root].branch_length, 0.0);  // the root is skipped
    }
    // No passes or no nodes change nothing.
    MlTree t = random_tree(n, 13);
    const MlTree copy = t;
    std::vector<size_t> one{0};
    // Zero passes with one node, then two passes with no nodes: neither may change node 0's
    // length.
    ASSERT_TRUE(optimize_local_branch_lengths(t, aln.view(), all_sites(m), one, 0, nullptr).ok());
    ASSERT_TRUE(optimize_local_branch_lengths_batched(t, aln.view(), all_sites(m), {}, 2, nullptr).ok());
    EXPECT_EQ(t.nodes[0].branch_length, copy.nodes[0].branch_length);
}

namespace {

// A hand-made cache over the five nodes G (root, 0), P (1), sibling (2), first (3), second (4), with branch
// lengths at the floor, and the outside vector of G given per site.
struct QuartetFixture {
    MlTree tree;
    JcSiteCache cache;
    std::vector<float> outside;
    QuartetFixture(const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
        tree.nodes.resize(5);
        tree.root = 0;
        tree.nodes[0].left = 1;
        tree.nodes[0].right = 2;
        tree.nodes[1].left = 3;
        tree.nodes[1].right = 4;
        tree.nodes[1].parent = tree.nodes[2].parent = 0;
        tree.nodes[3].parent = tree.nodes[4].parent = 1;
        const size_t S = a.size();
        // Five nodes; partials and outside hold S × 5 × 4 floats, scales S × 5.
        cache.n_nodes = 5;
        cache.sites = all_sites(S);
        cache.site_rates.assign(S, 1.0);
        cache.partials.assign(S * 5 * 4, 0.0f);
        cache.scales.assign(S * 5, 0.0f);
        outside.assign(S * 5 * 4, 0.0f);
        // Only the three subtrees next to the edge get partials and only G gets an outside vector;
        // every other entry stays zero.
        for (size_t k = 0; k < S; ++k) {
            // Writes the leaf vector of the letter for site k at node v.
            auto put = [&](std::vector<float>& buf, size_t v, char letter) {
                const Vec4& l = leaf_vector(static_cast<uint8_t>(letter));
                for (int x = 0; x < 4; ++x) buf[(k * 5 + v) * 4 + x] = static_cast<float>(l[x]);
            };
            put(cache.partials, 3, a[k]);
            put(cache.partials, 4, b[k]);
            put(cache.partials, 2, c[k]);
            put(outside, 0, d[k]);
        }
    }
    std::optional<QuartetVerdict> test() const {
        return quartet_distance_test(tree, cache, outside, EdgeQuartet{0, 1, 2, 3, 4});
    }
};

}  // namespace

TEST(MlEngine, QuartetDistanceVerdicts) {
    // Equal sums (all four identical): no move.
    EXPECT_FALSE(QuartetFixture("ACGT", "ACGT", "ACGT", "ACGT").test());
    // The current split fits (A=B, C=D): no move.
    EXPECT_FALSE(QuartetFixture("AAAA", "AAAA", "CCCC", "CCCC").test());
    // A with C and B with D: T1, swap `second`.
    auto t1 = QuartetFixture("AAAAAAAA", "CCCCCCCC", "AAAAAAAA", "CCCCCCCC").test();
    ASSERT_TRUE(t1);
    EXPECT_EQ(t1->swap, 4u);
    // A clear pattern gives a positive gain and a positive margin.
    EXPECT_GT(t1->gain, 0.0);
    EXPECT_GT(t1->margin, 0.0);
    // A with D and B with C: T2, swap `first`.
    auto t2 = QuartetFixture("AAAAAAAA", "CCCCCCCC", "CCCCCCCC", "AAAAAAAA").test();
    ASSERT_TRUE(t2);
    EXPECT_EQ(t2->swap, 3u);
    // No sites: no move.
    EXPECT_FALSE(QuartetFixture("", "", "", "").test());
}

TEST(MlEngine, SprClimbMovesOnlyWhileTheTestAgrees) {
    const size_t n = 8, m = 60;
    TestAlignment aln = random_alignment(n, m, 30, false);
    MlTree t = random_tree(n, 31);
    // The first candidate edge supplies p, c, a and s for the climbs below.
    auto edges = nni_candidate_edges(t.nodes);
    ASSERT_FALSE(edges.empty());
    const NniEdge e = edges[0];
    // max_moves 0 or 1: the first move only.
    for (uint64_t max_moves : {0u, 1u}) {
        MlTree c = t;
        auto r = spr_climb(c, aln.view(), all_sites(m), {}, e.p, e.c, e.a, max_moves, 0.0, nullptr);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, 1u);
        // The move leaves node a under p.
        EXPECT_EQ(c.nodes[e.a].parent, e.p);
    }
    // A failed first swap is no error and no move.
    MlTree c = t;
    // e.s takes a's place, which makes the first swap fail.
    auto r = spr_climb(c, aln.view(), all_sites(m), {}, e.p, e.c, e.s, 5, 0.0, nullptr);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0u);
}
