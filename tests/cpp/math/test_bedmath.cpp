// The packed matrix's byte lookup table and shared argument checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

#include "base/cpu.hpp"
#include "math/bedmath/bedmath.hpp"
#include "testing.hpp"

using namespace tavrel;
using tavrel::testing::random_bytes;

namespace {
// Tests the packed genotype layer: the byte lookup table, argument checks and messages, whole-row
// and subset decoders, the environment switches that pick vector paths, the imputed and GRM row
// helpers, and the standardised block decoder. Each byte packs four 2-bit codes, sample k at bits
// 2·(k%4) of byte k/4. Code 1 is missing, and codes 0, 2 and 3 carry dosages 0, 1 and 2. Vector
// paths are compared bit for bit with scalar references, using odd_table's negative zero, NaN and
// subnormal so that any arithmetic on the values shows. BlockFixture supplies random rows with
// per-row flip, mean and inverse sd, together with a reference value for each sample.
std::string error_text(const Status& s) { return s.ok() ? std::string("<ok>") : s.error().text(); }
template <class T>
std::string error_text(const Result<T>& r) {
    return r.ok() ? std::string("<ok>") : r.error().text();
}
}  // namespace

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
    // For 0xE4 (binary 11 10 01 00) the codes are 0, 1, 2, 3: three called, dosage sum 0+1+2 = 3,
    // and square sum 0+1+4 = 5.
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.b));
        EXPECT_EQ(0, std::memcmp(t.codes + 4 * c.b, c.codes, 4));
        EXPECT_EQ(t.nonmissing[c.b], c.called);
        EXPECT_EQ(t.dosage_sum[c.b], c.sum);
        EXPECT_EQ(t.dosage_sq_sum[c.b], c.sq);
    }
    // The sections sit at their fixed byte offsets of the 1792-byte table.
    const auto* raw = reinterpret_cast<const uint8_t*>(&t);
    // The codes take 256·4 = 1024 bytes. After them come the nonmissing, dosage_sum and
    // dosage_sq_sum sections at 1024, 1280 and 1536, 256 bytes each.
    EXPECT_EQ(raw[1024 + 0xE4], 3);
    EXPECT_EQ(raw[1280 + 0xFF], 8);
    EXPECT_EQ(raw[1536 + 0xFF], 16);
}

