// Bin preparation's PLINK route encodes straight from the 2-bit codes; it must give exactly what decoding to
// float32 and the literal filter and encoding give, for every code pattern, selection and threshold.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "io/gfcore/plink.hpp"
#include "rivuredo/bin_encode.hpp"
#include "rivuredo/inputs.hpp"

using namespace tavrel;
using namespace tavrel::rivuredo;

namespace {

void expect_same(const std::optional<std::vector<BinSiteRow>>& a, const std::optional<std::vector<BinSiteRow>>& b,
                 const std::string& what) {
    ASSERT_EQ(a.has_value(), b.has_value()) << what;
    if (!a) return;
    ASSERT_EQ(a->size(), b->size()) << what;
    for (size_t k = 0; k < a->size(); ++k) {
        EXPECT_EQ((*a)[k].chrom, (*b)[k].chrom) << what;
        EXPECT_EQ((*a)[k].allele0, (*b)[k].allele0) << what;
        EXPECT_EQ((*a)[k].allele1, (*b)[k].allele1) << what;
        EXPECT_EQ((*a)[k].pos, (*b)[k].pos) << what;
        EXPECT_EQ((*a)[k].bits, (*b)[k].bits) << what;
    }
}

}  // namespace

TEST(BinEncode, CodeRouteEqualsDecodeAndEncode) {
    std::mt19937_64 rng(7);
    const BimSite site{"3", "A", "G", 1234};
    const float mafs[] = {0.0f, 0.05f, 0.2f, 0.5f};
    const float genos[] = {0.0f, 0.1f, 0.5f, 1.0f};
    const float hets[] = {0.0f, 0.05f, 0.3f, 1.0f};
    uint64_t kept = 0, total = 0;
    for (int trial = 0; trial < 400; ++trial) {
        // Some rows span more than 63 whole words (2016 samples) of the counting blocks.
        const uint64_t n_file = trial % 40 == 0 ? 2017 + rng() % 300 : 1 + rng() % (trial % 4 == 0 ? 700 : 41);
        // Code weights vary per trial so that monomorphic, all-missing, folded and balanced rows all occur.
        uint32_t w[4];
        for (auto& x : w) x = static_cast<uint32_t>(rng() % 5);
        if (w[0] + w[1] + w[2] + w[3] == 0) w[1] = 1;
        std::vector<uint8_t> bed((n_file + 3) / 4, 0);
        for (uint64_t i = 0; i < n_file; ++i) {
            uint32_t r = static_cast<uint32_t>(rng() % (w[0] + w[1] + w[2] + w[3]));
            uint8_t c = 0;
            while (r >= w[c]) r -= w[c++];
            bed[i / 4] |= static_cast<uint8_t>(c << (2 * (i % 4)));
        }
        // Pad pairs past the last sample are set: they belong to no sample.
        for (uint64_t i = n_file; i < 4 * bed.size(); ++i) bed[i / 4] |= static_cast<uint8_t>(3 << (2 * (i % 4)));
        std::vector<uint64_t> subset;
        for (uint64_t i = 0; i < n_file; ++i)
            if (rng() % 3 != 0) subset.push_back(n_file - 1 - i);
        if (subset.empty()) subset.push_back(0);
        subset.push_back(subset.front());
        for (const bool use_subset : {false, true}) {
            const uint64_t n = use_subset ? subset.size() : n_file;
            GenoRow row;
            row.site = site;
            for (uint64_t i = 0; i < n; ++i) {
                const uint64_t p = use_subset ? subset[i] : i;
                row.values.push_back(kBedCodeDosage[(bed[p / 4] >> (2 * (p % 4))) & 3]);
            }
            for (const float maf : mafs)
                for (const float geno : genos)
                    for (const float het : hets)
                        for (const bool impute : {false, true})
                            for (const auto mode : {BinEncodeMode::Bin, BinEncodeMode::Mbin}) {
                                const BinEncodeSettings s{mode, (n + 7) / 8, maf, geno, impute, het};
                                const auto lit = encode_bin_rows(row, s);
                                const auto fast = encode_bed_codes(bed.data(), n, use_subset ? &subset : nullptr,
                                                                   site, s);
                                expect_same(lit, fast, "trial " + std::to_string(trial));
                                kept += lit.has_value();
                                ++total;
                            }
        }
    }
    // Both outcomes must be well represented for the comparison to mean anything.
    EXPECT_GT(kept, total / 10);
    EXPECT_LT(kept, total - total / 10);
}

