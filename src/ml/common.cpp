/*
 * Turns the caller's int8 feature matrix and a response into one score per feature, then ranks the
 * scores. run_feature_scoring parses the response and method names and wraps x as FeatureRows,
 * either viewed in place or copied as 0/1. It then checks y, builds the ensemble settings and
 * hands off to the ensemble or a univariate scorer. rank_top_k and gather_selected_scores
 * afterwards pick the best rows and their scores. Because parsing comes first, name errors are
 * reported before shape or value errors.
 */
#include "ml/common.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/checked.hpp"
#include "base/env.hpp"
#include "base/numtext.hpp"
#include "ml/extra_trees.hpp"
#include "ml/univariate.hpp"

namespace tavrel {

Result<ResponseKind> parse_ml_response(std::string_view text) {
    // White space is trimmed before lower-casing, so " Binary " parses as Binary.
    const std::string s = ascii_lower(trim_unicode_ws(text));
    if (s == "b" || s == "bin" || s == "binary") return ResponseKind::Binary;
    if (s == "c" || s == "cont" || s == "continuous") return ResponseKind::Continuous;
    return runtime_error(std::string(kMsgResponseKind));
}

Result<MlMethod> parse_ml_method(std::string_view text) {
    struct Name {
        std::string_view text;
        MlMethod method;
    };
    static constexpr Name kNames[] = {
        {"", MlMethod::Auto},
        {"auto", MlMethod::Auto},
        {"et", MlMethod::Et},
        {"extratrees", MlMethod::Et},
        {"extra_trees", MlMethod::Et},
        {"rf", MlMethod::Rf},
        {"randomforest", MlMethod::Rf},
        {"random_forest", MlMethod::Rf},
        {"gbdt", MlMethod::Gbdt},
        {"gradientboosting", MlMethod::Gbdt},
        {"gradient_boosting", MlMethod::Gbdt},
        {"corr", MlMethod::Corr},
        {"pearson", MlMethod::Corr},
        {"mcc", MlMethod::Mcc},
        {"meandiff", MlMethod::MeanDiff},
        {"mean_diff", MlMethod::MeanDiff},
        {"mean-diff", MlMethod::MeanDiff},
        {"fisher", MlMethod::Fisher},
        {"fisherscore", MlMethod::Fisher},
        {"fisher_score", MlMethod::Fisher},
        {"lgbm", MlMethod::Lightgbm},
        {"lightgbm", MlMethod::Lightgbm},
    };
    // The empty name selects Auto, and so does a blank or all-whitespace name after trimming.
    const std::string s = ascii_lower(trim_unicode_ws(text));
    for (const Name& n : kNames)
        if (s == n.text) return n.method;
    std::string msg(kMsgEngineHead);
    // The message carries the text as passed, untrimmed and in its own case.
    msg.append(text);
    msg.append(kMsgEngineTail);
    return runtime_error(std::move(msg));
}

Result<FeatureRows> feature_rows_from_int8(const FeatureMatrixView& x) {
    // x is refused when it is empty in either dimension, before any view or copy is made.
    if (x.rows == 0 || x.cols == 0) return runtime_error(std::string(kMsgEmptyX));
    FeatureRows rows;
    // The rows of x are features and its columns are samples, so p takes rows and n takes cols.
    rows.p = x.rows;
    rows.n = x.cols;
    // Rows are viewed in place when each one is contiguous (unit column stride, or a single
    // column). The bytes stay raw, so readers must go through present(), and the row stride keeps
    // its sign.
    if (x.col_stride == 1 || x.cols == 1) {
        rows.base = reinterpret_cast<const uint8_t*>(&x.at(0, 0));
        rows.stride = static_cast<ptrdiff_t>(x.row_stride);
        return rows;
    }
    // Otherwise the rows are packed into a rows·cols copy, with the product checked by
    // buffer_elems. Each byte becomes 1 when it is positive as a signed byte and 0 otherwise, the
    // same test that present() applies.
    TV_ASSIGN(const size_t total, buffer_elems(x.rows, x.cols, "feature rows"));
    TV_ASSIGN(rows.owned, try_alloc_vector<uint8_t>(total, "feature rows"));
    for (size_t i = 0; i < x.rows; ++i) {
        uint8_t* dst = rows.owned.data() + i * x.cols;
        for (size_t k = 0; k < x.cols; ++k) dst[k] = x.at(i, k) > 0 ? 1 : 0;
    }
    rows.base = rows.owned.data();
    rows.stride = static_cast<ptrdiff_t>(x.cols);
    return rows;
}

FeatureRows feature_rows_copy(std::span<const uint8_t> bytes, size_t p, size_t n) {
    FeatureRows rows;
    rows.p = p;
    rows.n = n;
    // bytes must hold at least p·n entries, and each one is reduced to 0/1 by present().
    rows.owned.resize(p * n);
    for (size_t i = 0; i < p * n; ++i) rows.owned[i] = present(bytes[i]);
    rows.base = rows.owned.data();
    rows.stride = static_cast<ptrdiff_t>(n);
    return rows;
}

Status check_feature_inputs(const FeatureRows& rows, std::span<const double> y, ResponseKind kind) {
    if (y.size() != rows.n)
        return runtime_error("y length (" + std::to_string(y.size()) + ") must match x n_samples (" +
                             std::to_string(rows.n) + ")");
    // The checks stop at the first failure, so a y of the wrong length is reported before any of
    // its values are looked at.
    for (size_t k = 0; k < y.size(); ++k)
        if (!std::isfinite(y[k])) return runtime_error(std::string(kMsgNonFiniteY) + std::to_string(k));
    if (kind == ResponseKind::Binary)
        for (size_t k = 0; k < y.size(); ++k)
            if (y[k] != 0.0 && y[k] != 1.0)
                return runtime_error(std::string(kMsgBinaryY) + std::to_string(k) + "]=" +
                                     format_shortest_decimal(y[k]));
    return {};
}

TreeEnsembleConfig ensemble_config_from(const FeatureScoringSettings& s) {
    TreeEnsembleConfig c;
    // Counts of 0 become 1, and min_samples_split is twice the leaf size with a minimum of 2. A
    // leaf of 3 gives a split of 6; a leaf of 0 becomes 1 and gives 2. saturating_mul keeps a huge
    // leaf size from wrapping.
    c.n_estimators = std::max<uint64_t>(s.n_estimators, 1);
    c.max_depth = std::max<uint64_t>(s.max_depth, 1);
    c.min_samples_leaf = std::max<uint64_t>(s.min_samples_leaf, 1);
    c.min_samples_split = std::max<uint64_t>(saturating_mul(c.min_samples_leaf, 2), 2);
    c.feature_subsample = s.feature_subsample;
    c.seed = s.seed;
    c.bootstrap = s.bootstrap;
    return c;
}

Result<std::vector<double>> score_features_by_method(const FeatureRows& rows, std::span<const double> y,
                                                     ResponseKind kind, MlMethod method,
                                                     const TreeEnsembleConfig& config) {
    // A continuous response constant up to rounding scores as an exactly constant one under every method: all 0
    // (no split gains, no correlation, equal group means), never the ranking of its rounding noise.
    if (kind == ResponseKind::Continuous && method != MlMethod::Lightgbm && response_is_flat(y))
        return std::vector<double>(rows.p, 0.0);
    switch (method) {
        case MlMethod::Auto:
        case MlMethod::Et:
        case MlMethod::Rf:
        case MlMethod::Gbdt:
            return ensemble_importance(rows, y, kind, config);
        case MlMethod::Corr:
            return correlation_scores(rows, y);
        case MlMethod::Mcc:
            return mcc_scores(rows, y);
        case MlMethod::MeanDiff:
            return mean_diff_scores(rows, y);
        case MlMethod::Fisher:
            return fisher_scores(rows, y, kind);
        case MlMethod::Lightgbm:
            // Lightgbm leaves the switch and reaches the refusal below.
            break;
    }
    return runtime_error(std::string(kMsgLightgbm));
}

Result<std::vector<double>> run_feature_scoring(const FeatureMatrixView& x, std::span<const double> y,
                                                const FeatureScoringSettings& s) {
    TV_ASSIGN(const ResponseKind kind, parse_ml_response(s.response));
    TV_ASSIGN(const MlMethod method, parse_ml_method(s.method));
    TV_ASSIGN(const FeatureRows rows, feature_rows_from_int8(x));
    TV_TRY(check_feature_inputs(rows, y, kind));
    const TreeEnsembleConfig config = ensemble_config_from(s);
    return score_features_by_method(rows, y, kind, method, config);
}

std::vector<uint64_t> rank_top_k(std::span<const double> scores, uint64_t topk) {
    const size_t p = scores.size();
    // An empty score list or topk = 0 yields no rows.
    if (p == 0 || topk == 0) return {};
    auto key = [&](uint64_t i) { return std::isfinite(scores[i]) ? scores[i] : -INFINITY; };
    std::vector<uint64_t> order(p);
    std::iota(order.begin(), order.end(), uint64_t{0});
    // A topk above p is capped at p, in which case every row is returned in full order.
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(topk, p));
    // Keys are never NaN, so ">" is a strict weak order; the index breaks ties.
    auto before = [&](uint64_t a, uint64_t b) {
        const double ka = key(a), kb = key(b);
        return ka > kb || (ka == kb && a < b);
    };
    // Only the first keep positions need ordering, so partial_sort is used when fewer than p rows
    // are kept. For example, scores {2, NaN, 2, 5} with topk 3 give keys {2, −inf, 2, 5} and the
    // order 3, 0, 2, with the tie between rows 0 and 2 going to the lower index.
    if (keep < p) {
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), before);
        order.resize(keep);
    } else {
        std::sort(order.begin(), order.end(), before);
    }
    return order;
}

std::vector<double> gather_selected_scores(std::span<const double> scores, std::span<const uint64_t> indices) {
    std::vector<double> out;
    out.reserve(indices.size());
    // Each index must be below scores.size(), and the output follows the order of indices.
    for (const uint64_t i : indices) out.push_back(scores[i]);
    return out;
}

}  // namespace tavrel
