// The seeded ChaCha generator: the block function against the published ChaCha20 test vectors (same core, 20
// rounds), the fixed seed expansion and output order, and the distributions' moments and error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "base/rng.hpp"

using namespace tavrel;

namespace {

// Runs one block and turns its sixteen words into bytes, low byte first, to compare with the hex
// vectors.
std::vector<uint8_t> block_bytes(const uint32_t key[8], uint64_t counter, uint64_t stream, int double_rounds) {
    uint32_t out[16];
    chacha_block(key, counter, stream, double_rounds, out);
    std::vector<uint8_t> bytes;
    for (uint32_t w : out)
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return bytes;
}

// Reads two hex digits per byte. A trailing odd digit is ignored because the loop needs both
// digits present.
std::vector<uint8_t> hex(const std::string& s) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return v;
}

// One pass gives the sample mean and the population variance as the mean of squares minus the
// squared mean.
template <class F>
void moments(F draw, size_t n, double& mean, double& var) {
    double s = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double x = draw();
        s += x;
        s2 += x * x;
    }
    mean = s / double(n);
    var = s2 / double(n) - mean * mean;
}

}  // namespace

// RFC 8439 section 2.3.2 and RFC 7539 appendix A.1 vectors 1 and 2 (20 rounds), then the 12-round vector. Our
// state keeps a 64-bit counter in words 12 and 13 and a 64-bit stream in words 14 and 15, so the RFC's 32-bit
// counter and 96-bit nonce map onto them.
TEST(ChaCha, PublishedVectors) {
    uint32_t key[8];
    // Packs the bytes 0 to 31 low byte first, so key[0] is 0x03020100 and key[7] is 0x1f1e1d1c.
    for (int i = 0; i < 8; ++i)
        key[i] = uint32_t(4 * i) | uint32_t(4 * i + 1) << 8 | uint32_t(4 * i + 2) << 16 | uint32_t(4 * i + 3) << 24;
    // The counter's low half lands in word 12 and its high half in word 13. With stream, words 12
    // to 15 hold 1, 0x09000000, 0x4a000000 and 0.
    const uint64_t counter = 1 | (uint64_t(0x09000000) << 32);
    const uint64_t stream = 0x4a000000;
    // The last argument counts double rounds, so 10 here means the 20-round core.
    EXPECT_EQ(block_bytes(key, counter, stream, 10),
              hex("10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d705d98b02a2"
                  "b5129cd1de164eb9cbd083e8a2503c4e"));
    const uint32_t zero[8] = {};
    EXPECT_EQ(block_bytes(zero, 0, 0, 10),
              hex("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a37"
                  "6a43b8f41518a11cc387b669b2ee6586"));
    EXPECT_EQ(block_bytes(zero, 1, 0, 10),
              hex("9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e43d57133b074d839d5"
                  "31ed1f28510afb45ace10a1f4b794d6f"));
    // The 12-round keystream of the all-zero 256-bit key and IV (the published ChaCha test vectors, TC1), and
    // the generator's own refill path on that key.
    const auto chacha12_zero =
        hex("9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f0564f879d27ae3c02ce82834acfa8c793a629f2c"
            "a0de6919610be82f411326be");
    // Six double rounds give the 12 rounds the generator uses.
    EXPECT_EQ(block_bytes(zero, 0, 0, 6), chacha12_zero);
    SeededRng rng = SeededRng::from_key({});
    for (size_t w = 0; w < 16; ++w) {
        uint32_t want = 0;
        // Builds each expected word from four bytes, low byte first, matching how block_bytes
        // split them.
        for (int i = 3; i >= 0; --i) want = want << 8 | chacha12_zero[4 * w + i];
        EXPECT_EQ(rng.next_u32(), want) << "word " << w;
    }
}

TEST(ChaCha, SeedExpansion) {
    // From the PCG32 definition in the header, computed independently.
    EXPECT_EQ(chacha_key_from_seed(0), (std::array<uint32_t, 8>{0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06,
                                                                 0xe3a3d0d0, 0x67e71733, 0x72ea9bf2, 0xfe7d8ad7}));
    EXPECT_EQ(chacha_key_from_seed(20260501),
              (std::array<uint32_t, 8>{0x15a697d6, 0x47aa0fb3, 0x46fd4a3a, 0x88b9d06c, 0xe7086fdd, 0xb15f0459,
                                       0x816b6f1f, 0x3ec3b0e0}));
}

