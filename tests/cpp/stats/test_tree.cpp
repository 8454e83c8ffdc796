// Phylogeny foundations: setting readers, tree operations, Newick text, the comparison kernel and the distance
// stores.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "stats/tree/distance.hpp"
#include "stats/tree/newick.hpp"
#include "stats/tree/nj_matrix.hpp"
#include "stats/tree/settings.hpp"
#include "stats/tree/types.hpp"
#include "testing.hpp"
#include "variants.hpp"

using namespace tavrel;
using namespace tavrel::tree;

namespace {

// Every settings test writes this one variable and unsets it at the end.
constexpr const char* kVar = "TAVREL_TEST_TREE_SETTING";

// A null value means the variable is unset, which lets the case tables cover an absent variable
// next to string values.
void set_or_unset(const char* value) {
    if (value == nullptr) {
        env_unset(kVar);
    } else {
        env_set(kVar, value);
    }
}

// A tree of three leaves: root 0 with children leaf A (1) and internal 2; 2 has leaves B (3) and C (4).
MlTree small_tree() {
    MlTree t;
    t.nodes.resize(5);
    t.root = 0;
    t.nodes[0].left = 1;
    t.nodes[0].right = 2;
    // Each leaf is built in aggregate order: parent, no left or right child, taxon index, name and
    // branch length. The root keeps its default parent.
    t.nodes[1] = MlNode{0, std::nullopt, std::nullopt, 0, "A", 0.0123456789};
    t.nodes[2].parent = 0;
    t.nodes[2].left = 3;
    t.nodes[2].right = 4;
    t.nodes[2].branch_length = 0.05;
    t.nodes[3] = MlNode{2, std::nullopt, std::nullopt, 1, "B", 0.1};
    t.nodes[4] = MlNode{2, std::nullopt, std::nullopt, 2, "C", 0.2};
    return t;
}

// A caterpillar: internal node k (k = 0 .. n-2) has leaf children, the last one two leaves.
MlTree caterpillar(size_t leaves) {
    MlTree t;
    // A rooted binary tree with n leaves has n−1 internal nodes, so nodes 0..n−2 are internal and
    // nodes n−1..2n−2 are leaves.
    const size_t internal = leaves - 1;
    t.nodes.resize(internal + leaves);
    for (size_t k = 0; k < internal; ++k) {
        const size_t leaf = internal + k;
        // Each internal node's right child is the next internal node, except for the last internal
        // node, whose right child is the final leaf. For example, with 6 leaves node 4 gets leaves
        // 9 and 10.
        const size_t next = k + 1 < internal ? k + 1 : internal + leaves - 1;
        t.nodes[k].left = leaf;
        t.nodes[k].right = next;
        t.nodes[leaf].parent = k;
        t.nodes[next].parent = k;
    }
    // Leaf l is named L<l>, has taxon l and a branch length of 1. Node 0 never gets a parent, so
    // it serves as the root.
    for (size_t l = 0; l < leaves; ++l) {
        t.nodes[internal + l].name = "L" + std::to_string(l);
        t.nodes[internal + l].taxon = l;
        t.nodes[internal + l].branch_length = 1.0;
    }
    return t;
}

std::string align_text(const std::vector<std::string>& rows, std::vector<uint8_t>& keep, AlignmentView& v) {
    // This concatenates the rows into keep, so the view points into keep and stays valid only
    // while keep is unchanged. The first row's length sets the width and the step between rows, so
    // every row must have that length.
    keep.clear();
    for (const auto& r : rows) keep.insert(keep.end(), r.begin(), r.end());
    v = AlignmentView{keep.data(), rows.size(), rows.empty() ? 0 : rows[0].size(),
                      static_cast<ptrdiff_t>(rows.empty() ? 0 : rows[0].size()), 1};
    // The returned string is always empty, and the callers ignore it.
    return {};
}

std::vector<std::string> random_rows(size_t taxa, size_t sites, unsigned seed) {
    std::mt19937 gen(seed);
    const char letters[] = "ACGTacgtNRY-";
    std::vector<std::string> rows(taxa, std::string(sites, 'A'));
    for (auto& r : rows)
        for (auto& c : r) c = letters[gen() % 12];
    return rows;
}

}  // namespace