TEST(BedByteLut, EveryByteMatchesItsBitPairs) {
    const BedByteLut& t = bed_byte_lut();
    for (unsigned b = 0; b < 256; ++b) {
        uint32_t word;
        std::memcpy(&word, t.codes + 4 * b, 4);  // little-endian word of the four codes
        // Sample j's code sits in byte j of the word, so the four codes read as one little-endian
        // word.
        EXPECT_EQ(word, (b & 3) + ((b >> 2) & 3) * (1u << 8) + ((b >> 4) & 3) * (1u << 16) + (b >> 6) * (1u << 24));
        unsigned called = 0, sum = 0, sq = 0;
        for (int j = 0; j < 4; ++j) {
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
    // Eight threads request the table at once; the equal pointers show that only one table was
    // built.
    for (size_t i = 0; i < seen.size(); ++i) ts.emplace_back([&, i] { seen[i] = &bed_byte_lut(); });
    for (auto& t : ts) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(PackedChecks, Messages) {
    EXPECT_EQ(error_text(check_n_samples(0)), "n_samples must be > 0");
    EXPECT_TRUE(check_n_samples(1).ok());
    EXPECT_EQ(error_text(check_has_rows(0)), "packed must contain at least one SNP row");
    // Five samples need (5+3)/4 = 2 bytes, so a width of 2 passes and 3 is reported. Four samples
    // fit in 1 byte.
    EXPECT_TRUE(check_packed_width(2, 5).ok());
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
    // Repeated and unsorted indices pass. The third argument true rejects an empty array, while
    // false accepts one (see below).
    auto ok = check_sample_indices(ArrayArg<int64_t>(idx, 3), 3, true);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, (std::vector<uint64_t>{2, 0, 2}));

    // An ArrayArg built with false as its third argument is reported as not contiguous, with
    // ErrorKind::Type.
    auto strided = check_sample_indices(ArrayArg<int64_t>(nullptr, 3, false), 3, true);
    ASSERT_FALSE(strided.ok());
    EXPECT_EQ(strided.error().kind(), ErrorKind::Type);
    EXPECT_EQ(strided.error().text(), "The given array is not contiguous");

    const int64_t bad[] = {0, 3};
    EXPECT_EQ(error_text(check_sample_indices(ArrayArg<int64_t>(bad, 2), 3, true)),
              "sample_indices[1] out of range: 3 >= 3");
    const int64_t neg[] = {-1};
    EXPECT_EQ(error_text(check_row_indices(ArrayArg<int64_t>(neg, 1), 3)), "row_indices[0] must be >= 0, got -1");
    EXPECT_EQ(error_text(check_sample_indices(ArrayArg<int64_t>(idx, 0), 3, true)), "sample_indices must not be empty");
    EXPECT_TRUE(check_sample_indices(ArrayArg<int64_t>(idx, 0), 3, false).ok());
}

TEST(PackedChecks, AllSamplesTest) {
    // Only the exact sequence 0..n−1 in order counts as all samples; a permutation, a repeat or a
    // short list does not.
    EXPECT_TRUE(is_all_samples(std::vector<uint64_t>{0, 1, 2}, 3));
    EXPECT_FALSE(is_all_samples(std::vector<uint64_t>{0, 2, 1}, 3));
    EXPECT_FALSE(is_all_samples(std::vector<uint64_t>{0, 1, 1}, 3));
    EXPECT_FALSE(is_all_samples(std::vector<uint64_t>{0, 1}, 3));
    auto all = all_sample_indices(4);
    ASSERT_TRUE(all.ok());
    EXPECT_TRUE(is_all_samples(*all, 4));

    auto pos = make_sample_positions(std::vector<uint64_t>{0, 5, 11});
    ASSERT_TRUE(pos.ok());
    // Sample 11 lies in byte 11/4 = 2 at shift 2·(11%4) = 6; sample 5 lies in byte 1 at shift 2.
    EXPECT_EQ(pos->byte_index, (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(pos->shift, (std::vector<uint8_t>{0, 2, 6}));
}

// ---- row decoders ------------------------------------------------------------------------------------------------

namespace {
// A table whose entries are distinct bit patterns, a signalling-looking NaN among them: a vector path that did
// arithmetic instead of copying would change it.
std::array<float, 4> odd_table() {
    float nan_payload;
    const uint32_t bits = 0x7fa00001u;
    // memcpy carries the exact bit pattern into the float, payload included.
    std::memcpy(&nan_payload, &bits, 4);
    return {-0.0f, nan_payload, 1.25f, 3.0e-39f};
}
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    // An empty vector's data() may be null, which memcmp must not be given even for zero bytes.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}
const uint8_t* lut_codes() { return bed_byte_lut().codes; }
}  // namespace

TEST(BedDecode, WholeRowMatchesReferenceAndVectorPath) {
    const auto table = odd_table();
    for (size_t n : {0, 1, 3, 4, 5, 6, 63, 64, 65, 127, 128, 129, 131, 191, 255, 256, 257, 1000, 1023, 1024, 1027, 4099}) {
        SCOPED_TRACE(n);
        const auto row = random_bytes(packed_bytes_per_row(n), static_cast<unsigned>(n) + 7);
        // Reference: one code per sample by shifts; a sentinel guards the values past n.
        std::vector<float> want(n + 4, 42.0f);
        for (size_t k = 0; k < n; ++k) want[k] = table[packed_code(row.data(), k)];
        std::vector<float> got(n + 4, 42.0f), scalar(n + 4, 42.0f);
        decode_packed_row_f32(row.data(), n, lut_codes(), table.data(), got.data());
        decode_packed_row_f32_scalar(row.data(), n, lut_codes(), table.data(), scalar.data());
        EXPECT_TRUE(same_bits(got, want));
        EXPECT_TRUE(same_bits(scalar, want));
        if (cpu_features().avx2) {
            std::vector<float> vec(n + 4, 42.0f);
            // The AVX2 routine decodes only the n/4 full bytes. The remaining samples are copied
            // from want, so the comparison covers just its part.
            decode_full_bytes_avx2(row.data(), n / 4, lut_codes(), table.data(), vec.data());
            for (size_t k = 4 * (n / 4); k < n; ++k) vec[k] = want[k];  // the tail is the caller's
            EXPECT_TRUE(same_bits(vec, want));
        }
        std::vector<double> d(n + 1, 42.0);
        const double dt[4] = {0.5, -9, 1, 2};
        decode_packed_row_f64(row.data(), n, lut_codes(), dt, d.data());
        for (size_t k = 0; k < n; ++k) ASSERT_EQ(d[k], dt[packed_code(row.data(), k)]);
        // The f64 decoder must leave the slot right after the row untouched.
        EXPECT_EQ(d[n], 42.0);
    }
}

TEST(BedDecode, UnusedHighPairsOfLastByteAreIgnored) {
    const std::array<float, 4> t = {0, 1, 2, 3};
    for (uint8_t high : {0x00, 0x50, 0xF0, 0xA0}) {
        const uint8_t row[2] = {0xE4, static_cast<uint8_t>(high | 0x0B)};  // samples 4, 5 = codes 3, 2
        std::vector<float> out(6);
        decode_packed_row_f32(row, 6, lut_codes(), t.data(), out.data());
        // Whatever the unused high pairs hold, samples 4 and 5 still decode to 3 and 2.
        EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 3, 3, 2}));
    }
}

TEST(BedDecode, SubsetGatherVectorEqualsScalar) {
    const auto table = odd_table();
    const size_t bytes = 37;
    const auto row = random_bytes(bytes, 3);
    std::mt19937 g(5);
    for (size_t n : {0, 1, 7, 8, 9, 31, 32, 33, 100}) {
        std::vector<uint64_t> samples(n);
        for (auto& s : samples) s = g() % (4 * bytes);
        // Random samples may repeat and arrive in any order. Forcing 4·37−1 = 147 reaches the last
        // pair of the last byte.
        if (n) samples.back() = 4 * bytes - 1;  // the row's very last byte
        auto pos = make_sample_positions(samples);
        ASSERT_TRUE(pos.ok());
        std::vector<float> want(n), scalar(n, 7.0f), vec(n, 7.0f);
        for (size_t k = 0; k < n; ++k) want[k] = table[packed_code(row.data(), samples[k])];
        gather_row_subset_scalar(row.data(), pos->byte_index.data(), pos->shift.data(), n, table.data(), scalar.data());
        EXPECT_TRUE(same_bits(scalar, want));
        if (cpu_features().avx2) {
            gather_row_subset_avx2(row.data(), pos->byte_index.data(), pos->shift.data(), n, table.data(), vec.data());
            EXPECT_TRUE(same_bits(vec, want));
        }
    }
}

TEST(BedDecode, SwitchRules) {
    using V = std::optional<std::string_view>;
    struct Case {
        V value;
        bool decode, subset, avx2_mode;
    } cases[] = {
        {std::nullopt, false, true, true}, {V(""), false, true, true},     {V("  ON \t"), true, true, true},
        {V("1"), true, true, true},        {V("y"), false, true, true},    {V("TRUE"), true, true, true},
        {V("yes"), true, true, true},      {V("Off"), false, false, true}, {V(" 0 "), false, false, false},
        {V("no"), false, false, true},     {V("false"), false, false, true}, {V("Baseline"), false, true, false},
        {V("base"), false, true, false},   {V("basement"), false, true, true}, {V("nonsense"), false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? std::string(*c.value) : std::string("<unset>"));
        // From the table: decode is on only for on, 1, true and yes, and subset is off only for
        // off, 0, no and false. Both are case-insensitive and ignore whitespace. avx2_mode turns
        // off only for 0, baseline and base; basement does not count as a match.
        EXPECT_EQ(parse_bed_decode_simd(c.value), c.decode);
        EXPECT_EQ(parse_bed_subset_simd(c.value), c.subset);
        EXPECT_EQ(parse_bed_avx2_mode(c.value), c.avx2_mode);
    }
}

// ctest runs this binary again with the switches set; the cached settings follow the environment of the process.
TEST(BedDecode, SettingsFollowTheEnvironment) {
    auto env = [](const char* name) -> std::optional<std::string_view> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string_view>(v) : std::nullopt;
    };
    // Each cached setting must equal its parser applied to the matching variable as the process
    // saw it.
    EXPECT_EQ(bed_decode_simd_enabled(), parse_bed_decode_simd(env("TQ_BED_DECODE_SIMD")));
    EXPECT_EQ(bed_subset_simd_enabled(), parse_bed_subset_simd(env("TQ_BED_SUBSET_SIMD")));
    EXPECT_EQ(bed_avx2_mode_enabled(), parse_bed_avx2_mode(env("TAVREL_BED_AVX2_MODE")));
}

