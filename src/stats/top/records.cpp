/*
 * Builds and validates the stacking records, formats the shared error messages and parses the mode
 * texts. The two make factories check dimensions before moving their vectors into the result, so a
 * returned TopData has n·k-sized buffers and a returned TopModel has one weight and one
 * calibration per trait. The parsers normalize the text with trim_lower and then map a fixed set
 * of accepted spellings onto an enum value, or return a message listing the valid choices.
 */
#include "stats/top/records.hpp"

#include <cctype>
#include <cmath>

namespace tavrel::top {
namespace {

// Trims leading and trailing whitespace as std::isspace sees it and lower-cases the rest. The
// casts to unsigned char keep negative char values out of the ctype calls, where they would be
// undefined.
std::string trim_lower(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    std::string out(text.substr(b, e - b));
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string length_mismatch(std::string_view name, size_t len, size_t expected) {
    return std::string(name) + " length mismatch: len=" + std::to_string(len) + " expected=" + std::to_string(expected);
}

std::string not_finite(std::string_view name, size_t index) {
    return std::string(name) + "[" + std::to_string(index) + "] is not finite.";
}

std::string_view top_solver_name(TopSolver s) {
    switch (s) {
        case TopSolver::ExactNewton: return "exact-newton";
        case TopSolver::ExactBfgs: return "exact-bfgs";
        case TopSolver::MinibatchAdam: return "minibatch-adam";
        // Auto, and any value outside the four enumerators, falls through to "auto" below.
        case TopSolver::Auto: break;
    }
    return "auto";
}

size_t first_non_finite(const std::vector<double>& values) {
    for (size_t i = 0; i < values.size(); ++i)
        if (!std::isfinite(values[i])) return i;
    return values.size();
}

Result<TopData> TopData::make(std::vector<std::string> sample_ids, std::vector<std::string> trait_names,
                              std::vector<double> y_true_raw, std::vector<double> y_pred_oof_raw) {
    // This is checked first, so k below is at least 1 and the division on the overflow check is
    // safe.
    if (sample_ids.empty() || trait_names.empty()) return value_error(std::string(kTopDataEmpty));
    const size_t n = sample_ids.size(), k = trait_names.size();
    // Example: n = 3 samples and k = 2 traits give buffers of 6 values, with row i at offsets 2i
    // and 2i + 1.
    const size_t nk = n * k;  // both vectors exist in memory, so a product that matches them cannot overflow
    // A wrapped n·k fails to give back n when divided by k. That case reports SIZE_MAX as the
    // expected length.
    if (k != 0 && nk / k != n) return value_error(length_mismatch("y_true_raw", y_true_raw.size(), SIZE_MAX));
    if (y_true_raw.size() != nk) return value_error(length_mismatch("y_true_raw", y_true_raw.size(), nk));
    if (y_pred_oof_raw.size() != nk)
        return value_error(length_mismatch("y_pred_oof_raw", y_pred_oof_raw.size(), nk));
    // Only the predictions must be finite. y_true_raw may hold NaN or infinity as missing
    // observations, which the ranking code skips.
    const size_t bad = first_non_finite(y_pred_oof_raw);
    if (bad != nk) return value_error(not_finite("y_pred_oof_raw", bad));
    TopData d;
    d.sample_ids = std::move(sample_ids);
    d.trait_names = std::move(trait_names);
    d.y_true_raw = std::move(y_true_raw);
    d.y_pred_oof_raw = std::move(y_pred_oof_raw);
    d.n = n;
    d.k = k;
    return d;
}

Result<TopModel> TopModel::make(std::vector<std::string> trait_names, std::vector<double> weights,
                                Standardizer standardizer, std::vector<TraitCalibration> calibrations,
                                double train_loss, uint64_t n_train, TopSolver mode) {
    if (trait_names.empty()) return value_error(std::string(kTopModelNoTrait));
    if (weights.size() != trait_names.size() || calibrations.size() != trait_names.size())
        return value_error(std::string(kTopModelDimension));
    TopModel m;
    // selected_gs_model is copied out of the calibrations, one name per trait in the same order,
    // before calibrations is moved away.
    m.selected_gs_model.reserve(calibrations.size());
    for (const auto& c : calibrations) m.selected_gs_model.push_back(c.selected_gs_model);
    m.trait_names = std::move(trait_names);
    m.weights = std::move(weights);
    m.standardizer = std::move(standardizer);
    m.calibrations = std::move(calibrations);
    m.train_loss = train_loss;
    m.n_train = n_train;
    m.mode = mode;
    return m;
}

Result<TopSolver> parse_top_mode(std::string_view text) {
    const std::string t = trim_lower(text);
    // Empty or all-blank text means Auto. Matching is case-insensitive after trimming, so "
    // Exact_Newton " is accepted.
    if (t.empty() || t == "auto") return TopSolver::Auto;
    if (t == "newton" || t == "exact-newton" || t == "exact_newton") return TopSolver::ExactNewton;
    if (t == "bfgs" || t == "exact-bfgs" || t == "exact_bfgs" || t == "quasinewton" || t == "quasi-newton" ||
        t == "quasi_newton")
        return TopSolver::ExactBfgs;
    if (t == "adam" || t == "minibatch-adam" || t == "minibatch_adam" || t == "mini-batch-adam")
        return TopSolver::MinibatchAdam;
    // The message quotes the text as given, before trimming and lower-casing.
    return value_error("invalid top mode '" + std::string(text) +
                       "', expected one of: auto, exact-newton, exact-bfgs(quasi-newton), minibatch-adam");
}

Result<CalibrationMode> parse_calibration_mode(std::string_view text) {
    const std::string t = trim_lower(text);
    // Linear is also the choice for empty or blank text.
    if (t.empty() || t == "linear") return CalibrationMode::Linear;
    if (t == "none") return CalibrationMode::None;
    if (t == "addmean" || t == "add_mean" || t == "add-mean") return CalibrationMode::AddMean;
    return value_error("invalid calibration_mode '" + std::string(text) +
                       "', expected one of: linear, none, addmean");
}

}  // namespace tavrel::top
