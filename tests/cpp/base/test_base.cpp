// Internals of the frame that Python cannot reach: the borrow counter, environment switches, error rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "base/borrow.hpp"
#include "base/checked.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"

using namespace tavrel;

// value() counts shared borrows as a positive number and shows -1 while an exclusive borrow is
// held.
TEST(BorrowFlag, SharedBorrowsOverlapExclusiveExcludes) {
    BorrowFlag f;
    EXPECT_TRUE(f.try_shared());
    EXPECT_TRUE(f.try_shared());
    EXPECT_EQ(f.value(), 2);
    EXPECT_FALSE(f.try_exclusive());  // "Already borrowed"
    EXPECT_EQ(f.value(), 2);          // a failed borrow changes nothing
    f.release_shared();
    f.release_shared();
    EXPECT_TRUE(f.try_exclusive());
    EXPECT_EQ(f.value(), -1);
    EXPECT_FALSE(f.try_shared());  // "Already mutably borrowed"
    EXPECT_FALSE(f.try_exclusive());
    EXPECT_EQ(f.value(), -1);
    f.release_exclusive();
    EXPECT_EQ(f.value(), 0);
    EXPECT_TRUE(f.try_shared());
}

// 800,000 try/release pairs over 8 threads leave the counter at 0, so no update is lost and the
// flag can be taken exclusively afterwards.
TEST(BorrowFlag, ConcurrentSharedBorrowsBalance) {
    BorrowFlag f;
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 100000; ++i) {
                if (f.try_shared()) f.release_shared();
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(f.value(), 0);
    EXPECT_TRUE(f.try_exclusive());
}

// Only the exact words pass, after trimming Unicode white space; "t", "yes please" and invalid
// UTF-8 are false.
TEST(Env, ReadEnvFlag) {
    struct Case {
        const char* value;
        bool expected;
    } cases[] = {{"1", true},      {" yes ", true}, {"YES", true}, {"On", true}, {"y", true},
                 {"TRUE", true},   {"\xc2\xa0true\xe3\x80\x80", true},  // NBSP and ideographic space
                 {"2", false},     {"t", false},    {"yes please", false}, {"", false}, {"0", false},
                 {"no", false},    {"false", false}, {"\xff", false}};
    for (const auto& c : cases) {
        env_set("TAVREL_TEST_FLAG", c.value);
        EXPECT_EQ(read_env_flag("TAVREL_TEST_FLAG"), c.expected) << "value '" << c.value << "'";
    }
    // An unset variable reads as false.
    env_unset("TAVREL_TEST_FLAG");
    EXPECT_FALSE(read_env_flag("TAVREL_TEST_FLAG"));
}

// At most one leading sign is accepted, and text without digits, fractions or out-of-range values
// are rejected.
TEST(Env, ParseIntegers) {
    EXPECT_EQ(parse_i64("+12"), 12);
    EXPECT_EQ(parse_i64("-3"), -3);
    EXPECT_FALSE(parse_i64("-"));
    EXPECT_FALSE(parse_i64("+"));
    EXPECT_FALSE(parse_i64(""));
    EXPECT_FALSE(parse_i64("1.5"));
    EXPECT_FALSE(parse_i64("99999999999999999999"));
    EXPECT_FALSE(parse_i64("+-5"));
    EXPECT_FALSE(parse_i64("-+5"));
    EXPECT_FALSE(parse_i64("++5"));
    // INT64_MIN parses, even though its magnitude is one past INT64_MAX.
    EXPECT_EQ(parse_i64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
    EXPECT_FALSE(parse_u64("-1"));
    EXPECT_FALSE(parse_u64("+-1"));
}

TEST(Env, Utf8AndTrim) {
    EXPECT_TRUE(is_valid_utf8("h\xc3\xa9"));
    EXPECT_FALSE(is_valid_utf8("\xc3"));
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
    // Leading and trailing white space is removed, including multi-byte white space; the inner
    // space between a and b stays.
    EXPECT_EQ(trim_unicode_ws("\t a b \n\xe2\x80\x83"), "a b");
    EXPECT_EQ(trim_unicode_ws("   "), "");
}

TEST(Env, SplitUnicodeWhitespace) {
    std::vector<std::string_view> f;
    split_unicode_ws("  a\tbb \r\n", f);
    EXPECT_EQ(f, (std::vector<std::string_view>{"a", "bb"}));
    // U+00A0, U+3000 and U+2009 separate fields; U+00E9 (C3 A9) and U+20AC (E2 82 AC) do not.
    split_unicode_ws("x\xC2\xA0y\xE3\x80\x80z\xE2\x80\x89\xC3\xA9\xE2\x82\xAC", f);
    EXPECT_EQ(f, (std::vector<std::string_view>{"x", "y", "z", "\xC3\xA9\xE2\x82\xAC"}));
    // White space alone yields no fields.
    split_unicode_ws(" \t ", f);
    EXPECT_TRUE(f.empty());
    // The prefix length is counted in bytes: one three-byte white-space character before x gives
    // 3.
    EXPECT_EQ(unicode_ws_prefix_len("\xE1\x9A\x80x"), 3u);
}

// Four threads write their own variables while reading thread 0's. Thread 1's last write is 1999,
// so its variable must end as "1999".
TEST(Env, ConcurrentSetAndGetAreSafe) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) {
                env_set(("TAVREL_TEST_RACE_" + std::to_string(t)).c_str(), std::to_string(i));
                (void)env_get("TAVREL_TEST_RACE_0");
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(env_get("TAVREL_TEST_RACE_1"), "1999");
}

