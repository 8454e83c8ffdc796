/*
 * Runs the AND-rule beam search, either on its own under group exclusion or by handing the inputs
 * to the plain searches. The grouped path validates its inputs, builds one RuleScore, and passes
 * beam::score_levels four callbacks. row_at slices a row, first scores a single row, child scores
 * the AND of a parent rule with a further row, and other_group refuses a row whose group a rule
 * already holds. locus_group_ids builds those group ids from the sites, one per locus.
 */
#include "rivuredo/group_beam.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <unordered_map>

#include "base/checked.hpp"
#include "rivuredo/score_beam.hpp"
#include "stats/score/score.hpp"

namespace tavrel::rivuredo {

namespace {


constexpr std::string_view kName = "rivuredo::beam_search_and_with_group_exclusion";
constexpr std::string_view kMsgNotPrepared = "binary y is not prepared";
constexpr std::string_view kMsgNRows = ": n_rows must be > 0";
constexpr std::string_view kMsgRowWords = ": row_words must be > 0";
constexpr std::string_view kMsgNSamples = ": n_samples must be > 0";
constexpr std::string_view kMsgMaxPick = ": max_pick must be > 0";
constexpr std::string_view kMsgBeamWidth = ": beam_width must be > 0";
constexpr std::string_view kMsgIdsLength = ": group_ids length mismatch: ";
constexpr std::string_view kMsgVsNRows = " vs n_rows=";
constexpr std::string_view kMsgRowWordsSmall = ": row_words=";
constexpr std::string_view kMsgSmallerThanRequired = " smaller than required ";
constexpr std::string_view kMsgOverflow = ": n_rows*row_words overflow";
constexpr std::string_view kMsgBitsLength = ": bits length=";

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Error fail(std::string rest) { return runtime_error(std::string(kName) + rest); }


// Tests of the grouped search, in their order.
Result<uint64_t> validate(const GroupBeamInput& in) {
    if (in.n_rows == 0) return fail(std::string(kMsgNRows));
    if (in.row_words == 0) return fail(std::string(kMsgRowWords));
    if (in.n_samples == 0) return fail(std::string(kMsgNSamples));
    if (in.max_pick == 0) return fail(std::string(kMsgMaxPick));
    if (in.beam_width == 0) return fail(std::string(kMsgBeamWidth));
    // group_ids is dereferenced without a test, because validate runs only on the grouped path.
    if (in.group_ids->size() != in.n_rows)
        return fail(std::string(kMsgIdsLength) + std::to_string(in.group_ids->size()) + std::string(kMsgVsNRows) +
                    std::to_string(in.n_rows));
    const uint64_t need = in.n_samples / 64 + (in.n_samples % 64 != 0 ? 1 : 0);
    if (in.row_words < need)
        return fail(std::string(kMsgRowWordsSmall) + std::to_string(in.row_words) +
                    std::string(kMsgSmallerThanRequired) + std::to_string(need));
    // The product is checked before it is compared, so an n_rows * row_words that overflows cannot
    // pass the length test.
    const auto total = checked_mul(in.n_rows, in.row_words);
    if (!total) return fail(std::string(kMsgOverflow));
    if (in.bits.size() < *total)
        return fail(std::string(kMsgBitsLength) + std::to_string(in.bits.size()) +
                    std::string(kMsgSmallerThanRequired) + std::to_string(*total));
    return need;
}

// The score of a rule's bits (tail cleared). A response shorter than n_samples scores NaN, as the packed scores do.
class RuleScore {
public:
    // The response is prepared once here and reused for every score; a response shorter than
    // n_samples leaves ok_ false, so every later score is NaN.
    explicit RuleScore(const GroupBeamInput& in) : in_(in), allow_vector_(!beam_switches().force_scalar) {
        if (in.kind == ResponseKind::Binary) {
            ok_ = in.y_binary->size() >= in.n_samples;
            if (ok_) response_ = pack_binary_response(*in.y_binary, in.n_samples);
        } else {
            ok_ = in.y.size() >= in.n_samples;
            if (ok_) sums_ = response_sums(in.y, in.n_samples);
        }
    }
    bool binary() const { return in_.kind == ResponseKind::Binary; }

