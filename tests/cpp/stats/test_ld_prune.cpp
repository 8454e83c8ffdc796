// The LD window rule with an injected pair oracle (test order, restarts, MAF margin, window ends) and the AVX2 dot
// body against the scalar count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "base/cpu.hpp"
#include "math/ld/ld.hpp"
#include "stats/ld/window.hpp"

using namespace tavrel;

namespace {

// Records every pair it is asked about, in call order, so tests can check test order and repeats.
// It answers 1.0 only for an ordered pair stored in in_ld, so {0, 1} does not match a call with
// (1, 0).
struct Oracle {
    std::set<std::pair<uint64_t, uint64_t>> in_ld;
    std::vector<std::pair<uint64_t, uint64_t>> tested;
    double operator()(uint64_t a, uint64_t b) {
        tested.emplace_back(a, b);
        return in_ld.count({a, b}) ? 1.0 : 0.0;
    }
};

// Pushes every position, then calls advance once with the first flag true. The incremental test
// passes that flag only after its last row. The maf vector must hold one entry per pushed
// position, because the lambda indexes it by row number.
std::vector<uint8_t> run(const LdWindowRule& rule, const std::vector<int64_t>& pos, const std::vector<double>& maf,
                         Oracle& oracle, bool sorted = true) {
    LdWindowPruner p(rule, sorted);
    for (int64_t x : pos) p.push(x);
    p.advance(true, [&](uint64_t a, uint64_t b) { return oracle(a, b); }, [&](uint64_t k) { return maf[k]; });
    return p.removed_flags();
}

}  // namespace

TEST(LdWindow, RestartOrderPrunesTheEarlierPartnerFirst) {
    // a, b, c, d with MAF 0.40, 0.10, 0.30, 0.20; (a,b), (a,c), (c,d) in LD. Pass 1: a prunes b, c prunes d;
    // pass 2: a resumes at c and prunes it. Only a survives.
    Oracle o{{{0, 1}, {0, 2}, {2, 3}}, {}};
    // The fields read as base-pair window (none), row-count window 4, step 1 and threshold 0.2,
    // matching the {50, nullopt, 1, 0.2} rule of the unsorted test. A window of 4 holds all four
    // rows at once.
    const LdWindowRule rule{std::nullopt, 4, 1, 0.2};
    EXPECT_EQ(run(rule, {1, 2, 3, 4}, {0.40, 0.10, 0.30, 0.20}, o), (std::vector<uint8_t>{0, 1, 1, 1}));
    const std::vector<std::pair<uint64_t, uint64_t>> order{{0, 1}, {2, 3}, {0, 2}};
    using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
    // Guards the begin() + 3 slice below, which would read past the end if fewer than three pairs
    // were tested.
    ASSERT_GE(o.tested.size(), 3u);
    EXPECT_EQ(Pairs(o.tested.begin(), o.tested.begin() + 3), order);
    // Every pair at most once.
    std::set<std::pair<uint64_t, uint64_t>> seen(o.tested.begin(), o.tested.end());
    // The set drops repeats, so equal sizes mean no ordered pair was asked about twice.
    EXPECT_EQ(seen.size(), o.tested.size());
}

// With a window of 2 and one pair in LD, each case names the row that goes. The lower MAF loses;
// an exact tie removes the later row.
TEST(LdWindow, MafMarginDecidesWhichRowGoes) {
    const LdWindowRule rule{std::nullopt, 2, 1, 0.2};
    struct Case {
        double a, b;
        std::vector<uint8_t> removed;
    };
    // A relative gap of 1e-13 still counts as a tie, so row 1 goes. A gap of 1e-11 counts as
    // lower, so row 0 goes. The tie margin therefore lies between these two sizes.
    for (const Case& c : {Case{0.10, 0.30, {1, 0}}, Case{0.30, 0.30, {0, 1}}, Case{0.30, 0.10, {0, 1}},
                          Case{0.30 * (1 - 1e-13), 0.30, {0, 1}}, Case{0.30 * (1 - 1e-11), 0.30, {1, 0}}}) {
        // Fresh oracle per case, because tested accumulates across calls.
        Oracle o{{{0, 1}}, {}};
        EXPECT_EQ(run(rule, {1, 2}, {c.a, c.b}, o), c.removed) << c.a << " vs " << c.b;
    }
}

