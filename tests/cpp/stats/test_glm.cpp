// The linear-model kernels that Python cannot reach one by one: the vector accumulation paths against the scalar
// reference (bit for bit), and the code-count preparation of the streamed scan against the stream core's float
// row preparation (bit for bit).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/cpu.hpp"
#include "io/gfcore/plink.hpp"
#include "io/gfcore/qc.hpp"
#include "math/bedmath/bedmath.hpp"
#include "stats/glm/glm.hpp"
#include "stats/glm/scan.hpp"
#include "testing.hpp"

using namespace tavrel;

namespace {

// Compares the two doubles' object representations byte for byte, so +0.0 and -0.0 count as
// different and two NaNs match only when their bits are identical; this is stricter than ==, under
// which a NaN never equals itself.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Owns the inputs for one linear-model case: y holds n draws, x holds n·q0 draws scaled by 3, and
// ixx (q0·q0) and xty (q0) start at zero. f keeps raw pointers into these vectors, so a copy of a
// Fixture would still point at the original's buffers.
struct Fixture {
    std::vector<double> y, x, ixx, xty;
    LmFixed f;
    Fixture(size_t n, size_t q0, unsigned seed) {
        // The seed fixes every draw, so a failing (n, q0) case can be reproduced on its own.
        std::mt19937 g(seed);
        std::normal_distribution<double> d;
        y.resize(n);
        x.resize(n * q0);
        for (double& v : y) v = d(g);
        for (double& v : x) v = d(g) * 3;
        ixx.assign(q0 * q0, 0.0);
        xty.assign(q0, 0.0);
        f = LmFixed{n, q0, y.data(), x.data(), ixx.data(), xty.data(), 0.0};
    }
};

}  // namespace

// Runs every (n, q0) pair through the scalar kernel and the dispatching kernel on the same 13
// float rows. Where the CPU allows, it also runs the fixed-width AVX2 and AVX-512 kernels on
// slices of those rows, and demands identical bits each time.
TEST(LmAccumulate, VectorPathsMatchTheScalarReferenceBitForBit) {
    std::mt19937 g(7);
    std::normal_distribution<float> d;
    // The sample counts and covariate counts include values just under, at and just over eight,
    // plus larger ones. q0 = 0 gives empty covariate outputs.
    for (const size_t n : {1u, 3u, 8u, 9u, 37u, 130u}) {
        for (const size_t q0 : {0u, 1u, 3u, 8u, 9u, 17u, 28u}) {
            // A separate seed for each pair, n·31 + q0; for example n = 9 and q0 = 3 gives seed
            // 282.
            const Fixture fx(n, q0, static_cast<unsigned>(n * 31 + q0));
            const size_t k = 13;  // one group of eight, one of four and one row alone
            std::vector<std::vector<float>> data(k, std::vector<float>(n));
            std::vector<const float*> rows(k);
            for (size_t v = 0; v < k; ++v) {
                // Each row is its own vector of n standard-normal floats times 1000, and rows[v]
                // points into it.
                for (float& e : data[v]) e = d(g) * 1e3f;
                rows[v] = data[v].data();
            }
            // Puts a NaN in sample 0 of row 2. Because same_bits also compares NaN payloads, every
            // path must carry the NaN through in exactly the same way.
            data[2][0] = std::nanf("");
            std::vector<double> xs(k * q0), xv(k * q0);
            std::vector<LmSums> ss(k), sv(k);
            lm_accumulate_rows_f32_scalar(fx.f, rows.data(), k, xs.data(), ss.data());
            lm_accumulate_rows_f32(fx.f, rows.data(), k, xv.data(), sv.data());
            // After each kernel call, compares the whole output, not just the slice that kernel
            // wrote. Entries a fixed-width kernel does not touch still hold the dispatch results,
            // so they must keep matching the scalar reference.
            auto expect_same = [&](const char* path) {
                for (size_t i = 0; i < k * q0; ++i) EXPECT_TRUE(same_bits(xs[i], xv[i])) << path << n << q0 << i;
                for (size_t v = 0; v < k; ++v) {
                    EXPECT_TRUE(same_bits(ss[v].gtg, sv[v].gtg)) << path << n << q0 << v;
                    EXPECT_TRUE(same_bits(ss[v].gty, sv[v].gty)) << path << n << q0 << v;
                }
            };
            expect_same("dispatch ");
            // The four-row AVX2 kernel is only called with q0 up to 8 and on CPUs that report
            // AVX2. It gets rows 1 to 4, which include the NaN row. Its outputs go q0 values per
            // row from offset q0, and its sums go to sv[1..4].
            if (q0 <= 8 && cpu_features().avx2) {
                lm_accumulate4_f32_avx2(fx.f, rows.data() + 1, xv.data() + q0, sv.data() + 1);
                expect_same("avx2 ");
            }
            // The eight-row AVX-512 kernel takes rows 3 to 10, so its covariate output starts at
            // 3·q0 and its sums at sv[3].
            if (q0 <= 8 && cpu_features().avx512f) {
                lm_accumulate8_f32_avx512(fx.f, rows.data() + 3, xv.data() + 3 * q0, sv.data() + 3);
                expect_same("avx512 ");
            }
        }
    }
}

