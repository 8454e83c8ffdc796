// The compatibility search: its settings, the budgeted edge selection, CAT rates and the whole search on
// simulated alignments.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "stats/tree/ml_cat.hpp"
#include "stats/tree/ml_compat.hpp"
#include "stats/tree/ml_engine.hpp"
#include "stats/tree/ml_search.hpp"
#include "stats/tree/ml_settings.hpp"
#include "stats/tree/ml_supports.hpp"
#include "stats/tree/newick.hpp"

#include "ml_sim.hpp"

using namespace tavrel;
using namespace tavrel::tree;

namespace {

// Sets environment variables and unsets every recorded name when the guard leaves scope, so
// settings do not leak into later tests; a name set twice is recorded twice.
struct EnvGuard {
    std::vector<std::string> names;
    void set(const std::string& name, const std::string& v) {
        env_set(name.c_str(), v);
        names.push_back(name);
    }
    ~EnvGuard() {
        for (const auto& n : names) env_unset(n.c_str());
    }
};

// n edges whose five fields all equal their index, so the p field shows which record was picked.
std::vector<NniEdge> records(size_t n) {
    std::vector<NniEdge> r(n);
    for (size_t i = 0; i < n; ++i) r[i] = NniEdge{i, i, i, i, i};
    return r;
}
// Reduces picked edges to their p fields so a pick can be compared with a plain list.
std::vector<size_t> firsts(const std::vector<NniEdge>& v) {
    std::vector<size_t> out;
    for (const auto& e : v) out.push_back(e.p);
    return out;
}

using Sim = mltest::SimAlignment;

// A random tree evolved under JC69 with gamma-distributed site rates (shape alpha; alpha <= 0: rate 1).
Sim simulate(size_t n, size_t sites, uint64_t seed, double alpha) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> len(0.03, 0.2);
    // When alpha <= 0 the distribution is built with shape 1 and scale 1 but never drawn from;
    // otherwise shape alpha and scale 1 / alpha give mean 1.
    std::gamma_distribution<double> gamma(alpha > 0 ? alpha : 1.0, alpha > 0 ? 1.0 / alpha : 1.0);
    Sim s;
    s.truth = mltest::random_join_tree(n, g, len, "s");
    s.rows = n;
    // The callback returns a gamma-distributed rate when alpha > 0, else exactly 1.
    mltest::evolve_jc69(s, sites, g, [&] { return alpha > 0 ? gamma(g) : 1.0; });
    return s;
}

// Robinson–Foulds distance: the count of splits found in only one of the two trees; empty entries
// from extract_splits are skipped and both extractions must succeed.
size_t rf(const MlTree& a, const MlTree& b, size_t n) {
    auto sa = extract_splits(a, n), sb = extract_splits(b, n);
    // Sets drop duplicate splits before they are counted.
    std::set<SplitMask> x, y;
    for (auto& s : *sa)
        if (s) x.insert(*s);
    for (auto& s : *sb)
        if (s) y.insert(*s);
    size_t d = 0;
    for (auto& s : x) d += y.count(s) == 0;
    for (auto& s : y) d += x.count(s) == 0;
    return d;
}

}  // namespace

TEST(MlCompat, StridedPick) {
    const auto r = records(10);
    uint64_t cursor = 0;
    // Ten records with three picks: from cursor 0 it takes records 0, 3 and 6, and the cursor then
    // moves to 3.
    EXPECT_EQ(firsts(strided_pick(r, 3, cursor)), (std::vector<size_t>{0, 3, 6}));
    EXPECT_EQ(cursor, 3u);
    EXPECT_EQ(firsts(strided_pick(r, 3, cursor)), (std::vector<size_t>{3, 6, 9}));
    EXPECT_EQ(cursor, 6u);
    // A budget at or above the record count returns all ten records and leaves the cursor where it
    // was.
    EXPECT_EQ(strided_pick(r, 20, cursor).size(), 10u);
    EXPECT_EQ(cursor, 6u);
}