TEST(BedDecode, ImputedAndRawTables) {
    // Unflipped, the table is {0, fill, 1, 2}. Flipped, each called dosage becomes 2−g, giving {2,
    // fill, 1, 0}, while the missing entry keeps the fill value.
    EXPECT_EQ(imputed_value_table<float>(true, 2.0f * 0.1f), (std::array<float, 4>{2, 0.2f, 1, 0}));
    EXPECT_EQ(imputed_value_table<double>(false, 0.5), (std::array<double, 4>{0, 0.5, 1, 2}));

    const uint8_t rows[2] = {0xE4, 0xE4};  // codes 0, 1, 2, 3 in both rows
    const bool flip[2] = {false, true};
    const float maf[2] = {0.1f, 0.25f};
    PackedGenotypeMatrix m{rows, 2, 1, 4, flip, maf};
    double out[4];
    decode_raw_row_all_samples_f64(m, 0, lut_codes(), out);
    // Row 0's missing code decodes to twice its maf, computed in double from the float maf. Row 1
    // is flipped with maf 0.25, giving {2, 0.5, 1, 0}.
    EXPECT_EQ(out[1], 2.0 * static_cast<double>(0.1f));
    EXPECT_EQ(out[3], 2.0);
    decode_raw_row_all_samples_f64(m, 1, lut_codes(), out);
    EXPECT_EQ((std::vector<double>(out, out + 4)), (std::vector<double>{2, 0.5, 1, 0}));

    const std::vector<uint64_t> sel = {3, 1, 0, 2};
    double g[4];
    // Samples 3, 1, 0, 2 have codes 3, 1, 0, 2, giving 2, 0.5, 0, 1. The sum is 3.5 and the square
    // sum 4 + 0.25 + 0 + 1 = 5.25.
    auto [sum, sumsq] = gather_imputed_row_stats_f64(rows, sel, imputed_value_table<double>(false, 0.5), g);
    EXPECT_EQ((std::vector<double>(g, g + 4)), (std::vector<double>{2, 0.5, 0, 1}));
    EXPECT_EQ(sum, 3.5);
    EXPECT_EQ(sumsq, 5.25);
}