TEST(Errors, InterruptionRuleGoesByKind) {
    // The kind decides, never the text: a message that quotes the interruption text stays a RuntimeError.
    const Error quoted = error_to_pyerr(io_error("before Interrupted by user (Ctrl+C). after"));
    EXPECT_EQ(quoted.kind(), ErrorKind::Runtime);
    EXPECT_EQ(quoted.text(), "before Interrupted by user (Ctrl+C). after");
    const Error interrupted = error_to_pyerr(interrupted_error());
    EXPECT_EQ(interrupted.kind(), ErrorKind::KeyboardInterrupt);
    EXPECT_EQ(interrupted.text(), "Interrupted by user (Ctrl+C).");
    // A ValueError also maps to RuntimeError, and an empty text stays empty.
    EXPECT_EQ(error_to_pyerr(value_error("")).kind(), ErrorKind::Runtime);
    EXPECT_EQ(error_to_pyerr(value_error("")).text(), "");
}

// The system message is followed by "(os error N)".
TEST(Errors, IoErrorText) { EXPECT_EQ(io_error_to_text(2), "No such file or directory (os error 2)"); }

// checked_mul reports overflow as an empty result. Oversized buffers and allocations return a
// Memory error instead of throwing.
TEST(Checked, Overflow) {
    EXPECT_FALSE(checked_mul(size_t(1) << 40, size_t(1) << 40));
    EXPECT_EQ(checked_mul(3, 4, 5), size_t(60));
    auto r = buffer_elems(size_t(1) << 33, size_t(1) << 33, "block");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Memory);
    auto v = try_alloc_vector<double>(SIZE_MAX / 4, "huge");
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().kind(), ErrorKind::Memory);
}

#include "math/linalg/linalg.hpp"

// Duplicates and input order are kept. The first bad index is reported with its position, and a
// bound error is a RuntimeError. An empty list against a bound of 0 is valid.
TEST(ValidateIndices, MessagesAndOrder) {
    std::vector<int64_t> ok{2, 0, 2};
    auto r = validate_indices(ok, 3, "sample_indices");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (std::vector<uint64_t>{2, 0, 2}));
    std::vector<int64_t> neg{0, -4, 9};
    EXPECT_EQ(validate_indices(neg, 3, "row_indices").error().text(), "row_indices[1] must be >= 0, got -4");
    std::vector<int64_t> big{0, 1, 3};
    EXPECT_EQ(validate_indices(big, 3, "sample_indices").error().text(), "sample_indices[2] out of range: 3 >= 3");
    EXPECT_EQ(validate_indices(big, 3, "x").error().kind(), ErrorKind::Runtime);
    EXPECT_TRUE(validate_indices({}, 0, "x").ok());
}
