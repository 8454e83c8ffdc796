// Selections, the region filter and the packed-domain row filter of the chunk readers: the parts no Python entry
// reaches yet (the region filter's snp_sites and bim_range serve the VCF and HapMap readers and the BED filter).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "io/gfcore/qc.hpp"
#include "io/gfreader/readers.hpp"
#include "io/gfreader/select.hpp"
#include "math/bedmath/bedmath.hpp"

using namespace tavrel;

namespace {

// Tests the selection side of the chunk readers: chromosome-key normalisation, the region filter
// built from site lists, ranges, chromosome lists and bp bounds, index retention, sample
// resolution, variant selection and the packed-row QC plan. The site helper fixes the alleles at A
// and G, so each filter case differs only by chromosome and position. Most tests compare results
// with literal expectations. The last test checks packed_row_qc, which sees only code counts,
// against qc_dosage_row_f32 run on the decoded floats, and requires the two to agree bit for bit
// on random rows.
BimSite site(std::string chrom, int32_t pos) { return BimSite{std::move(chrom), "A", "G", pos}; }

}  // namespace

TEST(GfreaderSelect, NormalizeChromKey) {
    // The cases pin the rules: surrounding whitespace is trimmed, including non-breaking and
    // ideographic spaces; one leading chr is dropped in any case, even before a space; letters are
    // uppercased; leading zeros stay ("01"). A key that is only the prefix becomes empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" chr1 ", "1"}, {"Chr1", "1"}, {"chrX", "X"}, {"x", "X"}, {"CHR", ""},
        {"chromosome1", "OMOSOME1"}, {"01", "01"}, {"chr 2", "2"}, {"\u00a0mt\u3000", "MT"}};
    // Streaming the input into the assertion makes a failing case name its own input.
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_chrom_key(in), out) << in;
}

TEST(GfreaderSelect, RegionFilterPartsCombine) {
    // snp_sites and bim_range compare normalised keys: chr1, Chr1 and 1 are one chromosome.
    auto f = build_region_filter(std::vector<SnpSiteArg>{{"chr1", 150}, {"1", 500}, {"2", 150}},
                                 BimRangeArg{"1", 100, 200}, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(f.ok());
    // The parts are intersected: a site must be listed in snp_sites and also lie inside bim_range.
    // The rejections below each break exactly one of the two conditions.
    EXPECT_TRUE(region_filter_accepts(*f, site("Chr1", 150)));
    EXPECT_TRUE(region_filter_accepts(*f, site("1", 150)));
    EXPECT_FALSE(region_filter_accepts(*f, site("1", 500)));  // a listed site outside the range
    EXPECT_FALSE(region_filter_accepts(*f, site("2", 150)));
    EXPECT_FALSE(region_filter_accepts(*f, site("1", 151)));  // in the range, not listed

    auto both = build_region_filter(std::vector<SnpSiteArg>{{"3", 10}, {"3", 20}}, std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt, std::vector<BimRangeArg>{{"chr3", 15, 25}});
    // Site 3:10 is listed but lies outside 15..25, while 3:20 satisfies both. The range key chr3
    // matches the site key 3 once both are normalised.
    ASSERT_TRUE(both.ok());
    EXPECT_FALSE(region_filter_accepts(*both, site("3", 10)));
    EXPECT_TRUE(region_filter_accepts(*both, site("3", 20)));

    // keys that normalise to nothing, and empty lists, do not restrict
    auto open = build_region_filter(std::vector<SnpSiteArg>{}, std::nullopt, std::vector<std::string>{"chr", " "},
                                    std::nullopt, std::nullopt, std::vector<BimRangeArg>{});
    ASSERT_TRUE(open.ok());
    // Because empty() holds, any chromosome and even a negative position pass.
    EXPECT_TRUE(open->empty());
    EXPECT_TRUE(region_filter_accepts(*open, site("anything", -5)));

    auto chr2 = build_region_filter(std::nullopt, std::nullopt, std::vector<std::string>{"chr2"}, 500, 500,
                                    std::nullopt);
    ASSERT_TRUE(chr2.ok());
    EXPECT_TRUE(region_filter_accepts(*chr2, site("CHR2", 500)));
    EXPECT_FALSE(region_filter_accepts(*chr2, site("2", 501)));
    EXPECT_FALSE(region_filter_accepts(*chr2, site("3", 500)));
}

TEST(GfreaderSelect, RegionFilterFailuresInOrder) {
    // Three inputs are invalid here. Only the bp bounds' message comes back, so they are checked
    // before either range form.
    auto f = build_region_filter(std::nullopt, BimRangeArg{"1", 5, 4}, std::nullopt, 6, 5,
                                 std::vector<BimRangeArg>{{"1", 10, 9}});
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().text(), "bp_min cannot be greater than bp_max");
    f = build_region_filter(std::nullopt, BimRangeArg{"1", 5, 4}, std::nullopt, std::nullopt, std::nullopt,
                            std::vector<BimRangeArg>{{"1", 10, 9}});
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().text(), "bim_range start cannot be greater than end");
}