// ---- settings -------------------------------------------------------------------------------------------------

TEST(TreeSettings, UsizeReader) {
    struct Case {
        const char* value;
        uint64_t want;
    };
    // Surrounding whitespace, including a no-break space and an em space, is accepted, and so is a
    // leading plus. A minus sign, trailing text, a decimal point, a bare sign, blank text or a
    // value one past UINT64_MAX all give the default 7. By contrast, 0 and UINT64_MAX are read
    // exactly.
    const Case cases[] = {{" 12 ", 12},  {"+12", 12},         {"-1", 7},  {"12abc", 7}, {"1.5", 7},
                          {"+", 7},      {"", 7},             {"  ", 7},  {"0", 0},     {"18446744073709551616", 7},
                          {"\u00a012\u2003", 12}, {"18446744073709551615", UINT64_MAX}, {nullptr, 7}};
    for (const Case& c : cases) {
        set_or_unset(c.value);
        EXPECT_EQ(env_usize_or(kVar, 7), c.want) << (c.value ? c.value : "(unset)");
    }
    env_unset(kVar);
}

TEST(TreeSettings, FloatAndBoolReaders) {
    set_or_unset("1e-3");
    EXPECT_EQ(env_f64_or(kVar, 5.0), 0.001);
    set_or_unset(" -2.5 ");
    EXPECT_EQ(env_f64_or(kVar, 5.0), -2.5);
    set_or_unset("nan");
    EXPECT_TRUE(std::isnan(env_f64_or(kVar, 5.0)));
    // A hexadecimal prefix, empty text, a truncated exponent and a doubled sign all fall back to
    // 5.0. In contrast, "nan" is read above as NaN rather than falling back.
    for (const char* bad : {"abc", "0x10", "", "1e", "--1"}) {
        set_or_unset(bad);
        EXPECT_EQ(env_f64_or(kVar, 5.0), 5.0) << bad;
    }
    struct Case {
        const char* value;
        bool dflt, want;
    };
    // Case-insensitive yes, on, 1, y and true read as true, and 0, no and false read as false.
    // Unrecognised text such as "" or "maybe" gives false even when the default is true, so only
    // an unset variable returns the default.
    const Case bools[] = {{"YES", false, true}, {" On ", false, true}, {"1", false, true},  {"y", false, true},
                          {"true", false, true}, {"0", true, false},   {"no", true, false}, {"false", true, false},
                          {"", true, false},     {"maybe", true, false}, {nullptr, true, true}, {nullptr, false, false}};
    for (const Case& c : bools) {
        set_or_unset(c.value);
        EXPECT_EQ(env_bool_or(kVar, c.dflt), c.want) << (c.value ? c.value : "(unset)");
    }
    env_unset(kVar);
}

TEST(TreeSettings, BootstrapSeedAndThreads) {
    env_unset(kEnvBootstrapSeed);
    // When the variable is unset, the seed takes its built-in value. A set value of 0 is honoured
    // and is not treated as absent.
    EXPECT_EQ(ml_bootstrap_seed(), 20260321u);
    env_set(kEnvBootstrapSeed, "0");
    EXPECT_EQ(ml_bootstrap_seed(), 0u);
    env_unset(kEnvBootstrapSeed);
    EXPECT_EQ(resolve_thread_count(3), 3u);
    // A request of 0 threads resolves to at least one thread.
    EXPECT_GE(resolve_thread_count(0), 1u);
    EXPECT_EQ(distance_matrix_overflow_error().text(), "distance matrix size overflow");
}

TEST(TreeSettings, CallPool) {
    // A single worker needs no pool, so the result is ok but holds a null pointer.
    auto none = call_worker_pool(1);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->get(), nullptr);
    auto two = call_worker_pool(2);
    ASSERT_TRUE(two.ok());
    EXPECT_EQ((*two)->workers(), 2u);
    auto again = call_worker_pool(2);
    ASSERT_TRUE(again.ok());
    EXPECT_NE(again->get(), two->get());  // never cached
    // A billion workers cannot be started, so the call reports a Value error. Calling rfind at
    // position 0 checks that the message starts with the quoted prefix.
    auto huge = call_worker_pool(1000000000);
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().kind(), ErrorKind::Value);
    EXPECT_EQ(huge.error().text().rfind("failed to create thread pool: cannot start 1000000000 worker threads", 0),
              0u);
}