TEST(BedDecode, GrmRow) {
    const uint8_t* codes = lut_codes();
    std::vector<float> scratch(8), out(3);
    // Samples: 0 -> code 00 (dosage 0), 1 -> 11 (2), 2 -> 01 (missing).
    const uint8_t row[1] = {0x00 | (0x3 << 2) | (0x1 << 4)};
    const std::vector<uint64_t> sel = {0, 1, 2};
    auto [var, total] = decode_grm_row_f32(row, 3, sel, false, 0.7f, 1, 0.0f, codes, scratch.data(), out.data());
    EXPECT_EQ(var, static_cast<double>(static_cast<float>(2.0 / 3.0)));
    EXPECT_EQ(total, 3.0);
    // With called dosages 0 and 2, method 1 centres on their mean of 1 without scaling, and the
    // missing sample is written as 0.
    EXPECT_EQ(out, (std::vector<float>{-1, 1, 0}));
    decode_grm_row_f32(row, 3, sel, false, 0.7f, 2, 0.4f, codes, scratch.data(), out.data());
    const float s = 1.0f / std::sqrt(0.5f);
    // Method 2 also scales the centred values by 1/sqrt(0.5) once the row passes the 0.4
    // threshold.
    EXPECT_EQ(out, (std::vector<float>{-s, s, 0}));

    // All selected samples missing: variance 0, total n_sel·fallback, zeros written.
    const uint8_t missing[1] = {0x55};
    auto [v0, t0] = decode_grm_row_f32(missing, 3, sel, false, 0.7f, 2, 0.0f, codes, scratch.data(), out.data());
    EXPECT_EQ(v0, 0.0);
    EXPECT_EQ(t0, 3.0 * static_cast<double>(0.7f));
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0}));
    // Monomorphic row under method 2: het 0 is not above eps, so the scale is 0.
    const uint8_t zeros[1] = {0x00};
    decode_grm_row_f32(zeros, 3, sel, false, 0.7f, 2, 0.0f, codes, scratch.data(), out.data());
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0}));
    // Flipped: dosages 2, 0, missing; an empty selection counts nothing and returns the fallback.
    decode_grm_row_f32(row, 3, sel, true, 0.7f, 1, 0.0f, codes, scratch.data(), out.data());
    EXPECT_EQ(out, (std::vector<float>{1, -1, 0}));
    auto [ve, te] = decode_grm_row_f32(row, 3, {}, false, 0.7f, 1, 0.0f, codes, scratch.data(), out.data());
    EXPECT_EQ(ve, 0.0);
    EXPECT_EQ(te, 0.0);
}

