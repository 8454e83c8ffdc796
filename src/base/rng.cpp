/*
 * Implements the ChaCha12 generator declared in the header and the distributions drawn from it. A
 * SeededRng gets its eight key words from a 64-bit seed through chacha_key_from_seed, from given
 * words, or from getrandom. next_u32 then hands out a 64-word buffer that refill fills four
 * keystream blocks at a time, computed in SSE2 lanes and matching chacha_block word for word. The
 * free functions consume those words: uniform_f32, uniform_f64 and uniform_below make uniform
 * values, standard_normal uses a ziggurat table built on first use, and the gamma, chi-squared and
 * beta samplers build on the normal and uniform draws.
 */
#include "base/rng.hpp"

#include <emmintrin.h>
#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <unordered_map>

namespace tavrel {

namespace {

// Callers pass only r of 16, 12, 8 or 7, so neither shift reaches 32.
inline uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// One ChaCha quarter round on four state words, in place; the add-xor-rotate order and the
// rotations 16, 12, 8, 7 fix the keystream, so changing any of them changes every output.
inline void quarter_round(uint32_t* s, int a, int b, int c, int d) {
    s[a] += s[b];
    s[d] = rotl(s[d] ^ s[a], 16);
    s[c] += s[d];
    s[b] = rotl(s[b] ^ s[c], 12);
    s[a] += s[b];
    s[d] = rotl(s[d] ^ s[a], 8);
    s[c] += s[d];
    s[b] = rotl(s[b] ^ s[c], 7);
}

// Ziggurat tables for the standard normal with 128 layers: x[i] are the layer edges (x[1] = r, x[128] = 0, x[0]
// the virtual edge of the base layer that holds the tail), ratio[i] = x[i+1] / x[i].
constexpr int kZigLayers = 128;
constexpr double kZigR = 3.442619855899;
constexpr double kZigV = 9.91256303526217e-3;

// Each edge x[i] is chosen so that the rectangle x[i-1]·(f(x[i]) − f(x[i-1])) has area kZigV, with
// the unnormalised density f(x) = exp(−x²/2).
struct ZigguratTables {
    double x[kZigLayers + 1];
    double ratio[kZigLayers];
    ZigguratTables() {
        double f = std::exp(-0.5 * kZigR * kZigR);
        // The base layer is the rectangle of height f(r) plus the tail; the virtual width V/f(r)
        // lets ratio[0] = r/x[0] decide in one test whether a draw lands in its rectangle part.
        x[0] = kZigV / f;
        x[1] = kZigR;
        // x[128] is set to 0 rather than computed, so ratio[127] is 0 and a draw from the top
        // layer always goes through the wedge test.
        x[kZigLayers] = 0.0;
        for (int i = 2; i < kZigLayers; ++i) {
            x[i] = std::sqrt(-2.0 * std::log(kZigV / x[i - 1] + f));
            f = std::exp(-0.5 * x[i] * x[i]);
        }
        for (int i = 0; i < kZigLayers; ++i) ratio[i] = x[i + 1] / x[i];
    }
};

// Function-local static: built on the first call of standard_normal, thread-safely by the
// language's rules, and only read afterwards.
const ZigguratTables& zig() {
    static const ZigguratTables t;
    return t;
}

// A uniform value in (0, 1], safe for logarithms.
inline double uniform_open0(SeededRng& rng) { return 1.0 - uniform_f64(rng); }

// Samples beyond kZigR from pairs of exponentials: x and y are both ≤ 0, a pair is kept when −2y ≥
// x², and the result is kZigR + |x|, negated when the caller's u was negative.
double normal_tail(SeededRng& rng, bool negative) {
    double x, y;
    do {
        x = std::log(uniform_open0(rng)) / kZigR;
        y = std::log(uniform_open0(rng));
    } while (-2.0 * y < x * x);
    return negative ? x - kZigR : kZigR - x;
}

}  // namespace

// Each double round is four column quarter rounds, then four diagonal ones; the final addition of
// the initial state is part of the ChaCha output. refill reproduces this with double_rounds = 6.
void chacha_block(const uint32_t key[8], uint64_t counter, uint64_t stream, int double_rounds, uint32_t out[16]) {
    const uint32_t init[16] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u,  // "expand 32-byte k"
                               key[0], key[1], key[2], key[3], key[4], key[5], key[6], key[7],
                               static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
                               static_cast<uint32_t>(stream), static_cast<uint32_t>(stream >> 32)};
    uint32_t s[16];
    for (int i = 0; i < 16; ++i) s[i] = init[i];
    for (int r = 0; r < double_rounds; ++r) {
        quarter_round(s, 0, 4, 8, 12);
        quarter_round(s, 1, 5, 9, 13);
        quarter_round(s, 2, 6, 10, 14);
        quarter_round(s, 3, 7, 11, 15);
        quarter_round(s, 0, 5, 10, 15);
        quarter_round(s, 1, 6, 11, 12);
        quarter_round(s, 2, 7, 8, 13);
        quarter_round(s, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) out[i] = s[i] + init[i];
}

// Follows the header's PCG32 steps: advance the state, fold it to 32 bits by xor-shifts, then
// rotate right by its top five bits.
std::array<uint32_t, 8> chacha_key_from_seed(uint64_t seed) {
    std::array<uint32_t, 8> key{};
    uint64_t t = seed;
    for (int i = 0; i < 8; ++i) {
        t = t * 0x5851f42d4c957f2dULL + 0xa17654e46fbe17f3ULL;
        const uint32_t x = static_cast<uint32_t>((t >> 45) ^ (t >> 27));
        const unsigned r = static_cast<unsigned>(t >> 59);
        // The mask turns the left shift for r = 0 into a shift by 0 instead of 32, so that word
        // comes out unrotated.
        key[i] = (x >> r) | (x << ((32 - r) & 31));
    }
    return key;
}

SeededRng SeededRng::seed(uint64_t value) { return from_key(chacha_key_from_seed(value)); }

// counter_, stream_ and pos_ keep their defaults, so the first next_u32 sees pos_ == 64, calls
// refill and starts at block 0.
SeededRng SeededRng::from_key(const std::array<uint32_t, 8>& key) {
    SeededRng rng;
    for (int i = 0; i < 8; ++i) rng.key_[i] = key[i];
    return rng;
}

Result<SeededRng> SeededRng::from_entropy() {
    unsigned char bytes[32];
    size_t got = 0;
    // getrandom may return fewer bytes than asked; the loop resumes where it stopped and retries
    // on EINTR, so the key is formed only from 32 filled bytes.
    while (got < sizeof bytes) {
        const ssize_t r = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return runtime_error("failed to read operating-system entropy: " + io_error_to_text(errno));
        }
        got += static_cast<size_t>(r);
    }
    std::array<uint32_t, 8> key{};
    // Bytes are joined little-endian, the word form from_key takes for a 32-byte seed.
    for (int i = 0; i < 8; ++i)
        key[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 | uint32_t(bytes[4 * i + 2]) << 16 |
                 uint32_t(bytes[4 * i + 3]) << 24;
    return from_key(key);
}

// Four ChaCha12 blocks at once, block b in lane b of every SSE2 register (SSE2 is part of the x86-64 baseline);
// the same words as four calls of chacha_block. The state lives in sixteen named registers so that the compiler
// keeps it out of memory.
#define TAVREL_ROT(x, r) _mm_or_si128(_mm_slli_epi32(x, r), _mm_srli_epi32(x, 32 - (r)))
// The same add-xor-rotate sequence as quarter_round, on four lanes at once; the macro assigns to
// its arguments, so it must be given the named registers.
#define TAVREL_QR(a, b, c, d)                       \
    a = _mm_add_epi32(a, b);                        \
    d = TAVREL_ROT(_mm_xor_si128(d, a), 16);        \
    c = _mm_add_epi32(c, d);                        \
    b = TAVREL_ROT(_mm_xor_si128(b, c), 12);        \
    a = _mm_add_epi32(a, b);                        \
    d = TAVREL_ROT(_mm_xor_si128(d, a), 8);         \
    c = _mm_add_epi32(c, d);                        \
    b = TAVREL_ROT(_mm_xor_si128(b, c), 7)

// Writes blocks counter_ to counter_+3 into buffer_, then advances counter_ by 4 and rewinds pos_;
// next_u32 calls it only when the buffer is used up.
void SeededRng::refill() {
    static_assert(kBufferWords == 64, "the refill produces four blocks");
    auto splat = [](uint32_t w) { return _mm_set1_epi32(static_cast<int>(w)); };
    alignas(16) uint32_t lo[4], hi[4];
    for (int b = 0; b < 4; ++b) {
        // Each lane's counter is formed in 64 bits so carries match chacha_block: counter_ =
        // 0xFFFFFFFE gives lane 2 the low word 0 and high word 1.
        const uint64_t c = counter_ + static_cast<uint64_t>(b);
        lo[b] = static_cast<uint32_t>(c);
        hi[b] = static_cast<uint32_t>(c >> 32);
    }
    const __m128i i0 = splat(0x61707865u), i1 = splat(0x3320646eu), i2 = splat(0x79622d32u), i3 = splat(0x6b206574u);
    const __m128i i4 = splat(key_[0]), i5 = splat(key_[1]), i6 = splat(key_[2]), i7 = splat(key_[3]);
    const __m128i i8 = splat(key_[4]), i9 = splat(key_[5]), i10 = splat(key_[6]), i11 = splat(key_[7]);
    const __m128i i12 = _mm_load_si128(reinterpret_cast<const __m128i*>(lo));
    const __m128i i13 = _mm_load_si128(reinterpret_cast<const __m128i*>(hi));
    const __m128i i14 = splat(static_cast<uint32_t>(stream_)), i15 = splat(static_cast<uint32_t>(stream_ >> 32));
    __m128i x0 = i0, x1 = i1, x2 = i2, x3 = i3, x4 = i4, x5 = i5, x6 = i6, x7 = i7;
    __m128i x8 = i8, x9 = i9, x10 = i10, x11 = i11, x12 = i12, x13 = i13, x14 = i14, x15 = i15;
    // Six double rounds make ChaCha12, so the words must equal those of chacha_block with
    // double_rounds = 6.
    for (int r = 0; r < 6; ++r) {
        TAVREL_QR(x0, x4, x8, x12);
        TAVREL_QR(x1, x5, x9, x13);
        TAVREL_QR(x2, x6, x10, x14);
        TAVREL_QR(x3, x7, x11, x15);
        TAVREL_QR(x0, x5, x10, x15);
        TAVREL_QR(x1, x6, x11, x12);
        TAVREL_QR(x2, x7, x8, x13);
        TAVREL_QR(x3, x4, x9, x14);
    }
    const __m128i words[16] = {
        _mm_add_epi32(x0, i0),   _mm_add_epi32(x1, i1),   _mm_add_epi32(x2, i2),   _mm_add_epi32(x3, i3),
        _mm_add_epi32(x4, i4),   _mm_add_epi32(x5, i5),   _mm_add_epi32(x6, i6),   _mm_add_epi32(x7, i7),
        _mm_add_epi32(x8, i8),   _mm_add_epi32(x9, i9),   _mm_add_epi32(x10, i10), _mm_add_epi32(x11, i11),
        _mm_add_epi32(x12, i12), _mm_add_epi32(x13, i13), _mm_add_epi32(x14, i14), _mm_add_epi32(x15, i15)};
    // Lane b of word w goes to buffer word 16·b + w: a 4×4 transpose per group of four words.
    for (int w = 0; w < 16; w += 4) {
        const __m128i t0 = _mm_unpacklo_epi32(words[w], words[w + 1]), t1 = _mm_unpackhi_epi32(words[w], words[w + 1]);
        const __m128i t2 = _mm_unpacklo_epi32(words[w + 2], words[w + 3]);
        const __m128i t3 = _mm_unpackhi_epi32(words[w + 2], words[w + 3]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(buffer_ + w), _mm_unpacklo_epi64(t0, t2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(buffer_ + 16 + w), _mm_unpackhi_epi64(t0, t2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(buffer_ + 32 + w), _mm_unpacklo_epi64(t1, t3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(buffer_ + 48 + w), _mm_unpackhi_epi64(t1, t3));
    }
    counter_ += 4;
    pos_ = 0;
}
#undef TAVREL_QR
#undef TAVREL_ROT

// Keeps the top 24 bits, all exactly representable as float: 2^24 values, the largest 1 − 2^-24.
float uniform_f32(SeededRng& rng) { return static_cast<float>(rng.next_u32() >> 8) * 0x1.0p-24f; }

double uniform_f64(SeededRng& rng) { return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53; }

// Multiply-shift: the high half of the product of an output and n is the result, and only products
// whose low half falls below 2^w mod n are redrawn, which removes the bias. n below 2^32 uses one
// 32-bit output per try, larger n a 128-bit product.
uint64_t uniform_below(SeededRng& rng, uint64_t n) {
    if (n == 0) return 0;
    if (n <= 0xFFFFFFFFull) {
        const uint32_t n32 = static_cast<uint32_t>(n);
        uint64_t m = uint64_t(rng.next_u32()) * n32;
        uint32_t low = static_cast<uint32_t>(m);
        if (low < n32) {
            // −n32 mod n32 equals 2^32 mod n; it is below n, so the division runs only when low <
            // n32. For n = 3 the threshold is 1, and only a low half of 0 is redrawn.
            const uint32_t threshold = static_cast<uint32_t>(-n32) % n32;
            while (low < threshold) {
                m = uint64_t(rng.next_u32()) * n32;
                low = static_cast<uint32_t>(m);
            }
        }
        return m >> 32;
    }
    unsigned __int128 m = static_cast<unsigned __int128>(rng.next_u64()) * n;
    uint64_t low = static_cast<uint64_t>(m);
    if (low < n) {
        const uint64_t threshold = (0 - n) % n;
        while (low < threshold) {
            m = static_cast<unsigned __int128>(rng.next_u64()) * n;
            low = static_cast<uint64_t>(m);
        }
    }
    return static_cast<uint64_t>(m >> 64);
}

std::vector<uint64_t> sample_without_replacement(SeededRng& rng, uint64_t n, uint64_t k) {
    if (k > n) k = n;
    std::vector<uint64_t> out;
    out.reserve(k);
    // Position i of the pool is swapped with a uniform position j in [i, n); the value at i is drawn.
    if (n <= 4 * k || n <= 4096) {
        // Dense pool when n is small or k is a large share of n; it holds n words.
        std::vector<uint64_t> pool(n);
        for (uint64_t i = 0; i < n; ++i) pool[i] = i;
        for (uint64_t i = 0; i < k; ++i) {
            const uint64_t j = i + uniform_below(rng, n - i);
            std::swap(pool[i], pool[j]);
            out.push_back(pool[i]);
        }
        return out;
    }
    std::unordered_map<uint64_t, uint64_t> moved;  // positions whose value is no longer their index
    moved.reserve(2 * k);
    auto value_at = [&](uint64_t pos) {
        auto it = moved.find(pos);
        return it == moved.end() ? pos : it->second;
    };
    for (uint64_t i = 0; i < k; ++i) {
        const uint64_t j = i + uniform_below(rng, n - i);
        // Both values are read before either write, so when j == i the drawn value stays at
        // position i.
        const uint64_t vi = value_at(i), vj = value_at(j);
        moved[j] = vi;
        moved[i] = vj;
        // vj is what the dense path pushes after its swap, so both paths give the same sequence
        // from the same generator state.
        out.push_back(vj);
    }
    return out;
}

// One 64-bit output supplies the layer (low 7 bits) and a signed uniform u in [−1, 1) (top 53
// bits), from disjoint bits.
double standard_normal(SeededRng& rng) {
    const ZigguratTables& t = zig();
    for (;;) {
        const uint64_t bits = rng.next_u64();
        const int i = static_cast<int>(bits & (kZigLayers - 1));
        const double u = 2.0 * (static_cast<double>(bits >> 11) * 0x1.0p-53) - 1.0;
        // u lies in the part of layer i that is wholly under the curve, so u·x[i] is accepted at
        // once.
        if (std::fabs(u) < t.ratio[i]) return u * t.x[i];
        // The base layer outside its rectangle part stands for the tail, sampled with u's sign.
        if (i == 0) return normal_tail(rng, u < 0);
        const double x = u * t.x[i];
        // f0 and f1 are the densities at x[i] and x[i+1] divided by the density at x; a uniform
        // height between them is accepted when the scaled height is below 1, and otherwise the
        // loop draws anew.
        const double f0 = std::exp(-0.5 * (t.x[i] * t.x[i] - x * x));
        const double f1 = std::exp(-0.5 * (t.x[i + 1] * t.x[i + 1] - x * x));
        if (f1 + uniform_f64(rng) * (f0 - f1) < 1.0) return x;
    }
}

// Marsaglia–Tsang for shape ≥ 1: d and c turn a normal x into the candidate d·(1 + c·x)³; for
// shape = 1, d = 2/3 and c = 1/√6 ≈ 0.408.
double standard_gamma(SeededRng& rng, double shape) {
    // One recursive level is enough, since shape + 1 ≥ 1.
    if (shape < 1.0) {
        // Gamma(a) = Gamma(a + 1)·U^(1/a).
        const double g = standard_gamma(rng, shape + 1.0);
        return g * std::pow(uniform_open0(rng), 1.0 / shape);
    }
    const double d = shape - 1.0 / 3.0;
    const double c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
        double x, v;
        do {
            x = standard_normal(rng);
            v = 1.0 + c * x;
        } while (v <= 0.0);
        v = v * v * v;
        const double u = uniform_open0(rng);
        const double x2 = x * x;
        // The cheap squeeze test comes first; the logarithmic test runs only when it fails.
        if (u < 1.0 - 0.0331 * x2 * x2) return d * v;
        if (std::log(u) < 0.5 * x2 + d * (1.0 - v + std::log(v))) return d * v;
    }
}

Result<GammaDist> GammaDist::make(double shape, double scale) {
    // Written as negated comparisons so that NaN fails too.
    if (!(shape > 0.0)) return runtime_error("shape is not positive in gamma distribution");
    if (!(scale > 0.0)) return runtime_error("scale is not positive in gamma distribution");
    if (std::isinf(scale)) return runtime_error("scale is infinity in gamma distribution");
    return GammaDist(shape, scale);
}

double GammaDist::sample(SeededRng& rng) const { return standard_gamma(rng, shape_) * scale_; }

Result<ChiSquaredDist> ChiSquaredDist::make(double k) {
    if (!(k > 0.0)) return runtime_error("degrees-of-freedom k is not positive in chi-squared distribution");
    return ChiSquaredDist(k);
}

double ChiSquaredDist::sample(SeededRng& rng) const {
    // k = 1 squares one normal instead of using the gamma sampler's shape < 1 path; other k use
    // χ²(k) = 2·Gamma(k/2).
    if (k_ == 1.0) {
        const double z = standard_normal(rng);
        return z * z;
    }
    return 2.0 * standard_gamma(rng, 0.5 * k_);
}

Result<BetaDist> BetaDist::make(double a, double b) {
    if (!(a > 0.0)) return runtime_error("alpha is not positive in beta distribution");
    if (!(b > 0.0)) return runtime_error("beta is not positive in beta distribution");
    return BetaDist(a, b);
}

double BetaDist::sample(SeededRng& rng) const {
    if (a_ < 1.0 && b_ < 1.0) {
        // Jöhnk's method in logarithms: X = U^(1/a), Y = V^(1/b), accepted when X + Y <= 1; X/(X+Y) without
        // underflow for tiny shapes.
        for (;;) {
            const double lx = std::log(uniform_open0(rng)) / a_;
            const double ly = std::log(uniform_open0(rng)) / b_;
            const double hi = std::max(lx, ly);
            // log(X + Y) is computed by log-sum-exp around the larger term, so it stays finite
            // even when X and Y underflow.
            const double lsum = hi + std::log(std::exp(lx - hi) + std::exp(ly - hi));
            if (lsum <= 0.0) return std::exp(lx - lsum);
        }
    }
    // Otherwise X/(X + Y) from independent Gamma(a) and Gamma(b) draws.
    const double x = standard_gamma(rng, a_);
    const double y = standard_gamma(rng, b_);
    return x / (x + y);
}

}  // namespace tavrel