TEST(GfreaderSelect, RetainAndSelectionHelpers) {
    const std::vector<BimSite> sites = {site("1", 99), site("1", 100), site("1", 100)};
    auto f = build_region_filter(std::nullopt, std::nullopt, std::nullopt, 100, std::nullopt, std::nullopt);
    ASSERT_TRUE(f.ok());
    std::vector<uint64_t> idx = {2, 0, 7, 1};
    // With bp_min 100: index 2 (pos 100) is kept, 0 (pos 99) fails the filter, 7 has no site and
    // is dropped rather than reported, and 1 is kept. Survivors keep their input order, giving {2,
    // 1}.
    retain_region_indices(idx, sites, *f);
    EXPECT_EQ(idx, (std::vector<uint64_t>{2, 1}));
    std::vector<uint64_t> none;
    retain_region_indices(none, sites, *f);
    EXPECT_TRUE(none.empty());

    // Empty and one-element lists count as increasing; any repeat or drop fails.
    EXPECT_TRUE(indices_strictly_increasing(std::vector<uint64_t>{}));
    EXPECT_TRUE(indices_strictly_increasing(std::vector<uint64_t>{7}));
    EXPECT_TRUE(indices_strictly_increasing(std::vector<uint64_t>{1, 4, 9}));
    EXPECT_FALSE(indices_strictly_increasing(std::vector<uint64_t>{1, 1}));
    EXPECT_FALSE(indices_strictly_increasing(std::vector<uint64_t>{3, 2}));

    // Values are picked in the order the indices give, and repeats are allowed: {1,2,3,4} at {3,0}
    // gives {4,1}.
    EXPECT_EQ(gather_sample_values(std::vector<float>{1, 2, 3, 4}, std::vector<uint64_t>{3, 0}),
              (std::vector<float>{4, 1}));

    // an identifier the file holds twice resolves to its last position
    const std::vector<std::string> ids = {"a", "x", "a"};
    auto sel = resolve_sample_selection(ids, std::vector<std::string>{"a"}, std::nullopt);
    ASSERT_TRUE(sel.ok());
    EXPECT_EQ(sel->indices, (std::vector<uint64_t>{2}));
    auto all = resolve_sample_selection({}, std::nullopt, std::nullopt);
    ASSERT_TRUE(all.ok());
    EXPECT_TRUE(all->indices.empty());

    // a site present twice is selected twice, and again when requested twice
    auto v = select_variant_indices(sites, std::nullopt, std::nullopt, std::nullopt,
                                    std::vector<SnpSiteArg>{{"1", 100}, {"1", 99}, {"1", 100}});
    ASSERT_TRUE(v.ok());
    // The result follows request order, and each request expands to every matching file index:
    // (1,100) gives 1 and 2, (1,99) gives 0, and the repeated (1,100) gives 1 and 2 again.
    EXPECT_EQ(**v, (std::vector<uint64_t>{1, 2, 0, 1, 2}));

    // The fields are carried over one for one; a negative position comes through unchanged.
    const auto infos = sites_to_site_info({BimSite{"7", "C", "T", -1}});
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].chrom, "7");
    EXPECT_EQ(infos[0].pos, -1);
    EXPECT_EQ(infos[0].ref_allele, "C");
    EXPECT_EQ(infos[0].alt_allele, "T");
}

