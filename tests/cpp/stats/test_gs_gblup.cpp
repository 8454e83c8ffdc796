// Pieces of GBLUP and the packed M'M product that Python does not reach one by one.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "math/FaST/gblup_fast.hpp"
#include "stats/gs_native/gblup.hpp"
#include "stats/gs_native/raw_decode.hpp"

using namespace tavrel;

namespace {

// Two rows of six samples: codes 00 01 10 11 00 11 and 11 10 01 00 10 00 (row 1 flipped).
struct RawFixture {
    std::vector<uint8_t> packed{0b11100100, 0b1100, 0b00011011, 0b0010};
    bool flip[2] = {false, true};
    float maf[2] = {0.25f, 0.125f};
    RawBlockSource src(std::span<const uint64_t> samples, bool all) const {
        return RawBlockSource{PackedGenotypeMatrix{packed.data(), 2, 2, 6, flip, maf}, samples, all};
    }
};

}  // namespace

TEST(GblupRawDecode, BothModesAndErrors) {
    RawFixture f;
    const BedByteLut& lut = bed_byte_lut();
    std::vector<double> out(12, -1.0);
    ASSERT_TRUE(decode_raw_block_f64(f.src({}, true), lut, 0, 2, 6, out, nullptr).ok());
    // A missing call is 2·maf also on the flipped row.
    EXPECT_EQ(out, (std::vector<double>{0, 0.5, 1, 2, 0, 2, 0, 1, 0.25, 2, 1, 2}));

    const std::vector<uint64_t> pick{5, 1, 1, 3};
    std::vector<double> sub(8, -1.0);
    ASSERT_TRUE(decode_raw_block_f64(f.src(pick, false), lut, 0, 2, 4, sub, nullptr).ok());
    EXPECT_EQ(sub, (std::vector<double>{2, 0.5, 0.5, 2, 2, 1, 1, 2}));

    // An empty range writes nothing whatever the buffer; one value short fails before decoding.
    std::vector<double> none;
    EXPECT_TRUE(decode_raw_block_f64(f.src({}, true), lut, 1, 1, 6, none, nullptr).ok());
    std::vector<double> short_out(11, -1.0);
    const Status s = decode_raw_block_f64(f.src({}, true), lut, 0, 2, 6, short_out, nullptr);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "decode_raw_block_f64: out_block too small");
    EXPECT_EQ(short_out, std::vector<double>(11, -1.0));
    const Status overflow = decode_raw_block_f64(f.src({}, true), lut, 0, 2, UINT64_MAX, short_out, nullptr);
    EXPECT_FALSE(overflow.ok());
}

TEST(GblupSolvers, TooFewSamples) {
    GblupGrmEigenRequest req;
    req.n = 1;
    req.y = {1.0};
    req.grm = {1.0};
    const auto r = gblup_reml_grm_eigen(std::move(req));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "GBLUP REML requires at least 2 training samples.");

    NoInteraction none;
    GblupMarkerSpaceRequest fast;
    fast.n = 3;
    fast.m = 0;
    const auto f = gblup_marker_space_fast(fast, none);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().text(), "GBLUP marker-space FaST requires n>1 and m>0.");
}

TEST(GblupSolvers, MarkerSpaceObjective) {
    // Two kept components and n_out = 5 - 3 = 2 directions outside the span.
    MarkerSpaceSpectrum s;
    s.S = {0.5, 2.0};
    s.r = {1.0, -3.0};
    s.n = 5;
    s.n_out = 2;
    s.rss_out = 0.75;
    const double d = 0.1;
    const auto l = gblup_marker_space_reml(s, std::log10(d));
    ASSERT_TRUE(l.has_value());
    const double L = std::log(0.5 + d) + std::log(2.0 + d) + 2 * std::log(d);
    const double Q = 1.0 / (0.5 + d) + 9.0 / (2.0 + d) + 0.75 / d;
    const double ln2pi = 1.8378770664093453;
    EXPECT_NEAR(l->q, Q, 1e-12 * Q);
    EXPECT_NEAR(l->reml, 2.0 * (std::log(4.0) - 1 - ln2pi) - 0.5 * (L + 4 * std::log(Q)), 1e-12);
    EXPECT_NEAR(l->ml, 2.5 * (std::log(5.0) - 1 - ln2pi) - 0.5 * (L + 5 * std::log(Q)), 1e-12);
    // 10^x overflowing to infinity or underflowing to zero leaves the point undefined.
    EXPECT_FALSE(gblup_marker_space_reml(s, 400.0).has_value());
    EXPECT_FALSE(gblup_marker_space_reml(s, -400.0).has_value());
}