    double of_bits(std::span<const uint64_t> x) const {
        if (!ok_) return kNaN;
        if (binary()) {
            // The binary score needs only two counts, the rule's ones and its ones that fall on
            // positives, which feed ba_mcc_from_counts.
            const PrefixCounts c = prefix_and_popcounts(x, response_.bits, in_.n_samples);
            return ba_mcc_from_counts(in_.n_samples, response_.positives, c.ones, c.hits).mcc;
        }
        return std::fabs(mean_diff_corr_from_sums(in_.y, x, in_.n_samples, sums_).corr);
    }
    // The score of a AND row, with scratch (need words) as room for the AND when the score needs it stored.
    double of_and(std::span<const uint64_t> a, std::span<const uint64_t> row, std::span<uint64_t> scratch) const {
        if (!ok_) return kNaN;
        if (binary()) {
            // The counts come straight from the AND of the two rows with the response, so scratch
            // is not written on this path.
            const AndCounts c = and_count(a, row, response_.bits, in_.n_samples, allow_vector_);
            return ba_mcc_from_counts(in_.n_samples, response_.positives, c.ones, c.hits).mcc;
        }
        // The continuous score reads stored bits, so the AND is put into scratch first; a and row
        // must each hold at least scratch.size() words.
        for (size_t w = 0; w < scratch.size(); ++w) scratch[w] = a[w] & row[w];
        return of_bits(scratch);
    }

private:
    const GroupBeamInput& in_;
    bool allow_vector_;
    bool ok_ = false;
    PackedResponse response_;
    ResponseSums sums_;
};

Result<BeamSearchResult> grouped_search(const GroupBeamInput& in) {
    TV_ASSIGN(const uint64_t need, validate(in));
    const uint64_t n_rows = in.n_rows;
    const std::span<const uint64_t> ids = *in.group_ids;
    // Both limits are clamped to n_rows: with 5 rows and beam_width 100, each level keeps at most
    // 5 children.
    const uint64_t kmax = std::min(n_rows, in.max_pick);
    const uint64_t cap = std::min(n_rows, in.beam_width);
    // Only the first need words of a row are used, so any words past them in a row are skipped.
    // The offset r * row_words cannot overflow, since validate checked n_rows * row_words.
    auto row_at = [&](uint64_t r) { return in.bits.subspan(r * in.row_words, need); };
    const RuleScore score(in);
    auto first = [&](std::span<const uint64_t> x) { return score.of_bits(x); };
    auto child = [&](std::span<const uint64_t> a, uint64_t j, std::span<uint64_t> scratch) {
        return score.of_and(a, row_at(j), scratch);
    };
    // No rule holds two rows of one group.
    auto other_group = [&](const uint64_t* rows, uint64_t depth, uint64_t j) {
        // Linear scan over the rule's depth rows, comparing their group ids with the candidate's.
        return std::none_of(rows, rows + depth, [&](uint64_t r) { return ids[r] == ids[j]; });
    };
    return beam::score_levels(kName, n_rows, in.n_samples, need, kmax, cap, false, row_at, first, child,
                              other_group);
}

}  // namespace

Result<BeamSearchResult> beam_search_and_with_group_exclusion(const GroupBeamInput& in) {
    // This test comes first, even before the group-id validation.
    if (in.kind == ResponseKind::Binary && !in.y_binary) return runtime_error(std::string(kMsgNotPrepared));
    // Any group ids at all, even one per row with no two alike, select the grouped search over the
    // plain ones.
    if (in.group_ids) return grouped_search(in);
    if (in.kind == ResponseKind::Binary)
        return beam_search_and_binary_mcc(*in.y_binary, in.bits, in.row_words, in.n_rows, in.n_samples, in.max_pick,
                                          in.beam_width);
    return beam_search_and_continuous_abs_corr(in.y, in.bits, in.row_words, in.n_rows, in.n_samples, in.max_pick,
                                               in.beam_width);
}

std::vector<uint64_t> locus_group_ids(std::span<const BimSite> sites, uint64_t n_rows) {
    std::vector<uint64_t> ids(n_rows, 0);
    // Ids are keyed first by chromosome key, then by position.
    std::unordered_map<std::string, std::unordered_map<int32_t, uint64_t>> by_key;
    uint64_t next = 0;
    // Sites past n_rows are ignored, and rows past the sites are handled below.
    const uint64_t paired = std::min<uint64_t>(n_rows, sites.size());
    for (uint64_t i = 0; i < paired; ++i) {
        // rule_chrom_key merges chromosome spellings: sites chr1:100, chr1+:100 and chr1:200 get
        // ids 0, 0 and 1.
        auto& by_pos = by_key[rule_chrom_key(sites[i].chrom)];
        // try_emplace stores next only for a position not yet seen under this key; a repeat keeps
        // the id of its first appearance.
        const auto [it, fresh] = by_pos.try_emplace(sites[i].pos, next);
        if (fresh) ++next;
        ids[i] = it->second;
    }
    // A row without a site is no locus of another row: sharing one id would let a rule hold only one of them.
    for (uint64_t i = paired; i < n_rows; ++i) ids[i] = next++;
    return ids;
}

}  // namespace tavrel::rivuredo