// The chunk readers decide keep, fold and the imputed value from code counts; decoding through the resulting table
// must give what the float row filter leaves on the decoded row, bit for bit, for every setting.
TEST(GfreaderSelect, PackedRowQcMatchesTheFloatRowFilter) {
    // A fixed seed makes every failing trial reproducible by its number.
    std::mt19937_64 rng(7);
    // The plain table is indexed by 2-bit code: code 1, the missing code, decodes to -9, and codes
    // 0, 2 and 3 decode to 0, 1 and 2.
    const float table_plain[4] = {0.0f, -9.0f, 1.0f, 2.0f};
    const std::vector<RowQcSettings> settings = {
        {0.0f, 1.0f, true, false, 0.02f},  {0.0f, 1.0f, false, false, 0.02f}, {0.1f, 0.2f, true, true, 0.05f},
        {0.3f, 0.5f, false, true, 0.3f},   {0.0f, 1.0f, true, true, 0.0f},    {0.5f, 1.0f, true, false, 0.02f},
        {0.0f, 0.0f, true, false, 0.02f},  {0.2f, 1.0f, true, true, 0.5f}};
    int kept = 0, folded = 0, imputed = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        // n runs from 1 to 37, so (n+3)/4 covers 1 to 10 bytes, and the last byte is partial
        // unless n is a multiple of 4. For example, n=37 needs 10 bytes with one sample in the
        // last.
        const uint64_t n = 1 + rng() % 37;
        std::vector<uint8_t> row((n + 3) / 4);
        const unsigned bias = rng() % 4;  // skew the codes so that rows fold, go all-missing or monomorphic
        for (uint64_t k = 0; k < n; ++k) {
            unsigned c = (rng() % 3 == 0) ? bias : static_cast<unsigned>(rng() % 4);
            // Sample k occupies bits 2·(k%4) of byte k/4; sample 5, for instance, lands in bits
            // 2–3 of byte 1. Pairs past n stay zero because the row starts zeroed.
            row[k / 4] |= static_cast<uint8_t>(c << (2 * (k % 4)));
        }
        // Code 0 is not counted; packed_row_qc receives n alongside the counts.
        RowCodeCounts counts;
        for (uint64_t k = 0; k < n; ++k) {
            const unsigned c = (row[k / 4] >> (2 * (k % 4))) & 3;
            counts.missing += c == 1;
            counts.het += c == 2;
            counts.hom2 += c == 3;
        }
        for (const RowQcSettings& qc : settings) {
            std::vector<float> values(n);
            // The float path is the reference: decode with the plain table, then let
            // qc_dosage_row_f32 filter, fold and fill values in place and swap a0 and a1 when it
            // folds.
            decode_packed_row_f32_scalar(row.data(), n, bed_byte_lut().codes, table_plain, values.data());
            std::string a0 = "A", a1 = "G";
            const bool keep =
                qc_dosage_row_f32(values, a0, a1, qc.maf, qc.max_missing, qc.fill_missing, qc.het_enabled, qc.het);
            const PackedRowQc plan = packed_row_qc(counts, n, qc);
            ASSERT_EQ(plan.keep, keep) << "trial " << trial;
            if (!keep) continue;
            ++kept;
            // A fold shows up as the swapped alleles, so plan.flip must match a0 having become G.
            EXPECT_EQ(plan.flip, a0 == "G");
            folded += plan.flip;
            imputed += qc.fill_missing && counts.missing > 0;
            std::vector<float> via_table(n);
            // Decoding the same packed row through plan.table must reproduce the values the float
            // filter left behind.
            decode_packed_row_f32_scalar(row.data(), n, bed_byte_lut().codes, plan.table, via_table.data());
            // memcmp compares bits, not values, so a -0.0 against 0.0 or a differing NaN would
            // fail, where == would not catch it.
            ASSERT_EQ(std::memcmp(values.data(), via_table.data(), n * sizeof(float)), 0) << "trial " << trial;
        }
    }
    // These floors confirm that the random rows really exercise keeping, folding and imputation,
    // rather than passing because every row was dropped.
    EXPECT_GT(kept, 1000);
    EXPECT_GT(folded, 300);
    EXPECT_GT(imputed, 300);
}