// ---- tree types ---------------------------------------------------------------------------------------------

TEST(TreeTypes, TotalOrderKey) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = INFINITY;
    // Negative NaN sorts below −∞, positive NaN sorts above +∞, and −0 sorts strictly below +0, so
    // each neighbouring pair must compare as less.
    const std::vector<double> ascending = {-nan, -inf, -1.0, -0.0, 0.0, 1e-300, 1.0, inf, nan};
    for (size_t i = 0; i + 1 < ascending.size(); ++i)
        EXPECT_TRUE(total_order_less(ascending[i], ascending[i + 1])) << i;
}

TEST(TreeTypes, PostorderAndRootCheck) {
    MlTree t = small_tree();
    auto order = ml_postorder(t);
    ASSERT_TRUE(order.ok());
    // Children come before their parent, right subtree first: 4 and 3, then their parent 2, then
    // leaf 1, then the root 0.
    EXPECT_EQ(*order, (std::vector<size_t>{4, 3, 2, 1, 0}));
    // A root index equal to the node count is one past the end.
    t.root = t.nodes.size();
    auto bad = ml_postorder(t);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "ML tree root out of range");
}

TEST(TreeTypes, NniSwapAndUndo) {
    MlTree t = small_tree();
    const MlTree before = t;
    // p = 0, c = 2, sibling s = 1; swap with x = 3.
    ASSERT_TRUE(nni_swap(t.nodes, 0, 2, 3).ok());
    EXPECT_EQ(*t.nodes[0].left, 3u);
    EXPECT_EQ(*t.nodes[2].left, 1u);
    EXPECT_EQ(*t.nodes[3].parent, 0u);
    EXPECT_EQ(*t.nodes[1].parent, 2u);
    EXPECT_EQ(t.nodes[3].branch_length, 0.1);
    // Leaf 1 now sits under c, so swapping it back restores every parent and child link.
    ASSERT_TRUE(nni_swap(t.nodes, 0, 2, 1).ok());
    for (size_t i = 0; i < t.nodes.size(); ++i) {
        EXPECT_EQ(t.nodes[i].parent, before.nodes[i].parent) << i;
        EXPECT_EQ(t.nodes[i].left, before.nodes[i].left) << i;
        EXPECT_EQ(t.nodes[i].right, before.nodes[i].right) << i;
    }
    struct Case {
        size_t p, c, x;
        const char* msg;
    };
    const Case errors[] = {{0, 1, 3, "failed NNI swap: p/c must both be internal"},
                           {2, 0, 3, "failed NNI swap: c is not child of p"},
                           {0, 2, 1, "failed NNI swap: chosen subtree is not child of c"}};
    // Each rejected call must leave the tree as built, which is checked on the two child slots
    // that a valid swap would rewrite.
    for (const Case& c : errors) {
        MlTree u = small_tree();
        Status st = nni_swap(u.nodes, c.p, c.c, c.x);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().text(), c.msg);
        EXPECT_EQ(u.nodes[0].left, before.nodes[0].left);
        EXPECT_EQ(u.nodes[2].left, before.nodes[2].left);
    }
    // A default node has no children, so no child can be replaced in it.
    MlNode leaf;
    EXPECT_EQ(replace_child(leaf, 1, 2).error().text(), "failed NNI swap: parent is not binary internal node");
    MlNode inner;
    inner.left = 1;
    inner.right = 2;
    EXPECT_EQ(replace_child(inner, 5, 6).error().text(), "failed NNI swap: old child not found");
}

