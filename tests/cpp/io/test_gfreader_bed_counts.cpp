// Packed row code counts (scalar and both AVX2 kernels, bit for bit), the row verdict and the row bodies.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/cpu.hpp"
#include "io/gfreader/bed_load.hpp"
#include "io/gfreader/bed_counts.hpp"
#include "math/bedmath/bedmath.hpp"

using namespace tavrel;

namespace {

// Reference: code by code over the first n pairs.
RowCodeCounts naive_counts(const std::vector<uint8_t>& row, uint64_t n) {
    // Each byte holds four 2-bit codes, sample k at bits 2 * (k % 4) of byte k / 4; for k = 5 that
    // is byte 1 shifted by 2. Code 0 is counted nowhere.
    RowCodeCounts c;
    for (uint64_t k = 0; k < n; ++k) {
        const unsigned code = (row[k / 4] >> (2 * (k % 4))) & 3;
        c.missing += code == 1;
        c.het += code == 2;
        c.hom2 += code == 3;
    }
    return c;
}

// Compares the three counts field by field.
bool same(const RowCodeCounts& a, const RowCodeCounts& b) {
    return a.missing == b.missing && a.het == b.het && a.hom2 == b.hom2;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    // Seeded from the caller so a failing length reproduces the same bytes.
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

}  // namespace

TEST(RowCodeCounts, KernelsAgreeBitForBit) {
    // Lengths sit on and around multiples of 32 bytes (one AVX2 register) and of 256 and 1024,
    // plus the empty row.
    for (size_t len : {0, 1, 7, 8, 31, 32, 63, 64, 127, 128, 255, 256, 257, 1024, 1025, 1300, 5000}) {
        const auto bytes = random_bytes(len + 1, static_cast<uint32_t>(len));
        // The kernels must not read the byte after the given length: it is set to a code that would change counts.
        const RowCodeCounts want = naive_counts(bytes, 4 * len);
        EXPECT_TRUE(same(count_code_bytes_scalar(bytes.data(), len), want)) << len;
        // The AVX2 kernels are only checked on CPUs that report AVX2.
        if (cpu_features().avx2) {
            EXPECT_TRUE(same(count_code_bytes_avx2(bytes.data(), len), want)) << len;
            EXPECT_TRUE(same(count_code_bytes_avx2_baseline(bytes.data(), len), want)) << len;
        }
    }
    // Byte counters are folded often enough for long all-11 and all-01 runs (the largest per-byte counts).
    for (uint8_t fill : {0xFF, 0x55, 0xAA}) {
        const std::vector<uint8_t> v(100000, fill);
        EXPECT_TRUE(same(count_row_codes(v.data(), v.size(), 400000), naive_counts(v, 400000)));
    }
}

TEST(RowCodeCounts, OnlyTheFirstNPairsCount) {
    for (uint64_t n : {1, 5, 6, 255, 256, 257, 1001}) {
        // (n + 3) / 4 bytes hold n pairs; for n = 5 that is 2 bytes with three spare pairs.
        auto row = random_bytes((n + 3) / 4, static_cast<uint32_t>(n));
        const RowCodeCounts c = count_row_codes(row.data(), row.size(), n);
        EXPECT_TRUE(same(c, naive_counts(row, n))) << n;
        // For n = 5, n % 4 is 1, so 0xFF << 2 cast to a byte is 0xFC, which sets the three spare
        // pairs of byte 1. When n % 4 == 0 the shift is 8, the cast gives 0 and the full last byte
        // is left as it is.
        row.back() |= static_cast<uint8_t>(0xFF << (2 * (n % 4 == 0 ? 4 : n % 4)));  // garbage past the last sample
        EXPECT_TRUE(same(count_row_codes(row.data(), row.size(), n), c)) << n;
    }
}

namespace {
// One row case: the sample count, the three code counts and the verdict parameters, followed by
// the expected keep and flip.
struct VerdictCase {
    uint64_t n, missing, het, hom2;
    float maf, max_missing, het_thr;
    bool het_filter;
    bool keep, flip;
};
}  // namespace

TEST(RowVerdictRule, Edges) {
    const std::vector<VerdictCase> cases = {
        {0, 0, 0, 0, 0, 1, 0, false, false, false},          // no samples
        {8, 8, 0, 0, 0, 0.99f, 0, false, false, false},      // all missing, missing bound below 1
        {8, 8, 0, 0, 0, 1, 0, false, true, false},           // all missing kept at maf 0 only
        {8, 8, 0, 0, 0.01f, 1, 0, false, false, false},
        {8, 0, 0, 0, 0, 1, 0, false, true, false},           // all 00
        {8, 0, 0, 0, 0.01f, 1, 0, false, false, false},
        {8, 0, 0, 8, 0, 1, 0, false, true, true},            // all 11: maf 0, flipped
        {4, 0, 0, 2, 0, 1, 0, false, true, false},           // p = 0.5 exactly: not flipped
        {4, 2, 0, 0, 0, 0.5f, 0, false, true, false},        // missing rate equal to the bound passes
        {4, 2, 1, 0, 0.25f, 0.5f, 0, false, true, false},    // p = 0.25 equal to maf passes
        {8, 0, 2, 0, 0, 1, 0.25f, true, true, false},        // het share exactly 0.25 passes
        {8, 0, 6, 0, 0, 1, 0.25f, true, true, false},        // ... and 0.75
        {8, 0, 1, 0, 0, 1, 0.25f, true, false, false},       // 0.125 rejected
        {8, 0, 7, 1, 0, 1, 0.25f, true, false, false},       // 0.875 rejected
        {10, 0, 1, 0, 0, 1, 0.1f, true, false, false},       // 0.1 as float32 lies above one tenth
        {10, 0, 1, 9, 0.2f, 1, 0, false, false, false},      // rejected rows never report flip
    };
    // The case index is streamed on failure to name the failing row of the table.
    for (size_t i = 0; i < cases.size(); ++i) {
        const VerdictCase& c = cases[i];
        RowVerdictParams p{c.n, c.maf, c.max_missing, c.het_thr, c.het_filter};
        const RowVerdict v = row_verdict(RowCodeCounts{c.missing, c.het, c.hom2}, p);
        EXPECT_EQ(v.keep, c.keep) << i;
        EXPECT_EQ(v.flip, c.flip) << i;
    }
}

TEST(RowBodies, PairsAndPassingCounts) {
    // 300 samples fill exactly 75 bytes per row; 1100 rows are more than two tasks of 512.
    const uint64_t n = 300, b = 75, m = 1100;
    const auto block = random_bytes(m * b, 3);
    // Bounds of 0.2 on maf and 0.3 on the missing rate, with the het filter off.
    RowVerdictParams p{n, 0.2f, 0.3f, 0.0f, false};
    uint64_t kept = 0;
    std::vector<uint8_t> want(2 * m);
    for (uint64_t i = 0; i < m; ++i) {
        const RowVerdict v = row_verdict_for_filter(block.data() + i * b, b, p);
        // Each row owns two output bytes, keep then flip.
        want[2 * i] = v.keep;
        want[2 * i + 1] = v.flip;
        kept += v.keep;
    }
    // Makes sure the random block keeps some rows, so the passing count is not a trivial zero.
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(count_passing_rows(block.data(), block.size(), b, p), kept);
    std::vector<uint8_t> got(2 * m);
    // Tasks of 512 rows: 1100 rows give tasks 0, 1 and 2 with 512, 512 and 76 rows, each writing 2
    // * c bytes from offset 2 * t * 512.
    for (uint64_t t = 0; t * 512 < m; ++t) {
        const uint64_t c = std::min<uint64_t>(512, m - t * 512);
        verdict_pairs_for_task(t, 512, c, b, block, p, std::span<uint8_t>(got).subspan(2 * t * 512, 2 * c));
    }
    EXPECT_EQ(got, want);
    std::vector<uint8_t> out(2);
    // Task 3 would start at row 1536, past the 1100 rows of the block, and must throw.
    EXPECT_THROW(verdict_pairs_for_task(3, 512, 1, b, block, p, out), InternalFailure);
}

TEST(RowBodies, SubsetCollapse) {
    // 48 samples; select samples 3, 4 and 40: runs (word 0, first 3, 2 samples), (word 1, first 8, 1 sample).
    std::vector<uint8_t> src(12, 0);
    // ORs a code into sample k's pair, so the vector must start zeroed.
    auto set_code = [&](unsigned k, unsigned code) { src[k / 4] |= static_cast<uint8_t>(code << (2 * (k % 4))); };
    set_code(3, 3);
    set_code(4, 1);
    set_code(40, 2);
    set_code(5, 3);  // not selected
    // Run words count 32-sample halves, so word 1, first 8 is sample 40.
    const std::vector<SubsetRun> runs = {{0, 3, 2}, {1, 8, 1}};
    RowVerdictParams p{3, 0.0f, 1.0f, 0.0f, false};
    auto r = collapse_subset_row_verdict(src, 1, runs, p);
    ASSERT_TRUE(r.ok());
    // Pairs read low bits first: 11 from sample 3, 01 from sample 4, 10 from sample 40 and a zero
    // spare pair.
    EXPECT_EQ(r->row, (std::vector<uint8_t>{0b00100111}));
    EXPECT_TRUE(r->keep);
    EXPECT_TRUE(r->flip);  // dosages 2, 1 over two observed: p = 0.75

    // 40 selected codes across a word boundary fill ceil(10 / 8) = 2 words.
    std::vector<uint8_t> wide = random_bytes(16, 1);
    const std::vector<SubsetRun> wide_runs = {{0, 0, 30}, {1, 2, 10}};
    auto w = collapse_subset_row_verdict(wide, 10, wide_runs, RowVerdictParams{40, 0, 1, 0, false});
    ASSERT_TRUE(w.ok());
    for (unsigned k = 0; k < 40; ++k) {
        // The first run copies samples 0 to 29; the second starts at sample 2 of half 1, so k = 30
        // reads source sample 34.
        const unsigned src_k = k < 30 ? k : 32 + 2 + (k - 30);
        EXPECT_EQ((w->row[k / 4] >> (2 * (k % 4))) & 3, (wide[src_k / 4] >> (2 * (src_k % 4))) & 3) << k;
    }
    const std::vector<SubsetRun> short_runs = {{0, 0, 5}};
    // Five selected samples fill one output word while the given size of 10 calls for two, so the
    // collapse fails.
    auto bad = collapse_subset_row_verdict(wide, 10, short_runs, RowVerdictParams{5, 0, 1, 0, false});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "subset collapse output words mismatch: got 1, expected 2");
}

