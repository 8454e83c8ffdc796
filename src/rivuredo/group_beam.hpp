// The AND-rule beam search that may not combine rows of one group (the several encodings of one locus), and the
// locus ids that the scans give it.
//
// With group ids the search runs its own level-wise beam on the calling thread: a rule is extended only by a row
// above its highest whose group id none of its rows has, and each level keeps the best min(n_rows, beam_width)
// children under the order "higher score (NaN lowest), then fewer rows, then the lexicographically smaller row
// list". The order is total, so a bounded beam filled child by child keeps exactly what sorting every child would,
// while holding the bits of one beam only. Scores: |Pearson r| of the 0/1 rule against y (continuous), the signed
// MCC against the prepared 0/1 response (binary), the values of score_cont_corr_packed and
// score_binary_mcc_packed.
//
// Without group ids it hands the work, response and messages to the plain searches of beam.hpp, which spread a
// level over the pool the caller runs in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "io/gfcore/plink.hpp"
#include "rivuredo/beam.hpp"
#include "rivuredo/inputs.hpp"

namespace tavrel::rivuredo {

struct GroupBeamInput {
    std::span<const uint64_t> bits;
    uint64_t row_words = 0;
    uint64_t n_rows = 0;
    uint64_t n_samples = 0;
    ResponseKind kind = ResponseKind::Continuous;
    std::span<const double> y;                        // at least n_samples values; finite for the continuous kind
    std::optional<std::span<const uint8_t>> y_binary;  // the prepared 0/1 response; required for the binary kind
    uint64_t max_pick = 0;
    uint64_t beam_width = 0;
    std::optional<std::span<const uint64_t>> group_ids;  // one per row
};

// RuntimeError "binary y is not prepared" first; with group ids, "rivuredo::beam_search_and_with_group_exclusion: "
// + "n_rows must be > 0", "row_words must be > 0", "n_samples must be > 0", "max_pick must be > 0", "beam_width
// must be > 0", "group_ids length mismatch: {} vs n_rows={}", "row_words={} smaller than required {}",
// "n_rows*row_words overflow", "bits length={} smaller than required {}", tested in that order.
Result<BeamSearchResult> beam_search_and_with_group_exclusion(const GroupBeamInput& in);

// One id per row: rows whose sites share (rule_chrom_key(chrom), pos) share an id, numbered from 0 in order of
// first appearance; each row past the site list gets an id of its own after those (a bin without sites is scanned
// as one window of every row, whose rules may combine any of them).
std::vector<uint64_t> locus_group_ids(std::span<const BimSite> sites, uint64_t n_rows);

}  // namespace tavrel::rivuredo
