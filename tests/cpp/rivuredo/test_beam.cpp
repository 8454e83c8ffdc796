// The rule-search pieces Python cannot reach on their own: the header check's six messages, the in-memory loader,
// the row gather and the index map, the bit-row validation, the AND-count step, the bounded beam, and the binary
// search under every switch and pool size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/pool.hpp"
#include "io/gfcore/bin.hpp"
#include "rivuredo/beam.hpp"
#include "rivuredo/beam_core.hpp"
#include "rivuredo/bin_rows.hpp"
#include "testing.hpp"

using namespace tavrel;
using tavrel::testing::random_words;

namespace {

std::string header(uint64_t rows, uint64_t samples) {
    // The encoded header goes into a string so tests can cut it, patch it or append a payload.
    const auto h = encode_bin_header(rows, samples);
    return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

std::string message_of(const std::string& name, const std::string& file) {
    // The whole string is both the file size and the bytes checked; the helper gives "ok" or the
    // error text.
    auto r = check_bin_header(name, file.size(), std::span(reinterpret_cast<const uint8_t*>(file.data()),
                                                           file.size()));
    return r.ok() ? std::string("ok") : r.error().text();
}

// A random (rows, n) matrix in the loaders' layout (row_words = ceil(n / 64), tail cleared).
BitRowMatrix random_matrix(uint64_t rows, uint64_t n, uint64_t seed, double density = 0.5) {
    BitRowMatrix m;
    m.n_rows = rows;
    m.n_samples = n;
    // row_words = ceil(n / 64), e.g. 2 for n = 65; bits at or past n are never set, so each row's
    // tail stays clear.
    m.row_words = (n + 63) / 64;
    m.bits.assign(rows * m.row_words, 0);
    std::mt19937_64 rng(seed);
    std::bernoulli_distribution bit(density);
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t i = 0; i < n; ++i)
            if (bit(rng)) m.bits[r * m.row_words + i / 64] |= uint64_t{1} << (i % 64);
    return m;
}

}  // namespace

TEST(BinRows, HeaderMessagesNameTheCaller) {
    const std::string h = header(3, 9);
    // The header is 32 bytes (data_offset below), so 31 bytes are too small.
    EXPECT_EQ(message_of("f", h.substr(0, 31)), "f: BIN file too small");
    EXPECT_EQ(message_of("f", ""), "f: BIN file too small");
    // Only the first eight bytes, the magic, are replaced.
    EXPECT_EQ(message_of("f", "TQBIN00X" + h.substr(8)), "f: invalid BIN magic (expected TQBIN001)");
    EXPECT_EQ(message_of("f", header(3, 0)), "f: n_samples is zero");
    // All-ones rows times 8 bytes per row overflows the payload; with rows = 2^64 - 11 and 1 byte
    // per row the payload fits, but adding the 32 header bytes overflows.
    EXPECT_EQ(message_of("f", header(~uint64_t{0}, 64)), "f: BIN payload size overflow");
    EXPECT_EQ(message_of("f", header(~uint64_t{0} - 10, 8)), "f: BIN file size overflow");
    // 9 samples need 2 bytes per row, so 3 rows need 32 + 6 = 38 bytes, and the file has 32 + 5 =
    // 37.
    EXPECT_EQ(message_of("f", h + std::string(5, '\0')), "f: BIN payload truncated (have 37, need at least 38)");
    // The size passed in is what gets checked; only the header bytes are read from the span.
    auto ok = check_bin_header("f", 38, std::span(reinterpret_cast<const uint8_t*>(h.data()), h.size()));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->n_rows, 3u);
    EXPECT_EQ(ok->n_samples, 9u);
    EXPECT_EQ(ok->bytes_per_row, 2u);
    EXPECT_EQ(ok->data_offset, 32u);
}

