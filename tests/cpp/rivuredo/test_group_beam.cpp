// The group-exclusion beam: its checks in order, the bounded beam against collecting and sorting every child of a
// level (random matrices with padded rows, dirty tails and colliding group ids), the hand-over to the plain searches
// without ids, and the locus ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "rivuredo/beam.hpp"
#include "rivuredo/beam_core.hpp"
#include "rivuredo/group_beam.hpp"
#include "stats/score/score.hpp"

using namespace tavrel;
using namespace tavrel::rivuredo;

namespace {

// One random problem for the beam: `rows` bit rows of `row_words` 64-bit words over `n` samples.
// `y` and `y_bin` hold n + 3 entries, so a search that reads past sample n would change its score.
// `ids` gives each row a group id.
struct Case {
    uint64_t rows, n, row_words;
    std::vector<uint64_t> bits;
    std::vector<double> y;
    std::vector<uint8_t> y_bin;
    std::vector<uint64_t> ids;
};

// Random rows of row_words words (more than needed), with the bits past n set at random too.
Case random_case(uint64_t rows, uint64_t n, uint64_t n_ids, double density, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::bernoulli_distribution bit(density);
    // row_words is one word more than the samples need. For example, n = 90 needs 2 words and gets
    // 3, so any search that ANDs or scores whole rows instead of the needed words picks up random
    // bits.
    Case c{rows, n, (n + 63) / 64 + 1, {}, {}, {}, {}};
    c.bits.resize(rows * c.row_words);
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t w = 0; w < c.row_words; ++w) {
            // Each word starts fully random, and then only bit positions below n are redrawn with
            // the given density. Bits at or past n stay random, and that is the dirty tail the
            // search must mask.
            uint64_t v = rng();
            for (uint64_t b = 0; b < 64; ++b)
                if (w * 64 + b < n) v = bit(rng) ? v | (uint64_t{1} << b) : v & ~(uint64_t{1} << b);
            c.bits[r * c.row_words + w] = v;
        }
    std::normal_distribution<double> normal;
    for (uint64_t i = 0; i < n + 3; ++i) {
        c.y.push_back(normal(rng));
        c.y_bin.push_back(static_cast<uint8_t>(rng() % 2));
    }
    // Ids are drawn from [0, n_ids). Whenever n_ids is below `rows`, ids repeat, and the exclusion
    // rule then prunes children.
    for (uint64_t r = 0; r < rows; ++r) c.ids.push_back(rng() % n_ids);
    return c;
}

// bits, y_binary and group_ids refer to c's storage instead of owning it, so c must outlive the
// returned input.
GroupBeamInput input_of(const Case& c, ResponseKind kind, uint64_t max_pick, uint64_t beam_width, bool with_ids) {
    GroupBeamInput in;
    in.bits = c.bits;
    in.row_words = c.row_words;
    in.n_rows = c.rows;
    in.n_samples = c.n;
    in.kind = kind;
    in.y = c.y;
    in.y_binary = std::span<const uint8_t>(c.y_bin);
    in.max_pick = max_pick;
    in.beam_width = beam_width;
    // Without ids the group search hands over to the plain searches (see
    // WithoutIdsTheSearchIsThePlainOne).
    if (with_ids) in.group_ids = std::span<const uint64_t>(c.ids);
    return in;
}

// A candidate conjunction: its rows in increasing order, the AND of those rows over the needed
// words with the tail masked, and its score.
struct Rule {
    std::vector<uint64_t> rows;
    std::vector<uint64_t> bits;
    double score;
};

// NaN ranks as minus infinity, so sorting stays a strict weak ordering and a NaN score never beats
// a real one.
double key(double s) { return std::isnan(s) ? -std::numeric_limits<double>::infinity() : s; }