// ---- standardised block decoder ------------------------------------------------------------------------------------

namespace {
struct BlockFixture {
    uint64_t n_samples;
    uint64_t bpr;
    std::vector<uint8_t> packed;
    // The flags are stored as uint8_t and handed to the block as a bool pointer.
    std::vector<uint8_t> flip_bytes;  // bool storage
    std::vector<float> mean, inv_sd;

    // rows packed rows; the per-row arrays cover logical_rows (at least rows), the rows a row index list reaches.
    BlockFixture(uint64_t n, size_t rows, unsigned seed, size_t logical_rows = 0)
        : n_samples(n), bpr(packed_bytes_per_row(n)), packed(random_bytes(rows * bpr, seed)),
          flip_bytes(std::max(rows, logical_rows)), mean(flip_bytes.size()), inv_sd(flip_bytes.size()) {
        std::mt19937 g(seed + 1);
        for (size_t r = 0; r < flip_bytes.size(); ++r) {
            flip_bytes[r] = g() & 1;
            mean[r] = static_cast<float>(g() % 200) / 100.0f;
            inv_sd[r] = 0.5f + static_cast<float>(g() % 100) / 50.0f;
        }
    }
    // The block points into the fixture's vectors, so the fixture must outlive it.
    StandardizedBlock block(std::span<const uint64_t> samples, bool all, const uint64_t* row_idx, uint64_t start) const {
        StandardizedBlock b;
        b.packed = packed.data();
        b.bytes_per_row = bpr;
        b.n_samples = n_samples;
        b.flip = reinterpret_cast<const bool*>(flip_bytes.data());
        b.mean = mean.data();
        b.inv_sd = inv_sd.data();
        b.sample_indices = samples;
        b.all_samples = all;
        b.row_indices = row_idx;
        b.row_start = start;
        b.codes = lut_codes();
        return b;
    }
    // Reference of one value: the standardised table entry of the sample's code in packed row q, logical row p.
    float value(uint64_t p, uint64_t q, uint64_t s) const {
        const float mu = mean[p], sd = inv_sd[p];
        const unsigned c = packed_code(packed.data() + q * bpr, s);
        // Missing samples standardise to exactly 0, whatever the row's mean.
        if (c == 1) return 0.0f;
        float g = c == 0 ? 0.0f : (c == 2 ? 1.0f : 2.0f);
        if (flip_bytes[p]) g = 2.0f - g;
        return (g - mu) * sd;
    }
};
}  // namespace

TEST(StandardizedBlock, TableValues) {
    // Here g goes to (g−0.5)·2: codes 0, 2, 3 give −1, 1, 3 and missing gives 0. Flipping maps g
    // to 2−g, so codes 0 and 3 swap their values.
    EXPECT_EQ(standardized_value_table(false, 0.5f, 2.0f), (std::array<float, 4>{-1, 0, 1, 3}));
    EXPECT_EQ(standardized_value_table(true, 0.5f, 2.0f), (std::array<float, 4>{3, 0, 1, -1}));
}

TEST(StandardizedBlock, LengthRules) {
    BlockFixture f(8, 4, 1);
    std::vector<uint64_t> sel = {0, 1, 2, 3};
    std::vector<float> out(10, 9.0f);
    auto b = f.block(sel, false, nullptr, 0);
    auto st = decode_standardized_packed_block_f32(b, out, std::nullopt);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "decode_standardized_packed_block_f32: output length mismatch");
    EXPECT_EQ(st.error().text().size(), 60u);
    // A length mismatch leaves the output untouched. The message length is pinned at 60 characters
    // as well as its text.
    EXPECT_EQ(out, std::vector<float>(10, 9.0f));
    // An empty selection succeeds without writing whatever the length; so does an empty output.
    auto empty = f.block({}, false, nullptr, 0);
    EXPECT_TRUE(decode_standardized_packed_block_f32(empty, out, std::nullopt).ok());
    EXPECT_EQ(out, std::vector<float>(10, 9.0f));
    EXPECT_TRUE(decode_standardized_packed_block_f32(b, std::span<float>(), std::nullopt).ok());
}