TEST(BinRows, InMemoryLoaderMatchesTheMappedOne) {
    tavrel::testing::TempDir dir;
    // 65 samples: 9 bytes per row, the ninth holding sample 64 and seven dropped padding bits.
    std::string file = header(3, 65);
    // Byte 24 lies inside the header.
    file[24] = 7;  // the reserved word is not read
    for (int r = 0; r < 3; ++r) {
        for (int b = 0; b < 8; ++b) file.push_back(static_cast<char>(r * 16 + b));
        // The low bit is sample 64, set for odd rows; the upper seven bits set by 0xFE must not
        // reach the words.
        file.push_back(static_cast<char>(0xFE | (r & 1)));
    }
    file += "trailing bytes are ignored";
    tavrel::testing::write_file(dir.file("a.bin"), file);
    auto mapped = load_bin01_as_u64_words(dir.file("a.bin"));
    auto read = rivuredo::load_bin01_as_u64_words(dir.file("a.bin"));
    ASSERT_TRUE(mapped.ok() && read.ok());
    EXPECT_EQ(read->bits, mapped->bits);
    EXPECT_EQ(read->row_words, 2u);
    EXPECT_EQ(read->n_rows, 3u);
    // Row 1's first eight bytes 0x10..0x17 pack little-endian into its word 0, which is bits[2]
    // since row_words = 2.
    EXPECT_EQ(read->bits[2], 0x1716151413121110ull);
    // Row 1 is odd, so its second word holds sample 64 only; row 0's second word (bits[1]) is 0
    // because the padding is dropped.
    EXPECT_EQ(read->bits[3], 1u);
    EXPECT_EQ(read->bits[1], 0u);

    auto missing = rivuredo::load_bin01_as_u64_words(dir.file("none.bin"));
    ASSERT_FALSE(missing.ok());
    // rfind at position 0 tests for a prefix; the system's reason after ": " varies.
    EXPECT_EQ(missing.error().text().rfind("rivuredo::load_bin01_as_u64_words: failed to read " +
                                               dir.file("none.bin") + ": ",
                                           0),
              0u);
    tavrel::testing::write_file(dir.file("short.bin"), header(3, 65));
    EXPECT_EQ(rivuredo::load_bin01_as_u64_words(dir.file("short.bin")).error().text(),
              "rivuredo::load_bin01_as_u64_words: BIN payload truncated (have 32, need at least 59)");
    // Zero rows load as empty bits but still give row_words = ceil(130 / 64) = 3.
    tavrel::testing::write_file(dir.file("empty.bin"), header(0, 130));
    auto empty = rivuredo::load_bin01_as_u64_words(dir.file("empty.bin"));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->bits.empty());
    EXPECT_EQ(empty->row_words, 3u);
}

TEST(BinRows, GatherAndIndexMap) {
    const std::vector<uint64_t> bits = {1, 2, 3, 4, 5, 6, 7};  // three rows of two words and a stray word
    const std::vector<uint64_t> idx = {2, 0, 2};
    // Indices may repeat and set the output order: row 2 = {5, 6}, then row 0 = {1, 2}, then row 2
    // again.
    auto g = gather_rows_by_indices(bits, 2, idx);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(*g, (std::vector<uint64_t>{5, 6, 1, 2, 5, 6}));
    EXPECT_TRUE(gather_rows_by_indices(bits, 2, {})->empty());
    // A zero row_words is rejected before any index is looked at.
    EXPECT_EQ(gather_rows_by_indices(bits, 0, idx).error().text(), "gather_rows_by_indices: row_words must be > 0");
    const std::vector<uint64_t> bad = {1, 3};
    // Seven words of two make 3 whole rows, so index 3 is out of range and the stray word is never
    // read.
    EXPECT_EQ(gather_rows_by_indices(bits, 2, bad).error().text(),
              "gather_rows_by_indices: row index out of range: 3 (n_rows=3)");
    const std::vector<uint64_t> lookup = {10, 20, 30};
    EXPECT_EQ(map_local_to_global(idx, lookup), (std::vector<uint64_t>{30, 10, 30}));
    // An out-of-range local index throws instead of returning an error.
    EXPECT_THROW(map_local_to_global(std::vector<uint64_t>{3}, lookup), InternalFailure);
}