TEST(ChaCha, OutputOrder) {
    const auto key = chacha_key_from_seed(42);
    SeededRng rng = SeededRng::seed(42);
    // A fresh generator has computed no block, so the counter starts at 0.
    EXPECT_EQ(rng.block_counter(), 0u);
    for (uint64_t block = 0; block < 8; ++block) {
        uint32_t want[16];
        // The seeded generator must use stream 0, 6 double rounds, and counters 0, 1, 2 and so on
        // in order.
        chacha_block(key.data(), block, 0, 6, want);
        for (int w = 0; w < 16; ++w) ASSERT_EQ(rng.next_u32(), want[w]) << "block " << block << " word " << w;
        // The counter reads 4 while words of blocks 0 to 3 are consumed and 8 for blocks 4 to 7.
        // Each refill computes four blocks, 64 words, and the counter names the next block to
        // compute.
        EXPECT_EQ(rng.block_counter(), block < 4 ? 4u : 8u);
    }
    // A 64-bit output is two consecutive 32-bit outputs, the first as the low half, also across a refill.
    SeededRng a = SeededRng::seed(7), b = SeededRng::seed(7);
    // Skipping 63 words makes the next 64-bit draw straddle a refill. Its low half is word 63 and
    // its high half is the first word of the next four blocks.
    for (int i = 0; i < 63; ++i) ASSERT_EQ(a.next_u32(), b.next_u32());
    for (int i = 0; i < 5; ++i) {
        const uint64_t lo = b.next_u32(), hi = b.next_u32();
        EXPECT_EQ(a.next_u64(), lo | hi << 32);
    }
    EXPECT_NE(SeededRng::seed(1).next_u64(), SeededRng::seed(2).next_u64());
    auto e1 = SeededRng::from_entropy(), e2 = SeededRng::from_entropy();
    ASSERT_TRUE(e1.ok() && e2.ok());
    EXPECT_NE(e1->next_u64(), e2->next_u64());
}

TEST(ChaCha, Uniforms) {
    SeededRng a = SeededRng::seed(3), b = SeededRng::seed(3);
    float top = 0;
    for (int i = 0; i < 100000; ++i) {
        const float u = uniform_f32(a);
        // uniform_f32 keeps the top 24 bits and scales by 2^-24. Float holds 24 significant bits,
        // so the result is exact, and the largest value, (2^24 − 1)/2^24, stays below 1.
        ASSERT_EQ(u, static_cast<float>(b.next_u32() >> 8) * 0x1.0p-24f);
        top = std::max(top, u);
    }
    EXPECT_LT(top, 1.0f);
    // uniform_f64 uses the top 53 bits of a 64-bit draw, the width of a double's significand.
    EXPECT_EQ(uniform_f64(a), static_cast<double>(b.next_u64() >> 11) * 0x1.0p-53);

    SeededRng r = SeededRng::seed(4);
    int counts[3] = {};
    for (int i = 0; i < 30000; ++i) ++counts[uniform_below(r, 3)];
    // Each of three outcomes expects 10000 of 30000 draws. The standard deviation is about 81.6,
    // so 400 allows roughly 4.9 of them.
    for (int c : counts) EXPECT_NEAR(c, 10000, 400);
    EXPECT_EQ(uniform_below(r, 1), 0u);
    // A bound of 0 gives 0, as a bound of 1 does.
    EXPECT_EQ(uniform_below(r, 0), 0u);
    // The bound 2^40 + 3 is not a power of two and is above 32 bits. About half of the 2000 draws
    // should fall in the upper half, with a standard deviation of about 22.4, so 120 allows about
    // 5.4 of them.
    const uint64_t big = (uint64_t(1) << 40) + 3;
    uint64_t hi_half = 0;
    for (int i = 0; i < 2000; ++i) {
        const uint64_t v = uniform_below(r, big);
        ASSERT_LT(v, big);
        hi_half += v >= big / 2;
    }
    EXPECT_NEAR(double(hi_half), 1000.0, 120.0);
}

TEST(ChaCha, SampleWithoutReplacement) {
    // The sparse pool (large n, small k) draws the same sequence as a dense partial Fisher–Yates shuffle.
    const uint64_t n = 100000, k = 50;
    // Both generators share a seed. The reference uses the same uniform_below draws, swapping
    // position i with a uniform pick from [i, n), so the sequences must agree exactly.
    SeededRng a = SeededRng::seed(9), b = SeededRng::seed(9);
    const auto got = sample_without_replacement(a, n, k);
    std::vector<uint64_t> pool(n);
    for (uint64_t i = 0; i < n; ++i) pool[i] = i;
    std::vector<uint64_t> want;
    for (uint64_t i = 0; i < k; ++i) {
        std::swap(pool[i], pool[i + uniform_below(b, n - i)]);
        want.push_back(pool[i]);
    }
    EXPECT_EQ(got, want);

    SeededRng r = SeededRng::seed(10);
    // Asking for 25 of 20 returns all 20 values, each once.
    const auto all = sample_without_replacement(r, 20, 25);  // capped at n: a permutation
    EXPECT_EQ(std::set<uint64_t>(all.begin(), all.end()).size(), 20u);
    std::vector<int> first(5, 0);
    for (int i = 0; i < 20000; ++i) ++first[sample_without_replacement(r, 5, 2)[0]];
    // The first pick is uniform over 5, about 4000 each of 20000. The standard deviation is about
    // 56.6, so 250 allows about 4.4 of them.
    for (int c : first) EXPECT_NEAR(c, 4000, 250);
    // An empty population yields no sample, whatever k is.
    EXPECT_TRUE(sample_without_replacement(r, 0, 3).empty());
}