TEST(TreeTypes, CandidatesSelectionAndInternalEdges) {
    const MlTree cat = caterpillar(6);  // internal nodes 0..4, node 0 the root
    // A 6-leaf caterpillar gives one candidate per non-root internal node. The first candidate has
    // p = 0 and c = 1, plus the other nodes 5, 6 and 2.
    const auto edges = nni_candidate_edges(cat.nodes);
    ASSERT_EQ(edges.size(), 4u);  // n - 2
    EXPECT_EQ(edges[0], (NniEdge{0, 1, 5, 6, 2}));
    // Internal edges are named by their lower endpoint, which here is each internal node other
    // than the root.
    EXPECT_EQ(internal_edge_nodes(cat), (std::vector<size_t>{1, 2, 3, 4}));

    MlTree t = cat;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Branch lengths of NaN, +0, −0 and +0 on child nodes 1 to 4 exercise the ordering used when
    // fewer edges are requested than exist.
    t.nodes[1].branch_length = nan;
    t.nodes[2].branch_length = 0.0;
    t.nodes[3].branch_length = -0.0;
    t.nodes[4].branch_length = 0.0;
    EXPECT_TRUE(select_nni_edges(t, edges, 0).empty());
    EXPECT_EQ(select_nni_edges(t, edges, 4), edges);  // discovery order, unsorted
    // With a limit below the count, edges are sorted by branch length in total order and the first
    // three are kept. With a limit equal to the count, the edges are returned in discovery order.
    const auto picked = select_nni_edges(t, edges, 3);
    ASSERT_EQ(picked.size(), 3u);
    EXPECT_EQ(picked[0].c, 3u);  // -0 first
    EXPECT_EQ(picked[1].c, 2u);  // equal +0: given order
    EXPECT_EQ(picked[2].c, 4u);  // NaN last, cut off
}

// ---- Newick ---------------------------------------------------------------------------------------------------

TEST(TreeNewick, MlRenderWithSupports) {
    const MlTree t = small_tree();
    // Supports are indexed by node id. Each one is printed to three decimals after the closing
    // parenthesis of its internal node and before that node's branch length.
    std::vector<std::optional<double>> sup(5);
    sup[2] = 0.87;
    sup[0] = 1.0;  // the root never carries one
    EXPECT_EQ(*render_ml_newick(t, 0, sup) + ";",
              "(A:0.0123456789,(B:0.1000000000,C:0.2000000000)0.870:0.0500000000);");
    // 1/16 = 0.0625 is an exact binary tie, and it prints as 0.062, so a tie is not rounded up.
    sup[2] = 1.0 / 16;
    EXPECT_EQ(*render_ml_newick(t, 0, sup), "(A:0.0123456789,(B:0.1000000000,C:0.2000000000)0.062:0.0500000000)");
    std::vector<std::optional<double>> short_sup(2, 1.0);  // node 2 beyond its end
    EXPECT_EQ(*render_ml_newick(t, 0, short_sup), "(A:0.0123456789,(B:0.1000000000,C:0.2000000000):0.0500000000)");
    // Node 9 lies past the five nodes of the tree.
    EXPECT_EQ(render_ml_newick(t, 9).error().text(), "ML render encountered invalid node id");
    MlTree nameless = t;
    // Removing leaf C's name makes rendering fail instead of writing an empty label.
    nameless.nodes[4].name.reset();
    EXPECT_EQ(render_ml_newick(nameless, 0).error().text(), "ML render leaf missing name");
}