namespace {

// Writes a .fam, .bim and .bed set for n samples into a temporary directory. Each entry of codes
// is one variant, holding one 2-bit code per sample.
class TempFileset {
public:
    TempFileset(uint64_t n, const std::vector<std::vector<uint8_t>>& codes, const std::vector<BimSite>& sites) {
        prefix_ = dir_.file("d");
        std::ofstream fam(prefix_ + ".fam"), bim(prefix_ + ".bim");
        // One FAM line per sample, with family F, individual S<k>, no parents, sex 1 and phenotype
        // -9.
        for (uint64_t k = 0; k < n; ++k) fam << "F S" << k << " 0 0 1 -9\n";
        for (const auto& s : sites) bim << s.chrom << "\tv\t0\t" << s.pos << "\t" << s.allele0 << "\t" << s.allele1 << "\n";
        std::ofstream bed(prefix_ + ".bed", std::ios::binary);
        // The PLINK BED magic and mode bytes; the packed rows follow directly.
        bed.write("\x6C\x1B\x01", 3);
        const size_t bps = packed_bytes_per_row(n);
        for (const auto& row : codes) {
            std::vector<uint8_t> bytes(bps, 0);
            // Sample k goes into byte k/4 at bit offset 2·(k mod 4), with the lowest pair first;
            // for example, sample 5 lands in byte 1 shifted by 2. Codes must be 0 to 3, or their
            // high bits would spill into the next sample's pair.
            for (uint64_t k = 0; k < n; ++k) bytes[k / 4] |= static_cast<uint8_t>(row[k] << (2 * (k % 4)));
            bed.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bps));
        }
    }
    const std::string& prefix() const { return prefix_; }

private:
    // dir_ is declared before prefix_, so it is constructed first and is ready when the
    // constructor body calls dir_.file.
    tavrel::testing::TempDir dir_;
    std::string prefix_;
};

// Compares the code-count preparation of every row with the stream core's float preparation.
void expect_same_preparation(const GenoStreamReader& reader, const std::vector<uint64_t>& selection,
                             const StreamRowRules& rules) {
    // The full-selection flag and the sample positions are computed once, and both kernels get the
    // same values.
    const bool all = is_full_sample_selection(selection, reader.n_samples);
    const SamplePositions positions = make_sample_positions(selection).value();
    // Fills the parameters of the float reference path from the same StreamRowRules that the
    // code-count path receives directly.
    LmRowPrepShared shared;
    shared.reader = &reader;
    shared.full_selection = all;
    shared.sample_indices = selection;
    shared.maf = rules.maf_threshold;
    shared.max_missing = rules.max_missing_rate;
    shared.het = rules.het_threshold;
    shared.model = rules.model == GeneticModel::Add   ? "add"
                   : rules.model == GeneticModel::Dom ? "dom"
                   : rules.model == GeneticModel::Rec ? "rec"
                                                      : "het";
    shared.snps_only = rules.snps_only;
    // Counts duplicates in a selection, so n is the number of selected entries and not the number
    // of distinct samples.
    shared.n = selection.size();
    std::vector<float> decoded(selection.size());
    for (uint64_t r = 0; r < reader.n_snps; ++r) {
        // The reference reads and filters the row as floats. The path under test works from the
        // raw packed bytes of the same row.
        const auto ref = read_filter_bed_rows_par(shared, r);
        const auto got = lm_stream_prepare_row(rules, reader.row_bytes(r), reader.n_samples, all, positions,
                                               reader.sites[r]);
        // Both paths must agree on keeping or dropping the row. The ASSERT stops at the first row
        // where they differ, before any value is compared.
        ASSERT_EQ(ref.has_value(), got.has_value()) << "row " << r << " model " << shared.model;
        if (!ref) continue;
        EXPECT_EQ(std::memcmp(&ref->maf, &got->maf, sizeof(float)), 0) << r;
        // When the code-count path reports a swap, the reference's allele1 must be the site's
        // allele0; otherwise it must be unchanged.
        EXPECT_EQ(ref->row.site.allele1, got->swapped ? reader.sites[r].allele0 : reader.sites[r].allele1) << r;
        // Expands the packed row through the returned table, so that the float values can be
        // compared bit for bit with the reference row.
        decode_selected_f32(reader.row_bytes(r), reader.n_samples, all, positions, got->table, decoded.data());
        ASSERT_EQ(std::memcmp(ref->row.values.data(), decoded.data(), decoded.size() * sizeof(float)), 0)
            << "row " << r << " model " << shared.model;
    }
}

}  // namespace

