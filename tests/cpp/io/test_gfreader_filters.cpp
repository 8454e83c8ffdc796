// Internals of the BED filters: code flipping, subset run plans, the bit-plane gather of the reordered selection,
// the stream filter's row packing and the set-up failures of the selection body.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

#include "base/cpu.hpp"
#include "io/gfreader/filters.hpp"
#include "math/bedmath/bedmath.hpp"
#include "testing.hpp"

using namespace tavrel;
using tavrel::testing::random_bytes;
namespace fs = std::filesystem;

namespace {

// Sample k's code is in byte k / 4 at bit 2 * (k % 4).
unsigned code_at(const uint8_t* row, uint64_t k) { return (row[k / 4] >> (2 * (k % 4))) & 3u; }

// A position listed twice is counted twice.
RowCodeCounts naive_counts(const uint8_t* row, std::span<const uint64_t> positions) {
    RowCodeCounts c;
    for (const uint64_t p : positions) {
        const unsigned code = code_at(row, p);
        c.missing += code == 1;
        c.het += code == 2;
        c.hom2 += code == 3;
    }
    return c;
}

void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
    tavrel::testing::write_file(p.string(), std::string(bytes.begin(), bytes.end()));
}

}  // namespace

TEST(FlipCodes, ExchangesHomozygousCodesOnly) {
    // Word and byte paths, every length up to a few words.
    for (size_t n = 0; n <= 40; ++n) {
        const std::vector<uint8_t> src = random_bytes(n, static_cast<uint32_t>(n));
        std::vector<uint8_t> dst(n), in_place = src;
        flip_codes_into(src.data(), dst.data(), n);
        flip_codes_in_place(in_place.data(), n);
        // The copying and the in-place flips must agree byte for byte.
        ASSERT_EQ(dst, in_place);
        for (size_t k = 0; k < 4 * n; ++k) {
            const unsigned before = code_at(src.data(), k), after = code_at(dst.data(), k);
            // 00 and 11 swap; 01 and 10 stay.
            ASSERT_EQ(after, before == 0 ? 3u : before == 3 ? 0u : before) << "n=" << n << " pair " << k;
        }
    }
    // Two bits per sample in the last byte: 9 samples leave one pair (0x03), 10 two, 11 three, and
    // 8 fill the byte.
    EXPECT_EQ(last_byte_sample_mask(8), 0xFF);
    EXPECT_EQ(last_byte_sample_mask(9), 0x03);
    EXPECT_EQ(last_byte_sample_mask(10), 0x0F);
    EXPECT_EQ(last_byte_sample_mask(11), 0x3F);
}

TEST(SubsetRuns, ExampleAndMaximalRunsWithinHalfWords) {
    // Samples 3, 4 and 40 of 48: runs (0, 3, 2) and (1, 8, 1).
    const std::vector<uint64_t> mask = {(uint64_t{1} << 3) | (uint64_t{1} << 4) | (uint64_t{1} << 40)};
    const auto runs = build_subset_runs(mask);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(std::make_tuple(runs[0].word, runs[0].first, runs[0].count), std::make_tuple(0u, uint8_t{3}, uint8_t{2}));
    EXPECT_EQ(std::make_tuple(runs[1].word, runs[1].first, runs[1].count), std::make_tuple(1u, uint8_t{8}, uint8_t{1}));

    std::mt19937_64 rng(5);
    for (int t = 0; t < 200; ++t) {
        std::vector<uint64_t> m(3);
        // Every third trial selects all samples (full runs of 32); the rest AND two draws so that
        // about a quarter of the bits are set, in short runs.
        for (auto& w : m) w = t % 3 == 0 ? ~uint64_t{0} : (rng() & rng());
        std::vector<uint64_t> covered(3, 0);
        for (const SubsetRun& r : build_subset_runs(m)) {
            ASSERT_GE(r.count, 1);
            ASSERT_LE(r.first + r.count, 32);
            // The run's bits shifted into the lower or upper half of mask word r.word / 2.
            const uint64_t bits = ((r.count == 32 ? 0xFFFFFFFFULL : ((uint64_t{1} << r.count) - 1)) << r.first)
                                  << (32 * (r.word % 2));
            // No sample may belong to two runs.
            ASSERT_EQ(covered[r.word / 2] & bits, 0u);
            covered[r.word / 2] |= bits;
            // Maximal: the samples just before and after the run (within its half) are not selected.
            const uint64_t half = (m[r.word / 2] >> (32 * (r.word % 2))) & 0xFFFFFFFFULL;
            if (r.first > 0) {
                ASSERT_FALSE((half >> (r.first - 1)) & 1);
            }
            if (r.first + r.count < 32) {
                ASSERT_FALSE((half >> (r.first + r.count)) & 1);
            }
        }
        // The runs together cover exactly the selected bits, no more and no fewer.
        ASSERT_EQ(covered, m);
    }
}