TEST(TreeNewick, NumbersAndLabels) {
    struct Case {
        double v;
        int decimals;
        const char* want;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Values use fixed decimals. −0 loses its sign, but a tiny negative value keeps it. 1e20
    // prints every integer digit, and NaN and the infinities use the spellings shown.
    const Case cases[] = {{0.0625, 3, "0.062"}, {0.0675, 3, "0.068"}, {-0.0, 10, "0.0000000000"},
                          {-1e-12, 10, "-0.0000000000"}, {1.5, 10, "1.5000000000"}, {1e20, 3, "100000000000000000000.000"},
                          {nan, 10, "NaN"}, {INFINITY, 10, "inf"}, {-INFINITY, 3, "-inf"}, {0.1, 10, "0.1000000000"}};
    for (const Case& c : cases) {
        std::string s;
        append_newick_number(s, c.v, c.decimals);
        EXPECT_EQ(s, c.want) << c.v;
    }
    // Letters, digits, underscores, dots and hyphens stay bare. A space, colon, parenthesis, comma
    // or non-ASCII byte makes the label quoted, and inside the quotes an apostrophe becomes an
    // underscore. An empty label stays empty.
    EXPECT_EQ(newick_label("Sample_1.a-b"), "Sample_1.a-b");
    EXPECT_EQ(newick_label("S 1"), "'S 1'");
    EXPECT_EQ(newick_label("O'Brien"), "'O_Brien'");
    EXPECT_EQ(newick_label("a:b"), "'a:b'");
    EXPECT_EQ(newick_label("(x,y)"), "'(x,y)'");
    EXPECT_EQ(newick_label("Jos\xc3\xa9"), "'Jos\xc3\xa9'");
    EXPECT_EQ(newick_label(""), "");
}

TEST(TreeNewick, NjRenderAndDeepCaterpillars) {
    std::vector<NjNode> nodes{NjNode::make_leaf("A"), NjNode::make_leaf("B"), NjNode::make_join(0, 1, 0.5, 0.5)};
    EXPECT_EQ(render_nj_newick(nodes, 2), "(A:0.5000000000,B:0.5000000000)");

    // With 100,000 leaves the caterpillar is 99,999 internal nodes deep. The counts confirm that
    // postorder visits every node with the root last, and that each internal node opens exactly
    // one parenthesis.
    const size_t n = 100000;
    const MlTree cat = caterpillar(n);
    auto order = ml_postorder(cat);
    ASSERT_TRUE(order.ok());
    EXPECT_EQ(order->size(), 2 * n - 1);
    EXPECT_EQ(order->back(), 0u);
    auto text = render_ml_newick(cat, 0);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->rfind("(L0:1.0000000000,(L1:1.0000000000,(", 0), 0u);
    EXPECT_EQ(std::count(text->begin(), text->end(), '('), static_cast<long>(n - 1));

    // Each join pairs the current top with the next leaf, so this builds 99,999 nested joins. The
    // last join's right child is L99999, which is why the text ends with that leaf.
    std::vector<NjNode> nj;
    for (size_t k = 0; k < n; ++k) nj.push_back(NjNode::make_leaf("L" + std::to_string(k)));
    size_t top = 0;
    for (size_t k = 1; k < n; ++k) {
        nj.push_back(NjNode::make_join(top, k, 0.25, 0.25));
        top = nj.size() - 1;
    }
    const std::string s = render_nj_newick(nj, top);
    EXPECT_EQ(std::count(s.begin(), s.end(), ')'), static_cast<long>(n - 1));
    EXPECT_EQ(s.substr(s.size() - 20), "L99999:0.2500000000)");
}

// ---- the comparison kernel and the stores -------------------------------------------------------------------

