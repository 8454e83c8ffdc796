// Every kernel family with vector variants: each variant the processor can run against the family's scalar
// reference, bit for bit, through the one comparison helper (variants.hpp). Inputs cross each kernel's vector
// widths, unrolled blocks and tails.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "io/gfcore/text.hpp"
#include "io/gfreader/bed_counts.hpp"
#include "io/gfreader/filters.hpp"
#include "math/bedmath/bedmath.hpp"
#include "math/bitwise/bitwise.hpp"
#include "math/blas/gemm.hpp"
#include "ml/univariate.hpp"
#include "stats/bayes/sweep.hpp"
#include "stats/glm/glm.hpp"
#include "testing.hpp"
#include "variants.hpp"

using namespace tavrel;
using tavrel::testing::expect_variants_match_reference;
using tavrel::testing::random_bytes;
using tavrel::testing::random_words;

namespace {

// Table entries whose bits a stray arithmetic step would change: a signed zero, a NaN with a payload, a value
// that is not exact in fewer bits.
const float kOddTable[4] = {-0.0f, std::bit_cast<float>(0x7FC01234u), 1.0f / 3.0f, -2.5e-39f};

// One row's output padded with a sentinel past n, so a write beyond the end shows up as a difference.
constexpr float kSentinel = 42.0f;

}  // namespace

TEST(KernelVariants, Bitwise) {
    size_t compared = 0;
    for (size_t n : {0, 1, 3, 4, 7, 8, 9, 12, 33, 1001}) {
        const auto a = random_words(n, 11 + static_cast<unsigned>(n));
        const auto b = random_words(n, 97 + static_cast<unsigned>(n));
        compared += expect_variants_match_reference(bitwise::kBitwiseVariants, [&](const bitwise::BitwiseKernels& k) {
            std::vector<uint64_t> out{k.popcount(a.data(), n), k.and_popcount(a.data(), b.data(), n)};
            auto x = a, y = a, z = a;
            k.bitand_words(x.data(), b.data(), n);
            k.bitor_words(y.data(), b.data(), n);
            k.bitnot_words(z.data(), n);
            for (const auto* v : {&x, &y, &z}) out.insert(out.end(), v->begin(), v->end());
            return out;
        }, "n=" + std::to_string(n));
    }
    if (compared == 0) GTEST_SKIP() << "no vector variant runs on this processor";
}

TEST(KernelVariants, PackedRowWholeBytes) {
    const uint8_t* codes = bed_byte_lut().codes;
    size_t compared = 0;
    for (size_t count : {0, 1, 2, 15, 16, 17, 31, 32, 33, 255, 256, 257, 1000}) {
        const auto row = random_bytes(count, 7 + static_cast<unsigned>(count));
        compared += expect_variants_match_reference(kPackedRowVariants, [&](const PackedRowKernels& k) {
            std::vector<float> out(4 * count + 4, kSentinel);
            k.whole_bytes(row.data(), count, codes, kOddTable, out.data());
            return out;
        }, "bytes=" + std::to_string(count));
    }
    if (compared == 0) GTEST_SKIP() << "no vector variant runs on this processor";
}

TEST(KernelVariants, PackedRowGather) {
    const size_t bytes = 37;
    const auto row = random_bytes(bytes, 3);
    std::mt19937 g(5);
    size_t compared = 0;
    for (size_t n : {0, 1, 7, 8, 9, 31, 32, 33, 100}) {
        std::vector<uint64_t> samples(n);
        for (auto& s : samples) s = g() % (4 * bytes);
        if (n) samples.back() = 4 * bytes - 1;  // the row's very last byte
        const auto pos = make_sample_positions(samples);
        ASSERT_TRUE(pos.ok());
        compared += expect_variants_match_reference(kPackedRowVariants, [&](const PackedRowKernels& k) {
            // Both gathers of the same selection, one after the other.
            std::vector<float> out(2 * n + 1, kSentinel);
            k.gather(row.data(), pos->byte_index.data(), pos->shift.data(), n, kOddTable, out.data());
            k.gather_samples(row.data(), samples.data(), n, kOddTable, out.data() + n);
            return out;
        }, "n=" + std::to_string(n));
    }
    if (compared == 0) GTEST_SKIP() << "no vector variant runs on this processor";
}