TEST(PlaneGather, CountsAndCodesMatchDirectReads) {
    std::mt19937 rng(11);
    for (const uint64_t n_src : {1u, 5u, 63u, 64u, 65u, 130u, 257u}) {
        std::vector<uint64_t> all(n_src);
        std::iota(all.begin(), all.end(), 0);
        for (int t = 0; t < 6; ++t) {
            std::shuffle(all.begin(), all.end(), rng);
            // Between 1 and n_src distinct positions in shuffled order, so the selection is
            // reordered and not sorted.
            const std::vector<uint64_t> positions(all.begin(), all.begin() + 1 + rng() % n_src);
            // Built once for the selection; load_row then reads each row through it.
            PlaneGather g(positions, n_src);
            // Garbage in the spare pairs of the source row must not count.
            const std::vector<uint8_t> row = random_bytes((n_src + 3) / 4, rng());
            g.load_row(row.data());
            const RowCodeCounts got = g.counts(), want = naive_counts(row.data(), positions);
            ASSERT_EQ(std::make_tuple(got.missing, got.het, got.hom2),
                      std::make_tuple(want.missing, want.het, want.hom2));
            for (const bool flip : {false, true}) {
                // Starts as 0xAA (all 10), so spare pairs the gather leaves uncleared fail the
                // zero check below.
                std::vector<uint8_t> out((positions.size() + 3) / 4, 0xAA);
                g.gather(flip, out.data());
                for (size_t k = 0; k < 4 * out.size(); ++k) {
                    unsigned want_code = 0;
                    if (k < positions.size()) {
                        want_code = code_at(row.data(), positions[k]);
                        // XOR with 3 turns 00 into 11 and 11 into 00.
                        if (flip && (want_code == 0 || want_code == 3)) want_code ^= 3;
                    }
                    ASSERT_EQ(code_at(out.data(), k), want_code) << "n_src=" << n_src << " k=" << k;
                }
            }
        }
    }
}

TEST(PackDosageRowBed, ClassesAndMissingSparePairs) {
    const std::vector<float> v = {0.0f, 0.49f, 0.5f, 1.49f, 1.5f, 9.0f, -0.0f, -9.0f, NAN, INFINITY, -0.1f};
    // 11 values need 3 bytes, leaving one spare pair.
    std::vector<uint8_t> out(3);
    pack_dosage_row_bed(v, out.data());
    // Below 0.5 (and -0.0) packs as 0, 0.5 up to below 1.5 as 2, 1.5 and above as 3; negatives,
    // NaN, infinity and the spare pair pack as 1.
    const unsigned want[12] = {0, 0, 2, 2, 3, 3, 0, 1, 1, 1, 1, 1};
    for (size_t k = 0; k < 12; ++k) EXPECT_EQ(code_at(out.data(), k), want[k]) << k;
}

TEST(PackDosageRowBed, Avx2MatchesScalarBitForBit) {
    if (!cpu_features().avx2) GTEST_SKIP() << "no AVX2";
    // Both NaN signs, both infinities, the 0.5 and 1.5 rounding edges and values far out of range.
    const float pool[] = {0.0f, 1.0f, 2.0f, -9.0f, NAN, -NAN, INFINITY, -INFINITY, 0.4999f, 0.5f, 1.4999f,
                          1.5f, 3.0f, -0.0f, -1e-30f, 1e30f};
    std::mt19937 rng(4);
    for (size_t n = 0; n <= 100; ++n) {
        std::vector<float> v(n);
        for (auto& x : v) x = pool[rng() % std::size(pool)];
        // Different fills, so a byte one kernel leaves unwritten makes the vectors differ.
        std::vector<uint8_t> a((n + 3) / 4, 0xAA), b((n + 3) / 4, 0x33);
        pack_dosage_row_bed_scalar(v, a.data());
        pack_dosage_row_bed_avx2(v, b.data());
        ASSERT_EQ(a, b) << "n=" << n;
    }
}

class SelectedBodyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 5 sites of 6 samples: rows of 2 bytes.
        std::vector<uint8_t> bed(3 + 10, 0x8E);
        bed[0] = 0x6C;
        bed[1] = 0x1B;
        bed[2] = 0x01;
        // The second byte of each row becomes 0x0B: samples 4 and 5 get 11 and 10 and its spare
        // pairs are 00.
        for (int i = 0; i < 5; ++i) bed[4 + 2 * i] = 0x0B;
        write_file(dir / "src.bed", bed);
        for (int i = 0; i < 5; ++i) sites.push_back(BimSite{"1", "A", "G", 10 * (i + 1)});
    }

    // Sample ids are "s" plus the position, and 6 is the source's sample count.
    Result<uint64_t> run(std::vector<uint64_t> positions, std::vector<uint64_t> candidates) {
        std::vector<std::string> ids;
        for (const uint64_t p : positions) ids.push_back("s" + std::to_string(p));
        return write_selected_bed_fileset((dir / "src").string(), (dir / "out").string(), ids, positions, sites,
                                          candidates, 6, BedFilterSettings{});
    }

    tavrel::testing::TempDir tmp;
    // Declared after tmp, so tmp is already constructed when this reference binds to its path.
    const fs::path& dir = tmp.path();
    std::vector<BimSite> sites;
};

// Only the source files: a body that fails publishes no output file and leaves no temporary one.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(SelectedBodyTest, PayloadMismatchLeavesNoOutput) {
    // One byte short, so the payload is 9 bytes against the 10 that 5 rows of 2 need.
    fs::resize_file(dir / "src.bed", 3 + 10 - 1);
    auto r = run({0, 1}, {0, 1});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              (dir / "src.bed").string() + ": payload size mismatch, got 9, expected 10 (n_snps=5, n_samples=6)");
    // No output file and no temporary is left beside the source.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"src.bed"});
}

TEST_F(SelectedBodyTest, CandidateAndSampleChecksAfterTheFilesAreCreatedLeaveNoOutput) {
    // Repeated candidates are rejected, as are 5 (one past the last of 5 sites), sample 6 of 6 and
    // an empty selection.
    auto r = run({0, 1}, {3, 3});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "selected SNP indices must be strictly increasing");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"src.bed"});
    r = run({0, 1}, {5});
    EXPECT_EQ(r.error().text(), "selected SNP index out of range");
    r = run({0, 6}, {0});
    EXPECT_EQ(r.error().text(), "sample index out of range");
    r = run({}, {0});
    EXPECT_EQ(r.error().text(), "No samples selected.");
}

TEST_F(SelectedBodyTest, ShortHeaderAndWrongMagic) {
    // Two bytes cannot fill the 3-byte header.
    write_file(dir / "src.bed", {0x6C, 0x1B});
    EXPECT_EQ(run({0}, {0}).error().text(), (dir / "src.bed").string() + ": failed to fill whole buffer");
    // The third header byte must be 0x01.
    write_file(dir / "src.bed", {0x6C, 0x1B, 0x00});
    EXPECT_EQ(run({0}, {0}).error().text(),
              (dir / "src.bed").string() + ": unsupported BED header (expect SNP-major 0x6C 0x1B 0x01)");
}

TEST_F(SelectedBodyTest, PrefixSelectionClearsTheSparePairs) {
    // Samples 0, 1, 2 of 6: the first byte of each row with the pair of sample 3 cleared (0x8E & 0x3F).
    auto r = run({0, 1, 2}, {0, 2, 4});
    ASSERT_TRUE(r.ok());
    // Three sites written, one for each candidate.
    EXPECT_EQ(*r, 3u);
    std::ifstream f(dir / "out.bed", std::ios::binary);
    const std::vector<uint8_t> bed((std::istreambuf_iterator<char>(f)), {});
    // Codes of samples 0..2: 10, 11, 00 -> counted-allele frequency 1/2, not flipped.
    EXPECT_EQ(bed, (std::vector<uint8_t>{0x6C, 0x1B, 0x01, 0x0E, 0x0E, 0x0E}));
}