TEST(MlCompat, SettingsTable) {
    // Defaults for a large input (1000, 5000); for the small input below, quartet_sites equals the
    // second argument, 300.
    const CompatSearchSettings big = read_compat_settings(1000, 5000);
    EXPECT_EQ(big.cat_ncat, 20u);
    EXPECT_EQ(big.cat_update_sites, 2048u);
    EXPECT_EQ(big.nni_rounds, 20u);
    EXPECT_EQ(big.nni_batch(), 8u);
    EXPECT_EQ(big.edge_budget, 512u);
    EXPECT_EQ(big.quartet_sites, 2048u);
    EXPECT_EQ(big.me_rounds, 0u);
    EXPECT_EQ(big.spr_rounds, 0u);
    EXPECT_EQ(big.edge_select, 0);
    const CompatSearchSettings small = read_compat_settings(100, 300);
    EXPECT_EQ(small.quartet_sites, 300u);
    EXPECT_EQ(small.edge_budget, 0u);
    EXPECT_EQ(small.nni_rounds, 14u);
    EnvGuard env;
    env.set("TAVREL_ML_COMPAT_CAT_NCAT", "1");
    // Out-of-range category counts are clamped: 1 becomes 2 and 1000 becomes 255.
    EXPECT_EQ(read_compat_settings(10, 100).cat_ncat, 2u);
    env.set("TAVREL_ML_COMPAT_CAT_NCAT", "1000");
    EXPECT_EQ(read_compat_settings(10, 100).cat_ncat, 255u);
    env.set("TAVREL_ML_COMPAT_QUARTET_SITES", "5");
    // A quartet site count of 5 is raised to 32, yet still limited by the second argument, 20.
    EXPECT_EQ(read_compat_settings(10, 100).quartet_sites, 32u);
    EXPECT_EQ(read_compat_settings(10, 20).quartet_sites, 20u);
    env.set("TAVREL_ML_COMPAT_EDGE_SELECT", "  Window ");
    // The selection text is matched ignoring case and surrounding spaces; an empty value gives
    // mode 2.
    EXPECT_EQ(compat_edge_select_mode(), 1);
    env.set("TAVREL_ML_COMPAT_EDGE_SELECT", "");
    EXPECT_EQ(compat_edge_select_mode(), 2);
    env.set("TAVREL_ML_COMPAT_STRICT_RECHECK", "1");
    env.set("TAVREL_ML_COMPAT_BATCH", "16");
    // With strict recheck on, a requested batch of 16 still yields a batch of 1.
    EXPECT_EQ(read_compat_settings(10, 100).nni_batch(), 1u);
    env.set("TAVREL_ML_COMPAT_CAT_MAX_RATE", "0.01");
    // A maximum rate of 0.01 is raised to the floor of 0.05 + 1e-6.
    EXPECT_DOUBLE_EQ(read_compat_settings(10, 100).cat_max_rate, 0.05 + 1e-6);
}

TEST(MlCompat, CatPieces) {
    // A stored category of 200 with K = 20 counts as 19.
    const std::vector<uint8_t> cats{200, 0};
    // Two sites, one in each extreme category, so each gets weight 0.5.
    const auto w = category_frequencies(cats, 20, 0.0);
    EXPECT_DOUBLE_EQ(w[19], 0.5);
    EXPECT_DOUBLE_EQ(w[0], 0.5);
    // No sites with K = 0 still gives a single category of weight 1.
    EXPECT_EQ(category_frequencies({}, 0, 1.0), (std::vector<double>{1.0}));
    // K = 2 grid scaled to mean 1: about 0.0050 and 1.9950.
    CompatSearchSettings s = read_compat_settings(4, 4);
    s.cat_ncat = 2;
    std::vector<uint8_t> bytes{'A', 'A', 'A', 'A', 'A', 'C', 'G', 'T'};
    // Four rows of two sites with a row stride of 2: AA, AA, AC, GT.
    const AlignmentView aln{bytes.data(), 4, 2, 2, 1};
    const CatSiteRates cat = build_cat_start(aln, s);
    // The unscaled grid points 0.1 and 40 have mean (0.1 + 40) / 2 = 20.05; dividing by it makes
    // the mean 1.
    EXPECT_NEAR(cat.grid[0], 0.1 / 20.05, 1e-12);
    EXPECT_NEAR(cat.grid[1], 40.0 / 20.05, 1e-12);
    EXPECT_EQ(cat.site_category.size(), 2u);
    // Mismatched buffers are refused.
    MlTree t;
    t.nodes.resize(1);
    t.nodes[0].taxon = 0;
    std::vector<uint8_t> c1(1);
    std::vector<double> r1(1);
    const std::vector<size_t> sites{0};
    // A one-leaf tree with category and rate buffers sized for one site while the alignment has
    // two sites.
    auto bad = reassign_cat_categories(t, aln, cat.grid, c1, r1, sites, {}, 1.0, 0.5, false, 0.5, nullptr);
    EXPECT_EQ(bad.error().text(), kMsgCatMismatchedBuffers);
}

