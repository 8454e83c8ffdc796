// Bit-vector kernels: scalar and AVX2 variants against an independent count, the chunked parallel dispatch, the
// back-end decisions and their settings, and first use from inside pool tasks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/parallel_for.h>

#include "base/cpu.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "math/bedmath/bedmath.hpp"
#include "math/bitwise/bitwise.hpp"
#include "base/pool.hpp"
#include "testing.hpp"
#include "variants.hpp"

using namespace tavrel;
using namespace tavrel::bitwise;
using tavrel::testing::random_words;

namespace {

uint64_t reference_count(const std::vector<uint64_t>& v) {
    uint64_t c = 0;
    for (uint64_t w : v) c += static_cast<uint64_t>(std::popcount(w));
    return c;
}

// Lengths around the 4-word blocks, the 8-word unrolled loop and the parallel chunk boundary.
const std::vector<size_t> kLengths = {0, 1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 31, 33, 16383, 16384, 16385, 16387,
                                      32768, 70001};

}  // namespace

TEST(BitwiseKernels, CountsEqualReferenceOnBothVariants) {
    for (size_t n : kLengths) {
        const auto a = random_words(n, 11 + n);
        const auto b = random_words(n, 97 + n);
        std::vector<uint64_t> ab(n);
        for (size_t i = 0; i < n; ++i) ab[i] = a[i] & b[i];
        const uint64_t want = reference_count(a);
        const uint64_t want_and = reference_count(ab);
        EXPECT_EQ(popcount_scalar(a.data(), n), want) << n;
        EXPECT_EQ(and_popcount_scalar(a.data(), b.data(), n), want_and) << n;
        if (cpu_features().avx2) {
            EXPECT_EQ(popcount_avx2(a.data(), n), want) << n;
            EXPECT_EQ(and_popcount_avx2(a.data(), b.data(), n), want_and) << n;
        }
    }
    // All ones: the per-byte counts reach their maximum of 8.
    const std::vector<uint64_t> ones(1001, ~uint64_t{0});
    EXPECT_EQ(popcount_scalar(ones.data(), ones.size()), 64u * 1001u);
    if (cpu_features().avx2) {
        EXPECT_EQ(popcount_avx2(ones.data(), ones.size()), 64u * 1001u);
    }
}

// The rule searches' one-pass AND count: both variants against a separate count, with and without storing, also on
// all-one words (byte counts at their maximum over the 31 blocks summed in 8-bit lanes) and long inputs.
TEST(BitwiseKernels, AndCountVariantsMatchReference) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{123}, size_t{124},
                     size_t{125}, size_t{157}, size_t{1000}}) {
        for (int fill = 0; fill < 2; ++fill) {
            const auto a = fill ? std::vector<uint64_t>(n, ~uint64_t{0}) : random_words(n, 5 + n);
            const auto b = fill ? std::vector<uint64_t>(n, ~uint64_t{0}) : random_words(n, 6 + n);
            const auto y = random_words(n, 7 + n);
            std::vector<uint64_t> ab(n), aby(n);
            for (size_t i = 0; i < n; ++i) {
                ab[i] = a[i] & b[i];
                aby[i] = ab[i] & y[i];
            }
            for (const auto& v : kAndCountVariants) {
                if (!tavrel::testing::cpu_can_run(v.needs)) continue;
                const AndCounts counted = v.fn(a.data(), b.data(), y.data(), nullptr, n);
                EXPECT_EQ(counted.ones, reference_count(ab)) << v.name << " " << n;
                EXPECT_EQ(counted.hits, reference_count(aby)) << v.name << " " << n;
                std::vector<uint64_t> dst = a;  // dst may be the first input
                const AndCounts stored = v.fn(dst.data(), b.data(), y.data(), dst.data(), n);
                EXPECT_EQ(stored.ones, counted.ones);
                EXPECT_EQ(stored.hits, counted.hits);
                EXPECT_EQ(dst, ab) << v.name << " " << n;
            }
        }
    }
}

TEST(BitwiseKernels, MutatingVariantsAgreeBitForBit) {
    if (!cpu_features().avx2) GTEST_SKIP() << "no AVX2";
    for (size_t n : kLengths) {
        const auto a = random_words(n, 5 + n);
        const auto b = random_words(n, 6 + n);
        auto s = a, v = a;
        bitand_scalar(s.data(), b.data(), n);
        bitand_avx2(v.data(), b.data(), n);
        EXPECT_EQ(s, v) << "and " << n;
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(s[i], a[i] & b[i]);
        s = a, v = a;
        bitor_scalar(s.data(), b.data(), n);
        bitor_avx2(v.data(), b.data(), n);
        EXPECT_EQ(s, v) << "or " << n;
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(s[i], a[i] | b[i]);
        s = a, v = a;
        bitnot_scalar(s.data(), n);
        bitnot_avx2(v.data(), n);
        EXPECT_EQ(s, v) << "not " << n;
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(s[i], ~a[i]);
    }
}

