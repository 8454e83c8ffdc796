// The packed matrix's byte lookup table and shared argument checks.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "math/bedmath.hpp"

using namespace tavrel;

namespace {
// Maps a success to "<ok>" so that a test expecting an error message fails with a readable
// mismatch when the call succeeds instead.
std::string error_text(const Status& s) { return s.ok() ? std::string("<ok>") : s.error().text(); }
template <class T>
std::string error_text(const Result<T>& r) {
    return r.ok() ? std::string("<ok>") : r.error().text();
}
}  // namespace

// Each byte packs four 2-bit codes, lowest bits first; 0xE4 = 11 10 01 00 decodes to codes
// 0,1,2,3, of which code 1 is not counted as called, giving called 3, dosage sum 0+0+1+2 = 3 and
// squares 0+0+1+4 = 5.
TEST(BedByteLut, KnownBytes) {
    const BedByteLut& t = bed_byte_lut();
    struct Case {
        uint8_t b;
        uint8_t codes[4];
        uint8_t called, sum, sq;
    } cases[] = {
        {0x00, {0, 0, 0, 0}, 4, 0, 0},  {0x55, {1, 1, 1, 1}, 0, 0, 0}, {0xFF, {3, 3, 3, 3}, 4, 8, 16},
        {0xE4, {0, 1, 2, 3}, 3, 3, 5},  {0xAA, {2, 2, 2, 2}, 4, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.b));
        EXPECT_EQ(0, std::memcmp(t.codes + 4 * c.b, c.codes, 4));
        EXPECT_EQ(t.nonmissing[c.b], c.called);
        EXPECT_EQ(t.dosage_sum[c.b], c.sum);
        EXPECT_EQ(t.dosage_sq_sum[c.b], c.sq);
    }
    // The sections sit at their fixed byte offsets of the 1792-byte table.
    const auto* raw = reinterpret_cast<const uint8_t*>(&t);
    // The codes take the first 4·256 = 1024 bytes, followed by the three 256-byte count arrays at
    // 1024, 1280 and 1536, so 0xE4's called count sits at 1024 + 0xE4.
    EXPECT_EQ(raw[1024 + 0xE4], 3);
    EXPECT_EQ(raw[1280 + 0xFF], 8);
    EXPECT_EQ(raw[1536 + 0xFF], 16);
}

TEST(BedByteLut, EveryByteMatchesItsBitPairs) {
    const BedByteLut& t = bed_byte_lut();
    for (unsigned b = 0; b < 256; ++b) {
        uint32_t word;
        std::memcpy(&word, t.codes + 4 * b, 4);  // little-endian word of the four codes
        // Code j of the byte must land in byte j of the word; for 0xE4 this is 0x03020100.
        EXPECT_EQ(word, (b & 3) + ((b >> 2) & 3) * (1u << 8) + ((b >> 4) & 3) * (1u << 16) + (b >> 6) * (1u << 24));
        unsigned called = 0, sum = 0, sq = 0;
        for (int j = 0; j < 4; ++j) {
            // Codes 0 and 1 carry dose 0, code 2 dose 1, code 3 dose 2; code 1 is the one left out
            // of the called count below.
            const unsigned dose[4] = {0, 0, 1, 2};
            const unsigned c = (b >> (2 * j)) & 3;
            called += c != 1;
            sum += dose[c];
            sq += dose[c] * dose[c];
        }
        EXPECT_EQ(t.nonmissing[b], called);
        EXPECT_EQ(t.dosage_sum[b], sum);
        EXPECT_EQ(t.dosage_sq_sum[b], sq);
    }
}