// The oracle returns exactly the threshold 1.0 for every pair and neither row is removed. A pair
// must score above the threshold to count.
TEST(LdWindow, ThresholdIsStrictWithItsFactor) {
    const LdWindowRule rule{std::nullopt, 2, 1, 1.0};
    LdWindowPruner p(rule, true);
    p.push(1);
    p.push(2);
    p.advance(true, [](uint64_t, uint64_t) { return 1.0; }, [](uint64_t) { return 0.3; });
    EXPECT_EQ(p.removed_flags(), (std::vector<uint8_t>{0, 0}));
}

TEST(LdWindow, UnsortedBasePairWindowsRetestPairs) {
    // Positions 0, -20, 10, 25, 40, 45, 60, window 50, step 1, nothing in LD: windows [0,6), [1,4), [2,7); the pairs
    // (2,4) and (2,5) are tested twice.
    Oracle o;
    const LdWindowRule rule{50, std::nullopt, 1, 0.2};
    run(rule, {0, -20, 10, 25, 40, 45, 60}, std::vector<double>(7, 0.3), o, false);
    std::set<std::pair<uint64_t, uint64_t>> seen(o.tested.begin(), o.tested.end());
    // Exactly two calls repeat an earlier pair; the next two lines show those repeats are (2,4)
    // and (2,5).
    EXPECT_EQ(o.tested.size(), seen.size() + 2);
    EXPECT_EQ(std::count(o.tested.begin(), o.tested.end(), std::make_pair<uint64_t, uint64_t>(2, 4)), 2);
    EXPECT_EQ(std::count(o.tested.begin(), o.tested.end(), std::make_pair<uint64_t, uint64_t>(2, 5)), 2);
}

TEST(LdWindow, IncrementalAdvanceMatchesOneShot) {
    // The streaming use (advance after every row) and the block use (all rows, then advance) test the same pairs
    // in the same order and remove the same rows.
    std::mt19937_64 gen(3);
    // Forty random trials alternate between a base-pair window and a row-count window.
    for (int trial = 0; trial < 40; ++trial) {
        const size_t n = 30;
        std::vector<int64_t> pos(n);
        int64_t x = 0;
        // Gaps run from 0 to 29, so positions never decrease but can repeat.
        for (auto& v : pos) v = x += static_cast<int64_t>(gen() % 30);
        std::vector<double> maf(n);
        // MAF is one of 0.0 to 0.4 in steps of 0.1, so MAF ties are common and the tie rule is
        // exercised.
        for (auto& v : maf) v = static_cast<double>(gen() % 5) / 10.0;
        Oracle o1, o2;
        for (size_t a = 0; a < n; ++a)
            for (size_t b = a + 1; b < n; ++b)
                if (gen() % 4 == 0) o1.in_ld.emplace(a, b);
        // Both oracles answer identically, so any difference comes from call order alone.
        o2.in_ld = o1.in_ld;
        // Odd trials use a 60-base window with step 2; even trials use a 7-row window with step 3.
        const LdWindowRule rule = trial % 2 ? LdWindowRule{60, std::nullopt, 2, 0.2}
                                            : LdWindowRule{std::nullopt, 7, 3, 0.2};
        const auto one = run(rule, pos, maf, o1);
        LdWindowPruner p(rule, true);
        for (size_t i = 0; i < n; ++i) {
            p.push(pos[i]);
            // Only the call after the last row passes true, as run does with its single call.
            p.advance(i + 1 == n, [&](uint64_t a, uint64_t b) { return o2(a, b); },
                      [&](uint64_t k) { return maf[k]; });
        }
        EXPECT_EQ(p.removed_flags(), one);
        // The full pair sequences must match, not just the removed rows.
        EXPECT_EQ(o2.tested, o1.tested);
    }
}