// Every level's children collected, sorted (stable) and cut to min(rows, beam_width), scored by the packed scores.
BeamSearchResult collect_and_sort(const Case& c, ResponseKind kind, uint64_t max_pick, uint64_t beam_width) {
    // need counts only the words that hold the n samples, so the extra padding word is never
    // copied or scored.
    const uint64_t need = (c.n + 63) / 64;
    auto score = [&](const std::vector<uint64_t>& x) {
        return kind == ResponseKind::Binary ? score_binary_mcc_packed(c.y_bin, x, c.n)
                                            : std::fabs(score_cont_corr_packed(c.y, x, c.n));
    };
    // Ordering: higher score first, then fewer rows, then the lexicographically smaller row list.
    // stable_sort keeps insertion order for anything still tied.
    auto before = [](const Rule& a, const Rule& b) {
        if (key(a.score) != key(b.score)) return key(a.score) > key(b.score);
        if (a.rows.size() != b.rows.size()) return a.rows.size() < b.rows.size();
        return a.rows < b.rows;
    };
    // At most min(rows, beam_width) rules survive each level. For example, 40 rows with a beam of
    // 500 keep all 40 single rows.
    const uint64_t cap = std::min(c.rows, beam_width);
    std::vector<Rule> level;
    for (uint64_t r = 0; r < c.rows; ++r) {
        std::vector<uint64_t> x(c.bits.begin() + static_cast<std::ptrdiff_t>(r * c.row_words),
                                c.bits.begin() + static_cast<std::ptrdiff_t>(r * c.row_words + need));
        // Clears positions n and up in the last needed word. For n = 90, 90 % 64 = 26 and the mask
        // keeps bits 0..25. When n is a multiple of 64 (n = 128) the whole word is valid and
        // nothing is cleared.
        if (c.n % 64 != 0) x[need - 1] &= (uint64_t{1} << (c.n % 64)) - 1;
        level.push_back({{r}, x, score(x)});
    }
    std::stable_sort(level.begin(), level.end(), before);
    // level has exactly c.rows entries here, and cap ≤ c.rows, so the resize only truncates.
    level.resize(cap);
    Rule best = level[0];
    // Rule sizes 2..min(rows, max_pick) are built. With max_pick = 1 the loop never runs and the
    // best single row is the answer.
    for (uint64_t u = 2; u <= std::min(c.rows, max_pick); ++u) {
        std::vector<Rule> children;
        for (const Rule& s : level)
            for (uint64_t j = s.rows.back() + 1; j < c.rows; ++j) {
                // A child is dropped if any row already chosen has the same group id as row j.
                if (std::any_of(s.rows.begin(), s.rows.end(), [&](uint64_t r) { return c.ids[r] == c.ids[j]; }))
                    continue;
                Rule child{s.rows, s.bits, 0.0};
                child.rows.push_back(j);
                // The parent's bits are already masked, so ANDing the need words keeps the child's
                // tail clean.
                for (uint64_t w = 0; w < need; ++w) child.bits[w] &= c.bits[j * c.row_words + w];
                child.score = score(child.bits);
                children.push_back(std::move(child));
            }
        // If every extension was excluded, no deeper level can have children either.
        if (children.empty()) break;
        std::stable_sort(children.begin(), children.end(), before);
        children.resize(std::min<size_t>(children.size(), cap));
        level = std::move(children);
        // best moves only on a strictly higher key. On a tie the earlier rule, which is smaller or
        // sorts first, stays.
        if (key(level[0].score) > key(best.score)) best = level[0];
    }
    return {best.rows, best.bits, best.score};
}

// Success becomes "ok" and failures become their error text, so each check can be compared as a
// string.
std::string message(const GroupBeamInput& in) {
    auto r = beam_search_and_with_group_exclusion(in);
    return r.ok() ? std::string("ok") : r.error().text();
}

}  // namespace

TEST(GroupBeam, ChecksInOrder) {
    // 3 rows of 70 samples: 2 needed words, row_words 3 and 9 words of bits, the numbers the
    // expected messages below quote.
    const Case c = random_case(3, 70, 3, 0.5, 1);
    const std::string p = "rivuredo::beam_search_and_with_group_exclusion: ";
    auto in = [&] { return input_of(c, ResponseKind::Continuous, 2, 2, true); };
    GroupBeamInput a = in();
    a.kind = ResponseKind::Binary;
    // A binary kind without prepared y is reported before n_rows = 0, with no function prefix.
    a.y_binary.reset();
    a.n_rows = 0;
    EXPECT_EQ(message(a), "binary y is not prepared");
    // The message is the same with the ids removed, so this check runs before the hand-over to the
    // id-less searches.
    a.group_ids.reset();
    EXPECT_EQ(message(a), "binary y is not prepared");
    struct Row {
        void (*edit)(GroupBeamInput&);
        std::string text;
    };
    // Each edit breaks its own field and also fields checked later, so the expected text shows
    // which check runs first. For example, the first edit zeroes n_rows, row_words, n_samples and
    // max_pick, and only n_rows is reported. The ids-length check (3 vs 2) comes before the
    // row_words one, and 2^63 × 3 rows overflows.
    const std::vector<Row> rows = {
        {[](GroupBeamInput& x) { x.n_rows = 0, x.row_words = 0, x.n_samples = 0, x.max_pick = 0; },
         "n_rows must be > 0"},
        {[](GroupBeamInput& x) { x.row_words = 0, x.n_samples = 0, x.max_pick = 0; }, "row_words must be > 0"},
        {[](GroupBeamInput& x) { x.n_samples = 0, x.max_pick = 0, x.beam_width = 0; }, "n_samples must be > 0"},
        {[](GroupBeamInput& x) { x.max_pick = 0, x.beam_width = 0, x.n_rows = 2; }, "max_pick must be > 0"},
        {[](GroupBeamInput& x) { x.beam_width = 0, x.n_rows = 2, x.row_words = 1; }, "beam_width must be > 0"},
        {[](GroupBeamInput& x) { x.n_rows = 2, x.row_words = 1; }, "group_ids length mismatch: 3 vs n_rows=2"},
        {[](GroupBeamInput& x) { x.row_words = 1, x.bits = x.bits.first(2); }, "row_words=1 smaller than required 2"},
        {[](GroupBeamInput& x) { x.row_words = uint64_t{1} << 63; }, "n_rows*row_words overflow"},
        {[](GroupBeamInput& x) { x.bits = x.bits.first(8); }, "bits length=8 smaller than required 9"},
    };
    // Every edit starts from a fresh valid input, so the errors never accumulate.
    for (const Row& r : rows) {
        GroupBeamInput x = in();
        r.edit(x);
        EXPECT_EQ(message(x), p + r.text);
    }
    // The unedited input passes every check.
    EXPECT_EQ(message(in()), "ok");
}

