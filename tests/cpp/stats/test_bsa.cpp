// The text helpers of bulk segregant analysis that Python cannot reach one by one: the locale-free number parsers
// (out-of-range values, the words for infinity and NaN, signs), Unicode trimming and the fixed-decimal output.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "stats/bsa/bsa.hpp"

using namespace tavrel;

// The table covers success and failure cases, and only the successful cases check the parsed
// value. Overflowing exponents saturate to ±infinity and underflow to 0, and both still count as
// success. Grouping commas, doubled signs, hex, NaN with a payload and a leading space are
// refused.
TEST(BsaText, ParseF64) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : {Case{"1e3", true, 1000.0}, Case{"+7", true, 7.0}, Case{"-.5", true, -0.5},
                          Case{"5.", true, 5.0}, Case{"1E400", true, inf}, Case{"-1e400", true, -inf},
                          Case{"1e-400", true, 0.0}, Case{"0.000e999", true, 0.0}, Case{"INFINITY", true, inf},
                          Case{"-Inf", true, -inf}, Case{"12,345", false, 0}, Case{"+-1", false, 0},
                          Case{"1e", false, 0}, Case{".", false, 0}, Case{"0x10", false, 0}, Case{"nan(1)", false, 0},
                          Case{"", false, 0}, Case{" 1", false, 0}}) {
        // v starts at −123 so that a case reporting success without writing its value would not
        // match.
        double v = -123.0;
        EXPECT_EQ(parse_f64(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // NaN is checked apart from the table because NaN never compares equal to itself.
    double v = 0.0;
    EXPECT_TRUE(parse_f64("NaN", v));
    EXPECT_TRUE(std::isnan(v));
}

TEST(BsaText, ParseI64AndTrim) {
    // Every failure here comes back as 0, so 0 alone cannot tell a parsed zero from a refusal. The
    // minimum int64 is accepted, but its magnitude written as a positive number is one past the
    // maximum and gives 0.
    EXPECT_EQ(parse_i64_or_zero("+12"), 12);
    EXPECT_EQ(parse_i64_or_zero("-9223372036854775808"), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(parse_i64_or_zero("9223372036854775808"), 0);
    EXPECT_EQ(parse_i64_or_zero("+-1"), 0);
    EXPECT_EQ(parse_i64_or_zero("1.0"), 0);
    EXPECT_EQ(parse_i64_or_zero("NA"), 0);
    // The leading and trailing multi-byte white space and the tab are removed, while the plain
    // space inside the text stays.
    EXPECT_EQ(trim_unicode("\xC2\xA0 a b\xE3\x80\x80\t"), "a b");
    EXPECT_EQ(trim_unicode("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // U+200B is not white space
    EXPECT_EQ(trim_unicode(" \r\n"), "");
}

TEST(BsaText, FixedDecimals) {
    auto f = [](double v, int d) {
        std::string s;
        append_fixed(s, v, d);
        return s;
    };
    // 0.0078125 is exactly 2^-7, so the digit after the sixth place is an exact 5, and the sixth
    // digit stays at the even 2.
    EXPECT_EQ(f(0.0078125, 6), "0.007812");  // exact tie to the even digit
    EXPECT_EQ(f(1234567.0, 4), "1234567.0000");
    // Both negative zero and a small negative value that rounds to zero keep the minus sign.
    EXPECT_EQ(f(-0.0, 6), "-0.000000");
    EXPECT_EQ(f(-1e-9, 6), "-0.000000");
    EXPECT_EQ(f(1e20, 4), "100000000000000000000.0000");
    EXPECT_EQ(f(std::numeric_limits<double>::quiet_NaN(), 6), "NaN");
    EXPECT_EQ(f(-std::numeric_limits<double>::infinity(), 6), "-inf");
    // The largest double has 309 integer digits; adding the point and four decimals gives 314
    // characters.
    EXPECT_EQ(f(std::numeric_limits<double>::max(), 4).size(), 309u + 5u);
}

TEST(BsaText, ChromosomeOrder) {
    // Names that both read as integers compare by value, so 2 sorts before 10 and −4 before 1; "X"
    // sorts before "XY" because it is a prefix of it.
    EXPECT_LT(compare_chrom_names("2", "10"), 0);
    EXPECT_LT(compare_chrom_names("-4", "1"), 0);
    EXPECT_LT(compare_chrom_names("10", "MT"), 0);
    EXPECT_LT(compare_chrom_names("X", "XY"), 0);
    EXPECT_EQ(compare_chrom_names("Y", "Y"), 0);
    // The first byte 0xC3 is above 'Z' as an unsigned byte, although it would be negative as a
    // signed char.
    EXPECT_GT(compare_chrom_names("\xC3\x9F", "Z"), 0);  // bytes compare unsigned
}
