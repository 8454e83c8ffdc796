// Pieces of GBLUP and the packed M'M product that Python does not reach one by one.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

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
