// The simulation's keystream kernels and per-SNP rows: every keystream variant against SeededRng's own output
// (blocks crossing the 8- and 16-block vector widths, counters crossing 2^32), and simulate_snp_genotypes against a
// transcription that draws through SeededRng one uniform_f32 at a time.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/rng.hpp"
#include "io/sim/kernels.hpp"
#include "io/sim/sim.hpp"
#include "testing.hpp"
#include "variants.hpp"

using namespace tavrel;

namespace {

// The words of blocks first .. first + n - 1 from the block function.
std::vector<uint32_t> rng_words(uint64_t seed, uint64_t first_block, size_t n_blocks) {
    // Checks the simulator's keystream kernels and per-SNP genotype rows against slow references
    // built from the block function and SeededRng. rng_words computes blocks directly. literal_row
    // replays one SNP with its own SeededRng, drawing in the order the fast path must match: for
    // each pair the sire, then the dam, then one child per group, and after all pairs the
    // unrelated samples in list order. Keystream and accumulate kernels are compared as a whole
    // set through expect_variants_match_reference, with the scalar kernel also checked for writes
    // past its output.
    const auto key = chacha_key_from_seed(seed);
    std::vector<uint32_t> out(16 * n_blocks);
    // Block b fills words 16·b to 16·b+15 of the output.
    for (size_t b = 0; b < n_blocks; ++b) chacha_block(key.data(), first_block + b, 0, 6, out.data() + 16 * b);
    return out;
}

// The row of SNP k drawn literally: one SeededRng, one uniform_f32 per draw.
std::vector<int8_t> literal_row(const SimGeneratorState& s, const std::vector<uint64_t>& unrelated, uint64_t k,
                                float p) {
    // Samples that no pair, group or unrelated index reaches stay 0.
    std::vector<int8_t> row(s.nidv, 0);
    SeededRng rng = SeededRng::seed(snp_stream_seed(s.seed_mix, k));
    // q0 is the chance of dosage 0, and q1 adds the chance of dosage 1 to make a cumulative bound.
    // With p=0.3, q0=0.49 and q1=0.42+0.49=0.91.
    const float q0 = (1.0f - p) * (1.0f - p);
    const float q1 = (p + p) * (1.0f - p) + q0;
    auto parent = [&](float u) -> int8_t {
        // In homo mode a parent is 2 with probability p and otherwise 0.
        if (s.homo) return u < p ? 2 : 0;
        return u < q0 ? 0 : (u < q1 ? 1 : 2);
    };
    for (uint64_t i = 0; i < s.n_pairs; ++i) {
        // Sire before dam matters: both draw from one stream, so swapping them would shift every
        // later draw.
        const int8_t sire = parent(uniform_f32(rng));
        const int8_t dam = parent(uniform_f32(rng));
        row[s.sire_idx[i]] = sire;
        row[s.dam_idx[i]] = dam;
        for (const auto& group : s.child_groups) {
            if (s.homo) {
                // A homo child copies either parent with equal odds, using one draw.
                row[group[i]] = uniform_f32(rng) < 0.5f ? sire : dam;
            } else {
                const float u1 = uniform_f32(rng);
                const float u2 = uniform_f32(rng);
                // Each parent passes an allele when its dosage exceeds twice a uniform draw.
                // Dosage 2 always passes, 0 never does, and 1 passes when u < 0.5.
                row[group[i]] = static_cast<int8_t>((float(sire) > u1 + u1) + (float(dam) > u2 + u2));
            }
        }
    }
    // Unrelated samples draw after all pairs, in the list's own order, which may be unsorted.
    for (uint64_t j : unrelated) row[j] = parent(uniform_f32(rng));
    return row;
}

}  // namespace

TEST(SimKeystream, VariantsEqualTheBlockFunction) {
    // A start of 2^32−3 makes runs of up to 64 blocks cross the 32-bit counter boundary. Run
    // lengths of 7–9 and 16–17 straddle the 8- and 16-block vector widths.
    for (uint64_t first : {uint64_t{0}, uint64_t{5}, (uint64_t{1} << 32) - 3}) {
        for (size_t n : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{16}, size_t{17}, size_t{64}}) {
            const auto want = rng_words(77, first, n);
            auto run = [&](Chacha12BlocksFn fn) {
                // Sixteen extra sentinel words let the test detect a kernel writing past n blocks.
                std::vector<uint32_t> out(16 * n + 16, 0xDEADBEEFu);
                const auto key = chacha_key_from_seed(77);
                fn(key.data(), first, n, out.data());
                return out;
            };
            auto scalar = run(&chacha12_blocks_scalar);
            EXPECT_EQ(std::vector<uint32_t>(scalar.begin(), scalar.begin() + 16 * n), want);
            EXPECT_EQ(scalar.back(), 0xDEADBEEFu);
            tavrel::testing::expect_variants_match_reference(kChacha12BlocksVariants, run,
                                                            "first=" + std::to_string(first) + " n=" + std::to_string(n));
        }
    }
    // The generator's own stream: the words of blocks 0, 1, 2, ... in order.
    SeededRng rng = SeededRng::seed(77);
    const auto blocks = rng_words(77, 0, 9);
    // Nine blocks give 144 words, and next_u32 must hand them out in exact block and word order.
    for (uint32_t w : blocks) ASSERT_EQ(rng.next_u32(), w);
}