TEST(KernelVariants, CountCodeBytes) {
    size_t compared = 0;
    // 63 · 32 bytes is where the byte counters are folded; the all-ones row drives every counter to its maximum.
    for (size_t len : {0, 1, 31, 32, 33, 127, 128, 129, 255, 256, 257, 2016, 2017, 70001}) {
        for (bool ones : {false, true}) {
            const auto row = ones ? std::vector<uint8_t>(len, 0xFF) : random_bytes(len, static_cast<unsigned>(len));
            compared += expect_variants_match_reference(kCountCodeBytesVariants, [&](CountCodeBytesFn fn) {
                const RowCodeCounts c = fn(row.data(), len);
                return std::vector<uint64_t>{c.missing, c.het, c.hom2};
            }, "len=" + std::to_string(len) + (ones ? " ones" : ""));
        }
    }
    if (compared == 0) GTEST_SKIP() << "no vector variant runs on this processor";
}

TEST(KernelVariants, BayesSweepPass) {
    // Lengths across the 16-value blocks and their tails; every combination of the two updates and the dot product
    // (a zero coefficient skips its update, so a NaN row behind it must not reach e).
    size_t compared = 0;
    std::mt19937_64 g(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 47, 380, 2003}) {
        std::vector<double> x_prev(n), x_cur(n), e0(n);
        for (size_t i = 0; i < n; ++i) {
            x_prev[i] = std::ldexp(u(g), static_cast<int>(g() % 41) - 20);
            x_cur[i] = std::ldexp(u(g), static_cast<int>(g() % 41) - 20);
            e0[i] = i % 7 == 3 ? -0.0 : std::ldexp(u(g), static_cast<int>(g() % 41) - 20);
        }
        const std::vector<double> nan_row(n, std::numeric_limits<double>::quiet_NaN());
        for (int shape = 0; shape < 6; ++shape) {
            SweepPass p;
            p.x_prev = shape == 5 ? nullptr : shape == 4 ? nan_row.data() : x_prev.data();
            p.a_prev = shape == 4 ? 0.0 : 0.37;
            p.x_cur = shape == 3 ? nullptr : x_cur.data();
            p.a_cur = shape % 2 == 0 ? -1.25 : 0.0;
            if (shape == 3) p.a_cur = 0.0;
            p.ahead = x_prev.data();
            p.ahead_stride = sizeof(double);
            compared += expect_variants_match_reference(kSweepPassVariants, [&](SweepPassFn fn) {
                std::vector<double> e = e0;
                const double dot = fn(p, e.data(), n);
                e.push_back(dot);
                return e;
            }, "n=" + std::to_string(n) + " shape=" + std::to_string(shape));
        }
    }
    if (compared == 0) GTEST_SKIP() << "no vector variant runs on this processor";
}

TEST(KernelVariants, PackDosageRow) {
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {0.0f, -0.0f, 0.49999997f, 0.5f, 1.4999999f, 1.5f, 2.0f, 2.7f, -1.0f, inf, -inf,
                              std::nanf("")};
    std::mt19937 g(9);
    size_t compared = 0;
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 64, 101}) {
        std::vector<float> v(n);
        for (auto& x : v) x = specials[g() % std::size(specials)];
        compared += expect_variants_match_reference(kPackDosageRowVariants, [&](PackDosageRowFn fn) {
            std::vector<uint8_t> out(packed_bytes_per_row(n) + 1, 0xA5);
            fn(v, out.data());
            return out;
        }, "n=" + std::to_string(n));
    }
    if (compared == 0) GTEST_SKIP() << "no vector variant runs on this processor";
}

TEST(KernelVariants, VcfCalls) {
    const char* columns[] = {"0/0", "0/1", "1|1", "1|0", "./.", "0/2", "0/1:35:9", "1", "0/1/1", "1/1:", "", ".|."};
    std::mt19937 g(13);
    size_t compared = 0;
    for (size_t cols : {0, 1, 8, 9, 16, 17, 40}) {
        for (bool plain : {true, false}) {
            std::string line;
            for (size_t c = 0; c < cols; ++c) {
                if (c) line += '\t';
                line += plain ? columns[g() % 4] : columns[g() % std::size(columns)];
            }
            // More samples than columns: the missing ones decode as -9.
            for (uint64_t n : {uint64_t(cols), uint64_t(cols + 3)}) {
                compared += expect_variants_match_reference(kDecodeVcfCallsVariants, [&](DecodeVcfCallsFn fn) {
                    std::vector<float> out(n + 1, kSentinel);
                    fn(line, n, out.data());
                    return out;
                }, line + " n=" + std::to_string(n));
            }
        }
    }
    if (compared == 0) GTEST_SKIP() << "no vector variant runs on this processor";
}

