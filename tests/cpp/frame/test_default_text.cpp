// The defaults printed into text signatures must read as Python's repr() of the same value.
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/default_text.hpp"

namespace tavrel::py {
namespace {

// Checks that default_text renders C++ default values as Python prints them. Doubles use the
// shortest round-trip text, with Python's switch to exponent notation. Single-precision values use
// their own shortest text. Integers are written in full, booleans as True and False, strings in
// double quotes and empty optionals as None. A non-empty optional list is refused with
// InternalFailure.
TEST(DefaultText, FloatsAsRepr) {
    struct Case {
        double value;
        const char* repr;
    };
    // Exponent notation starts at 1e16 and below 1e-4, and the exponent has at least two digits.
    // So 1e15 prints every digit, 1e16 becomes 1e+16 and 1e-5 becomes 1e-05.
    const Case cases[] = {{0.0, "0.0"},       {1.0, "1.0"},         {0.1, "0.1"},     {-2.5, "-2.5"},
                          {100000.0, "100000.0"}, {123456.75, "123456.75"}, {1e15, "1000000000000000.0"},
                          {1e16, "1e+16"},    {1.5e16, "1.5e+16"},  {1e-4, "0.0001"}, {1.25e-4, "0.000125"},
                          {1e-5, "1e-05"},    {-3e-7, "-3e-07"}};
    for (const Case& c : cases) EXPECT_EQ(default_text(c.value), c.repr) << c.repr;
    EXPECT_EQ(default_text(std::numeric_limits<double>::infinity()), "inf");
    // A single-precision infinity goes through the same rendering and keeps its sign.
    EXPECT_EQ(default_text(-std::numeric_limits<float>::infinity()), "-inf");
    EXPECT_EQ(default_text(std::numeric_limits<double>::quiet_NaN()), "nan");
}

TEST(DefaultText, SinglePrecisionFieldsShowTheirShortestText) {
    // A float field initialised with 0.02f holds 0.0199999995529651641845703125: shown as written.
    EXPECT_EQ(default_text(0.02f), "0.02");
    EXPECT_EQ(default_text(0.05f), "0.05");
    EXPECT_EQ(default_text(1.0f), "1.0");
    // Single precision follows the same exponent rule as double, so 1e-5f becomes 1e-05, not a
    // long decimal.
    EXPECT_EQ(default_text(1e-5f), "1e-05");
}

TEST(DefaultText, OtherTypes) {
    EXPECT_EQ(default_text(uint64_t{1311768467463790320ULL}), "1311768467463790320");
    EXPECT_EQ(default_text(int64_t{-3}), "-3");
    EXPECT_EQ(default_text(true), "True");
    EXPECT_EQ(default_text(false), "False");
    EXPECT_EQ(default_text(std::string("V")), "\"V\"");
    EXPECT_EQ(default_text(std::optional<uint64_t>()), "None");
    EXPECT_EQ(default_text(std::optional<uint64_t>(7)), "7");
    EXPECT_EQ(default_text(std::optional<float>(0.5f)), "0.5");
    // Lists (and arrays) have no default text of their own: only None.
    EXPECT_EQ(default_text(std::optional<std::vector<std::string>>()), "None");
    // Only an empty list has a default text; any list value, even one element, raises instead of
    // printing.
    EXPECT_THROW(default_text(std::optional<std::vector<std::string>>(std::vector<std::string>{"a"})),
                 InternalFailure);
}

TEST(DefaultText, OptionalListsDefaultOnlyToNone) {
    EXPECT_EQ(default_text(std::optional<std::vector<uint64_t>>()), "None");
    EXPECT_THROW(default_text(std::optional<std::vector<uint64_t>>(std::vector<uint64_t>{1})), InternalFailure);
}

}  // namespace
}  // namespace tavrel::py
