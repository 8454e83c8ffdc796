// FarmCPU on the packed genotype matrix: the entry's checks and derived settings, and the driver that alternates
// the multi-covariate marker scan with the REM choice of new pseudo-QTNs and their SUPER pruning until the list
// repeats, then scans once more and writes the association table (and, on request, the pseudo-QTN table).
//
// The driver runs without the interpreter lock; it reaches Python only through the Interaction, at the report that
// ends every iteration (Ctrl+C is checked there with a callback, and polled, spaced by time, without one) and once
// more before the tables are written (always checked). Every parallel step keeps a fixed order, so the tables do not depend on `threads`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/interact.hpp"
#include "base/pool.hpp"
#include "math/bedmath/bedmath.hpp"

namespace tavrel {

// ---- messages ---------------------------------------------------------------------------------------------------

inline constexpr std::string_view kMsgFarmCpuThreshold = "threshold must be finite and > 0";
inline constexpr std::string_view kMsgFarmCpuEmptyY = "empty phenotype vector";
inline constexpr std::string_view kMsgFarmCpuNoMarkers = "empty packed marker matrix";

// ---- arguments --------------------------------------------------------------------------------------------------

// A float64 matrix in row-major order (a view).
struct FarmCpuMatrix {
    std::span<const double> values;
    size_t rows = 0;
    size_t cols = 0;
};

// The arguments of farmcpu_packed_to_tsv (the packed matrix group: packed, n_samples, row_flip, row_maf and the
// optional sample_indices).
struct FarmcpuPackedToTsvArgs : PackedMatrixArgs {
    ArrayArg<double> y;
    FarmCpuMatrix x_cov;
    std::vector<std::string> chrom;
    std::vector<int64_t> pos;
    std::vector<std::string> allele0, allele1;
    std::string out_tsv;
    std::optional<ArrayArg<int64_t>> row_indices;
    double threshold = 0.05;
    uint64_t max_iter = 30;
    std::optional<uint64_t> qtn_bound;
    uint64_t nbin = 5;
    std::optional<std::vector<double>> szbin;  // absent: kFarmCpuDefaultBinSizes
    uint64_t threads = 0;
    std::optional<std::string> pseudo_tsv;
};

// (m, q, q): the markers written and the final number of pseudo-QTNs (twice).
using FarmCpuResult = std::tuple<uint64_t, uint64_t, uint64_t>;

// The checks in their order, the derived settings, then the driver. Used by the Python entry and by the GWAS
// driver's FarmCPU jobs; nothing is written when a check fails. After the argument checks, NaN or inf in y or
// x_cov is a ValueError naming it; the scans and REM scores then run on the column space of [1, x_cov] and y's
// residual on it (FarmCpuRun::x0), so a trait [1, x_cov] explains to rounding selects no pseudo-QTN and tests no
// marker (p = 1 in every row, as for an exactly constant trait).
Result<FarmCpuResult> run_farmcpu_packed_to_tsv(const FarmcpuPackedToTsvArgs& a, Interaction& inter);

// ---- derived settings ---------------------------------------------------------------------------------------

inline constexpr int64_t kFarmCpuDefaultBinSizes[] = {500000, 5000000, 50000000};
inline constexpr double kFarmCpuDefaultSzbin[] = {500000.0, 5000000.0, 50000000.0};

// qtn_bound when given, else 1 for n < 3 and floor(sqrt(n / log10 n)) otherwise (saturating); at least 1.
uint64_t farmcpu_qtn_bound(uint64_t n, std::optional<uint64_t> qtn_bound);
// The lead counts are farmcpu_lead_counts (math/farmcpu/rem.hpp).
// The finite positive values rounded half away from zero, saturated to int64 and raised to 1, in order; the
// default sizes when none is left.
std::vector<int64_t> sanitize_bin_sizes(std::span<const double> szbin);
// rank(chrom[i]) * 10^12 + pos[i], saturating; ranks from the byte-wise order of the distinct names.
std::vector<int64_t> farmcpu_global_positions(std::span<const std::string> chrom, std::span<const int64_t> pos);

// ---- the run ------------------------------------------------------------------------------------------------

// The read-only inputs of the driver (views into the call's arguments, the base design and y by their column
// space), plus the final pseudo-QTN list.
struct FarmCpuRun {
    uint64_t max_iter = 1;
    // The base design by its column space: an orthonormal basis (n × q0 row-major) of the columns [1, x_cov], in
    // the place of those columns in every scan and REM score; q0 is its rank. The pseudo-QTN columns follow it.
    std::vector<double> x0;
    size_t n = 0;
    size_t q0 = 0;
    size_t x0_columns = 0;  // 1 + the caller's covariate columns, what the sample count is checked against
    std::vector<uint64_t> pseudo_qtns;  // written by the driver
    const uint8_t* packed = nullptr;    // M × B row-major
    size_t packed_rows = 0;             // M
    size_t bytes_per_row = 0;           // B
    std::optional<std::vector<uint64_t>> row_selection;
    std::vector<uint64_t> samples;  // length n, each < n_samples
    const bool* row_flip = nullptr;
    const float* row_maf = nullptr;
    std::vector<double> y;  // the phenotype's residual on x0 (exactly 0 when [1, x_cov] explains it to rounding)
    uint64_t n_samples = 0;
    uint64_t threads = 0;
    size_t m = 0;
    double marker_threshold = 0.0;
    std::vector<int64_t> bin_sizes;
    std::vector<uint64_t> lead_counts;
    std::vector<int64_t> global_positions;
    PoolRef pool;
    std::string out_tsv;
    std::optional<std::string> pseudo_tsv;
    std::span<const std::string> chrom, allele0, allele1;
    std::span<const int64_t> pos;
};

// The iterations, the final scan and the tables. On success run.pseudo_qtns holds the final list.
Status farmcpu_driver(FarmCpuRun& run, Interaction& inter);

}  // namespace tavrel
