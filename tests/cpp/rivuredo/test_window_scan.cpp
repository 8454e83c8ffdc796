// The best-window rule at the values no search returns through Python: NaN and infinite scores and an empty best
// rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rivuredo/window_scan.hpp"

using tavrel::rivuredo::window_beats_best;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
    bool have_best;
    double best;
    size_t best_len;
    double score;
    size_t len;
    bool wins;
};

TEST(WindowScan, BestWindowRule) {
    const Case cases[] = {
        {false, 0.0, 0, -kInf, 3, true},         // the first window
        {true, 0.9, 0, 0.1, 3, true},            // the best holds no rule
        {true, 0.5, 1, 0.5 + 1e-15, 3, true},    // higher by less than the tolerance, longer
        {true, 0.5, 2, 0.5 - 1e-13, 1, true},    // within the tolerance and shorter
        {true, 0.5, 2, 0.5 - 1e-13, 2, false},   // within the tolerance, as long
        {true, 0.5, 2, 0.5 - 1e-11, 1, false},   // beyond the tolerance
        {true, kNaN, 2, -1e300, 3, true},        // NaN ranks as minus infinity
        {true, 0.0, 2, kNaN, 1, false},
        {true, kNaN, 2, kNaN, 1, false},         // two minus infinities are not within the tolerance
        {true, -kInf, 2, -kInf, 1, false},
        {true, -kInf, 2, kNaN, 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(window_beats_best(c.have_best, c.best, c.best_len, c.score, c.len), c.wins)
            << c.best << " " << c.best_len << " " << c.score << " " << c.len;
}

}  // namespace