TEST(TreeDistance, CompareTaxaTable) {
    struct Case {
        const char* a;
        const char* b;
        uint64_t min_overlap;
        bool valid;
        uint64_t overlap;
        double p;
    };
    // Lower case matches upper case, and R, N, U, '-', '*' and M are never counted as observed. p
    // is the fraction of differing sites within the overlap. A pair below min_overlap is invalid
    // but still reports its overlap, and a zero overlap is invalid even when min_overlap is 0.
    const Case cases[] = {
        {"ACGT", "ACGT", 1, true, 4, 0.0},    {"acgt", "ACGT", 1, true, 4, 0.0},   {"ACGT", "CATG", 1, true, 4, 1.0},
        {"ACGTN", "ACGAR", 1, true, 4, 0.25}, {"RRRR", "ACGT", 1, false, 0, 0.0},  {"ACGT", "ACGA", 5, false, 4, 0.0},
        {"ACGT", "ACGA", 0, true, 4, 0.25},   {"", "", 1, false, 0, 0.0},          {"U-*M", "TTTT", 0, false, 0, 0.0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> keep;
        AlignmentView v;
        align_text({c.a, c.b}, keep, v);
        auto planes = build_taxon_planes(v, 2, PoolRef());
        ASSERT_TRUE(planes.ok());
        const PairComparison r = compare_taxa(*planes, 0, 1, c.min_overlap);
        EXPECT_EQ(r.valid, c.valid) << c.a << " " << c.b;
        EXPECT_EQ(r.overlap, c.overlap) << c.a << " " << c.b;
        if (r.valid) {
            EXPECT_EQ(r.p, c.p) << c.a << " " << c.b;
        }
    }
    // When every site differs, −¾·ln(1 − 4p/3) has no finite value, so the expected constant pins
    // the finite value returned instead. A default comparison gives a distance of 1 and a variance
    // of 1.
    PairComparison all_differ{true, 1.0, 10};
    EXPECT_NEAR(jc69_pair_distance(all_differ), 20.507541691512316, 1e-12);
    EXPECT_EQ(jc69_pair_distance(PairComparison{}), 1.0);
    EXPECT_EQ(pair_variance(PairComparison{}, BionjVarMode::Jc), 1.0);
}

TEST(TreeDistance, KernelVariantsMatch) {
    size_t compared = 0;
    for (size_t sites : {1, 63, 64, 65, 255, 256, 257, 1000}) {
        const auto rows = random_rows(2, sites, 5 + static_cast<unsigned>(sites));
        std::vector<uint8_t> keep;
        AlignmentView v;
        align_text(rows, keep, v);
        const TaxonBitPlanes planes = *build_taxon_planes(v, 2, PoolRef());
        // Every variant that can run must return the same overlap and mismatch counts as the
        // reference. The helper returns how many variants it compared.
        compared += tavrel::testing::expect_variants_match_reference(
            kCompareTaxaVariants,
            [&](CompareTaxaFn fn) {
                uint64_t ov = 0, m = 0;
                fn(planes.taxon(0), planes.taxon(1), planes.words(), &ov, &m);
                return std::vector<uint64_t>{ov, m};
            },
            "sites=" + std::to_string(sites));
    }
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> u(0.0, 2.0);
    for (size_t m : {1, 3, 4, 5, 9, 33}) {
        std::vector<double> rows_data(4 * m), r0(m), q(m);
        for (auto& x : rows_data) x = u(gen);
        for (auto& x : r0) x = u(gen) * m;
        // The NaN in row 0 checks that the variants agree when a distance is not a number.
        rows_data[1] = std::numeric_limits<double>::quiet_NaN();
        std::vector<size_t> node(m);
        // The node ids are scattered values from 0 to m+2, some of which may repeat.
        for (size_t k = 0; k < m; ++k) node[k] = (k * 7919) % (m + 3);
        compared += tavrel::testing::expect_variants_match_reference(
            kNjRowVariants,
            [&](const NjRowKernels& kern) {
                std::vector<double> r = r0;
                const double* rows[4] = {&rows_data[0], &rows_data[m], &rows_data[2 * m], &rows_data[3 * m]};
                // The rows are added twice, four and then three, so r accumulates running sums.
                // Both q_row results are appended, so they are compared across variants too.
                kern.add_rows(r.data(), rows, 4, m);
                kern.add_rows(r.data(), rows, 3, m);
                r.push_back(kern.q_row(rows[0], r.data(), node.data(), 0, m, static_cast<double>(m), r[0], 5));
                r.push_back(kern.q_row(rows[1], r.data(), node.data(), 1, m, 2.0, r[1], 0));
                return r;
            },
            "m=" + std::to_string(m));
    }
    if (compared == 0) GTEST_SKIP() << "no vector variant runs on this processor";
}

TEST(TreeDistance, PoolAndNoPoolEqual) {
    const auto rows = random_rows(37, 300, 11);
    std::vector<uint8_t> keep;
    AlignmentView v;
    align_text(rows, keep, v);
    auto pool = call_worker_pool(3);
    ASSERT_TRUE(pool.ok());
    // The full matrix, the lower triangle with capacity 80, and the distance and variance pair
    // must each be identical without a pool and with three workers.
    auto a = jc69_distance_matrix(v, 37, 1, PoolRef());
    auto b = jc69_distance_matrix(v, 37, 1, *pool);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->raw(), b->raw());
    auto la = fill_lower_tri_distances(v, 37, 1, 80, PoolRef());
    auto lb = fill_lower_tri_distances(v, 37, 1, 80, *pool);
    ASSERT_TRUE(la.ok() && lb.ok());
    EXPECT_EQ(la->d, lb->d);
    auto va = fill_distance_variance(v, 37, 2, PoolRef(), BionjVarMode::Jc);
    auto vb = fill_distance_variance(v, 37, 2, *pool, BionjVarMode::Jc);
    ASSERT_TRUE(va.ok() && vb.ok());
    EXPECT_EQ(va->distance, vb->distance);
    EXPECT_EQ(va->variance, vb->variance);
    // The stores and row producers agree entry for entry.
    const TaxonBitPlanes planes = *build_taxon_planes(v, 37, PoolRef());
    // Rows are checked at the first, a middle and the last taxon. The upper row producer leaves
    // entries at and below the diagonal as 0, and the lower one is compared only where j < i.
    for (size_t i : {0, 5, 36}) {
        const auto up = jc_distance_row_upper(planes, 37, 1, i);
        const auto low = jc_distance_row_lower(planes, 1, i);
        const auto dv = jc_distance_variance_row(planes, 37, 2, BionjVarMode::Jc, i);
        for (size_t j = 0; j < 37; ++j) {
            if (j > i) {
                EXPECT_EQ(up[j], a->at(i, j));
                EXPECT_EQ(dv.variance[j], va->variance[i * 37 + j]);
            } else {
                EXPECT_EQ(up[j], 0.0);
            }
            if (j < i) {
                EXPECT_EQ(low[j], a->at(i, j));
                EXPECT_EQ(low[j], la->get(i, j));
            }
        }
    }
}

