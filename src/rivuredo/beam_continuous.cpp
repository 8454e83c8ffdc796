// The continuous AND-rule search scored by the absolute Pearson correlation (no branch-and-bound).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>

#include "base/checked.hpp"
#include "base/numtext.hpp"
#include "math/bitwise/bitwise.hpp"
#include "rivuredo/beam.hpp"
#include "rivuredo/score_beam.hpp"
#include "stats/score/score.hpp"

namespace tavrel {

namespace {


constexpr std::string_view kResponseName = "beam_search_and_continuous_abs_corr";
constexpr std::string_view kName = "beam_search_and_with_score";
constexpr std::string_view kMsgYLength = ": y length=";
constexpr std::string_view kMsgSmallerThanN = " smaller than n_samples=";
constexpr std::string_view kMsgNotFinite = ": y must be finite for continuous mode; found y[";
constexpr std::string_view kMsgMaxPick = ": max_pick must be > 0";
constexpr std::string_view kMsgBeamWidth = ": beam_width must be > 0";

Error fail(std::string_view name, std::string rest) { return runtime_error(std::string(name) + rest); }


}  // namespace

Result<BeamSearchResult> beam_search_and_continuous_abs_corr(std::span<const double> y,
                                                             std::span<const uint64_t> bits, uint64_t row_words,
                                                             uint64_t n_rows, uint64_t n_samples,
                                                             uint64_t max_pick, uint64_t beam_width) {
    // A y shorter than n_samples is rejected before any response is read; a longer y is accepted,
    // and entries past n_samples are never looked at.
    if (y.size() < n_samples)
        return fail(kResponseName, std::string(kMsgYLength) + std::to_string(y.size()) +
                                       std::string(kMsgSmallerThanN) + std::to_string(n_samples));
    // Each of the first n_samples responses must be finite; the error names the first offending
    // index and prints its value in shortest decimal form.
    for (uint64_t i = 0; i < n_samples; ++i)
        if (!std::isfinite(y[i]))
            return fail(kResponseName,
                        std::string(kMsgNotFinite) + std::to_string(i) + "]=" + format_shortest_decimal(y[i]));
    // need is ceil(n_samples / 64), the words that hold one row's samples; every row view below
    // spans exactly that many words.
    TV_ASSIGN(const uint64_t need, validate_bit_rows(bits.size(), row_words, n_rows, n_samples, kName));
    if (max_pick == 0) return fail(kName, std::string(kMsgMaxPick));
    if (beam_width == 0) return fail(kName, std::string(kMsgBeamWidth));
    // The depth of the search is capped by the row count: with 10 rows and max_pick 50, at most 10
    // rows can be ANDed into one rule.
    const uint64_t kmax = std::min(n_rows, max_pick);

    // The response sums are computed once here, and every scoring call below reuses them.
    const ResponseSums sums = response_sums(y, n_samples);
    // Taking the absolute value lets a rule that is negatively correlated with y rank as high as a
    // positive one of the same strength.
    auto score_of = [&](std::span<const uint64_t> x) {
        return std::fabs(mean_diff_corr_from_sums(y, x, n_samples, sums).corr);
    };
    // Row r starts at r * row_words; when row_words exceeds need, the trailing padding words of
    // each row are left out of the view.
    auto row_at = [&](uint64_t r) { return bits.subspan(r * row_words, need); };
    // Builds a child's bits in scratch as a copy of the parent AND row j, then scores them;
    // scratch must hold at least a.size() words and keeps the child's bits afterwards.
    auto child = [&](std::span<const uint64_t> a, uint64_t j, std::span<uint64_t> scratch) {
        std::copy(a.begin(), a.end(), scratch.begin());
        bitand_assign(scratch, row_at(j));
        return score_of(scratch);
    };
    // This filter accepts every row, so any row may extend any state.
    auto any_row = [](const uint64_t*, uint64_t, uint64_t) { return true; };
    // The shared level search receives the depth cap, the beam width and the callbacks above, and
    // it decides which candidates survive each level.
    return beam::score_levels(kName, n_rows, n_samples, need, kmax, beam_width, true, row_at, score_of, child,
                              any_row);
}

}  // namespace tavrel