TEST(ChaCha, StandardNormal) {
    SeededRng r = SeededRng::seed(11);
    const size_t n = 1000000;
    std::vector<double> z(n);
    for (double& x : z) x = standard_normal(r);
    double mean = 0, var = 0;
    size_t i = 0;
    moments([&] { return z[i++]; }, n, mean, var);
    // With a million draws the mean's standard error is 0.001, so 0.005 is five of them. The
    // variance's is about 0.0014.
    EXPECT_NEAR(mean, 0.0, 0.005);
    EXPECT_NEAR(var, 1.0, 0.01);
    // The distribution function at points inside the layers and in the tail beyond the ziggurat's edge.
    for (double t : {-3.8, -1.5, -0.2, 0.7, 2.0, 3.6}) {
        size_t below = 0;
        for (double x : z) below += x < t;
        // The exact normal distribution function via erfc. The allowance is five binomial standard
        // deviations plus 1e-6. At t = −3.8 the function is about 7.2e-5, giving roughly 4.3e-5.
        const double cdf = 0.5 * std::erfc(-t / std::sqrt(2.0));
        EXPECT_NEAR(double(below) / double(n), cdf, 5.0 * std::sqrt(cdf * (1 - cdf) / double(n)) + 1e-6) << t;
    }
}

TEST(ChaCha, DistributionMoments) {
    SeededRng r = SeededRng::seed(12);
    const size_t n = 200000;
    struct GammaCase {
        double shape, scale;
    };
    for (GammaCase c : {GammaCase{0.3, 2.0}, GammaCase{1.0, 1.0}, GammaCase{2.5, 0.5}, GammaCase{50.0, 3.0}}) {
        auto g = GammaDist::make(c.shape, c.scale);
        ASSERT_TRUE(g.ok());
        double mean, var;
        moments([&] { return g->sample(r); }, n, mean, var);
        // Gamma has mean shape·scale and variance shape·scale², so the case 0.3, 2.0 expects 0.6
        // and 1.2.
        const double m = c.shape * c.scale, v = c.shape * c.scale * c.scale;
        EXPECT_NEAR(mean, m, 5 * std::sqrt(v / n)) << c.shape;
        EXPECT_NEAR(var / v, 1.0, 0.05) << c.shape;
    }
    for (double k : {0.5, 1.0, 7.0}) {
        auto c = ChiSquaredDist::make(k);
        ASSERT_TRUE(c.ok());
        double mean, var;
        moments([&] { return c->sample(r); }, n, mean, var);
        // Chi-squared with k degrees has mean k and variance 2k, so k = 7 expects 7 and 14.
        EXPECT_NEAR(mean, k, 5 * std::sqrt(2 * k / n)) << k;
        EXPECT_NEAR(var / (2 * k), 1.0, 0.06) << k;
    }
    struct BetaCase {
        double a, b;
    };
    for (BetaCase c : {BetaCase{0.2, 0.3}, BetaCase{2.0, 5.0}, BetaCase{0.5, 3.0}, BetaCase{1e-3, 1e-3}}) {
        auto d = BetaDist::make(c.a, c.b);
        ASSERT_TRUE(d.ok());
        double mean, var;
        bool in_range = true;
        moments(
            [&] {
                const double x = d->sample(r);
                in_range &= x >= 0 && x <= 1;
                return x;
            },
            n, mean, var);
        // For a = b = 0.001, nearly all mass sits at 0 and 1. The mean is 0.5 and the variance
        // about 0.2495, and every draw must still stay within [0, 1].
        const double s = c.a + c.b, m = c.a / s, v = c.a * c.b / (s * s * (s + 1));
        EXPECT_TRUE(in_range);
        EXPECT_NEAR(mean, m, 5 * std::sqrt(v / n)) << c.a;
        EXPECT_NEAR(var / v, 1.0, 0.05) << c.a;
    }
}

TEST(ChaCha, DistributionErrors) {
    struct Case {
        Status status;
        const char* text;
    };
    // Turns a result into a Status, keeping only its error, so all cases fit one array.
    auto st = [](auto r) { return r.ok() ? Status() : Status(std::move(r).error()); };
    // NaN fails every comparison, so a NaN shape or scale gets the same "not positive" text as
    // zero or a negative value. An infinite scale has a text of its own.
    const Case cases[] = {
        {st(GammaDist::make(0.0, 1.0)), "shape is not positive in gamma distribution"},
        {st(GammaDist::make(NAN, 1.0)), "shape is not positive in gamma distribution"},
        {st(GammaDist::make(1.0, -2.0)), "scale is not positive in gamma distribution"},
        {st(GammaDist::make(1.0, NAN)), "scale is not positive in gamma distribution"},
        {st(GammaDist::make(1.0, INFINITY)), "scale is infinity in gamma distribution"},
        {st(ChiSquaredDist::make(0.0)), "degrees-of-freedom k is not positive in chi-squared distribution"},
        {st(ChiSquaredDist::make(NAN)), "degrees-of-freedom k is not positive in chi-squared distribution"},
        {st(BetaDist::make(-1.0, 1.0)), "alpha is not positive in beta distribution"},
        {st(BetaDist::make(1.0, 0.0)), "beta is not positive in beta distribution"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.status.ok()) << c.text;
        EXPECT_EQ(c.status.error().text(), c.text);
    }
}