TEST(BinEncode, NonIntegerDosagesAndMajorityRule) {
    // 2 of 3 present values round to 2 after folding is impossible for integers; fractional dosages make the
    // majority rule hold: heterozygotes and the missing value then set the bit.
    GenoRow row{{0.0f, 1.6f, 1.6f, 0.4f, -9.0f, 0.6f}, BimSite{"1", "A", "C", 5}};
    const BinEncodeSettings s{BinEncodeMode::Bin, 1, 0.0f, 1.0f, false, 1.0f};
    const auto r = encode_bin_rows(row, s);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    // mean 4.2/5 = 0.84 -> no fold; classes hom0, hom2, hom2, hom0, missing, het: 2 vs 2 is no majority.
    EXPECT_EQ((*r)[0].bits[0], 0b000110);
    row.values[0] = 2.0f;  // 3 hom2 vs 1 hom0 (mean 1.24 folds: 0, 0.4, 0.4, 1.6, -, 1.4 -> hom0 x3, hom2, het)
    const auto f = encode_bin_rows(row, s);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ((*f)[0].allele0, "C");
    EXPECT_EQ((*f)[0].allele1, "A|BIN");
    EXPECT_EQ((*f)[0].bits[0], 0b001000);
}

TEST(RuleInputs, SidecarBaseAndChromKey) {
    EXPECT_EQ(bin_sidecar_base("run/a.bin"), "run/a");
    EXPECT_EQ(bin_sidecar_base("run/a.BIN"), "run/a");
    EXPECT_EQ(bin_sidecar_base("run/a.b.bin"), "run/a.b");
    EXPECT_EQ(bin_sidecar_base("run/a.bin.gz"), "run/a.bin.gz");
    EXPECT_EQ(bin_sidecar_base("run/a"), "run/a");
    EXPECT_EQ(bin_sidecar_base("run/.bin"), "run/.bin");
    EXPECT_EQ(rule_chrom_key("  chr1_2 "), "chr1");
    EXPECT_EQ(rule_chrom_key("7+"), "7");
    EXPECT_EQ(rule_chrom_key("chr1_1+"), "chr1_1");
    EXPECT_EQ(rule_chrom_key("chr1_3"), "chr1_3");
    EXPECT_EQ(rule_chrom_key("_1"), "_1");
    EXPECT_EQ(rule_chrom_key("+"), "+");
}

TEST(RuleInputs, ResponseKindAndY) {
    EXPECT_EQ(*parse_response_kind(" Binary "), ResponseKind::Binary);
    EXPECT_EQ(*parse_response_kind("CONT"), ResponseKind::Continuous);
    for (const char* bad : {"bi", "yes", ""}) EXPECT_EQ(parse_response_kind(bad).error().text(), std::string(kMsgResponseKind));
    const double ok[] = {0, 1, 1.0, -0.0};
    EXPECT_EQ(*prepare_binary_y(ok), (std::vector<uint8_t>{0, 1, 1, 0}));
    const double two[] = {0, 2};
    EXPECT_EQ(prepare_binary_y(two).error().text(), "binary response requires y in {0,1}; got y[1]=2");
    const double tiny[] = {1e-7};
    EXPECT_EQ(prepare_binary_y(tiny).error().text(), "binary response requires y in {0,1}; got y[0]=0.0000001");
    const double half_nan[] = {0.5, NAN};
    EXPECT_EQ(prepare_binary_y(half_nan).error().text(), "binary response requires y in {0,1}; got y[0]=0.5");
    const double cont[] = {0, NAN, 1, INFINITY};
    EXPECT_EQ(check_continuous_y(cont).error().text(), "continuous y contains non-finite value at index 1");
}