TEST(BeamCore, ValidateBitRowsInOrder) {
    auto msg = [](uint64_t len, uint64_t rw, uint64_t rows, uint64_t n) {
        // On success the result is the row word count the samples need: ceil(65 / 64) = 2.
        auto r = validate_bit_rows(len, rw, rows, n, "s");
        return r.ok() ? "need " + std::to_string(*r) : r.error().text();
    };
    // Each case passes every earlier check, so the messages appear in the order the checks run.
    EXPECT_EQ(msg(0, 0, 0, 0), "s: n_rows must be > 0");
    EXPECT_EQ(msg(0, 0, 1, 0), "s: row_words must be > 0");
    EXPECT_EQ(msg(0, 1, 1, 0), "s: n_samples must be > 0");
    EXPECT_EQ(msg(0, 1, 1, 65), "s: row_words=1 is smaller than required 2 for n_samples=65");
    // 2^40 × 2^30 = 2^70 does not fit in 64 bits.
    EXPECT_EQ(msg(0, uint64_t{1} << 40, uint64_t{1} << 30, 65), "s: n_rows * row_words overflow");
    EXPECT_EQ(msg(5, 3, 2, 65), "s: bits length=5 smaller than n_rows*row_words=6");
    EXPECT_EQ(msg(6, 3, 2, 65), "need 2");
}

TEST(BeamCore, AndCountIntoClearsTheTailAndAgreesAcrossKernels) {
    for (uint64_t n : {uint64_t{1}, uint64_t{64}, uint64_t{100}, uint64_t{1023}, uint64_t{1024}, uint64_t{5000}}) {
        const uint64_t need = (n + 63) / 64;
        const auto a = random_words(need, n), row = random_words(need, n + 1), y = random_words(need, n + 2);
        uint64_t ones = 0, hits = 0;
        std::vector<uint64_t> want(need);
        // The reference works bit by bit over the first n samples only, so any bits past n must
        // end up clear in dst.
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t bit = uint64_t{1} << (i % 64);
            if (a[i / 64] & row[i / 64] & bit) {
                want[i / 64] |= bit;
                ++ones;
                hits += (y[i / 64] & bit) != 0;
            }
        }
        // Both kernels must give the same words and counts; and_count returns the counts without
        // writing into a.
        for (bool vector : {false, true}) {
            std::vector<uint64_t> dst = a;
            const AndCounts c = and_count_into(dst, row, y, n, vector);
            EXPECT_EQ(dst, want) << n;
            EXPECT_EQ(c.ones, ones) << n;
            EXPECT_EQ(c.hits, hits) << n;
            const AndCounts d = and_count(a, row, y, n, vector);
            EXPECT_EQ(d.ones, ones);
            EXPECT_EQ(d.hits, hits);
        }
    }
}

TEST(BeamCore, BoundedBeamKeepsTheTopWhateverTheOrder) {
    std::vector<int> values(500);
    // Since 7919 ≡ 919 (mod 1000) and 919 is coprime to 1000, the 500 values are distinct, so the
    // top-k has no ties.
    for (int i = 0; i < 500; ++i) values[i] = (i * 7919) % 1000;
    // Larger values rank first, so the beam keeps the largest.
    auto before = [](int a, int b) { return a > b; };
    for (uint64_t capacity : {uint64_t{1}, uint64_t{17}, uint64_t{200}, uint64_t{499}, uint64_t{500}, ~uint64_t{0}}) {
        std::vector<int> want = values;
        std::sort(want.begin(), want.end(), before);
        // A capacity of ~0 keeps all 500.
        want.resize(std::min<uint64_t>(capacity, want.size()));
        for (int round = 0; round < 3; ++round) {
            beam::BoundedBeam<int, decltype(before)> b(capacity, before);
            for (int v : values) {
                // once `capacity` entries are known to rank before the cutoff, an offer after it is refused
                const bool after_cut = b.cutoff() != nullptr && !before(v, *b.cutoff());
                EXPECT_EQ(!b.push(v), after_cut);
            }
            b.sort();
            EXPECT_EQ(b.items(), want) << capacity << " " << round;
            // Reversing, then rotating after round 1, gives each round a different insertion
            // order.
            std::reverse(values.begin(), values.end());
            if (round == 1) std::rotate(values.begin(), values.begin() + 50, values.end());
        }
    }
    // A zero capacity refuses every offer and stays empty.
    beam::BoundedBeam<int, decltype(before)> none(0, before);
    EXPECT_FALSE(none.push(5));
    EXPECT_TRUE(none.empty());
}

