// Model stacking pieces that Python cannot reach: the pinned batch sequence of the Adam solvers, size checks of
// the exact objective's buffers, and the damped Newton system's fallbacks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/rng.hpp"
#include "stats/top/adam.hpp"
#include "stats/top/objective.hpp"

namespace tavrel::top {
namespace {

// Stored seeds reproduce fits only with this sampling: a change here changes every seeded Adam fit.
TEST(TopAdam, BatchSequenceIsPinned) {
    SeededRng rng = SeededRng::seed(2026);
    const std::vector<uint64_t> first = draw_batch_positions(rng, 20, 6);
    const std::vector<uint64_t> second = draw_batch_positions(rng, 20, 6);
    EXPECT_EQ(first, (std::vector<uint64_t>{0, 8, 7, 4, 16, 15}));
    EXPECT_EQ(second, (std::vector<uint64_t>{7, 13, 17, 1, 18, 11}));
    SeededRng unused = SeededRng::seed(2026);
    EXPECT_EQ(draw_batch_positions(unused, 5, 5), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(draw_batch_positions(unused, 20, 6), first);  // the full batch drew nothing
}

TEST(TopExact, HugeTraitCountIsAMemoryError) {
    auto ws = ExactObjectiveWorkspace::make(4, size_t{1} << 40);
    ASSERT_FALSE(ws.ok());
    EXPECT_EQ(ws.error().kind(), ErrorKind::Memory);
}

TEST(TopExact, DampedSystemFallsBackToLu) {
    // Indefinite: Cholesky fails, LU solves.
    const std::vector<double> h{1.0, 2.0, 2.0, 1.0};
    const std::vector<double> g{1.0, 1.0};
    auto d = solve_damped_linear_system(h, g, 0.0);
    ASSERT_TRUE(d.ok());
    EXPECT_DOUBLE_EQ((*d)[0], -1.0 / 3.0);
    EXPECT_DOUBLE_EQ((*d)[1], -1.0 / 3.0);
    const std::vector<double> singular{1.0, 1.0, 1.0, 1.0};
    auto s = solve_damped_linear_system(singular, g, 0.0);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "failed to solve damped Newton system.");
    auto bad = solve_damped_linear_system(std::vector<double>{1.0, 0.0, 0.0}, g, 0.0);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "solve_damped_linear_system dimension mismatch.");
}

TEST(TopWeights, ProjectionAndNormalisation) {
    EXPECT_EQ(project_weight(NAN), kMinWeight);
    EXPECT_EQ(project_weight(-INFINITY), kMinWeight);
    EXPECT_EQ(project_weight(INFINITY), kMinWeight);
    EXPECT_EQ(project_weight(0.5), 0.5);
    std::vector<double> w{1e308, 1e308, 1.0};
    normalize_weights_inplace(w);  // the sum overflows: uniform
    EXPECT_EQ(w, (std::vector<double>{1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0}));
}

TEST(TopMissing, DistanceOverObservedTraits) {
    const std::vector<double> a{1.0, 2.0, 3.0}, b{0.0, NAN, 5.0}, w{1.0, 5.0, 3.0};
    const std::vector<uint8_t> mask{1, 0, 1};
    std::vector<double> grad(3, 9.0);
    auto d = missing_distance_and_grad(a, b, mask, w, grad);
    ASSERT_TRUE(d.ok());
    const double W = 1e-12 + 1.0 + 3.0;
    EXPECT_DOUBLE_EQ(*d, (1.0 + 6.0) / W);
    EXPECT_EQ(grad[1], 0.0);
    EXPECT_DOUBLE_EQ(grad[0], (1.0 - *d) / W);
    const std::vector<uint8_t> none{0, 0, 0};
    auto e = missing_distance_and_grad(a, b, none, w, grad);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().text(), "missing_distance_and_grad received a reference row without observed traits.");
}

}  // namespace
}  // namespace tavrel::top
