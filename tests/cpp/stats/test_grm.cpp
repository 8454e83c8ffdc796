// GRM internals without a Python entry of their own: the BED passes of the stream core, the accumulation kernels
// (beta0, GEMM, the probe cache), the scaling and mirroring, the thread split, block sizes and switch parsers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "stats/grm/bed_passes.hpp"
#include "math/grm/grm.hpp"
#include "stats/grm/grm.hpp"
#include "stats/pipeline.hpp"
#include "testing.hpp"

using namespace tavrel;
using tavrel::testing::TempDir;
using tavrel::testing::write_file;

namespace {

// prefix.fam (with the given text) and prefix.bed of the given rows; no BIM file.
std::string write_bed_fam(const TempDir& dir, const std::string& fam, const std::vector<std::vector<uint8_t>>& rows) {
    // Writes rows as given, already packed, after the BED magic bytes. The caller must supply the
    // right number of bytes per row for the FAM's sample count.
    const std::string prefix = dir.file("set");
    write_file(prefix + ".fam", fam);
    std::string bed = "\x6C\x1B\x01";
    for (const auto& r : rows) bed.append(reinterpret_cast<const char*>(r.data()), r.size());
    write_file(prefix + ".bed", bed);
    return prefix;
}

// FAM text with n lines S0 to S(n-1), in the same field layout as the GLM helper.
std::string fam_of(int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += "F S" + std::to_string(k) + " 0 0 1 -9\n";
    return s;
}

// Sets (or unsets, for nullptr) an environment variable for a scope.
class EnvVar {
public:
    // Stores the previous value, or its absence, before changing the variable. Nested guards on
    // one name undo in reverse order because the destructors run in reverse order of construction.
    // name_ is not copied, so the string it points to must outlive the guard.
    EnvVar(const char* name, const char* value) : name_(name), old_(env_get(name)) {
        if (value) env_set(name, value);
        else env_unset(name);
    }
    ~EnvVar() {
        if (old_) env_set(name_, *old_);
        else env_unset(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

// ---- BED passes -------------------------------------------------------------------------------------------------

TEST(GrmBedPasses, DecodesAndCountsASixSampleRow) {
    // Pairs are read from the lowest bits: byte 0 gives codes 00, 01, 10, 11, decoded as 0, -9, 1,
    // 2, and byte 1 gives 10, 11 for samples 4 and 5. Only six outputs are written, so out[6]
    // keeps 42. That leaves 5 non-missing calls with dosages summing to 0+1+2+1+2 = 6.
    const std::vector<uint8_t> row = {0b11100100, 0b00001110};
    std::vector<float> out(7, 42.0f);
    const BedRowCounts c = decode_bed_row_f32_stats(6, row, out);
    EXPECT_EQ(out, (std::vector<float>{0, -9, 1, 2, 1, 2, 42}));
    EXPECT_EQ(c.nonmissing, 5u);
    EXPECT_EQ(c.dosage_sum, 6.0);
    // The upper pairs of the last byte are no samples.
    const std::vector<uint8_t> noisy = {0b11100100, 0b11111110};
    EXPECT_EQ(bed_row_counts(noisy.data(), 6).nonmissing, 5u);
    EXPECT_EQ(bed_row_counts(noisy.data(), 6).dosage_sum, 6.0);
}

TEST(GrmBedPasses, OpensWithoutBimAndCountsNonBlankFamLines) {
    TempDir dir;
    // Blank lines and lines of spaces are not counted, so only A, B and C become samples.
    const std::string prefix =
        write_bed_fam(dir, "F A 0 0 1 -9\n\n  \nF B 0 0 1 -9\nF C 0 0 1 -9\n", {{0b00100111}, {0b00111111}});
    auto m = open_bed_file(prefix);
    ASSERT_TRUE(m.ok()) << m.error().display_text();
    EXPECT_EQ(m->n_samples, 3u);
    EXPECT_EQ(m->n_snps, 2u);
    // Without a BIM file, neither sample IDs nor sites are filled, although the FAM lines were
    // counted.
    EXPECT_TRUE(m->sample_ids.empty() && m->sites.empty());
    auto s0 = next_bed_row_stats(*m);
    auto s1 = next_bed_row_stats(*m);
    ASSERT_TRUE(s0 && s1);
    EXPECT_EQ(s0->row, 0u);
    EXPECT_EQ(s0->nonmissing, 2u);  // codes 11, 01, 10
    EXPECT_EQ(s0->dosage_sum, 3.0);
    EXPECT_EQ(s1->nonmissing, 3u);  // 11, 11, 11
    EXPECT_EQ(s1->dosage_sum, 6.0);
    // After the last row, the reader returns nothing.
    EXPECT_FALSE(next_bed_row_stats(*m));

    // A FAM with only blank lines fails to open, and so does a window size of zero.
    write_file(prefix + ".fam", "\n \n");
    auto none = open_bed_file(prefix);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().text(), "FAM contains zero samples");
    auto win = open_bed_file_windowed(prefix, 0);
    ASSERT_FALSE(win.ok());
    EXPECT_EQ(win.error().text(), "mmap_window_mb must be > 0");
}

TEST(GrmBedPasses, StandardizedReadsSkipRowsAndCountThem) {
    TempDir dir;
    // 4 samples: a monomorphic row, a row at frequency 0.5, then a row with p = 0.75 (folded).
    const std::string prefix = write_bed_fam(dir, fam_of(4), {{0x00}, {0b11100010}, {0b11111010}});
    auto m = open_bed_file_windowed(prefix, 1);
    ASSERT_TRUE(m.ok());
    std::vector<float> buf(4);
    StreamRowRule rule;
    rule.method = 2;
    rule.maf = 0.1f;
    StandardizedRowRead r = next_bed_row_standardized(*m, buf, rule);
    ASSERT_TRUE(r.found);
    // consumed counts every row the cursor moved past, including the dropped monomorphic row.
    EXPECT_EQ(r.consumed, 2u);  // the monomorphic row was skipped
    EXPECT_DOUBLE_EQ(r.variance, 0.5);
    // Dosages 1, 0, 1, 2 with mean 1 scaled by 1 / sqrt(0.5).
    const float s = static_cast<float>(1.0 / std::sqrt(0.5));
    EXPECT_EQ(buf, (std::vector<float>{0.0f, -1.0f * s, 0.0f, 1.0f * s}));
    r = next_bed_row_standardized(*m, buf, rule);
    ASSERT_TRUE(r.found);
    // Dosages 1, 1, 2, 2 folded to 1, 1, 0, 0: mean 0.5.
    const float s2 = static_cast<float>(1.0 / std::sqrt(0.375));
    EXPECT_EQ(buf, (std::vector<float>{0.5f * s2, 0.5f * s2, -0.5f * s2, -0.5f * s2}));
    r = next_bed_row_standardized(*m, buf, rule);
    // After the last row: nothing found, end reached, and no row consumed.
    EXPECT_TRUE(!r.found && r.end && r.consumed == 0);

    // A buffer shorter than the samples returns at once without moving the cursor.
    m->cursor = 0;
    std::vector<float> short_buf(3);
    r = next_bed_row_standardized(*m, short_buf, rule);
    EXPECT_TRUE(!r.found && r.end && r.consumed == 0);
    EXPECT_EQ(m->cursor, 0u);

    // The parallel body leaves the slot alone on a windowed map and for dropped rows.
    StandardizeShared shared{0, &*m, rule, 4};
    uint8_t kept = 0;
    double v = -1;
    standardize_bed_row_at(shared, 1, buf, kept, v);
    EXPECT_EQ(kept, 0);
    auto whole = open_bed_file(prefix);
    ASSERT_TRUE(whole.ok());
    shared.map = &*whole;
    standardize_bed_row_at(shared, 0, buf, kept, v);
    EXPECT_EQ(kept, 0);
    standardize_bed_row_at(shared, 2, buf, kept, v);
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(v, -1);  // method 2 writes no variance
    EXPECT_EQ(buf, (std::vector<float>{0.5f * s2, 0.5f * s2, -0.5f * s2, -0.5f * s2}));
}

TEST(GrmBedPasses, RowRuleEdges) {
    StreamRowRule rule;
    rule.method = 1;
    rule.maf = 0.0f;
    rule.max_missing = 1.0f;
    // Arguments are the non-missing count, the dosage sum, the sample count and the rule. With no
    // calls at all, method 1 gives scale 1 and method 2 gives scale 0, as long as the MAF bound is
    // 0.
    auto all_missing = stream_row_transform(0, 0.0, 10, rule);
    ASSERT_TRUE(all_missing);
    EXPECT_EQ(all_missing->scale, 1.0f);
    EXPECT_EQ(all_missing->v, 0.0);
    rule.method = 2;
    EXPECT_EQ(stream_row_transform(0, 0.0, 10, rule)->scale, 0.0f);
    rule.maf = 0.01f;
    EXPECT_FALSE(stream_row_transform(0, 0.0, 10, rule));
    // A missing rate equal to the bound passes; a frequency equal to the maf bound passes.
    rule.max_missing = 0.5f;
    rule.maf = 0.25f;
    // 5 of 10 called is a missing rate of 0.5, and 2.5/(2·5) = 0.25 is the frequency; both equal
    // their bounds and pass. With 4 of 10 called, the missing rate is 0.6 and the row is dropped.
    EXPECT_TRUE(stream_row_transform(5, 2.5, 10, rule));
    EXPECT_FALSE(stream_row_transform(4, 2.0, 10, rule));
    // 15/(2·10) = 0.75 folds to 0.25, so the row is flipped, with mean 2·0.25 = 0.5 and variance
    // 2·0.25·0.75 = 0.375.
    auto folded = stream_row_transform(10, 15.0, 10, rule);
    ASSERT_TRUE(folded);
    EXPECT_TRUE(folded->flip);
    EXPECT_EQ(folded->mean, 0.5f);
    EXPECT_DOUBLE_EQ(folded->v, 0.375);
}

// ---- accumulation ------------------------------------------------------------------------------------------------

namespace {

std::vector<float> random_block(size_t n, size_t k, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> d(-4, 4);
    std::vector<float> z(n * k);
    // Each block is k rows of n samples, stored row by row at z[j·n + sample]; all values lie in
    // −2..2 in steps of 0.5.
    for (float& x : z) x = static_cast<float>(d(gen)) * 0.5f;  // exact products and sums
    return z;
}

// Lower triangle (c <= r) of the row-major K = Σ blocks Z Z'.
std::vector<double> lower_reference(const std::vector<std::vector<float>>& blocks, size_t n) {
    // Sums in double over every block and fills only c ≤ r; the upper triangle stays zero.
    std::vector<double> k(n * n, 0.0);
    for (const auto& z : blocks) {
        const size_t kk = z.size() / n;
        for (size_t r = 0; r < n; ++r)
            for (size_t c = 0; c <= r; ++c)
                for (size_t j = 0; j < kk; ++j) k[r * n + c] += double(z[j * n + r]) * z[j * n + c];
    }
    return k;
}

}  // namespace

TEST(GrmAccumulation, SyrkGemmAndBeta0AgreeOnTheLowerTriangle) {
    const size_t n = 37;
    const std::vector<std::vector<float>> blocks = {random_block(n, 5, 1), random_block(n, 3, 2)};
    const std::vector<double> ref = lower_reference(blocks, n);
    for (GrmAccumMode mode : {GrmAccumMode::Syrk, GrmAccumMode::Gemm}) {
        for (bool beta0 : {false, true}) {
            std::vector<float> K(n * n, 0.0f);
            // b == 0 marks the first block, which replaces K's contents; later blocks add to it.
            // Because the values are exact, float results must equal the double reference exactly.
            for (size_t b = 0; b < blocks.size(); ++b)
                ASSERT_TRUE(accumulate_grm_block_f32(mode, K.data(), blocks[b].data(), blocks[b].size() / n, n, b == 0,
                                                     beta0)
                                .ok());
            for (size_t r = 0; r < n; ++r)
                for (size_t c = 0; c <= r; ++c) ASSERT_EQ(K[r * n + c], ref[r * n + c]) << r << "," << c;
        }
    }
    // The first block overwrites whatever K held (beta 0).
    std::vector<float> K(n * n, 7.0f);
    ASSERT_TRUE(syrk_accumulate_f32(K.data(), blocks[0].data(), 5, n, true, true).ok());
    // Entry (1, 1) must equal the two-block total minus block 1's share, which is block 0 alone
    // with the old 7 gone.
    EXPECT_EQ(K[n + 1], ref[n + 1] - lower_reference({blocks[1]}, n)[n + 1]);
}

TEST(GrmAccumulation, DoublePrecisionBeta0AddsEveryBlock) {
    const size_t n = 9;
    std::vector<double> z(n * 4);
    for (size_t i = 0; i < z.size(); ++i) z[i] = static_cast<double>(i % 7) - 3.0;
    std::vector<double> a(n * n, 0.0), b(n * n, 0.0);
    // a and b each take z twice, with beta0 off and on respectively; the lower triangles must
    // agree.
    ASSERT_TRUE(syrk_accumulate_f64(a, z.data(), 4, n, true, false).ok());
    ASSERT_TRUE(syrk_accumulate_f64(a, z.data(), 4, n, false, false).ok());
    ASSERT_TRUE(syrk_accumulate_f64(b, z.data(), 4, n, true, true).ok());
    ASSERT_TRUE(syrk_accumulate_f64(b, z.data(), 4, n, false, true).ok());
    for (size_t r = 0; r < n; ++r)
        for (size_t c = 0; c <= r; ++c) EXPECT_EQ(a[r * n + c], b[r * n + c]);
}

TEST(GrmAccumulation, ProbeRunsFromTheMinimumOrderAndIsCached) {
    const std::vector<float> z = random_block(8, 3, 3);
    {
        // An unreadable minimum falls back to a minimum above n = 8, so Syrk is chosen without a
        // probe and nothing is cached for (8, 3). This check needs no earlier probe of that shape
        // in the process.
        EnvVar min_n("TQ_GRM_ACCUM_GEMM_MIN_N", "letters");  // unparsable: 1024
        auto m = choose_grm_accum_mode(z.data(), z.size(), 3, 8);
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(*m, GrmAccumMode::Syrk);
        EXPECT_FALSE(cached_grm_accum_mode(8, 3));
    }
    // " +8 " is read as 8, so n = 8 now reaches the probe. Its pick is cached for exactly the (8,
    // 3) shape that was probed, and not for (8, 2).
    EnvVar min_n("TQ_GRM_ACCUM_GEMM_MIN_N", " +8 ");
    EnvVar repeats("TQ_GRM_ACCUM_PROBE_REPEATS", "0");
    EnvVar probe_n("TQ_GRM_ACCUM_PROBE_N", "100");
    auto m = choose_grm_accum_mode(z.data(), z.size(), 3, 8);
    ASSERT_TRUE(m.ok());
    auto cached = cached_grm_accum_mode(8, 3);
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, *m);
    EXPECT_FALSE(cached_grm_accum_mode(8, 2));
    // A single kernel timing must be a finite number that is not negative.
    auto t = time_grm_accum_kernel(z.data(), 8, 3, 2, GrmAccumMode::Gemm);
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(*t >= 0.0 && std::isfinite(*t));
}

TEST(GrmScaling, MirrorsTheScaledLowerTriangle) {
    // Sizes below, at and above 64, plus 1 and 130. The upper triangle starts at −1 so the check
    // shows the mirroring overwrote it.
    for (size_t n : {1, 63, 64, 65, 130}) {
        std::vector<float> K(n * n, -1.0f);
        for (size_t r = 0; r < n; ++r)
            for (size_t c = 0; c <= r; ++c) K[r * n + c] = static_cast<float>(r * 1000 + c);
        ASSERT_TRUE(scale_mirror_grm_f32(K.data(), n, 3.0, PoolRef()).ok());
        // The expected values multiply by the float reciprocal of the scale, so the kernel must
        // scale in exactly this way to match bit for bit.
        const float inv = 1.0f / 3.0f;
        for (size_t r = 0; r < n; ++r)
            for (size_t c = 0; c <= r; ++c) {
                ASSERT_EQ(K[r * n + c], static_cast<float>(r * 1000 + c) * inv);
                ASSERT_EQ(K[c * n + r], K[r * n + c]);
            }
    }
    std::vector<float> K(4, 1.0f);
    // Zero, negative, NaN, infinite and 1e300 factors are all rejected with the same message.
    for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
        Status s = scale_mirror_grm_f32(K.data(), 2, bad, PoolRef());
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().text(), "invalid GRM scale factor");
    }
    std::vector<double> K64(4, 1.0);
    EXPECT_FALSE(scale_mirror_grm_f64(K64.data(), 2, 0.0, PoolRef()).ok());
}