TEST(MlCompat, SearchRecoversGammaRateTree) {
    const size_t n = 30;
    const Sim s = simulate(n, 3000, 41, 0.8);
    // The search first runs with no pool, then with a four-thread pool; the two Newick texts must
    // be identical.
    auto t = ml_tree_search(s.view(), s.names, n, 1, nullptr, MlMode::Compat);
    ASSERT_TRUE(t.ok());
    // Distance 0: every split of the simulated tree is recovered.
    EXPECT_EQ(rf(*t, s.truth, n), 0u);
    auto again = ml_tree_search(s.view(), s.names, n, 1, *fresh_thread_pool(4), MlMode::Compat);
    EXPECT_EQ(*render_ml_newick(*again, again->root), *render_ml_newick(*t, t->root));
}

TEST(MlCompat, SprRoundsNeverLowerTheLikelihood) {
    const size_t n = 16;
    const Sim s = simulate(n, 800, 43, 0.8);
    EnvGuard env;
    env.set("TAVREL_ML_COMPAT_CAT", "0");
    env.set("TAVREL_ML_COMPAT_ME_ROUNDS", "3");
    // Indices of every site, for the likelihood comparison below.
    std::vector<size_t> all(s.cols);
    for (size_t i = 0; i < s.cols; ++i) all[i] = i;
    env.set("TAVREL_ML_COMPAT_SPR_ROUNDS", "0");
    auto a = ml_tree_search(s.view(), s.names, n, 1, nullptr, MlMode::Compat);
    env.set("TAVREL_ML_COMPAT_SPR_ROUNDS", "2");
    auto b = ml_tree_search(s.view(), s.names, n, 1, nullptr, MlMode::Compat);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    // The 1e-9 slack allows for rounding differences between the two totals.
    EXPECT_GE(*ml_total_log_likelihood(*b, s.view(), all, nullptr),
              *ml_total_log_likelihood(*a, s.view(), all, nullptr) - 1e-9);
    // Other switches give valid, repeatable trees.
    for (const char* setting : {"TAVREL_ML_COMPAT_EDGE_SELECT=window", "TAVREL_ML_COMPAT_EDGE_SELECT=mixed",
                                "TAVREL_ML_COMPAT_SPR_LOWCONF_ONLY=0", "TAVREL_ML_COMPAT_SPR_LOWCONF_FALLBACK=1",
                                "TAVREL_ML_COMPAT_STRICT_RECHECK=1", "TAVREL_ML_COMPAT_AUDIT_EVERY=2"}) {
        const std::string kv(setting);
        // Splits each NAME=value entry at the first '='.
        const size_t eq = kv.find('=');
        // A fresh guard per entry unsets it at the end of the iteration, so only the outer guard's
        // settings stay in force beside it.
        EnvGuard one;
        one.set(kv.substr(0, eq), kv.substr(eq + 1));
        // Two runs with the same setting must render the same Newick text.
        auto x = ml_tree_search(s.view(), s.names, n, 1, nullptr, MlMode::Compat);
        auto y = ml_tree_search(s.view(), s.names, n, 1, nullptr, MlMode::Compat);
        ASSERT_TRUE(x.ok()) << setting;
        EXPECT_EQ(*render_ml_newick(*x, x->root), *render_ml_newick(*y, y->root)) << setting;
        EXPECT_EQ(extract_splits(*x, n)->size(), 2 * n - 1) << setting;
    }
}