TEST(TreeDistance, MissingTaxaAndNoSites) {
    std::vector<uint8_t> keep;
    AlignmentView v;
    // Taxon 1 has no observed base, so its distance to any other taxon is 1 and to itself 0. Taxa
    // 0 and 2 differ at 1 of 5 sites, giving p = 0.2.
    align_text({"ACGTA", "NNRY-", "acgtt"}, keep, v);
    auto d = jc69_distance_matrix(v, 3, 0, PoolRef());
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->at(0, 1), 1.0);
    EXPECT_EQ(d->at(2, 1), 1.0);
    EXPECT_EQ(d->at(1, 1), 0.0);
    EXPECT_NEAR(d->at(0, 2), -0.75 * std::log(1 - 4 * 0.2 / 3), 1e-15);
    // With zero sites every off-diagonal pair is invalid, so distances and Binom-mode variances
    // are 1 off the diagonal and 0 on it.
    AlignmentView empty{keep.data(), 3, 0, 0, 1};
    auto z = jc69_distance_matrix(empty, 3, 1, PoolRef());
    auto zv = fill_distance_variance(empty, 3, 1, PoolRef(), BionjVarMode::Binom);
    ASSERT_TRUE(z.ok() && zv.ok());
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j) {
            EXPECT_EQ(z->at(i, j), i == j ? 0.0 : 1.0);
            EXPECT_EQ(zv->variance[i * 3 + j], i == j ? 0.0 : 1.0);
        }
}

TEST(TreeDistance, LowerTriCapacityTable) {
    std::vector<uint8_t> keep;
    AlignmentView v;
    align_text({"ACGT", "ACGA", "TTTT"}, keep, v);
    struct Case {
        size_t n;
        uint64_t cap;
        size_t entries;
    };
    // The capacity counts nodes, so the store holds cap(cap−1)/2 entries: 3 for a capacity of 3,
    // 15 for 6, and none for 1 or 0. Rows for nodes beyond the taxa read 0.
    for (const Case& c : {Case{3, 3, 3}, Case{3, 6, 15}, Case{1, 1, 0}, Case{0, 0, 0}}) {
        auto lt = fill_lower_tri_distances(v, c.n, 1, c.cap, PoolRef());
        ASSERT_TRUE(lt.ok());
        EXPECT_EQ(lt->d.size(), c.entries);
        for (size_t i = c.n; i < c.cap; ++i)
            for (size_t j = 0; j < i; ++j) EXPECT_EQ(lt->get(i, j), 0.0);
    }
    // A capacity below the taxon count is rejected before any distance is computed.
    auto low = fill_lower_tri_distances(v, 3, 1, 2, PoolRef());
    ASSERT_FALSE(low.ok());
    EXPECT_EQ(low.error().text(), "invalid lower-tri capacity: cap_nodes=2 < n_taxa=3");
    // 2^33 nodes need about 2^65 entries, which is past the 64-bit size range, so the size check
    // reports an overflow.
    auto over = fill_lower_tri_distances(v, 3, 1, uint64_t{1} << 33, PoolRef());
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().text(), "distance matrix size overflow");
    // 2^31 nodes need about 2^61 entries, which passes the size check but cannot be allocated.
    // This case is skipped under AddressSanitizer.
    if (!tavrel::testing::kAddressSanitizer) {
        auto huge = fill_lower_tri_distances(v, 3, 1, uint64_t{1} << 31, PoolRef());
        ASSERT_FALSE(huge.ok());
        EXPECT_EQ(huge.error().kind(), ErrorKind::Memory);
    }
    // A square store 2^33 on a side is refused as a Memory error.
    auto sq = SquareDistanceStore::zeros(size_t{1} << 33);
    ASSERT_FALSE(sq.ok());
    EXPECT_EQ(sq.error().kind(), ErrorKind::Memory);
}