TEST(GrmDecoding, BlockChecksComeBeforeDecoding) {
    // Two rows of four samples, both with codes 00, 01, 10, 11. Row 1 is flipped, and the selected
    // samples are [2, 2].
    std::vector<uint8_t> packed = {0b11100100, 0b11100100};
    bool flip[2] = {false, true};
    float maf[2] = {0.25f, 0.25f};
    std::vector<uint64_t> samples = {2, 2};
    GrmPackedSource src;
    src.packed = packed.data();
    src.bytes_per_row = 1;
    src.n_samples = 4;
    src.row_flip = flip;
    src.row_maf = maf;
    src.samples = samples;
    src.full_sample = false;
    std::vector<float> block(4, 9.0f);
    std::vector<double> var(1);
    // The block size is checked first, then the variance-sum size. Neither failure writes to the
    // block, which still holds 9s.
    Status s = decode_grm_block(std::span<float>(block).first(3), var, {}, src, 0, 2, PoolRef());
    EXPECT_EQ(s.error().text(), "decode_grm_block: out_block too small");
    s = decode_grm_block(block, var, {}, src, 0, 2, PoolRef());
    EXPECT_EQ(s.error().text(), "decode_grm_block: out_varsum too small");
    EXPECT_EQ(block, std::vector<float>(4, 9.0f));
    // Samples [2, 2]: both values are sample 2's (dosage 1, or 1 flipped), centred on themselves.
    var.resize(2);
    ASSERT_TRUE(decode_grm_block(block, var, {}, src, 0, 2, PoolRef()).ok());
    EXPECT_EQ(block, std::vector<float>(4, 0.0f));
    EXPECT_EQ(var, (std::vector<double>{0.0, 0.0}));
}

