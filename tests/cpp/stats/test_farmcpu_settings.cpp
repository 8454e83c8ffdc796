// The derived settings of a FarmCPU run, which Python sees only through the run's outcome: the lead-count bound and
// steps, the bin sizes kept from szbin, and the chromosome-ranked global positions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "math/farmcpu/rem.hpp"
#include "stats/assoc/farmcpu.hpp"

using namespace tavrel;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(FarmCpuSettings, QtnBound) {
    EXPECT_EQ(farmcpu_qtn_bound(1000, std::nullopt), 18u);  // floor(sqrt(1000 / 3))
    EXPECT_EQ(farmcpu_qtn_bound(2, std::nullopt), 1u);
    EXPECT_EQ(farmcpu_qtn_bound(3, std::nullopt), 2u);  // floor(sqrt(3 / log10 3)) = floor(2.51)
    EXPECT_EQ(farmcpu_qtn_bound(1000, 0), 1u);
    EXPECT_EQ(farmcpu_qtn_bound(1000, 7), 7u);
}

TEST(FarmCpuSettings, LeadCounts) {
    using V = std::vector<uint64_t>;
    EXPECT_EQ(farmcpu_lead_counts(18, 5, 1000), (V{3, 6, 9, 12, 15, 18}));
    EXPECT_EQ(farmcpu_lead_counts(7, 5, 1000), (V{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(farmcpu_lead_counts(7, 0, 1000), (V{7}));
    EXPECT_EQ(farmcpu_lead_counts(3, 100, 1000), (V{1, 2, 3}));
    // Counts at or beyond m pick every bin representative: the list ends at the first of them.
    EXPECT_EQ(farmcpu_lead_counts(18, 5, 7), (V{3, 6, 9}));
    EXPECT_EQ(farmcpu_lead_counts(std::numeric_limits<uint64_t>::max(), 1, 10).size(), 1u);
    EXPECT_EQ(farmcpu_lead_counts(std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max(), 3),
              (V{1, 2, 3}));
}

TEST(FarmCpuSettings, BinSizes) {
    using V = std::vector<int64_t>;
    const double nan = std::nan(""), inf = INFINITY;
    EXPECT_EQ(sanitize_bin_sizes(std::vector<double>{0.0, -1.0, nan, inf}), (V{500000, 5000000, 50000000}));
    EXPECT_EQ(sanitize_bin_sizes(std::vector<double>{}), (V{500000, 5000000, 50000000}));
    EXPECT_EQ(sanitize_bin_sizes(std::vector<double>{0.4}), (V{1}));
    EXPECT_EQ(sanitize_bin_sizes(std::vector<double>{2.5}), (V{3}));
    EXPECT_EQ(sanitize_bin_sizes(std::vector<double>{1e30}), (V{kMax}));
    EXPECT_EQ(sanitize_bin_sizes(std::vector<double>{5.0, -2.0, 5.0, 1.49}), (V{5, 5, 1}));
}

TEST(FarmCpuSettings, GlobalPositions) {
    const std::vector<std::string> chrom{"2", "10", "1", "X", "10", "1"};
    const std::vector<int64_t> pos{7, 5, 3, -4, kMax, kMin};
    const std::vector<int64_t> g = farmcpu_global_positions(chrom, pos);
    // Ranks by bytes: "1" 0, "10" 1, "2" 2, "X" 3.
    EXPECT_EQ(g, (std::vector<int64_t>{2000000000007, 1000000000005, 3, 3000000000000 - 4, kMax, kMin}));
}

}  // namespace