TEST(RowBodies, PreparedVerdictAndStats) {
    // Four samples coded 11, 11, 11, 10: p = 7/8.
    const std::vector<uint8_t> row = {0b10111111};
    const std::vector<BimSite> sites = {{"1", "a", " t ", 5}, {"1", "AT", "G", 6}};
    RowVerdictParams p{4, 0.0f, 1.0f, 0.0f, false};
    const PreparedRowVerdict v = prepared_row_verdict(0, row.data(), 1, p, true, sites);
    EXPECT_EQ(v.non_missing, 4u);
    EXPECT_EQ(v.dosage_sum, 7u);
    EXPECT_TRUE(v.keep && v.flip);
    // Site 1 has alleles "AT" and "G"; the row is rejected on them while flip still follows the
    // frequency.
    const PreparedRowVerdict indel = prepared_row_verdict(1, row.data(), 1, p, true, sites);
    EXPECT_FALSE(indel.keep);
    EXPECT_TRUE(indel.flip);  // the allele test does not change flip

    // maf is 1 - 7/8 = 0.125, one of four samples is 10 so the het rate is 0.25, and p above 0.5
    // sets flip.
    const ScanRowStats s = row_stats_for_scan(0, row, 1, 4);
    EXPECT_EQ(s.missing_rate, 0.0f);
    EXPECT_EQ(s.maf, 0.125f);
    EXPECT_TRUE(s.flip);
    EXPECT_EQ(s.het_rate, 0.25f);
    const std::vector<uint8_t> missing_row = {0b01010101};
    // All four pairs are 01, so the missing rate is 1 and the statistics must sum to zero with no
    // flip.
    const ScanRowStats z = row_stats_for_scan(0, missing_row, 1, 4);
    EXPECT_EQ(z.missing_rate, 1.0f);
    EXPECT_EQ(z.maf + z.sd + z.het_rate, 0.0f);
    EXPECT_FALSE(z.flip);
    const LoadRowStats q = row_stats_from_counts(4, 4, 6);  // p = 0.75
    EXPECT_EQ(q.maf, 0.25f);
    // The expected sd is sqrt(2 × 0.75 × 0.25) = sqrt(0.375).
    EXPECT_EQ(q.sd, static_cast<float>(std::sqrt(0.375)));
}