TEST(GroupBeam, BoundedLevelsEqualCollectingEveryChild) {
    struct Shape {
        uint64_t rows, n, n_ids;
        double density;
    };
    // n = 128 is a whole number of words with no tail mask, while 90 and 33 have partial last
    // words. 120 rows over 40 ids and 70 over 12 force many exclusions.
    for (const Shape& s : {Shape{120, 90, 40, 0.5}, Shape{70, 128, 12, 0.8}, Shape{40, 33, 40, 0.3}})
        for (ResponseKind kind : {ResponseKind::Continuous, ResponseKind::Binary})
            for (uint64_t beam_width : {1, 5, 64, 500})
                for (uint64_t max_pick : {1, 3, 4}) {
                    // The seed depends on shape, beam and pick, so each combination gets its own
                    // matrix.
                    const Case c = random_case(s.rows, s.n, s.n_ids, s.density, s.rows + beam_width + max_pick);
                    auto got = beam_search_and_with_group_exclusion(input_of(c, kind, max_pick, beam_width, true));
                    ASSERT_TRUE(got.ok()) << got.error().text();
                    const BeamSearchResult want = collect_and_sort(c, kind, max_pick, beam_width);
                    SCOPED_TRACE(std::to_string(s.rows) + " rows, beam " + std::to_string(beam_width) + ", pick " +
                                 std::to_string(max_pick));
                    // The score is compared with EXPECT_EQ: the bounded beam must produce the very
                    // same double, not a close one.
                    EXPECT_EQ(got->selected, want.selected);
                    EXPECT_EQ(got->rule_bits, want.rule_bits);
                    EXPECT_EQ(got->score, want.score);
                }
}

TEST(GroupBeam, WithoutIdsTheSearchIsThePlainOne) {
    const Case c = random_case(60, 100, 60, 0.5, 7);
    // The same 60 rows, 100 samples, max_pick 3 and beam 6 that input_of passes below.
    auto plain_cont = beam_search_and_continuous_abs_corr(c.y, c.bits, c.row_words, 60, 100, 3, 6);
    auto plain_bin = beam_search_and_binary_mcc(c.y_bin, c.bits, c.row_words, 60, 100, 3, 6);
    auto cont = beam_search_and_with_group_exclusion(input_of(c, ResponseKind::Continuous, 3, 6, false));
    auto bin = beam_search_and_with_group_exclusion(input_of(c, ResponseKind::Binary, 3, 6, false));
    ASSERT_TRUE(cont.ok() && bin.ok() && plain_cont.ok() && plain_bin.ok());
    EXPECT_EQ(cont->selected, plain_cont->selected);
    EXPECT_EQ(cont->score, plain_cont->score);
    EXPECT_EQ(bin->selected, plain_bin->selected);
    EXPECT_EQ(bin->score, plain_bin->score);
    // With no ids, invalid inputs are reported by the plain function named in the message:
    // max_pick by the binary MCC search, beam_width by beam_search_and_with_score.
    EXPECT_EQ(message(input_of(c, ResponseKind::Binary, 0, 6, false)),
              "beam_search_and_binary_mcc: max_pick must be > 0");
    EXPECT_EQ(message(input_of(c, ResponseKind::Continuous, 3, 0, false)),
              "beam_search_and_with_score: beam_width must be > 0");
}

TEST(GroupBeam, LocusIds) {
    const std::vector<BimSite> sites = {{"chr1", "A", "C", 5}, {"chr1_2", "A", "G", 5}, {" chr1+ ", "A", "C", 6},
                                        {"1", "A", "C", 5},    {"chr1-", "A", "C", 6},  {"_1", "A", "C", 5},
                                        {"_", "A", "C", 5}};
    // Ids are numbered in first-seen order: sites 0 and 1 share id 0, and sites 2 and 4 share id
    // 1. Rows 7 and 8 have no site and get fresh ids 5 and 6.
    EXPECT_EQ(locus_group_ids(sites, 9), (std::vector<uint64_t>{0, 0, 1, 2, 1, 3, 4, 5, 6}));
    // Only the first n_rows sites are used when the list is longer.
    EXPECT_EQ(locus_group_ids(sites, 2), (std::vector<uint64_t>{0, 0}));
    // With no sites, every row is its own group.
    EXPECT_EQ(locus_group_ids({}, 3), (std::vector<uint64_t>{0, 1, 2}));
}
