// The marker input shared by the genomic-prediction entries (rrBLUP, GBLUP, Haseman–Elston): a PLINK prefix or a
// packed payload becomes a marker table with its per-row MAF and flip, masked by site_keep; the training and test
// samples and the training phenotype are tested. rrBLUP also standardises each kept marker from its MAF and
// centres the phenotype here; the other entries standardise in their own modules.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/uninit.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgNoSnpRows = "No SNP rows found in BED input.";
inline constexpr std::string_view kMsgNoSnpsAfterKeep = "No SNPs remained after applying site_keep mask.";
inline constexpr std::string_view kMsgTrainEmpty = "train_sample_indices must not be empty.";
inline constexpr std::string_view kMsgYTrainNonFinite = "y_train contains non-finite values.";

// Sample positions in the order of the design's rows; in_order when they are exactly 0 .. n_samples - 1.
struct SampleSubset {
    std::vector<uint64_t> sample_indices;
    bool in_order = false;
    size_t size() const { return sample_indices.size(); }
};

// True exactly when `indices` is 0, 1, ..., n_samples - 1.
bool subset_in_order(std::span<const uint64_t> indices, uint64_t n_samples);
SampleSubset make_sample_subset(std::vector<uint64_t> indices, uint64_t n_samples);

// The arguments of the stage as plain C++ values. `packed` points at a row-major copy of the payload when the
// caller's array was strided. Absent optional arrays are nullopt.
struct PredictionSourceArgs {
    std::string prefix;
    const uint8_t* packed = nullptr;  // payload rows, row-major, packed_rows × packed_cols bytes
    bool has_packed = false;
    size_t packed_rows = 0, packed_cols = 0;
    uint64_t packed_n_samples = 0;
    std::optional<std::vector<float>> maf;
    std::optional<std::vector<uint8_t>> row_flip;  // 0/1
    std::optional<std::vector<uint8_t>> site_keep;  // 0/1
    std::span<const int64_t> train_sample_indices;
    std::vector<double> y_train;
    std::optional<std::span<const int64_t>> test_sample_indices;
    std::optional<std::span<const int64_t>> train_pred_local_indices;
};

struct PredictionStageOptions {
    std::string_view entry_name;  // used only in the payload messages
    bool clamp_masked_maf = true;  // rrBLUP and GBLUP clamp the masked MAFs to [0, 0.5]; HE copies them
};

struct PredictionInput {
    UninitVector<uint8_t> owned_packed;  // the loaded fileset in prefix mode
    const uint8_t* packed = nullptr;     // n_rows × bytes_per_row, row-major
    uint64_t n_samples = 0;
    uint64_t bytes_per_row = 0;
    uint64_t n_rows = 0;
    std::optional<std::vector<uint64_t>> row_indices;  // kept rows, ascending; absent when none is dropped
    uint64_t m = 0;
    std::vector<float> row_maf;   // per kept row
    std::vector<uint8_t> row_flip;  // per kept row, 0/1
    SampleSubset train;
    std::vector<double> y_train;
    SampleSubset test;
    std::optional<std::vector<uint64_t>> train_pred_local_indices;
};

// Steps 1 to 7 of the stage, the first failing test ending the call (RuntimeError; the loader's errors unchanged).
Result<PredictionInput> prepare_prediction_input(PredictionSourceArgs& args, const PredictionStageOptions& opt);

struct RowStandardisation {
    std::vector<float> row_mean;
    std::vector<float> row_inv_sd;
    uint64_t m_eff = 0;
};
// Mean 2p and inverse standard deviation 1/sqrt(2p(1-p)) (0 at or below max(std_eps, 1e-12)) in float32, p the
// MAF clamped to [0, 0.5].
RowStandardisation standardize_rows_from_maf(std::span<const float> row_maf, double std_eps);

struct CentredPhenotype {
    double y_mean = 0.0;
    std::vector<float> y_centred;
};
CentredPhenotype centre_phenotype(std::span<const double> y_train);

// ---- the phenotype's own scale ---------------------------------------------------------------------------------
// The fits work on y divided by its unit and scale their results back (variances by unit², effects and predictions
// by unit), so that no floor or threshold inside them depends on the units y is given in. The unit is the root mean
// square of y's deviations from its fit (the mean, or the covariates), so y · c divided by its unit is y divided by
// its own up to double rounding: the single-precision copies of the two are the same, and so are the solves.

// The root mean square of y - centre, or 1 when that is 0 or not finite. Computed without overflow or underflow for
// any finite y (the deviations are first brought near 1 by a power of two); the unit is a normal number.
double phenotype_unit(std::span<const double> y, double centre);
// The mean of y (sum in index order over the count); 0 for an empty y.
double phenotype_mean(std::span<const double> y);
// y divided by `unit`, in place.
void scale_phenotype(std::span<double> y, double unit);

// Whether the intercept explains y up to rounding (least_squares_residual_vanishes on the design 1): its deviations
// are then rounding noise, and a fit takes y as exactly constant.
bool phenotype_is_intercept_exact(std::span<const double> y);

// An unsigned decimal setting: trimmed of white space, one optional leading '+', digits only, no overflow.
std::optional<uint64_t> parse_env_usize(std::string text);

}  // namespace tavrel