namespace {

// The whole blocked product per GEMM kernel (their tiles differ, so the kernels are compared through it), on
// shapes that leave edge tiles in both directions, with signed zeros and subnormals among the inputs.
template <class T, size_t N>
size_t compare_gemm_kernels(const KernelVariant<const detail::GemmKernel<T>*> (&table)[N],
                            void (*blocked)(const detail::GemmKernel<T>&, bool, bool, size_t, size_t, size_t, const T*,
                                            size_t, const T*, size_t, T, T*, size_t)) {
    std::mt19937 g(17);
    std::uniform_real_distribution<double> d(-1, 1);
    size_t compared = 0;
    for (const auto [m, n, k] : {std::array<size_t, 3>{13, 50, 300}, {9, 97, 17}})
        for (bool ta : {false, true})
            for (bool tb : {false, true}) {
                std::vector<T> a(m * k), b(k * n), c0(m * n);
                for (auto* v : {&a, &b, &c0})
                    for (auto& x : *v) x = static_cast<T>(d(g));
                a[1] = T(-0.0);
                b[2] = std::numeric_limits<T>::denorm_min();
                compared += expect_variants_match_reference(table, [&](const detail::GemmKernel<T>* kernel) {
                    auto c = c0;
                    blocked(*kernel, ta, tb, m, n, k, a.data(), ta ? m : k, b.data(), tb ? k : n, T(0.5), c.data(), n);
                    return c;
                }, std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k) + (ta ? " ta" : "") +
                       (tb ? " tb" : ""));
            }
    return compared;
}

}  // namespace

TEST(KernelVariants, GemmKernels) {
    const size_t compared = compare_gemm_kernels<float>(detail::kGemmF32Variants, &detail::gemm_f32_blocked) +
                            compare_gemm_kernels<double>(detail::kGemmF64Variants, &detail::gemm_f64_blocked);
    if (compared == 0) GTEST_SKIP() << "no vector variant runs on this processor";
}

TEST(KernelVariants, LmAccumulateRows) {
    std::mt19937 g(7);
    std::normal_distribution<double> d;
    size_t compared = 0;
    for (const size_t n : {1u, 3u, 8u, 9u, 37u}) {
        for (const size_t q0 : {0u, 1u, 3u, 8u, 9u}) {
            std::vector<double> y(n), x(n * q0), ixx(q0 * q0, 0.0), xty(q0, 0.0);
            for (double& v : y) v = d(g);
            for (double& v : x) v = d(g) * 3;
            const LmFixed f{n, q0, y.data(), x.data(), ixx.data(), xty.data(), 0.0};
            const size_t k = 13;  // one group of eight, one of four and one row alone
            std::vector<std::vector<float>> data(k, std::vector<float>(n));
            std::vector<const float*> rows(k);
            for (size_t v = 0; v < k; ++v) {
                for (float& e : data[v]) e = static_cast<float>(d(g) * 1e3);
                rows[v] = data[v].data();
            }
            data[2][0] = std::nanf("");
            compared += expect_variants_match_reference(kLmAccumulateRowsVariants, [&](LmAccumulateRowsFn fn) {
                std::vector<double> out(k * q0 + 2 * k);
                std::vector<LmSums> sums(k);
                fn(f, rows.data(), k, out.data(), sums.data());
                for (size_t v = 0; v < k; ++v) {
                    out[k * q0 + 2 * v] = sums[v].gtg;
                    out[k * q0 + 2 * v + 1] = sums[v].gty;
                }
                return out;
            }, "n=" + std::to_string(n) + " q0=" + std::to_string(q0));
        }
    }
    if (compared == 0) GTEST_SKIP() << "no vector variant runs on this processor";
}