TEST(StandardizedBlock, MatchesReferenceOnEveryPath) {
    // With ctest's second run (TQ_BED_SUBSET_SIMD=0, TQ_BED_DECODE_SIMD=1) the other vector paths are taken.
    const uint64_t n = 203;  // a partial last byte
    const size_t rows = 9;
    // The list has ten entries over nine packed rows; the repeated 3 makes two logical rows read
    // one packed row.
    const uint64_t row_idx[] = {8, 7, 3, 3, 0, 1, 2, 4, 5, 6};  // logical rows 0..9 over the 9 packed rows
    BlockFixture f(n, rows, 11, std::size(row_idx));
    std::vector<uint64_t> all(n);
    for (uint64_t k = 0; k < n; ++k) all[k] = k;
    std::mt19937 g(3);
    std::vector<uint64_t> subset(70);
    for (auto& s : subset) s = g() % n;
    subset[0] = n - 1;
    const std::vector<uint64_t> small = {5, 5, 0, 202};

    struct Case {
        std::span<const uint64_t> sel;
        bool all;
        const uint64_t* row_idx;
        uint64_t start;
        size_t block_rows;
    } cases[] = {
        {all, true, nullptr, 0, rows}, {all, false, nullptr, 2, 5},  // the identity decoded by gathering
        {subset, false, nullptr, 1, 7}, {subset, false, row_idx, 1, 9},
        {small, false, row_idx, 0, 6},
    };
    for (const Case& c : cases) {
        const size_t w = c.sel.size();
        std::vector<float> want(c.block_rows * w);
        for (size_t i = 0; i < c.block_rows; ++i) {
            const uint64_t p = c.start + i, q = c.row_idx ? c.row_idx[p] : p;
            for (size_t k = 0; k < w; ++k) want[i * w + k] = f.value(p, q, c.sel[k]);
        }
        auto b = f.block(c.sel, c.all, c.row_idx, c.start);
        std::vector<float> seq(want.size(), 9.0f), par(want.size(), 9.0f), cached(want.size(), 9.0f);
        // The three runs go without a pool, through a default PoolRef and through a cached
        // three-thread pool. Splitting the work must not change a single bit.
        ASSERT_TRUE(decode_standardized_packed_block_f32(b, seq, std::nullopt).ok());
        ASSERT_TRUE(decode_standardized_packed_block_f32(b, par, PoolRef()).ok());
        auto pool = cached_thread_pool(3);
        ASSERT_TRUE(pool.ok());
        ASSERT_TRUE(decode_standardized_packed_block_f32(b, cached, *pool).ok());
        EXPECT_EQ(seq, want);
        EXPECT_TRUE(same_bits(seq, par));
        EXPECT_TRUE(same_bits(seq, cached));
    }
}

TEST(StandardizedBlock, RowIndicesUseLogicalRowStatistics) {
    // Row indices (7, 3) from row_start 1: block row 0 reads packed row 3 with flip[1], mean[1] and inv_sd[1].
    BlockFixture f(6, 8, 4);
    f.packed[3 * f.bpr] = 0xE4;  // packed row 3: codes 0, 1, 2, 3, ...
    f.packed[3 * f.bpr + 1] = 0xF0;  // samples 4, 5 = code 0; the high pairs are not samples
    f.flip_bytes[1] = 1;
    f.mean[1] = 0.5f;
    f.inv_sd[1] = 2.0f;
    const uint64_t row_idx[] = {7, 3};
    std::vector<uint64_t> all = {0, 1, 2, 3, 4, 5};
    auto b = f.block(all, true, row_idx, 1);
    std::vector<float> out(6);
    ASSERT_TRUE(decode_standardized_packed_block_f32(b, out, std::nullopt).ok());
    // Packed row 3 has codes 0, 1, 2, 3, 0, 0. Flipped, the dosages become 2, missing, 1, 0, 2, 2,
    // and (g−0.5)·2 gives 3, 0, 1, −1, 3, 3.
    EXPECT_EQ(out, (std::vector<float>{3, 0, 1, -1, 3, 3}));
}