TEST(TreeDistance, SquareStoreKeepsNodeValues) {
    // Against a matrix grown by one row per join, on random joins.
    const size_t n = 9;
    std::mt19937 gen(4);
    std::vector<std::vector<double>> grown(n, std::vector<double>(n, 0.0));
    // Random distances from 0 to 999 are written both to the store and to a plain reference matrix
    // that grows by one row per join.
    SquareDistanceStore s = *SquareDistanceStore::zeros(n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            grown[i][j] = grown[j][i] = static_cast<double>(gen() % 1000);
            s.set(i, j, grown[i][j]);
        }
    std::vector<size_t> active(n);
    for (size_t k = 0; k < n; ++k) active[k] = k;
    while (active.size() > 2) {
        const size_t a = active[gen() % active.size()];
        size_t b = a;
        while (b == a) b = active[gen() % active.size()];
        // Joining a and b returns the next node id, which equals the reference's new row index.
        // Both a and b then leave the active set.
        const size_t u = s.add_distance_row(a, b);
        EXPECT_EQ(u, grown.size());
        for (auto& row : grown) row.push_back(0.0);
        // Each existing row gets a new column for u, and a new row of length u+1 is appended.
        grown.emplace_back(grown.size() + 1, 0.0);
        std::erase(active, a);
        std::erase(active, b);
        for (size_t k : active) {
            const double v = static_cast<double>(gen() % 1000);
            grown[u][k] = grown[k][u] = v;
            s.set(u, k, v);
        }
        active.push_back(u);
        // Every active node maps to a slot below the active count, while lookups by node id still
        // return the reference values.
        EXPECT_EQ(s.active_count(), active.size());
        for (size_t x : active) {
            EXPECT_LT(s.slot_of(x), active.size());
            for (size_t y : active) EXPECT_EQ(s.at(x, y), grown[x][y]) << x << " " << y;
        }
    }
}

TEST(TreeNjMatrix, CarriedRowSumsGiveTheSameTree) {
    // Continuous distances (few equal Q), coarse ones (many ties: the exact fallback), and a tree-like matrix.
    std::mt19937_64 gen(21);
    for (int kind = 0; kind < 3; ++kind) {
        const size_t n = kind == 1 ? 150 : 400;
        std::vector<double> m(n * n, 0.0);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::vector<double> pos(n);
        for (auto& p : pos) p = u(gen) * 100;
        for (size_t i = 0; i < n; ++i)
            for (size_t j = i + 1; j < n; ++j) {
                // Kind 0 uses sums of two uniforms. Kind 1 uses floor(3v), which takes values 0 to
                // 5 and gives many ties. Kind 2 uses distances between points on a line plus small
                // noise.
                double v = u(gen) + u(gen);
                if (kind == 1) v = std::floor(v * 3);
                if (kind == 2) v = std::fabs(pos[i] - pos[j]) + 0.01 * u(gen);
                m[i * n + j] = m[j * n + i] = v;
            }
        std::vector<std::string> names(n);
        for (size_t i = 0; i < n; ++i) names[i] = "T" + std::to_string(i);
        // The same matrix is solved with the flag on and off, and the two resulting trees must
        // compare equal for all three kinds.
        auto fast = distance_matrix_nj(SquareDistanceStore::adopt(m, n), names, true);
        auto slow = distance_matrix_nj(SquareDistanceStore::adopt(m, n), names, false);
        ASSERT_TRUE(fast.ok() && slow.ok());
        EXPECT_EQ(*fast, *slow) << "kind " << kind;
    }
}