TEST(BedByteLut, ConcurrentFirstRequestsSeeOneTable) {
    std::vector<const BedByteLut*> seen(8);
    std::vector<std::thread> ts;
    // Every thread may be the first to ask for the table, and all must get back the same address.
    for (size_t i = 0; i < seen.size(); ++i) ts.emplace_back([&, i] { seen[i] = &bed_byte_lut(); });
    for (auto& t : ts) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(PackedChecks, Messages) {
    EXPECT_EQ(error_text(check_n_samples(0)), "n_samples must be > 0");
    EXPECT_TRUE(check_n_samples(1).ok());
    EXPECT_EQ(error_text(check_has_rows(0)), "packed must contain at least one SNP row");
    EXPECT_TRUE(check_packed_width(2, 5).ok());
    // Five samples at four per byte need ceil(5/4) = 2 bytes, so a width of 3 is rejected and four
    // samples need exactly 1.
    EXPECT_EQ(error_text(check_packed_width(3, 5)), "packed second dimension mismatch: got 3, expected 2 for n_samples=5");
    EXPECT_TRUE(check_packed_width(1, 4).ok());
    // The width of the largest sample count does not overflow.
    EXPECT_EQ(packed_bytes_per_row(UINT64_MAX), UINT64_MAX / 4 + 1);
    // row_flip is reported before row_maf.
    EXPECT_EQ(error_text(check_row_flip_maf(4, 5, 3)), "row_flip length mismatch: got 4, expected 3");
    EXPECT_EQ(error_text(check_row_flip_maf(3, 5, 3)), "row_maf length mismatch: got 5, expected 3");
    EXPECT_TRUE(check_row_flip_maf(3, 3, 3).ok());
}

TEST(PackedChecks, IndexArrays) {
    const int64_t idx[] = {2, 0, 2};
    // Repeated indices are accepted and kept in their given order.
    auto ok = check_sample_indices(ArrayArg<int64_t>(idx, 3), 3, true);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, (std::vector<uint64_t>{2, 0, 2}));

    // An array flagged as not contiguous is a Type error, here with no data pointer at all.
    auto strided = check_sample_indices(ArrayArg<int64_t>(nullptr, 3, false), 3, true);
    ASSERT_FALSE(strided.ok());
    EXPECT_EQ(strided.error().kind(), ErrorKind::Type);
    EXPECT_EQ(strided.error().text(), "The given array is not contiguous");

    const int64_t bad[] = {0, 3};
    EXPECT_EQ(error_text(check_sample_indices(ArrayArg<int64_t>(bad, 2), 3, true)),
              "sample_indices[1] out of range: 3 >= 3");
    const int64_t neg[] = {-1};
    EXPECT_EQ(error_text(check_row_indices(ArrayArg<int64_t>(neg, 1), 3)), "row_indices[0] must be >= 0, got -1");
    // The final flag decides whether an empty index array is an error.
    EXPECT_EQ(error_text(check_sample_indices(ArrayArg<int64_t>(idx, 0), 3, true)), "sample_indices must not be empty");
    EXPECT_TRUE(check_sample_indices(ArrayArg<int64_t>(idx, 0), 3, false).ok());
}

TEST(PackedChecks, AllSamplesTest) {
    EXPECT_TRUE(is_all_samples(std::vector<uint64_t>{0, 1, 2}, 3));
    // Only the exact sequence 0..n-1 in order counts as all samples, so a reordering, a duplicate
    // or a short list each fail.
    EXPECT_FALSE(is_all_samples(std::vector<uint64_t>{0, 2, 1}, 3));
    EXPECT_FALSE(is_all_samples(std::vector<uint64_t>{0, 1, 1}, 3));
    EXPECT_FALSE(is_all_samples(std::vector<uint64_t>{0, 1}, 3));
    auto all = all_sample_indices(4);
    ASSERT_TRUE(all.ok());
    EXPECT_TRUE(is_all_samples(*all, 4));

    // Sample s sits in byte s/4 at bit shift 2·(s%4): sample 5 is byte 1 with shift 2, and sample
    // 11 is byte 2 with shift 6.
    auto pos = make_sample_positions(std::vector<uint64_t>{0, 5, 11});
    ASSERT_TRUE(pos.ok());
    EXPECT_EQ(pos->byte_index, (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(pos->shift, (std::vector<uint8_t>{0, 2, 6}));
}