// ---- settings ----------------------------------------------------------------------------------------------------

TEST(GrmSettings, ThreadSplit) {
    // Expected decode threads for each total thread count when decoding may run in parallel.
    // Without parallel decoding it is 1, an override of 0 gives 1, and "+99" is capped at the 8
    // available threads.
    EnvVar unset("TQ_GRM_DECODE_THREADS", nullptr);
    const std::pair<uint64_t, uint64_t> cases[] = {{1, 1}, {3, 1}, {4, 2}, {7, 2}, {8, 2}, {12, 3}, {15, 3}, {16, 4},
                                                   {64, 4}};
    for (auto [t, p] : cases) EXPECT_EQ(grm_decode_threads(t, true), p) << t;
    EXPECT_EQ(grm_decode_threads(8, false), 1u);
    EnvVar zero("TQ_GRM_DECODE_THREADS", "0");
    EXPECT_EQ(grm_decode_threads(8, true), 1u);
    EnvVar big("TQ_GRM_DECODE_THREADS", "+99");
    EXPECT_EQ(grm_decode_threads(8, true), 8u);
}

TEST(GrmSettings, BlockSize) {
    EnvVar exact("TQ_GRM_BLOCK_EXACT", nullptr);
    EnvVar target("TQ_GRM_PACKED_BLOCK_TARGET_MB", nullptr);
    // The first argument caps the block (100 → 100) and so does the second (50 → 50). A very large
    // third argument drives the block down to 1.
    EXPECT_EQ(grm_block_size(65536, 1'000'000, 1024, 0, 4), 16384u);
    EXPECT_EQ(grm_block_size(100, 1'000'000, 1024, 0, 4), 100u);
    EXPECT_EQ(grm_block_size(65536, 50, 1024, 0, 4), 50u);
    EXPECT_EQ(grm_block_size(65536, 1'000'000, 20'000'000, 0, 4), 1u);
    {
        EnvVar one_mib("TQ_GRM_PACKED_BLOCK_TARGET_MB", "1");
        EXPECT_EQ(grm_block_size(65536, 1'000'000, 100, 100'000, 8), 1u);  // scratch 3.2 MB >= 1 MiB
        // With a 1 MiB target, the expected block is (1,048,576 − 1000·8·4 bytes) / (100·4 bytes)
        // = 2541 rows.
        EXPECT_EQ(grm_block_size(65536, 1'000'000, 100, 1000, 8), (1048576u - 32000u) / 400u);
    }
    // Targets of "0", "-3" and "inf" all lift the limit, which returns the full first argument of
    // 65536.
    for (const char* unlimited : {"0", "-3", "inf"}) {
        EnvVar t("TQ_GRM_PACKED_BLOCK_TARGET_MB", unlimited);
        EXPECT_EQ(grm_block_size(65536, 1'000'000, 1'000'000, 0, 4), 65536u) << unlimited;
    }
    // With the exact switch set to " Yes ", the requested 100 is returned as is.
    EnvVar yes("TQ_GRM_BLOCK_EXACT", " Yes ");
    EXPECT_EQ(grm_block_size(100, 1'000'000, 1'000'000, 0, 4), 100u);
}

TEST(GrmSettings, AccumulationModeAndSwitches) {
    EnvVar own("TQ_GRM_PACKED_ACCUM", nullptr);
    EnvVar shared("TQ_GRM_ACCUM", nullptr);
    // Neither variable is set, so the default is Syrk. The shared variable applies when the
    // specific one is unset, and an empty specific value means Auto even while the shared one says
    // gemm.
    EXPECT_EQ(*read_grm_accum_mode("TQ_GRM_PACKED_ACCUM"), GrmAccumMode::Syrk);
    {
        EnvVar g("TQ_GRM_ACCUM", "gemm");
        EXPECT_EQ(*read_grm_accum_mode("TQ_GRM_PACKED_ACCUM"), GrmAccumMode::Gemm);
        EnvVar empty("TQ_GRM_PACKED_ACCUM", "");
        EXPECT_EQ(*read_grm_accum_mode("TQ_GRM_PACKED_ACCUM"), GrmAccumMode::Auto);
    }
    // " blas" is rejected, and the error quotes the value with its leading space.
    EnvVar bad("TQ_GRM_PACKED_ACCUM", " blas");
    auto r = read_grm_accum_mode("TQ_GRM_PACKED_ACCUM");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "unsupported accumulation mode=' blas', expected one of: auto, syrk, gemm");

    // " Y " turns read_env_switch and read_env_default_on on, but not read_env_flag_onyes.
    EnvVar a("TQ_GRM_TEST_SWITCH", " Y ");
    EXPECT_TRUE(read_env_switch("TQ_GRM_TEST_SWITCH"));
    EXPECT_FALSE(read_env_flag_onyes("TQ_GRM_TEST_SWITCH"));
    EXPECT_EQ(read_env_default_on("TQ_GRM_TEST_SWITCH"), true);
    EnvVar b("TQ_GRM_TEST_SWITCH", "OFF");
    EXPECT_EQ(read_env_default_on("TQ_GRM_TEST_SWITCH"), false);
    EnvVar c("TQ_GRM_TEST_SWITCH", "+2.5e0");
    EXPECT_EQ(read_env_f64("TQ_GRM_TEST_SWITCH"), 2.5);
    // Conversions too small to reach one byte give 0, overflow saturates at the largest uint64_t,
    // and a negative value gives no result.
    EXPECT_EQ(mib_to_bytes(1e-9), 0u);
    EXPECT_EQ(mib_to_bytes(1e30), std::numeric_limits<uint64_t>::max());
    EXPECT_FALSE(mib_to_bytes(-1.0));
}

TEST(GrmScopedWorker, AThrowingWorkerIsReportedAfterTheJoin) {
    // The workers of the cores: an exception inside becomes an empty result, never an escaped exception.
    ScopedWorker<int> failing([]() -> int { internal_failure("boom"); });
    EXPECT_FALSE(failing.join());
    ScopedWorker<int> fine([] { return 7; });
    EXPECT_EQ(fine.join(), 7);
}

TEST(GrmStreamSplit, OverlapsOnlyWhereItSavesTime) {
    struct Case {
        double decode, accumulate;
        uint64_t total;
        bool parallel;
        uint64_t want;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {0.05, 1.0, 8, true, 0},  // cheap parallel decode: taking a thread from BLAS costs more than it hides
        {1.0, 1.0, 8, true, 0},   // stages that both scale never gain from running side by side
        {1.0, 1.0, 8, false, 1},  // a serial decode as long as the accumulation: one decode thread beside BLAS
        {0.02, 1.0, 8, false, 0}, // a serial decode too short to hide
        {0.5, 1.0, 2, false, 0},  // max(0.5, 2.0) is no gain over 1.5
        {2.0, 1.0, 4, false, 1},
        {1.0, 1.0, 1, false, 0},
        {nan, 1.0, 8, false, 0},
        {1.0, -1.0, 8, false, 0},
    };
    // The expected result is the number of decode threads run beside the accumulation. With a
    // single thread, a NaN decode time or a negative accumulation time, the result is 0.
    for (const Case& c : cases)
        EXPECT_EQ(grm_stream_decode_split(c.decode, c.accumulate, c.total, c.parallel), c.want)
            << c.decode << " " << c.accumulate << " " << c.total << " " << c.parallel;
}