TEST(SimRows, EqualLiteralDraws) {
    struct Case {
        bool homo;
        std::vector<uint64_t> unrelated;
    };
    // Cases cover the default unrelated set and an explicit unsorted list that includes the last
    // sample, 3000.
    for (const Case& c : {Case{false, {}}, Case{true, {}}, Case{false, {3000, 7, 2999, 5}}, Case{true, {9, 10, 11}}}) {
        SimGeneratorArgs a;
        a.nsnp = 10;
        a.nidv = 3001;  // the default unrelated run spans several keystream refills
        a.seed = 123;
        a.homo = c.homo;
        // Pair 2 names sample 0 as both sire and dam. Children of pair i are the ith entry of each
        // child group.
        a.sire_idx = {0, 5, 0};
        a.dam_idx = {1, 6, 0};
        a.child_groups = {{2, 7, 8}, {3, 4, 9}};
        a.unrelated_idx = c.unrelated;
        auto made = create_sim_generator(a);
        ASSERT_TRUE(made.ok());
        const SimGeneratorState& s = *made;
        std::vector<uint64_t> unrelated = c.unrelated;
        // The reference's default unrelated set is every sample from 3·4 = 12 on, so samples 10
        // and 11 stay 0 in both rows.
        if (unrelated.empty())
            for (uint64_t j = 3 * 4; j < a.nidv; ++j) unrelated.push_back(j);
        // SNP index 2^33 checks that per-SNP seeding uses bits of k above 32.
        for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{1} << 33}) {
            std::vector<int8_t> row(a.nidv, 0);
            simulate_snp_genotypes(s, k, 0.3f, row.data());
            EXPECT_EQ(row, literal_row(s, unrelated, k, 0.3f)) << "homo=" << c.homo << " k=" << k;
        }
    }
}

TEST(SimAccumulate, EqualsSerialSumsAcrossTaskBoundaries) {
    // Fifteen hundred columns are enough for the work to span task boundaries.
    const size_t m = 5, n = 1500;
    std::vector<int8_t> g(m * n);
    std::vector<float> beta(m), y(n), want(n);
    // Values above 127 wrap to negative int8, so negative genotypes are covered too.
    for (size_t i = 0; i < g.size(); ++i) g[i] = static_cast<int8_t>((i * 37) % 251);
    for (size_t i = 0; i < m; ++i) beta[i] = 0.1f * float(i) - 0.23f;
    for (size_t j = 0; j < n; ++j) {
        y[j] = float(j) * 1e-3f;
        float s = 0.0f;
        // The sum runs in row order from zero, and y is added last. Because EXPECT_EQ is exact,
        // the kernel must keep this float order for every column.
        for (size_t i = 0; i < m; ++i) s = s + float(g[i * n + j]) * beta[i];
        want[j] = s + y[j];
    }
    accumulate_genotype_effects(y, g.data(), beta);
    EXPECT_EQ(y, want);
}

TEST(SimAccumulate, VariantsEqualTheReference) {
    for (size_t n : {size_t{1}, size_t{7}, size_t{64}, size_t{200}, size_t{1100}}) {
        const size_t m = 9;
        std::vector<int8_t> g(m * n);
        for (size_t i = 0; i < g.size(); ++i) g[i] = static_cast<int8_t>((i * 97 + 13) % 256);
        std::vector<float> beta(m);
        for (size_t i = 0; i < m; ++i) beta[i] = 1.0f / float(3 + i) - 0.17f;
        // Columns from 1 on, so the variants also start off any alignment.
        const size_t lo = n > 1 ? 1 : 0;
        auto run = [&](AccumulateColumnsFn fn) {
            std::vector<float> y(n);
            for (size_t j = 0; j < n; ++j) y[j] = 0.001f * float(j) - 0.3f;
            fn(g.data(), n, m, beta.data(), lo, n - lo, y.data());
            return y;
        };
        tavrel::testing::expect_variants_match_reference(kAccumulateColumnsVariants, run, "n=" + std::to_string(n));
    }
}
