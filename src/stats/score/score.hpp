// Bit-set scores of a binary feature against a per-sample response: balanced accuracy and MCC for a binary
// response, difference of group means and Pearson correlation for a continuous one.
//
// A feature is a bit row: unsigned 64-bit words, sample i at bit i % 64 of word i / 64. An operation given n
// samples reads only the first n positions (the last word masked to its low n % 64 bits); higher bits and later
// words are ignored whatever they hold.
//
// The `_packed` scores never fail: they give NaN for n = 0 or when y or the bits hold fewer than n samples. They
// are also the scores of the rule searches. The batch forms give, row by row, exactly the values of the single-row
// forms: both go through the same counting and the same formulas in the same order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavrel {

struct PrefixCounts {
    uint64_t ones = 0;  // set bits of a
    uint64_t hits = 0;  // set bits of a AND b
};

// The counts over the first n positions (popcount and and_popcount of the whole words, then the masked tail).
// Each slice must hold ceil(n / 64) words: a shorter one is an internal failure.
PrefixCounts prefix_and_popcounts(std::span<const uint64_t> a, std::span<const uint64_t> b, uint64_t n);

// A binary response packed as a bit row of ceil(n / 64) words (bit i set where y[i] != 0) with its positives.
struct PackedResponse {
    std::vector<uint64_t> bits;
    uint64_t positives = 0;
};
PackedResponse pack_binary_response(std::span<const uint8_t> y, uint64_t n);

// Sum and sum of squares of y[0..n) − origin, in index order. The origin is the value of y[0..n) nearest its mean
// (0 when the mean is not finite): the variance term n·syy − sy² then keeps its digits for a response far from 0
// (1e8 + 0/1 cancels to 0 about 0), and every score built on these sums is unchanged by the shift in exact
// arithmetic. A response that is constant up to rounding (response_is_flat's test on these sums) is flat: its
// sums are 0 and every score treats it as an exactly constant one (correlation 0, mean difference 0), so that
// rounding noise in 0.1 or 2e4 + 0.1 repeated never turns into a correlation.
struct ResponseSums {
    double origin = 0.0;
    double sy = 0.0;
    double syy = 0.0;
    bool flat = false;
};
ResponseSums response_sums(std::span<const double> y, uint64_t n);

struct BaMcc {
    double ba = 0.0;
    double mcc = 0.0;
};
// Balanced accuracy and MCC of a feature with `ones` set samples, `tp` of them positive, among n samples of which
// `positives` are positive (the MCC product nested (TN+FN)·((TN+FP)·((TP+FN)·(TP+FP)))).
BaMcc ba_mcc_from_counts(uint64_t n, uint64_t positives, uint64_t ones, uint64_t tp);

struct MeanDiffCorr {
    double mean_diff = 0.0;
    double corr = 0.0;
};
// The mean difference (NaN unless 0 < k < n) and the signed Pearson r clamped to [-1, 1] (0 when a variance term
// is not positive) of the first n positions of bits against y, given y's sums about their origin (the set bits
// add y[i] − origin). Set bits are visited in increasing sample order. y must hold n values and bits
// ceil(n / 64) words (internal failure otherwise).
MeanDiffCorr mean_diff_corr_from_sums(std::span<const double> y, std::span<const uint64_t> bits, uint64_t n,
                                      const ResponseSums& sums);

double score_binary_ba_packed(std::span<const uint8_t> y, std::span<const uint64_t> bits, uint64_t n);
double score_binary_mcc_packed(std::span<const uint8_t> y, std::span<const uint64_t> bits, uint64_t n);
double score_cont_mean_diff_packed(std::span<const double> y, std::span<const uint64_t> bits, uint64_t n);
double score_cont_corr_packed(std::span<const double> y, std::span<const uint64_t> bits, uint64_t n);

// ---- the Python entries' checks and runs --------------------------------------------------------------------

enum class BitScore : unsigned char { BinaryBa, BinaryMcc, ContMeanDiff, ContCorr };

// One bit row against y. `name` starts every message. Failures are RuntimeError.
Result<double> run_score_binary(std::string_view name, BitScore score, std::span<const uint8_t> y,
                                std::span<const uint64_t> bits, std::optional<uint64_t> n_samples);
Result<double> run_score_cont(std::string_view name, BitScore score, std::span<const double> y,
                              std::span<const uint64_t> bits, std::optional<uint64_t> n_samples);

// Every row of a C-ordered (rows, row_words) word matrix: (ba, mcc) or (mean_diff, corr), one value per row. Rows
// run on the default pool (from 64 rows on, when it has two threads or more); the caller runs this inside it.
struct BatchScores {
    std::vector<double> first;
    std::vector<double> second;
};
Result<BatchScores> run_score_binary_ba_mcc_batch(std::span<const uint8_t> y, std::span<const uint64_t> bits,
                                                  uint64_t rows, uint64_t row_words,
                                                  std::optional<uint64_t> n_samples);
Result<BatchScores> run_score_cont_mean_diff_corr_batch(std::span<const double> y, std::span<const uint64_t> bits,
                                                        uint64_t rows, uint64_t row_words,
                                                        std::optional<uint64_t> n_samples);

}  // namespace tavrel