TEST(LdKernels, Avx2DotEqualsScalarCount) {
    if (!simd_avx2()) GTEST_SKIP() << "no AVX2";
    std::mt19937_64 gen(11);
    // Word counts 1 to 23 cover every remainder modulo 4 over several blocks.
    for (uint64_t words = 1; words <= 23; ++words) {
        std::vector<uint64_t> v[4];
        for (auto& x : v) {
            x.resize(words);
            for (auto& w : x) w = gen();
        }
        // The same random tail word goes to every scalar call, so only the split point between the
        // two bodies differs.
        const uint64_t tail = gen();
        // The AVX2 body gets words - 1 words, leaving at least the last word to the scalar code.
        // It reports how many words it consumed.
        const LdDotPartial part = ld_dosage_dot_avx2(v[0].data(), v[1].data(), v[2].data(), v[3].data(), words - 1);
        // It consumes whole blocks of four. For example, words = 7 gives 6 available words and 4
        // consumed.
        EXPECT_EQ(part.words, (words - 1) / 4 * 4);
        // The scalar code resumes at part.words and runs to the end; its sum plus the AVX2 partial
        // must equal the scalar count from word 0.
        const uint64_t avx = part.sum + ld_dosage_dot_scalar_from(v[0].data(), v[1].data(), v[2].data(),
                                                                  v[3].data(), words, tail, part.words);
        EXPECT_EQ(avx, ld_dosage_dot_scalar_from(v[0].data(), v[1].data(), v[2].data(), v[3].data(), words, tail, 0))
            << words;
    }
}

TEST(LdKernels, PlanesOfOneByte) {
    // 0xB4 = codes 00, 01, 11, 10 for samples 0..3.
    const uint8_t row[1] = {0xB4};
    const LdRowPlanes p = encode_ld_bitplanes(row, 4);
    // The high plane holds bit 1 of each code, so it is set for samples 2 (11) and 3 (10).
    EXPECT_EQ(p.high[0], 0b1100u);
    EXPECT_EQ(p.low[0], 0b0110u);
    // Only code 01 sets the missing plane, so only sample 1 is marked.
    EXPECT_EQ(p.missing[0], 0b0010u);
    // Only code 11 sets the two plane; code 10 sets high but not two.
    EXPECT_EQ(p.two[0], 0b0100u);
    // The present plane is the complement of missing within the 4 samples.
    EXPECT_EQ(p.present[0], 0b1101u);
    const uint8_t full[1] = {0xFF};
    // With n = 1, only sample 0 of the 0xFF byte is encoded, and the bits for samples 1 to 3 stay
    // clear.
    const LdRowPlanes q = encode_ld_bitplanes(full, 1);
    EXPECT_EQ(q.high[0], 1u);
    EXPECT_EQ(q.present[0], 1u);
}

TEST(LdKernels, Avx2EncoderEqualsScalar) {
    if (!simd_avx2()) GTEST_SKIP() << "no AVX2";
    std::mt19937_64 gen(5);
    // Sizes sit on and around 64, 128 and 256 samples, and include counts that are not multiples
    // of 4.
    for (uint64_t n : {1u, 4u, 63u, 64u, 65u, 127u, 128u, 129u, 200u, 255u, 256u, 257u, 1000u}) {
        // Four codes fit in a byte, so for example n = 65 gives 17 bytes.
        const uint64_t bytes = (n + 3) / 4, words = ld_words_per_row(n);
        std::vector<uint8_t> row(bytes);
        for (auto& b : row) b = static_cast<uint8_t>(gen());
        std::vector<uint64_t> v[3], s[3];
        // The two outputs start from opposite fills (all ones versus zeros), so any word one path
        // leaves unwritten shows up as a difference.
        for (int p = 0; p < 3; ++p) v[p].assign(words, ~uint64_t{0}), s[p].assign(words, 0);
        ld_encode_row_planes(row.data(), bytes, words, ld_tail_word(n), v[0].data(), v[1].data(), v[2].data(), true);
        // This call differs from the previous one only in its final flag.
        ld_encode_row_planes(row.data(), bytes, words, ld_tail_word(n), s[0].data(), s[1].data(), s[2].data(), false);
        for (int p = 0; p < 3; ++p) EXPECT_EQ(v[p], s[p]) << "n=" << n << " plane " << p;
        // Against the per-sample definition.
        for (uint64_t k = 0; k < n; ++k) {
            // Sample k sits in byte k / 4 at bit offset 2 * (k % 4), lowest pair first.
            const unsigned c = (row[k / 4] >> (2 * (k % 4))) & 3u;
            EXPECT_EQ((s[0][k / 64] >> (k % 64)) & 1u, c >> 1);
            EXPECT_EQ((s[1][k / 64] >> (k % 64)) & 1u, c & 1u);
            // Plane 2 is set only for code 01, the same code that sets the missing plane of
            // encode_ld_bitplanes.
            EXPECT_EQ((s[2][k / 64] >> (k % 64)) & 1u, c == 1u ? 1u : 0u);
        }
    }
}