// The dispatch gives the same result serially (pool of one thread, or below one chunk) and in parallel chunks, for
// both back ends.
TEST(BitwiseDispatch, SerialAndParallelPathsAgree) {
    auto one = cached_thread_pool(1);
    auto four = cached_thread_pool(4);
    ASSERT_TRUE(one.ok() && four.ok());
    for (size_t n : {size_t{16383}, size_t{16384}, size_t{16387}, size_t{70001}}) {
        const auto a = random_words(n, 1000 + n);
        const auto b = random_words(n, 2000 + n);
        for (BitwiseBackend be : {BitwiseBackend::Scalar, BitwiseBackend::Avx2}) {
            uint64_t c1 = 0, c4 = 0, d1 = 0, d4 = 0;
            std::vector<uint64_t> and1 = a, and4 = a, or1 = a, or4 = a;
            run_in_pool(*one, [&] {
                EXPECT_EQ(tbb::this_task_arena::max_concurrency(), 1);
                c1 = popcount_with(be, a);
                d1 = and_popcount_with(be, a, b);
                bitand_with(be, and1, b);
                bitor_with(be, or1, b);
            });
            run_in_pool(*four, [&] {
                c4 = popcount_with(be, a);
                d4 = and_popcount_with(be, a, b);
                bitand_with(be, and4, b);
                bitor_with(be, or4, b);
            });
            EXPECT_EQ(c1, reference_count(a));
            EXPECT_EQ(c1, c4);
            EXPECT_EQ(d1, d4);
            EXPECT_EQ(and1, and4);
            EXPECT_EQ(or1, or4);
        }
    }
}

TEST(BitwiseDispatch, MaskedNotOnBothBackendsAndPoolSizes) {
    struct Case {
        size_t m;
        uint64_t v;
    };
    const Case cases[] = {{2, 70}, {3, 64}, {3, 0}, {2, 128}, {1, 1}, {1, 63}, {16384, 16384 * 64 - 5},
                          {40000, 64 * 16390 + 3}, {40000, 1}, {40000, 0}};
    auto four = cached_thread_pool(4);
    ASSERT_TRUE(four.ok());
    for (const Case& c : cases) {
        const auto a = random_words(c.m, 77 + c.m);
        std::vector<uint64_t> want(c.m, 0);
        for (uint64_t bit = 0; bit < c.v; ++bit) {
            const uint64_t w = a[bit / 64];
            if (!((w >> (bit % 64)) & 1)) want[bit / 64] |= uint64_t{1} << (bit % 64);
        }
        for (BitwiseBackend be : {BitwiseBackend::Scalar, BitwiseBackend::Avx2}) {
            auto serial = a, parallel = a;
            bitnot_masked_with(be, serial, c.v);
            run_in_pool(*four, [&] { bitnot_masked_with(be, parallel, c.v); });
            EXPECT_EQ(serial, want) << c.m << " " << c.v;
            EXPECT_EQ(parallel, want) << c.m << " " << c.v;
        }
    }
}

TEST(BitwiseOperations, UnequalLengthsAreInternalFailures) {
    std::vector<uint64_t> a(3, 1), b(4, 1);
    try {
        (void)and_popcount(a, b);
        FAIL();
    } catch (const InternalFailure& e) {
        EXPECT_STREQ(e.what(), "and_popcount: length mismatch (lhs=3, rhs=4)");
    }
    try {
        bitand_assign(a, b);
        FAIL();
    } catch (const InternalFailure& e) {
        EXPECT_STREQ(e.what(), "bitand_assign: length mismatch (dst=3, rhs=4)");
    }
    EXPECT_EQ(a, std::vector<uint64_t>(3, 1));
    EXPECT_THROW(bitnot_masked(a, 193), InternalFailure);
    EXPECT_EQ(bitnot_capacity_text(129, 2), "bitnot_masked: n_valid_bits=129 exceeds capacity 128 bits");
    bitnot_masked(a, 192);
    EXPECT_EQ(a, std::vector<uint64_t>(3, ~uint64_t{1}));
}

// ---- settings ---------------------------------------------------------------------------------------------------

