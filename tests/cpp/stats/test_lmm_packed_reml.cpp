// The packed REML scans as plain operations (the GWAS driver calls the table scan without Python): with U' = I the
// rows are tested as decoded, so each result row is reml_variant_test on the decoded row (against the column space
// of the covariates and the residual of y_rot), the searches chained
// from one row to the next within a run; the table holds the same numbers through the shared formatter.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/interact.hpp"
#include "io/gfreader/assoc_tsv.hpp"
#include "stats/lmm/null_fit.hpp"
#include "stats/lmm_scan/packed_decode.hpp"
#include "stats/lmm_scan/packed_reml.hpp"
#include "stats/lmm_scan/variant_tests.hpp"

namespace tavrel {
namespace {

struct RemlFixture {
    size_t n = 12, m = 5, p = 1;
    std::vector<uint8_t> packed;
    std::unique_ptr<bool[]> flip;
    std::vector<float> maf;
    std::vector<double> s, xcov, y_rot;
    std::vector<float> u_t;

    RemlFixture() {
        std::mt19937 gen(7);
        const size_t bpr = (n + 3) / 4;
        packed.resize(m * bpr);
        for (auto& b : packed) b = static_cast<uint8_t>(gen());
        flip = std::make_unique<bool[]>(m);
        for (size_t i = 0; i < m; ++i) flip[i] = (gen() & 1) != 0;
        std::uniform_real_distribution<double> u(0.1, 2.0);
        for (size_t i = 0; i < m; ++i) maf.push_back(static_cast<float>(u(gen) / 4));
        for (size_t i = 0; i < n; ++i) {
            s.push_back(u(gen));
            xcov.push_back(u(gen));
            y_rot.push_back(u(gen) - 1.0);
        }
        u_t.assign(n * n, 0.0f);
        for (size_t i = 0; i < n; ++i) u_t[i * n + i] = 1.0f;
    }

    void fill(LmmRemlAssocPackedArgs& a) const {
        a.matrix = PackedInput{packed.data(), m, (n + 3) / 4, n, ArrayArg<bool>(flip.get(), m),
                               ArrayArg<float>(maf.data(), m)};
        a.s = ArrayArg<double>(s.data(), n);
        a.xcov = RowMajorView<double>{xcov.data(), n, p};
        a.y_rot = ArrayArg<double>(y_rot.data(), n);
        a.u_t = RowMajorView<float>{u_t.data(), n, n};
        a.nullml = -20.0;
        a.init_log10_lbd = 1.0;
    }
};

TEST(LmmPackedReml, PlainOperationsMatchTheVariantTestAndEachOther) {
    const RemlFixture f;
    NoInteraction none;
    LmmRemlAssocPackedArgs a;
    f.fill(a);
    auto arr = run_lmm_reml_assoc_packed(a, none);
    ASSERT_TRUE(arr.ok());
    ASSERT_EQ(arr->rows, f.m);
    ASSERT_EQ(arr->cols, 4u);

    PackedRowSource src;
    src.packed = f.packed.data();
    src.packed_len = f.packed.size();
    src.bytes_per_row = (f.n + 3) / 4;
    src.row_flip = f.flip.get();
    src.row_flip_len = f.m;
    src.row_maf = f.maf.data();
    src.row_maf_len = f.m;
    src.n = f.n;
    std::vector<float> decoded(f.m * f.n);
    decode_packed_block_f32(src, 0, f.m, decoded, nullptr);
    // the scan tests every row against the column space of its covariates and the residual of y_rot
    const SpectralNullData null = spectral_null_data(f.s.data(), f.xcov.data(), f.y_rot.data(), f.n, f.p).value();
    const SpectralData& data = null.data;
    const RemlVariantSearch search{-5.0, 5.0, 0.01, 50};
    SpectralWorkspace ws;
    std::optional<double> start = 1.0;
    for (size_t i = 0; i < f.m; ++i) {
        const std::vector<double> g(decoded.begin() + static_cast<ptrdiff_t>(i * f.n),
                                    decoded.begin() + static_cast<ptrdiff_t>((i + 1) * f.n));
        const RemlVariantResult r = reml_variant_test(g, data, search, -20.0, ws, start);
        start = r.log10_lbd;
        std::vector<double> row(4);
        r.test.store(row);
        for (size_t c = 0; c < 4; ++c) EXPECT_EQ(arr->values[i * 4 + c], row[c]) << i << "," << c;
    }

    LmmRemlAssocPackedToTsvArgs t;
    f.fill(t);
    t.chrom.assign(f.m, "1");
    t.allele0.assign(f.m, "A");
    t.allele1.assign(f.m, "C");
    for (size_t i = 0; i < f.m; ++i) t.pos.push_back(static_cast<int64_t>(100 + i));
    t.out_tsv = ::testing::TempDir() + "lmm_packed_reml.tsv";
    auto rows = run_lmm_reml_assoc_packed_to_tsv(t, none);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(*rows, f.m);
    std::string expected(kAssocTsvHeader);
    for (size_t i = 0; i < f.m; ++i) {
        const double* v = arr->values.data() + i * 4;
        append_assoc_tsv_row(expected, "1", static_cast<int64_t>(100 + i), "A", "C",
                             AssocTsvStats{f.maf[i], v[0], v[1], v[2], v[3]}, true);
    }
    std::ifstream in(t.out_tsv);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), expected);
    std::remove(t.out_tsv.c_str());
}

}  // namespace
}  // namespace tavrel
