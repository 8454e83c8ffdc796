/*
 * Builds a PredictionInput from one of two genotype sources: a packed matrix passed in by the
 * caller, or a BED file loaded from a prefix, with the flip mask computed from it. It then checks
 * the row count, the row width and the length of every per-row array. site_keep turns into row
 * indices with the matching MAF and flip values gathered. Train, test and local indices and the
 * finite phenotypes are checked after that. The file also holds helpers that standardise rows by
 * MAF, centre and rescale phenotypes, test whether y is fit by the intercept alone, and parse
 * integer environment values.
 */
#include "stats/gs_native/input.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/env.hpp"
#include "io/gfreader/bed_load.hpp"
#include "math/bedmath/bedmath.hpp"
#include "math/linalg/linalg.hpp"
#include "math/linalg/qr.hpp"
#include "stats/packed/packed.hpp"

namespace tavrel {

namespace {

Error payload_error(std::string_view entry, std::string_view what) {
    return runtime_error(std::string(entry) + ": packed payload path requires " + std::string(what));
}

Error length_mismatch(std::string_view name, size_t got, uint64_t expected) {
    return runtime_error(std::string(name) + " length mismatch: got " + std::to_string(got) + ", expected " +
                         std::to_string(expected));
}

// [0, 0.5]; NaN stays NaN.
float clamp_maf(float p) {
    // NaN fails both comparisons and is returned as is.
    if (p < 0.0f) return 0.0f;
    if (p > 0.5f) return 0.5f;
    return p;
}

}  // namespace

// True only for exactly 0, 1, …, n_samples−1: with n = 3, {0,1,2} is true and {0,2,1} is false.
bool subset_in_order(std::span<const uint64_t> indices, uint64_t n_samples) {
    if (indices.size() != n_samples) return false;
    for (size_t i = 0; i < indices.size(); ++i)
        if (indices[i] != i) return false;
    return true;
}

SampleSubset make_sample_subset(std::vector<uint64_t> indices, uint64_t n_samples) {
    SampleSubset s;
    s.in_order = subset_in_order(indices, n_samples);
    s.sample_indices = std::move(indices);
    return s;
}

Result<PredictionInput> prepare_prediction_input(PredictionSourceArgs& args, const PredictionStageOptions& opt) {
    PredictionInput in;
    std::vector<float> maf;
    std::vector<uint8_t> flip;
    // Any one payload field selects payload mode; a missing field is then an error rather than a
    // fallback to loading the prefix.
    const bool payload = args.has_packed || args.maf || args.row_flip || args.packed_n_samples != 0;
    size_t rows = 0, cols = 0;
    if (payload) {
        if (!args.has_packed) return payload_error(opt.entry_name, "`packed` argument.");
        if (!args.maf) return payload_error(opt.entry_name, "`maf` argument.");
        if (!args.row_flip) return payload_error(opt.entry_name, "`row_flip` argument.");
        if (args.packed_n_samples == 0) return payload_error(opt.entry_name, "packed_n_samples > 0.");
        in.n_samples = args.packed_n_samples;
        in.packed = args.packed;
        rows = args.packed_rows;
        cols = args.packed_cols;
        maf = std::move(*args.maf);
        flip = std::move(*args.row_flip);
    } else {
        TV_ASSIGN(PackedBedLoad load, run_load_bed_2bit_packed(BedPrefixArgs{args.prefix}));
        in.n_samples = load.n_samples;
        rows = load.n_snps;
        cols = load.bytes_per_snp;
        maf = std::move(load.row_maf);
        in.owned_packed = std::move(load.packed);
        in.packed = in.owned_packed.data();
        if (rows > 0) {
            TV_ASSIGN(flip, compute_row_flip_mask(in.packed, rows, cols, in.n_samples));
        }
    }
    // The row width follows from the sample count alone, and the given width must match it.
    in.bytes_per_row = packed_bytes_per_row(in.n_samples);
    in.n_rows = rows;

    if (rows == 0) return runtime_error(std::string(kMsgNoSnpRows));
    if (cols != in.bytes_per_row)
        return runtime_error("packed second dimension mismatch: got " + std::to_string(cols) + ", expected " +
                             std::to_string(in.bytes_per_row));
    if (maf.size() != rows) return length_mismatch("maf", maf.size(), rows);
    if (flip.size() != rows) return length_mismatch("row_flip", flip.size(), rows);

    if (args.site_keep) {
        const std::vector<uint8_t>& keep = *args.site_keep;
        if (keep.size() != rows) return length_mismatch("site_keep", keep.size(), rows);
        std::vector<uint64_t> kept;
        for (size_t r = 0; r < rows; ++r)
            if (keep[r]) kept.push_back(r);
        if (kept.empty()) return runtime_error(std::string(kMsgNoSnpsAfterKeep));
        // When every site is kept, row_indices stays empty: the rows are used in place, and the
        // MAF is never clamped.
        if (kept.size() != rows) {
            in.row_maf.resize(kept.size());
            in.row_flip.resize(kept.size());
            for (size_t k = 0; k < kept.size(); ++k) {
                in.row_maf[k] = opt.clamp_masked_maf ? clamp_maf(maf[kept[k]]) : maf[kept[k]];
                in.row_flip[k] = flip[kept[k]] ? 1 : 0;
            }
            in.row_indices = std::move(kept);
        }
    }
    if (!in.row_indices) {
        in.row_maf = std::move(maf);
        in.row_flip = std::move(flip);
        // Flags are normalised to 0 or 1 to match the masked branch.
        for (auto& f : in.row_flip) f = f ? 1 : 0;
    }
    in.m = in.row_maf.size();

    TV_ASSIGN(auto train, validate_indices(args.train_sample_indices, in.n_samples, "train_sample_indices"));
    if (train.empty()) return runtime_error(std::string(kMsgTrainEmpty));
    if (args.y_train.size() != train.size()) return length_mismatch("y_train", args.y_train.size(), train.size());
    for (double v : args.y_train)
        if (!std::isfinite(v)) return runtime_error(std::string(kMsgYTrainNonFinite));
    const size_t n_train = train.size();
    in.train = make_sample_subset(std::move(train), in.n_samples);
    in.y_train = std::move(args.y_train);

    if (args.test_sample_indices) {
        TV_ASSIGN(auto test, validate_indices(*args.test_sample_indices, in.n_samples, "test_sample_indices"));
        in.test = make_sample_subset(std::move(test), in.n_samples);
    }
    if (args.train_pred_local_indices) {
        // Local indices point into the training list, so their bound is n_train and not n_samples.
        TV_ASSIGN(auto local, validate_indices(*args.train_pred_local_indices, n_train, "train_pred_local_indices"));
        in.train_pred_local_indices = std::move(local);
    }
    return in;
}

// Mean 2p and variance 2p(1−p); for p = 0.5, v = 0.5 and inv_sd ≈ 1.414. A NaN or tiny variance
// gives inv_sd 0, and such a row does not count in m_eff.
RowStandardisation standardize_rows_from_maf(std::span<const float> row_maf, double std_eps) {
    const float threshold = static_cast<float>(std::max(std_eps, 1e-12));
    RowStandardisation out;
    out.row_mean.resize(row_maf.size());
    out.row_inv_sd.resize(row_maf.size());
    for (size_t k = 0; k < row_maf.size(); ++k) {
        const float p = clamp_maf(row_maf[k]);
        out.row_mean[k] = 2.0f * p;
        float v = (1.0f - p) * (2.0f * p);
        if (!(v >= 0.0f)) v = 0.0f;
        if (v > threshold) {
            out.row_inv_sd[k] = 1.0f / std::sqrt(v);
            ++out.m_eff;
        } else {
            out.row_inv_sd[k] = 0.0f;
        }
    }
    return out;
}

CentredPhenotype centre_phenotype(std::span<const double> y_train) {
    CentredPhenotype c;
    double sum = 0.0;
    for (double v : y_train) sum += v;
    // An empty phenotype gets mean 0 and an empty centred vector.
    c.y_mean = y_train.empty() ? 0.0 : sum / static_cast<double>(y_train.size());
    c.y_centred.resize(y_train.size());
    for (size_t i = 0; i < y_train.size(); ++i) c.y_centred[i] = static_cast<float>(y_train[i] - c.y_mean);
    return c;
}

double phenotype_mean(std::span<const double> y) {
    if (y.empty()) return 0.0;
    double sum = 0.0;
    for (double v : y) sum += v;
    return sum / static_cast<double>(y.size());
}

// The unit is the root mean square of the deviations from `centre`: deviations ±8 give k = 3,
// scaled t = ±1, rms = 1 and unit 8.
double phenotype_unit(std::span<const double> y, double centre) {
    double amax = 0.0;
    for (double v : y) amax = std::max(amax, std::fabs(v - centre));
    if (!(std::isfinite(amax) && amax > 0.0)) return 1.0;
    // The deviations over 2^k, k the exponent of the largest: in [1, 2) at most, so their squares neither overflow
    // nor all underflow; the root mean square of the scaled values lies in (0, 2).
    const int k = std::ilogb(amax);
    double ss = 0.0;
    for (double v : y) {
        const double t = std::ldexp(v - centre, -k);
        ss += t * t;
    }
    const double rms = std::sqrt(ss / static_cast<double>(y.size()));
    const double unit = std::ldexp(rms, k);
    // A unit that is zero, subnormal or infinite falls back to 1.
    return std::isnormal(unit) ? unit : 1.0;
}

void scale_phenotype(std::span<double> y, double unit) {
    if (unit == 1.0) return;
    for (double& v : y) v /= unit;
}

bool phenotype_is_intercept_exact(std::span<const double> y) {
    const std::vector<double> ones(y.size(), 1.0);
    // True when the least-squares fit on a column of ones leaves a rounding-level residual, that
    // is, when y is constant up to rounding.
    return least_squares_residual_vanishes(ones, y, y.size(), 1);
}

// Surrounding whitespace and one leading '+' are allowed, then digits only: "+42" gives 42, while
// "-1", "" and "4x" give nothing.
std::optional<uint64_t> parse_env_usize(std::string text) {
    std::string_view s = trim_unicode_ws(text);
    if (s.empty()) return std::nullopt;
    if (s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(ch - '0');
        // v·10 + d fits exactly when v ≤ ⌊(UINT64_MAX − d)/10⌋, so this test rejects overflow
        // before the multiply.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace tavrel
