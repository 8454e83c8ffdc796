// Randomized SVD of a packed subset: what Python cannot reach (how often the long loops take the interpreter lock).
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <vector>

#include "stats/rsvd/rsvd.hpp"

using namespace tavrel;

namespace {

class CountingInteraction final : public Interaction {
public:
    explicit CountingInteraction(std::chrono::steady_clock::duration interval) : interval_(interval) {}
    bool has_callback() const override { return false; }
    Status check_signals() override {
        ++checks;
        return {};
    }
    Status progress(uint64_t, uint64_t) override { return {}; }
    Status progress3(uint64_t, uint64_t, double) override { return {}; }
    std::chrono::steady_clock::duration signal_poll_interval() const override { return interval_; }
    int checks = 0;

private:
    std::chrono::steady_clock::duration interval_;
};

}  // namespace

TEST(PackedSubsetRsvd, CtrlCChecksAreSpacedByTime) {
    // 3,000 rows of 16 samples: several row blocks per product, a dozen products.
    const size_t m = 3000, n = 16, bpr = n / 4;
    std::vector<uint8_t> packed(m * bpr);
    for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<uint8_t>((i * 2654435761u) >> 13) | 0x08;
    std::vector<uint64_t> samples(n);
    std::iota(samples.begin(), samples.end(), 0);
    const rsvd::PackedSubsetInput in{packed.data(), packed.size(), m, bpr, samples};
    CountingInteraction every(std::chrono::steady_clock::duration::zero());
    CountingInteraction spaced(std::chrono::hours(1));
    auto a = rsvd::packed_subset_rsvd(in, 2, 1, 5, 1e-30f, 64, every);
    auto b = rsvd::packed_subset_rsvd(in, 2, 1, 5, 1e-30f, 64, spaced);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_GT(every.checks, 10);
    EXPECT_EQ(spaced.checks, 0);  // no check came due while the call ran
    EXPECT_EQ(a->eigvals, b->eigvals);
}