TEST(BedLoaderText, PrefixRulesAndByteSizes) {
    // Surrounding whitespace is trimmed and one .bed, .bim or .fam suffix is dropped in any case;
    // ".bed" alone leaves the empty prefix, ".gz" keeps the whole name and "a.bed.bed" loses only
    // the last suffix.
    EXPECT_EQ(normalize_plink_prefix(" data/x.BED\t"), "data/x");
    EXPECT_EQ(normalize_plink_prefix(".bed"), "");
    EXPECT_EQ(normalize_plink_prefix("data.BIM"), "data");
    EXPECT_EQ(normalize_plink_prefix("data.bed.gz"), "data.bed.gz");
    EXPECT_EQ(normalize_plink_prefix("a.bed.bed"), "a.bed");
    EXPECT_EQ(normalize_plink_prefix("\xE3\x80\x80x.fam"), "x");
    // No trimming here, so a trailing space keeps ".BED " from matching and a leading space stays.
    EXPECT_EQ(strip_plink_suffix("data/X.BED "), "data/X.BED ");
    EXPECT_EQ(strip_plink_suffix(" x.Fam"), " x");
    // Sizes under 1024 are whole bytes; KiB and MiB get one decimal, GiB two.
    EXPECT_EQ(format_byte_size(0), "0 B");
    EXPECT_EQ(format_byte_size(1023), "1023 B");
    EXPECT_EQ(format_byte_size(1536), "1.5 KiB");
    EXPECT_EQ(format_byte_size(1048576), "1.0 MiB");
    EXPECT_EQ(format_byte_size(3ULL << 30), "3.00 GiB");
    // -0.0 gives 0 but any value below it gives 3, as does infinity; 0.5 rounds up to 1, 0.49 down
    // to 0, and 7 is capped at 2.
    EXPECT_EQ(dosage_to_u8(-0.0f), 0);
    EXPECT_EQ(dosage_to_u8(-1e-30f), 3);
    EXPECT_EQ(dosage_to_u8(0.5f), 1);
    EXPECT_EQ(dosage_to_u8(0.49f), 0);
    EXPECT_EQ(dosage_to_u8(7.0f), 2);
    EXPECT_EQ(dosage_to_u8(std::numeric_limits<float>::infinity()), 3);
}
