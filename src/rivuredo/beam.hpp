// Level-wise AND-rule beam searches over the rows of a bit-row matrix (bin_rows.hpp): the rule of at most
// max_pick rows whose 0/1 indicator (the AND of its rows) best matches a binary response by MCC, or a continuous
// one by absolute Pearson correlation.
//
// Level 1 scores every row; level k extends every rule kept at level k-1 by one row above its highest; each level
// keeps the best beam_width candidates. Only the first need = ceil(n_samples / 64) words of a row are read, and
// every rule's bits have the positions from n_samples on cleared.
//
// Memory: a level's candidates hold no bits while the level is expanded (parent position, row, counts and score);
// once the next beam is chosen, the bits of its survivors are rebuilt from their parents. So a level needs the
// bits of one beam plus small candidate records (at most about 2 x beam_width per list while it fills), also when
// each state of a parallel expansion fills its own list. Nothing is reserved in proportion to beam_width, so an
// exhaustive beam may pass 2^63.
//
// Results never depend on the pool size, the popcount back end or TAVREL_BEAM_FORCE_SCALAR: the per-state lists
// merge in state order into a beam whose content does not depend on the order of offering (a strict total
// candidate order).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "math/bitwise/bitwise.hpp"

namespace tavrel {

using bitwise::AndCounts;

struct BeamSearchResult {
    std::vector<uint64_t> selected;   // ascending (the order of picking)
    std::vector<uint64_t> rule_bits;  // need words, the AND of the selected rows, tail cleared
    double score = 0.0;
};

// The process-wide switches, each read once (read_env_flag): TAVREL_BEAM_DISABLE_BNB, then TAVREL_BEAM_FORCE_BNB
// only when branch-and-bound is not disabled, and TAVREL_BEAM_FORCE_SCALAR.
struct BeamSwitches {
    bool disable_bnb = false;
    bool force_bnb = false;
    bool force_scalar = false;
};
const BeamSwitches& beam_switches();

// need, or "{name}: n_rows must be > 0", "{name}: row_words must be > 0", "{name}: n_samples must be > 0",
// "{name}: row_words={} is smaller than required {} for n_samples={}", "{name}: n_rows * row_words overflow",
// "{name}: bits length={} smaller than n_rows*row_words={}" (RuntimeError), tested in that order.
Result<uint64_t> validate_bit_rows(uint64_t bits_len, uint64_t row_words, uint64_t n_rows, uint64_t n_samples,
                                   std::string_view name);

// dst = dst AND row over need words (tail cleared); returns the set bits of the result and of the result AND
// y_bits. The AVX2 kernel runs when allow_vector, n_samples >= 1024 and the processor allows AVX2.
AndCounts and_count_into(std::span<uint64_t> dst, std::span<const uint64_t> row, std::span<const uint64_t> y_bits,
                         uint64_t n_samples, bool allow_vector);
// The same counts of a AND row without storing them.
AndCounts and_count(std::span<const uint64_t> a, std::span<const uint64_t> row, std::span<const uint64_t> y_bits,
                    uint64_t n_samples, bool allow_vector);

// The binary MCC search; messages begin "beam_search_and_binary_mcc: ". Runs its level expansion on the pool the
// caller runs in. The second form takes the switches explicitly (tests).
Result<BeamSearchResult> beam_search_and_binary_mcc(std::span<const uint8_t> y, std::span<const uint64_t> bits,
                                                    uint64_t row_words, uint64_t n_rows, uint64_t n_samples,
                                                    uint64_t max_pick, uint64_t beam_width);
Result<BeamSearchResult> beam_search_and_binary_mcc_with(const BeamSwitches& switches, std::span<const uint8_t> y,
                                                         std::span<const uint64_t> bits, uint64_t row_words,
                                                         uint64_t n_rows, uint64_t n_samples, uint64_t max_pick,
                                                         uint64_t beam_width);

// A binary response tested and packed once, for many searches over the rows of one file (the window scans).
struct BeamBinaryResponse {
    std::vector<uint64_t> bits;  // max(ceil(n_samples / 64), 1) words, sample i at bit i % 64 of word i / 64
    uint64_t n_samples = 0;
    uint64_t positives = 0;
    uint64_t negatives = 0;
};
// The binary search's response tests, in its order and with its messages ("beam_search_and_binary_mcc: y
// length={} smaller than n_samples={}", "...: y must be binary 0/1; found y[{}]={}"), then the packing.
Result<BeamBinaryResponse> prepare_beam_binary_response(std::span<const uint8_t> y,
                                                        uint64_t n_samples);
// The binary search on a packed response (n_samples = response.n_samples): the same result and messages as
// beam_search_and_binary_mcc_with on the bytes the response was packed from.
Result<BeamSearchResult> beam_search_and_binary_mcc_packed(const BeamSwitches& switches,
                                                           const BeamBinaryResponse& response,
                                                           std::span<const uint64_t> bits, uint64_t row_words,
                                                           uint64_t n_rows, uint64_t max_pick, uint64_t beam_width);

// The continuous |r| search (no branch-and-bound); the response tests name "beam_search_and_continuous_abs_corr",
// the others "beam_search_and_with_score".
Result<BeamSearchResult> beam_search_and_continuous_abs_corr(std::span<const double> y,
                                                             std::span<const uint64_t> bits, uint64_t row_words,
                                                             uint64_t n_rows, uint64_t n_samples,
                                                             uint64_t max_pick, uint64_t beam_width);

}  // namespace tavrel
