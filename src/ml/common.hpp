// Feature scoring of binary presence/absence features against a response: the records shared by the scorers,
// the response and method names, the input checks, the method dispatch and the top-k ranking.
//
// Scores come either from a seeded tree ensemble (extra_trees.hpp) or from one of four univariate scores
// (univariate.hpp); the method name picks the scorer. The entries keep the interpreter lock for the whole call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "math/linalg/linalg.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgResponseKind = "response must be 'binary' or 'continuous'";
inline constexpr std::string_view kMsgEngineHead = "unsupported ML engine: ";
inline constexpr std::string_view kMsgEngineTail = ". supported: auto, et, rf, gbdt, corr, mcc, mean_diff, fisher, lightgbm";
inline constexpr std::string_view kMsgEmptyX = "x must be non-empty in both dimensions";
inline constexpr std::string_view kMsgNonFiniteY = "y contains non-finite value at index ";
inline constexpr std::string_view kMsgBinaryY = "binary response requires y in {0,1}; got y[";
inline constexpr std::string_view kMsgLightgbm =
    "lightgbm engine is not yet implemented; please use: et/rf/gbdt/corr/mcc/mean_diff/fisher";

enum class ResponseKind : uint8_t { Binary = 0, Continuous = 1 };

enum class MlMethod : uint8_t { Auto = 0, Et, Rf, Gbdt, Corr, Mcc, MeanDiff, Fisher, Lightgbm };

// p rows of n bytes: row i is feature i, byte k is sample k; the feature is present where the byte, read as a
// signed byte, is positive (present()). When the caller's rows are contiguous they are read in place (a copy of
// 10^8 bytes would cost more than a univariate score itself); otherwise they are copied as 0 and 1.
struct FeatureRows {
    size_t p = 0;
    size_t n = 0;
    const uint8_t* base = nullptr;  // row i starts at base + i * stride
    ptrdiff_t stride = 0;
    std::vector<uint8_t> owned;  // the copy, p * n bytes, when the rows are not viewed
    const uint8_t* row(size_t i) const { return base + static_cast<ptrdiff_t>(i) * stride; }
};

// Two-lane masks of a pair of rows by its 2-bit code (bit 0: present in the first row, bit 1: in the second), for
// the scorers that carry two rows in one SSE2 register.
alignas(16) inline constexpr uint64_t kPairLaneMask[4][2] = {{0, 0}, {~0ull, 0}, {0, ~0ull}, {~0ull, ~0ull}};

// 1 when a feature byte marks presence (1 to 127 as a signed byte), else 0 (0 and negative codes such as -9).
inline uint8_t present(uint8_t b) { return static_cast<int8_t>(b) > 0 ? 1 : 0; }

struct TreeEnsembleConfig {
    uint64_t n_estimators = 200;
    uint64_t max_depth = 5;
    uint64_t min_samples_leaf = 1;
    uint64_t min_samples_split = 2;
    double feature_subsample = 0.0;
    uint64_t seed = 0;
    bool bootstrap = true;
};

// A strided two-dimensional int8 matrix (strides in bytes, any sign), as the caller lays it out.
struct FeatureMatrixView {
    const char* data = nullptr;
    size_t rows = 0;
    size_t cols = 0;
    int64_t row_stride = 0;
    int64_t col_stride = 0;
    const int8_t& at(size_t i, size_t k) const {
        return *reinterpret_cast<const int8_t*>(data + static_cast<int64_t>(i) * row_stride +
                                                static_cast<int64_t>(k) * col_stride);
    }
};

// The arguments of the two feature-scoring entries besides x, y and topk; the initialisers are the defaults.
struct FeatureScoringSettings {
    std::string response = "continuous";
    std::string method = "auto";
    uint64_t n_estimators = 200;
    uint64_t max_depth = 5;
    uint64_t min_samples_leaf = 1;
    bool bootstrap = true;
    uint64_t seed = 0;
    double feature_subsample = 0.0;
};

// Trims Unicode white space, lower-cases ASCII letters: "b", "bin", "binary", "c", "cont", "continuous".
Result<ResponseKind> parse_ml_response(std::string_view text);
// Trims Unicode white space, lower-cases ASCII letters and looks the name up; the refusal echoes the text as passed.
Result<MlMethod> parse_ml_method(std::string_view text);

// The rows of x (a view of x when each row is contiguous, else a 0/1 copy); x must outlive the result.
Result<FeatureRows> feature_rows_from_int8(const FeatureMatrixView& x);
// A 0/1 copy of p rows of n bytes (for tests and callers holding their own buffers).
FeatureRows feature_rows_copy(std::span<const uint8_t> bytes, size_t p, size_t n);
// Length of y against n, then the first non-finite y, then (binary) the first y that is neither 0 nor 1.
Status check_feature_inputs(const FeatureRows& rows, std::span<const double> y, ResponseKind kind);
// The ensemble settings from the tree arguments: counts of 0 become 1, min_samples_split = 2 · min_samples_leaf.
TreeEnsembleConfig ensemble_config_from(const FeatureScoringSettings& s);

// The scorer of the method: the ensemble for auto, et, rf and gbdt (the same settings, so the same scores), the
// univariate scores otherwise; lightgbm is refused.
Result<std::vector<double>> score_features_by_method(const FeatureRows& rows, std::span<const double> y,
                                                     ResponseKind kind, MlMethod method,
                                                     const TreeEnsembleConfig& config);

// The shared implementation of both entries: parse, convert, check, dispatch. y is the caller's copy.
Result<std::vector<double>> run_feature_scoring(const FeatureMatrixView& x, std::span<const double> y,
                                                const FeatureScoringSettings& s);

// Row indices by score, largest first (NaN and ±infinity rank as −infinity, i.e. last); equal keys keep row order.
std::vector<uint64_t> rank_top_k(std::span<const double> scores, uint64_t topk);
std::vector<double> gather_selected_scores(std::span<const double> scores, std::span<const uint64_t> indices);

}  // namespace tavrel
