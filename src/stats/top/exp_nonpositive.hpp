// exp(x) for x ≤ 0 (or NaN) in plain double arithmetic that compilers vectorise: the softmax of the stacking
// objectives calls it once per pair of samples, where the library's scalar exp would dominate the run time.
//
// Reduction x = k·ln2 + r with |r| ≤ ln2/2 (ln2 split in a high part with 11 trailing zero bits, so k·ln2_hi is
// exact), exp(r) by its Taylor polynomial of degree 13 (truncation below 1e-17 relative), and the scale 2^k built
// from the exponent bits in two steps so that subnormal results round once. Accurate to a few units in the last
// place; bit-identical wherever it is compiled (no FMA: the build disables contraction). x > 0 is outside the domain.
#pragma once

#include <bit>
#include <cstdint>

namespace tavrel::top {
namespace {

inline double exp_nonpositive(double x) {
    constexpr double kLog2e = 1.4426950408889634;
    constexpr double kShift = 6755399441055744.0;  // 1.5·2^52: adding it rounds to an integer in the low bits
    constexpr double kLn2Hi = 6.93147180369123816490e-01;
    constexpr double kLn2Lo = 1.90821492927058770002e-10;
    constexpr double kTwoPowMinus512 = 7.458340731200207e-155;
    // x < -746 (−∞ included) becomes -746, whose result rounds to 0; a NaN passes unchanged. The test runs on the
    // bits (negative doubles order like their bit patterns) because a floating-point select keeps GCC from
    // vectorising the loop unless trapping math is switched off.
    constexpr uint64_t kMinBits = 0xC087500000000000ULL;     // -746.0
    constexpr uint64_t kNegInfBits = 0xFFF0000000000000ULL;  // -inf
    const uint64_t xb = std::bit_cast<uint64_t>(x);
    const uint64_t below = uint64_t{0} - static_cast<uint64_t>((xb > kMinBits) & (xb <= kNegInfBits));
    const double xc = std::bit_cast<double>((xb & ~below) | (kMinBits & below));
    const double y = xc * kLog2e + kShift;
    const double kf = y - kShift;
    const double r = (xc - kf * kLn2Hi) - kf * kLn2Lo;
    double p = 1.0 / 6227020800.0;
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    // The low bits of y hold k in two's complement; 2^(k+512) is a normal number for every k ≥ -1077.
    const int64_t k = static_cast<int64_t>(std::bit_cast<uint64_t>(y) - std::bit_cast<uint64_t>(kShift));
    const double scale = std::bit_cast<double>(static_cast<uint64_t>(k + 512 + 1023) << 52);
    return (p * scale) * kTwoPowMinus512;
}

}  // namespace
}  // namespace tavrel::top