TEST(BitwiseSettings, CountWordAndAutotuneParsing) {
    struct CountCase {
        const char* raw;
        uint64_t want;
    };
    const CountCase words[] = {{"512", 65536}, {"1024", 1024}, {"+2048", 2048}, {" 2048", 65536},
                               {"2048 ", 65536}, {"", 65536},   {"+", 65536},     {"-5", 65536},
                               {"1_000", 65536}, {"18446744073709551615", 18446744073709551615ULL},
                               {"18446744073709551616", 65536}};
    for (const auto& c : words) EXPECT_EQ(parse_count_setting(c.raw, 65536, 1024), c.want) << c.raw;
    EXPECT_EQ(parse_count_setting(std::nullopt, 65536, 1024), 65536u);
    EXPECT_EQ(parse_count_setting("0", 6, 1), 6u);
    EXPECT_EQ(parse_count_setting("-1", 6, 1), 6u);
    EXPECT_EQ(parse_count_setting("10", 6, 1), 10u);
    EXPECT_EQ(parse_count_setting("\xff", 6, 1), 6u);  // not valid UTF-8

    for (const char* off : {"0", "n", "no", "off", "false", " OFF ", "False", "\tNo\n", "\u00a0off\u2003"})
        EXPECT_FALSE(parse_autotune_switch(off)) << off;
    for (const char* on : {"1", "2", "disable", "", "   ", "yes", "offf", "\xff"})
        EXPECT_TRUE(parse_autotune_switch(on)) << on;
    EXPECT_TRUE(parse_autotune_switch(std::nullopt));

    EXPECT_EQ(parse_backend_word(" AVX2 "), "avx2");
    EXPECT_EQ(parse_backend_word("\u3000Simd"), "simd");
    EXPECT_EQ(parse_backend_word("  "), std::nullopt);
    EXPECT_EQ(parse_backend_word(std::nullopt), std::nullopt);
    EXPECT_EQ(parse_backend_word("\xff"), std::nullopt);
}

namespace {

// Decision inputs that record what a decision consulted.
struct FakeEnv {
    bool has_avx2 = true;
    bool force_scalar = false, force_simd_reduce = false, force_simd_mutate = false;
    std::optional<std::string> reduce_word, mutate_word;
    BitwiseBackend race_result = BitwiseBackend::Avx2;
    BitwiseBackend reduce_result = BitwiseBackend::Avx2;
    std::vector<std::string> reads;
    std::optional<bool> race_included_scalar;

    BitwiseDecisionInputs inputs() {
        BitwiseDecisionInputs in;
        in.has_avx2 = has_avx2;
        in.force_scalar = [this] { reads.push_back("force_scalar"); return force_scalar; };
        in.reduce_word = [this] { reads.push_back("reduce_word"); return reduce_word; };
        in.mutate_word = [this] { reads.push_back("mutate_word"); return mutate_word; };
        in.force_simd_reduce = [this] { reads.push_back("force_simd_reduce"); return force_simd_reduce; };
        in.force_simd_mutate = [this] { reads.push_back("force_simd_mutate"); return force_simd_mutate; };
        in.debug = [] { return false; };
        in.race = [this](bool include_scalar) {
            race_included_scalar = include_scalar;
            return race_result;
        };
        in.reduce = [this] { reads.push_back("reduce"); return reduce_result; };
        return in;
    }
};

}  // namespace

TEST(BitwiseDecision, ReduceKind) {
    using B = BitwiseBackend;
    {  // no AVX2: scalar whatever is asked, no race, only the force switch read
        FakeEnv e;
        e.has_avx2 = false;
        e.reduce_word = "avx2";
        EXPECT_EQ(select_reduce_backend(e.inputs()), B::Scalar);
        EXPECT_FALSE(e.race_included_scalar.has_value());
        EXPECT_EQ(e.reads, std::vector<std::string>{"force_scalar"});
    }
    {  // force scalar wins over everything
        FakeEnv e;
        e.force_scalar = true;
        e.reduce_word = "avx2";
        e.force_simd_reduce = true;
        EXPECT_EQ(select_reduce_backend(e.inputs()), B::Scalar);
        EXPECT_FALSE(e.race_included_scalar.has_value());
    }
    {  // "avx2" and "scalar" decide without a race
        FakeEnv e;
        e.reduce_word = "avx2";
        e.race_result = B::Scalar;
        EXPECT_EQ(select_reduce_backend(e.inputs()), B::Avx2);
        EXPECT_FALSE(e.race_included_scalar.has_value());
        FakeEnv s;
        s.reduce_word = "scalar";
        EXPECT_EQ(select_reduce_backend(s.inputs()), B::Scalar);
        EXPECT_FALSE(s.race_included_scalar.has_value());
    }
    {  // "simd": a race among the SIMD candidates alone
        FakeEnv e;
        e.reduce_word = "simd";
        EXPECT_EQ(select_reduce_backend(e.inputs()), B::Avx2);
        EXPECT_EQ(e.race_included_scalar, false);
    }
    {  // an unknown word is ignored: the full race, scalar included
        FakeEnv e;
        e.reduce_word = "neon";
        e.race_result = B::Scalar;
        EXPECT_EQ(select_reduce_backend(e.inputs()), B::Scalar);
        EXPECT_EQ(e.race_included_scalar, true);
    }
    {  // the SIMD-only switch leaves scalar out of the race
        FakeEnv e;
        e.force_simd_reduce = true;
        EXPECT_EQ(select_reduce_backend(e.inputs()), B::Avx2);
        EXPECT_EQ(e.race_included_scalar, false);
    }
}

