// The best AND/NOT conjunction: an exhaustive search over sets of literals (feature j must be 1, "Xj", or must be
// 0, "!Xj") for the set whose two-group model explains a response best. Covered samples (those satisfying every
// literal) predict the weighted mean response of the covered group, the others that of the uncovered group; a set
// is scored by a log-likelihood or a mean squared error, lower is better.
//
// The search visits every set of at most K literals once (a set whose coverage becomes empty is scored then and
// never extended): up to Σ_{k≤K} C(p, k)·2^k sets, each scored in O(n). Its nesting is at most K + 1 levels (one
// per literal on the stack, held in an explicit stack), never one per feature.
//
// A continuous response is fitted in units of its SD (rounded to a power of two, so the division is exact) and the
// score scaled back: the tie tolerance and the floor of the variance then act relative to the response's scale,
// and the chosen set does not depend on its units. A response constant up to rounding is fitted as an exactly
// constant one (every set scores alike and the empty set, or the first single literal, wins).
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgConjResponse = "invalid response: must be 'binary' or 'continuous'";
inline constexpr std::string_view kMsgConjScore = "invalid score: must be 'loglik' or 'mse'";
inline constexpr std::string_view kMsgConjNoRows = "x must have at least one row";
inline constexpr std::string_view kMsgConjNoColumns = "x must have at least one column";
inline constexpr std::string_view kMsgConjYLength = "y length must match number of rows in x";
inline constexpr std::string_view kMsgConjRagged = "x must be a rectangular matrix";
inline constexpr std::string_view kMsgConjValues = "x must contain only 0/1 values";
inline constexpr std::string_view kMsgConjWeightsLength = "weights length must match number of rows in x";
inline constexpr std::string_view kMsgConjNegativeWeight = "weights must be non-negative";
inline constexpr std::string_view kMsgConjWeightSum = "sum of weights must be > 0";
inline constexpr std::string_view kMsgConjBinaryY = "binary response must be 0/1";
inline constexpr std::string_view kMsgConjNonFiniteY = "y contains non-finite value at index ";
inline constexpr std::string_view kMsgConjNothingFound = "no valid conjunction found";

enum class ConjunctionResponse : uint8_t { Binary, Continuous };
enum class ConjunctionScoreKind : uint8_t { Loglik, Mse };

struct ConjunctionLiteral {
    uint64_t feature;  // 0-based
    bool negated;      // true for !X
};

struct BestConjunction {
    double score = INFINITY;
    std::vector<ConjunctionLiteral> literals;  // increasing feature order
    std::vector<uint8_t> mask;                 // n bytes: 1 for a covered sample
};

// The arguments of fit_best_and_not after binding. response and score are already lower-cased (full Unicode, by
// the caller); x holds the rows as passed, one per sample.
struct BestAndNotInput {
    std::string_view response;
    std::string_view score;
    std::span<const std::vector<uint8_t>> x;
    std::span<const double> y;
    std::optional<std::span<const double>> weights;
    uint64_t max_literals = 0;
    bool allow_empty = true;
};

Result<BestConjunction> run_best_and_not_fit(const BestAndNotInput& in);

// The printable form: "X<j+1>" per literal, "!" in front when negated, joined by " & "; "1" for no literal.
std::string conjunction_expression(std::span<const ConjunctionLiteral> literals);

}  // namespace tavrel