// 203 samples leave the last byte of each row with only three used pairs. The 160 rows cover every
// missingness pattern under each model, with both the full selection and a subset that contains
// duplicates.
TEST(LmStreamPrepare, CodeCountsGiveTheFloatPreparationBitForBit) {
    const uint64_t n = 203;
    std::mt19937 g(11);
    std::uniform_real_distribution<double> u;
    std::vector<std::vector<uint8_t>> rows;
    std::vector<BimSite> sites;
    for (int r = 0; r < 160; ++r) {
        const double p = u(g);
        // By r mod 5: no missing calls, 95% missing, all missing (u(g) < 1.0 always holds), or a
        // random rate below 10%.
        const double miss = r % 5 == 0 ? 0.0 : (r % 5 == 1 ? 0.95 : (r % 5 == 2 ? 1.0 : 0.1 * u(g)));
        std::vector<uint8_t> row(n);
        for (auto& c : row) {
            // dose counts how many of two uniform draws fall below p, so it is 0, 1 or 2.
            const int dose = (u(g) < p) + (u(g) < p);
            // Missing calls get code 1; doses 0, 1 and 2 get codes 0, 2 and 3.
            c = u(g) < miss ? 1 : (dose == 0 ? 0 : (dose == 1 ? 2 : 3));
        }
        if (r % 17 == 3) std::fill(row.begin(), row.end(), 2);  // every call heterozygous
        rows.push_back(row);
        // Four allele pairs in rotation, including lowercase, two-character and "-" alleles, so
        // the snps_only setting is tried on varied sites.
        const char* alleles[][2] = {{"A", "G"}, {"c", "t"}, {"AT", "G"}, {"-", "A"}};
        sites.push_back(BimSite{"1", alleles[r % 4][0], alleles[r % 4][1], r + 1});
    }
    const TempFileset files(n, rows, sites);
    const GenoStreamReader reader = open_bed_stream(files.prefix()).value();
    std::vector<uint64_t> all(n), subset;
    for (uint64_t k = 0; k < n; ++k) all[k] = k;
    // 203 = 7·29, so (k·7) mod 203 = 7·(k mod 29). The 68 entries take only 29 distinct values;
    // for example, k = 0 gives 0 and k = 30 gives 7.
    for (uint64_t k = 0; k < n; k += 3) subset.push_back((k * 7) % n);
    // Appends the first entry again, so it appears at both the start and the end of the selection.
    subset.push_back(subset[0]);
    for (const GeneticModel model : {GeneticModel::Add, GeneticModel::Dom, GeneticModel::Rec, GeneticModel::Het}) {
        for (const auto& sel : {all, subset}) {
            // Each selection is checked first with default rules and then with a MAF, missingness
            // and heterozygosity threshold plus snps_only.
            StreamRowRules rules;
            rules.n = sel.size();
            rules.model = model;
            expect_same_preparation(reader, sel, rules);
            rules.maf_threshold = 0.1f;
            rules.max_missing_rate = 0.5f;
            rules.het_threshold = 0.3f;
            rules.snps_only = true;
            expect_same_preparation(reader, sel, rules);
        }
    }
}

TEST(LmStreamPrepare, RowSumFromCountsOnlyWhenExact) {
    // The fill 1.5 (quantum 2^-23): totals up to 2^30 are exact; 0.1f (exponent -3): up to 2^26.
    EXPECT_TRUE(stream_row_sum_exact(1.5f, 0x1p30 * 0.99));
    EXPECT_FALSE(stream_row_sum_exact(1.5f, 0x1p30 * 1.01));
    EXPECT_TRUE(stream_row_sum_exact(0.1f, 0x1p26 * 0.99));
    EXPECT_FALSE(stream_row_sum_exact(0.1f, 0x1p26 * 1.01));
    // A fill of 1.0 is still accepted at a total of 2^52, while even a fill of 0 is refused at
    // 2^54.
    EXPECT_TRUE(stream_row_sum_exact(1.0f, 0x1p52));
    EXPECT_FALSE(stream_row_sum_exact(0.0f, 0x1p54));

    // 300,000 samples, one heterozygote and many missing calls: a tiny imputed mean added 150,000 times.
    const uint64_t n = 300000;
    std::vector<uint8_t> row(n, 0);
    // Every even sample is missing, which gives 150,000 missing calls and 150,000 called samples.
    for (uint64_t k = 0; k < n; k += 2) row[k] = 1;
    // Sample 1 is the only heterozygote. The called dosages therefore sum to 1, and the mean
    // imputed into each missing call is 1/150,000.
    row[1] = 2;
    const TempFileset files(n, {row}, {BimSite{"1", "A", "G", 1}});
    const GenoStreamReader reader = open_bed_stream(files.prefix()).value();
    std::vector<uint64_t> all(n);
    for (uint64_t k = 0; k < n; ++k) all[k] = k;
    StreamRowRules rules;
    rules.n = n;
    expect_same_preparation(reader, all, rules);
}