TEST(BitwiseDecision, MutateKind) {
    using B = BitwiseBackend;
    {  // follows the reduce decision by default
        FakeEnv e;
        e.reduce_result = B::Scalar;
        EXPECT_EQ(select_mutate_backend(e.inputs()), B::Scalar);
        e.reduce_result = B::Avx2;
        EXPECT_EQ(select_mutate_backend(e.inputs()), B::Avx2);
        EXPECT_FALSE(e.race_included_scalar.has_value());  // mutating kernels are never timed
    }
    {  // a word decides without consulting the reduce kind
        for (const char* w : {"simd", "avx2"}) {
            FakeEnv e;
            e.mutate_word = w;
            e.reduce_result = B::Scalar;
            EXPECT_EQ(select_mutate_backend(e.inputs()), B::Avx2) << w;
            EXPECT_EQ(std::count(e.reads.begin(), e.reads.end(), "reduce"), 0) << w;
        }
        FakeEnv s;
        s.mutate_word = "scalar";
        EXPECT_EQ(select_mutate_backend(s.inputs()), B::Scalar);
    }
    {  // the SIMD switch, also when the reduce kind is scalar
        FakeEnv e;
        e.force_simd_mutate = true;
        e.reduce_result = B::Scalar;
        EXPECT_EQ(select_mutate_backend(e.inputs()), B::Avx2);
        EXPECT_EQ(std::count(e.reads.begin(), e.reads.end(), "reduce"), 0);
    }
    {  // no AVX2 or forced scalar
        FakeEnv e;
        e.has_avx2 = false;
        e.mutate_word = "avx2";
        EXPECT_EQ(select_mutate_backend(e.inputs()), B::Scalar);
        FakeEnv f;
        f.force_scalar = true;
        f.force_simd_mutate = true;
        EXPECT_EQ(select_mutate_backend(f.inputs()), B::Scalar);
    }
}

TEST(BitwiseAutotune, RaceReturnsAnEntryOfItsList) {
    if (!cpu_features().avx2) GTEST_SKIP() << "no AVX2";
    const BitwiseBackend avx2[] = {BitwiseBackend::Avx2};
    EXPECT_EQ(autotune_race(avx2, false, 1024, 1), BitwiseBackend::Avx2);
    const BitwiseBackend r = autotune_race(avx2, true, 20000, 2);
    EXPECT_TRUE(r == BitwiseBackend::Avx2 || r == BitwiseBackend::Scalar);
    // Vectors that cannot be allocated: the first candidate, untimed.
    EXPECT_EQ(autotune_race(avx2, true, uint64_t{1} << 62, 6), BitwiseBackend::Avx2);
}

// The first read of the back end may come from many pool tasks at once, each of which splits its own count over
// the same pool. Runs in a fresh process (threadsafe death-test style re-executes the binary) so that the reduce
// decision, with its race, really is made here.
TEST(BitwiseFirstUse, ConcurrentFirstReadFromPoolTasks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // A long race (many chunks) gives idle threads time to steal its chunks, so that the thread making the
            // decision waits with an empty queue and would pick up another outer task unless the race is isolated.
            env_set("TAVREL_BITWISE_AUTOTUNE_WORDS", "4000000");
            auto pool = cached_thread_pool(8);
            const auto a = random_words(40000, 3);
            const auto b = random_words(40000, 4);
            std::vector<uint64_t> expect_and(a.size());
            for (size_t i = 0; i < a.size(); ++i) expect_and[i] = a[i] & b[i];
            const uint64_t want = reference_count(expect_and);
            std::atomic<int> bad{0};
            run_in_pool(*pool, [&] {
                tbb::parallel_for(
                    tbb::blocked_range<int>(0, 64, 1),
                    [&](const tbb::blocked_range<int>& r) {
                        std::this_thread::sleep_for(std::chrono::microseconds(200 * (r.begin() % 7)));
                        if (and_popcount(a, b) != want) ++bad;
                        std::vector<uint64_t> d = a;
                        bitand_assign(d, b);
                        if (d != expect_and) ++bad;
                    },
                    tbb::simple_partitioner());
            });
            std::exit(bad.load() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
