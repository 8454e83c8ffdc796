// The packed-row decoders of the packed mixed-model scans against a literal code-by-code reference (double values,
// float32 storage, double sum in sample order, float32 mean), the sample mapping, and the projection by U'.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/error.hpp"
#include "stats/lmm/kernels.hpp"
#include "stats/lmm_scan/packed_decode.hpp"

namespace tavrel {
namespace {

// Rows of packed 2-bit codes, stored row after row with bpr bytes per row.
struct Matrix {
    std::vector<uint8_t> bytes;
    size_t rows = 0, bpr = 0;
};

// Random codes with missing calls; the unused pairs of each last byte hold random bits.
Matrix random_packed(size_t rows, size_t n_samples, uint32_t seed) {
    std::mt19937 gen(seed);
    Matrix m;
    m.rows = rows;
    // Four codes per byte, so 37 samples take 10 bytes and leave three unused pairs in the last
    // byte.
    m.bpr = (n_samples + 3) / 4;
    m.bytes.resize(rows * m.bpr);
    for (auto& b : m.bytes) b = static_cast<uint8_t>(gen());
    return m;
}

unsigned code_at(const uint8_t* row, uint64_t k) { return (row[k / 4] >> (2 * (k % 4))) & 3u; }

// The literal decode of one position over the selected samples.
std::vector<float> reference_row(const Matrix& m, const std::vector<uint64_t>& rows_sel, size_t r, bool flip,
                                 float maf, GeneticModel model, const std::vector<uint64_t>& samples) {
    // An empty row list means output row r is source row r; otherwise r indexes the list.
    const uint8_t* row = m.bytes.data() + (rows_sel.empty() ? r : rows_sel[r]) * m.bpr;
    const double mm = 2.0 * static_cast<double>(maf);
    // Missing calls take 2 × maf, but only when that is positive; a MAF of 0, a negative MAF or
    // NaN fails the test and fills 0.
    const double fill = mm > 0.0 ? mm : 0.0;
    std::vector<float> out(samples.size());
    double sum = 0.0;
    for (size_t t = 0; t < samples.size(); ++t) {
        const unsigned c = code_at(row, samples[t]);
        // Code 0 gives 0, code 1 (missing) gives the fill, code 2 gives 1 and code 3 gives 2.
        double g = c == 1 ? fill : (c == 0 ? 0.0 : (c == 2 ? 1.0 : 2.0));
        // Flipping reflects called dosages to 2 - g but leaves the fill untouched.
        if (flip && c != 1) g = 2.0 - g;
        const double v = code_lmm_dosage(model, g);
        out[t] = static_cast<float>(v);
        // The sum adds the double coded values, not their float roundings.
        sum += v;
    }
    // The mean is rounded to float once, and the subtraction happens in float.
    const float mean = static_cast<float>(sum / static_cast<double>(samples.size()));
    for (float& v : out) v -= mean;
    return out;
}

struct Case {
    std::vector<uint64_t> samples;
    std::vector<uint64_t> rows_sel;
};

TEST(PackedDecode, MatchesTheReferenceForEveryModelMappingAndRowList) {
    const size_t n_samples = 37, rows = 9;
    const Matrix m = random_packed(rows, n_samples, 7);
    const Case cases[] = {
        {{}, {}},                                   // every sample, every row
        {{0, 1, 2, 3, 4}, {8, 8, 0, 3}},            // leading stretch (identity), repeated rows
        {{5, 2, 2, 36, 0, 17, 18, 19, 20}, {}},     // permuted with a repeat
        {{36, 35}, {4, 1}},
    };
    // One MAF per output row, including 0, a negative value, NaN and 1.0, to exercise every fill
    // branch.
    const float mafs[] = {0.3f, 0.0f, -0.2f, std::numeric_limits<float>::quiet_NaN(), 1.0f, 0.5f, 0.7f, 0.25f, 0.9f};
    for (const Case& c : cases) {
        std::vector<uint64_t> samples = c.samples;
        if (samples.empty())
            for (uint64_t k = 0; k < n_samples; ++k) samples.push_back(k);
        const size_t m_sel = c.rows_sel.empty() ? rows : c.rows_sel.size();
        bool flips[rows];
        // Rows 1, 4 and 7 are flipped.
        for (size_t r = 0; r < rows; ++r) flips[r] = r % 3 == 1;
        const SampleMapping map = make_sample_mapping(samples).value();
        // For these cases the mapping is identity exactly when no list is given or the list starts
        // with sample 0.
        EXPECT_EQ(map.identity, c.samples.empty() || c.samples.front() == 0) << samples.size();
        for (GeneticModel model : {GeneticModel::Add, GeneticModel::Dom, GeneticModel::Rec, GeneticModel::Het}) {
            PackedRowSource src;
            src.packed = m.bytes.data();
            src.packed_len = m.bytes.size();
            src.bytes_per_row = m.bpr;
            src.row_flip = flips;
            // The flip and MAF lists are indexed by output row, not by source row, as in the
            // reference's flips[r] and mafs[r].
            src.row_flip_len = m_sel;
            src.row_maf = mafs;
            src.row_maf_len = m_sel;
            src.row_indices = c.rows_sel.empty() ? nullptr : c.rows_sel.data();
            src.row_indices_len = c.rows_sel.size();
            src.n = samples.size();
            src.model = model;
            src.identity = map.identity;
            src.positions = map.identity ? nullptr : &map.positions;
            // Blocks of 2 rows starting at position 1 and a block of everything give the same rows.
            std::vector<float> all(m_sel * src.n), part(m_sel * src.n, -7.0f);
            decode_packed_block_f32(src, 0, m_sel, all, nullptr);
            for (size_t f = 0; f < m_sel; f += 2) {
                // The last block is shorter when m_sel is odd; with 9 rows, row 8 decodes alone.
                const size_t h = std::min<size_t>(2, m_sel - f);
                decode_packed_block_f32(src, f, h, std::span<float>(part).subspan(f * src.n, h * src.n), nullptr);
            }
            for (size_t r = 0; r < m_sel; ++r) {
                const auto ref = reference_row(m, c.rows_sel, r, flips[r], mafs[r], model, samples);
                // memcmp demands identical bits, including signed zeros and NaN payloads.
                ASSERT_EQ(0, std::memcmp(ref.data(), all.data() + r * src.n, src.n * sizeof(float)))
                    << "row " << r << " model " << static_cast<int>(model);
                ASSERT_EQ(0, std::memcmp(ref.data(), part.data() + r * src.n, src.n * sizeof(float)));
            }
        }
    }
}

TEST(PackedDecode, EdgeValues) {
    // Sample 0 missing, 1 = 00, 2 = 11, 3 = 10, 4 = missing (the second byte's high pairs are garbage).
    const uint8_t row[2] = {0b10110001, 0b11111101};
    bool flip = true;
    float maf = 0.3f;
    // Fields in order: payload, 2 bytes, 2 bytes per row, flip list of 1, MAF list of 1, no row
    // list, 5 samples, Add, identity mapping, no positions.
    PackedRowSource src{row, 2, 2, &flip, 1, &maf, 1, nullptr, 0, 5, GeneticModel::Add, true, nullptr};
    std::vector<float> out(5);
    decode_packed_rows_centered_identity_f32(src, 0, 0, out);
    // flipped: 0.6, 2, 0, 1, 0.6; mean 4.2/5
    const double fill = 2.0 * static_cast<double>(0.3f);
    // The mean is computed in double, then rounded to float, as in reference_row.
    const float mean = static_cast<float>((fill + 2.0 + 0.0 + 1.0 + fill) / 5.0);
    EXPECT_EQ(out[0], static_cast<float>(fill) - mean);
    EXPECT_EQ(out[1], 2.0f - mean);
    EXPECT_EQ(out[2], 0.0f - mean);
    // A constant row centres to zero; all missing under add too.
    const uint8_t missing[2] = {0b01010101, 0b01};
    src.packed = missing;
    decode_packed_rows_centered_identity_f32(src, 0, 0, out);
    for (float v : out) EXPECT_EQ(v, 0.0f);
    // A fill beyond the float range still gives the reference's values (code by code).
    maf = std::numeric_limits<float>::max();
    flip = false;
    src.packed = row;
    decode_packed_rows_centered_identity_f32(src, 0, 0, out);
    const float inf = std::numeric_limits<float>::infinity();
    const float big_mean = static_cast<float>((4.0 * static_cast<double>(maf) + 3.0) / 5.0);
    EXPECT_EQ(out[0], inf - big_mean);
    EXPECT_EQ(out[1], 0.0f - big_mean);
}

TEST(PackedDecode, MappingOfTwoZeroAndBoundsFailures) {
    const std::vector<uint64_t> sel = {2, 0};
    const SampleMapping map = make_sample_mapping(sel).value();
    ASSERT_FALSE(map.identity);
    EXPECT_EQ(map.positions.byte_index, (std::vector<uint64_t>{0, 0}));
    // Both selected samples sit in byte 0: sample 2 at shift 4 and sample 0 at shift 0.
    EXPECT_EQ(map.positions.shift, (std::vector<uint8_t>{4, 0}));

    // Output order follows the selection, 2 then 0, giving dosages 2 and 1. The mean is 1.5, so
    // the outputs are 0.5 and -0.5; no call is missing, so the MAF of 0 plays no part.
    const uint8_t row[1] = {0b00110010};  // sample 0 = 10, sample 2 = 11
    bool flip = false;
    float maf = 0.0f;
    PackedRowSource src{row, 1, 1, &flip, 1, &maf, 1, nullptr, 0, 2, GeneticModel::Add, false, &map.positions};
    std::vector<float> out(2);
    decode_packed_block_f32(src, 0, 1, out, nullptr);
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(out[1], -0.5f);

    // Passes only if decoding throws InternalFailure with text in its message; returning normally
    // is recorded as a failure.
    auto fails_with = [&](const PackedRowSource& s, size_t rows, const char* text) {
        try {
            decode_packed_block_f32(s, 0, rows, out, nullptr);
            ADD_FAILURE() << "no failure: " << text;
        } catch (const InternalFailure& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    };
    PackedRowSource no_map = src;
    no_map.positions = nullptr;
    fails_with(no_map, 1, "sample_byte_idx must exist for non-identity mapping");
    std::vector<float> big(4);
    PackedRowSource beyond = src;
    // The source describes one row but two are requested; any InternalFailure is accepted,
    // whatever its message.
    beyond.row_flip_len = 1;
    try {
        decode_packed_block_f32(beyond, 0, 2, big, nullptr);
        ADD_FAILURE();
    } catch (const InternalFailure&) {
    }
    // Row 3 of a 1-byte-per-row, 1-byte payload would start past its end.
    const uint64_t far_row = 3;
    PackedRowSource past = src;
    past.row_indices = &far_row;
    past.row_indices_len = 1;
    fails_with(past, 1, "past the packed payload");
}

TEST(PackedProjection, UtGatherAndProductsInAscendingOrder) {
    // u: 4 rows × 3 components; selected rows 3, 1 → U' is 2 × 2 from the first two columns.
    const float u[12] = {0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32};
    const std::vector<uint64_t> sel = {3, 1};
    const std::vector<float> ut = gather_ut_from_u(u, 4, 3, sel, nullptr).value();
    // U' row i holds component i over the selected samples in selection order: u[3][0] = 30 and
    // u[1][0] = 10, then 31 and 11.
    EXPECT_EQ(ut, (std::vector<float>{30, 10, 31, 11}));
    const std::vector<double> y = {1.0, 0.5};
    const std::vector<double> x = {1.0, 2.0, 1.0, -1.0};  // X = [1 | x], 2 × 2
    const Projection pr = project_by_ut(ut, 2, y, x, 2, nullptr).value();
    // U'y = (30 × 1 + 10 × 0.5, 31 × 1 + 11 × 0.5) = (35, 36.5).
    EXPECT_EQ(pr.uty, (std::vector<double>{35.0, 36.5}));
    // X is row-major [[1, 2], [1, -1]], so U'X = [[30 + 10, 60 - 10], [31 + 11, 62 - 11]].
    EXPECT_EQ(pr.utx, (std::vector<double>{40.0, 50.0, 42.0, 51.0}));
    // Zero samples give empty projections rather than a failure.
    const Projection empty = project_by_ut({}, 0, {}, {}, 1, nullptr).value();
    EXPECT_TRUE(empty.uty.empty());
}

}  // namespace
}  // namespace tavrel