// Rows of raw int8 codes (random bytes: half of them present, plus an all-absent and an all-present row) against a
// response of mixed scales holding −0, an infinity and a NaN with a payload; row counts around the 32-row block,
// sample counts around the 32-sample chunk. Output: each row's count, then its sum's bits.
TEST(KernelVariants, CorrRowSums) {
    std::mt19937 g(17);
    std::normal_distribution<double> d;
    size_t compared = 0;
    for (const size_t p : {1u, 3u, 8u, 31u, 32u, 33u, 70u}) {
        for (const size_t n : {1u, 2u, 31u, 32u, 33u, 64u, 100u, 257u}) {
            auto bytes = random_bytes(p * n, static_cast<uint32_t>(3 * p + n));
            if (p > 2) {
                std::fill_n(bytes.begin(), n, uint8_t{0x80});       // -128: absent everywhere
                std::fill_n(bytes.begin() + n, n, uint8_t{0x7F});   // 127: present everywhere
            }
            std::vector<const uint8_t*> rows(p);
            for (size_t i = 0; i < p; ++i) rows[i] = bytes.data() + i * n;
            for (const bool odd : {false, true}) {
                std::vector<double> yc(n);
                for (size_t k = 0; k < n; ++k) yc[k] = d(g) * std::pow(10.0, static_cast<double>(k % 7) * 3 - 9);
                if (odd && n > 2) {
                    yc[0] = -0.0;
                    yc[n / 2] = std::bit_cast<double>(0x7FF8000000001234ull);
                    yc[n - 1] = -INFINITY;
                }
                compared += expect_variants_match_reference(kCorrRowSumsVariants, [&](CorrRowSumsFn fn) {
                    std::vector<uint64_t> ones(p, ~0ull);
                    std::vector<double> sums(p, 42.0);
                    fn(rows.data(), p, n, yc.data(), ones.data(), sums.data());
                    std::vector<uint64_t> out(ones);
                    for (double v : sums) out.push_back(std::bit_cast<uint64_t>(v));
                    return out;
                }, "p=" + std::to_string(p) + " n=" + std::to_string(n) + " odd=" + std::to_string(odd));
            }
        }
    }
    if (compared == 0) GTEST_SKIP() << "no vector variant runs on this processor";
}

// The family's one dispatch, for both whole-row policies and for subsets, around the size thresholds and with a
// partial last byte: the same values as the scalar reference, nothing written past the row.
TEST(KernelVariants, PackedRowDispatchEqualsTheReference) {
    const uint8_t* codes = bed_byte_lut().codes;
    for (size_t n : {0, 1, 5, 31, 32, 33, 63, 64, 65, 67, 127, 128, 130, 1023, 1024, 1027}) {
        SCOPED_TRACE(n);
        const auto row = random_bytes(packed_bytes_per_row(n), 21 + static_cast<unsigned>(n));
        std::vector<float> want(n + 1, kSentinel);
        decode_packed_row_f32_scalar(row.data(), n, codes, kOddTable, want.data());
        for (WholeRowVector policy : {WholeRowVector::FollowSwitch, WholeRowVector::Always}) {
            std::vector<float> got(n + 1, kSentinel);
            decode_packed_row_f32(row.data(), n, codes, kOddTable, got.data(), policy);
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
        }
        std::vector<uint64_t> samples(n);
        for (size_t k = 0; k < n; ++k) samples[k] = (k * 7919) % n;
        const auto pos = make_sample_positions(samples);
        ASSERT_TRUE(pos.ok());
        std::vector<float> sub(n + 1, kSentinel), sub_want(n + 1, kSentinel);
        decode_packed_row_subset_f32(row.data(), *pos, kOddTable, sub.data());
        for (size_t k = 0; k < n; ++k) sub_want[k] = want[samples[k]];
        EXPECT_EQ(std::memcmp(sub.data(), sub_want.data(), sub.size() * sizeof(float)), 0);
        std::vector<float> by_index(n + 1, kSentinel);
        const std::array<float, 4> table = {kOddTable[0], kOddTable[1], kOddTable[2], kOddTable[3]};
        gather_imputed_row_f32(row.data(), samples, table, by_index.data());
        EXPECT_EQ(std::memcmp(by_index.data(), sub_want.data(), by_index.size() * sizeof(float)), 0);
    }
}
