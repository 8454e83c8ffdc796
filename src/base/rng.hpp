// The module's seedable pseudo-random generator: ChaCha with 12 rounds, seeded from a 64-bit value (or from
// operating-system entropy), and the distributions drawn from it.
//
// Users reproduce simulations and sampler runs from their seeds, so the seed expansion, the block layout and the
// order of outputs are fixed:
// - seed expansion: the 64-bit seed starts a PCG32 sequence (state t ← t·0x5851f42d4c957f2d + 0xa17654e46fbe17f3,
//   output ((t >> 45) XOR (t >> 27)) rotated right by t >> 59, low 32 bits); its first eight outputs are the key
//   words 0 to 7;
// - the ChaCha state: the constants of "expand 32-byte k", key words 0 to 7, the 64-bit block counter in words 12
//   (low half) and 13 (high half), the stream number (always 0) in words 14 and 15;
// - outputs: the keystream words in order, starting with block 0, buffered four blocks at a time;
// - a 64-bit output is two consecutive 32-bit outputs, the first as the low half.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.hpp"

namespace tavrel {

// The ChaCha block function with `double_rounds` double rounds (6 for ChaCha12, 10 for ChaCha20): out receives
// the 16 words of the final state plus the initial state.
void chacha_block(const uint32_t key[8], uint64_t counter, uint64_t stream, int double_rounds, uint32_t out[16]);

// The key words that a 64-bit seed expands to.
std::array<uint32_t, 8> chacha_key_from_seed(uint64_t seed);

class SeededRng {
public:
    // A generator seeded from a 64-bit value.
    static SeededRng seed(uint64_t value);
    // A generator whose key is the given 32-byte seed (eight little-endian words).
    static SeededRng from_key(const std::array<uint32_t, 8>& key);
    // A generator seeded with 32 bytes of operating-system entropy.
    static Result<SeededRng> from_entropy();

    uint32_t next_u32() {
        if (pos_ == kBufferWords) refill();
        return buffer_[pos_++];
    }
    uint64_t next_u64() {
        const uint64_t lo = next_u32();
        const uint64_t hi = next_u32();
        return lo | (hi << 32);
    }
    // The block counter of the next refill (for tests of the layout).
    uint64_t block_counter() const { return counter_; }

private:
    static constexpr unsigned kBufferWords = 64;
    SeededRng() = default;
    void refill();

    uint32_t key_[8] = {};
    uint64_t counter_ = 0;
    uint64_t stream_ = 0;
    uint32_t buffer_[kBufferWords] = {};
    unsigned pos_ = kBufferWords;
};

// A float32 in [0, 1 − 2^-24] from one 32-bit output: (w >> 8)·2^-24 (exact).
float uniform_f32(SeededRng& rng);
// A float64 in [0, 1) with 53 random bits from one 64-bit output: (x >> 11)·2^-53.
double uniform_f64(SeededRng& rng);
// A uniform integer in [0, n) for n > 0 (unbiased: multiply-shift with rejection). n = 0 gives 0.
uint64_t uniform_below(SeededRng& rng, uint64_t n);
// k distinct values of 0 … n−1, uniformly, in the order drawn (a partial Fisher–Yates shuffle; the same sequence
// whether the pool is held densely or sparsely). k is capped at n.
std::vector<uint64_t> sample_without_replacement(SeededRng& rng, uint64_t n, uint64_t k);
// A standard normal variate (ziggurat with 128 layers; one 64-bit output per draw in most cases).
double standard_normal(SeededRng& rng);

// Distributions that check their parameters when they are formed; the error texts reach users.
class GammaDist {
public:
    // Fails with "shape is not positive in gamma distribution", "scale is not positive in gamma distribution" or
    // "scale is infinity in gamma distribution" (NaN parameters fail the positivity tests).
    static Result<GammaDist> make(double shape, double scale);
    double sample(SeededRng& rng) const;
    double shape() const { return shape_; }
    double scale() const { return scale_; }

private:
    GammaDist(double shape, double scale) : shape_(shape), scale_(scale) {}
    double shape_, scale_;
};

class ChiSquaredDist {
public:
    // Fails with "degrees-of-freedom k is not positive in chi-squared distribution".
    static Result<ChiSquaredDist> make(double k);
    double sample(SeededRng& rng) const;

private:
    explicit ChiSquaredDist(double k) : k_(k) {}
    double k_;
};

class BetaDist {
public:
    // Fails with "alpha is not positive in beta distribution" or "beta is not positive in beta distribution".
    static Result<BetaDist> make(double a, double b);
    double sample(SeededRng& rng) const;

private:
    BetaDist(double a, double b) : a_(a), b_(b) {}
    double a_, b_;
};

// A Gamma(shape, 1) variate for shape > 0 (Marsaglia–Tsang; shape < 1 by the boost u^(1/shape)).
double standard_gamma(SeededRng& rng, double shape);

}  // namespace tavrel