// Every combination of the switches, and pools of one and of four threads, give the same rule on exhaustive beams;
// the rule's bits are the AND of its rows.
TEST(BeamSearch, SwitchesAndPoolsAgree) {
    struct Case {
        uint64_t rows, n, max_pick, width;
        double density;
    };
    // (160 sparse rows: branch-and-bound is on by the density test when not switched)
    for (const Case& c : {Case{12, 2048, 3, ~uint64_t{0} >> 1, 0.05}, Case{12, 65, 3, ~uint64_t{0} >> 1, 0.5},
                          Case{160, 2048, 2, ~uint64_t{0} >> 1, 0.04}, Case{200, 1500, 3, 64, 0.03},
                          Case{900, 200, 3, 128, 0.5}}) {
        const BitRowMatrix m = random_matrix(c.rows, c.n, c.rows + c.n, c.density);
        std::vector<uint8_t> y(c.n);
        std::mt19937_64 rng(c.n);
        // mostly negatives, with positives concentrated on row 2 so that bounds prune
        for (uint64_t i = 0; i < c.n; ++i) {
            const bool on_row2 = (m.bits[2 * m.row_words + i / 64] >> (i % 64)) & 1;
            // About one sample in ten is positive at random, plus a third of row 2's ones.
            y[i] = (rng() % 10 == 0) || (on_row2 && rng() % 3 == 0);
        }
        std::vector<BeamSearchResult> results;
        for (int bits = 0; bits < 8; ++bits) {
            // The three bits of the loop counter give the three switches.
            const BeamSwitches sw{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
            // branch-and-bound changes what a narrow beam keeps; only exhaustive beams must agree across it
            if (c.width < 1000 && (bits & 3) != 1) continue;
            for (uint64_t threads : {uint64_t{1}, uint64_t{4}}) {
                auto pool = cached_thread_pool(threads);
                ASSERT_TRUE(pool.ok());
                auto r = run_in_pool(*pool, [&] {
                    return beam_search_and_binary_mcc_with(sw, y, m.bits, m.row_words, m.n_rows, m.n_samples,
                                                           c.max_pick, c.width);
                });
                ASSERT_TRUE(r.ok()) << r.error().text();
                results.push_back(std::move(*r));
            }
        }
        const BeamSearchResult& first = results.front();
        // The rule is rebuilt from all-ones words ANDed with each selected row; the rows' clear
        // tails keep its tail clear.
        std::vector<uint64_t> rule(m.row_words, ~uint64_t{0});
        for (uint64_t row : first.selected)
            for (uint64_t w = 0; w < m.row_words; ++w) rule[w] &= m.bits[row * m.row_words + w];
        EXPECT_EQ(first.rule_bits, rule);
        EXPECT_TRUE(std::is_sorted(first.selected.begin(), first.selected.end()));
        // Rows, score and rule bits must match exactly for every switch combination and pool size
        // run.
        for (const auto& r : results) {
            EXPECT_EQ(r.selected, first.selected) << c.rows << "x" << c.n;
            EXPECT_EQ(r.score, first.score);
            EXPECT_EQ(r.rule_bits, first.rule_bits);
        }
    }
}

TEST(BeamSearch, ContinuousPoolsAgree) {
    // 900 dense rows over 200 samples, with width 128 below, keep the beam from being exhaustive.
    const BitRowMatrix m = random_matrix(900, 200, 3);
    std::vector<double> y(200);
    std::mt19937_64 rng(4);
    std::normal_distribution<double> normal;
    for (double& v : y) v = normal(rng);
    std::vector<BeamSearchResult> results;
    for (uint64_t threads : {uint64_t{1}, uint64_t{4}}) {
        auto pool = cached_thread_pool(threads);
        ASSERT_TRUE(pool.ok());
        auto r = run_in_pool(*pool, [&] {
            return beam_search_and_continuous_abs_corr(y, m.bits, m.row_words, m.n_rows, m.n_samples, 3, 128);
        });
        ASSERT_TRUE(r.ok());
        results.push_back(std::move(*r));
    }
    EXPECT_EQ(results[0].selected, results[1].selected);
    EXPECT_EQ(results[0].score, results[1].score);
    EXPECT_EQ(results[0].rule_bits, results[1].rule_bits);
    // With max_pick 3 this data yields a rule of exactly three rows.
    EXPECT_EQ(results[0].selected.size(), 3u);
}
