/*
 * Runs FarmCPU's per-marker least-squares scan over packed genotypes and turns a likelihood-ratio
 * statistic into a p-value. packed_assoc_scan first validates the shapes in a fixed order. It then
 * computes X'y and y'y once and shares them with every marker through LmFixed, fills an m × (q +
 * 3) matrix with NaN, and describes the packed rows and sample positions. Finally it hands all
 * markers to run_packed_glm_scan as one chunk for the pool.
 */
#include "stats/assoc/scan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/checked.hpp"
#include "base/pool.hpp"
#include "math/linalg/linalg.hpp"
#include "stats/glm/scan.hpp"

namespace tavrel {

std::string lm_core_too_small_text(size_t n, size_t q) {
    return "n too small for LM core: n=" + std::to_string(n) + ", q=" + std::to_string(q);
}

Result<ScanMatrix> packed_assoc_scan(std::span<const double> y, std::span<const double> x,
                                     std::span<const double> ixx, const PackedMarkerSource& markers,
                                     uint64_t n_samples, uint64_t threads) {
    const size_t n = y.size();
    if (n == 0) return runtime_error(std::string(kMsgScanEmptyY));
    if (markers.sample_idx.size() != n) return runtime_error(std::string(kMsgScanSampleIdxLength));
    if (n_samples == 0) return runtime_error(std::string(kMsgScanNSamplesZero));
    const size_t bps = markers.bytes_per_snp;
    if (bps == 0) return runtime_error(std::string(kMsgScanInvalidPackedShape));
    if (markers.packed.size() % bps != 0) return runtime_error(std::string(kMsgScanPackedNotDivisible));
    // m is the lookup length when a lookup exists, otherwise the packed byte count divided by
    // bytes per row. For example, 30 bytes at 3 per row gives 10 markers.
    const size_t m = markers.row_lookup ? markers.row_lookup->size() : markers.packed.size() / bps;
    if (markers.row_flip.size() != m || markers.row_maf.size() != m)
        return runtime_error(std::string(kMsgScanRowArraysLength));
    // q comes from integer division and is confirmed exactly on the next line. For example, n = 5
    // with 12 values of x gives q = 2, and 10 ≠ 12 is refused.
    const size_t q = x.size() / n;
    if (x.size() != n * q) return runtime_error(std::string(kMsgScanXShape));
    if (ixx.size() != q * q) return runtime_error(std::string(kMsgScanIxxShape));
    // A marker test needs at least one residual degree of freedom beyond q columns plus the
    // marker. For example, n = 4 and q = 3 is refused.
    if (n <= q + 1) return runtime_error(lm_core_too_small_text(n, q));

    std::vector<double> xty;
    double yty = 0.0;
    lm_xty_yty(y, x, q, xty, yty);
    // LmFixed holds raw pointers into y, x, ixx and xty, so all four must outlive
    // run_packed_glm_scan.
    const LmFixed fixed{n, q, y.data(), x.data(), ixx.data(), xty.data(), yty};

    // The columns are beta, se, q design-column p-values and the marker p-value.
    const size_t cols = q + 3;
    TV_ASSIGN(const size_t elems, buffer_elems(m, cols, "scan matrix"));
    TV_ASSIGN(std::vector<double> out, try_alloc_vector<double>(elems, "scan matrix"));
    // Rows the kernel leaves untouched stay NaN.
    std::fill(out.begin(), out.end(), std::numeric_limits<double>::quiet_NaN());
    TV_ASSIGN(const PoolRef pool, pool_for_threads(threads));

    PackedLmRows rows;
    rows.packed = markers.packed.data();
    rows.bytes_per_row = bps;
    rows.n_samples = n_samples;
    // When the sample list is the full set, no position table is built.
    rows.all_samples = is_all_samples(markers.sample_idx, n_samples);
    if (!rows.all_samples) {
        TV_ASSIGN(rows.positions, make_sample_positions(markers.sample_idx));
    }
    rows.row_indices = markers.row_lookup ? markers.row_lookup->data() : nullptr;
    rows.rows = m;
    rows.row_flip = markers.row_flip.data();
    rows.row_maf = markers.row_maf.data();
    // One chunk: the markers are split among the pool's workers, each with its own scratch.
    PackedScanControl ctl;
    // Taking max(m, 1) keeps the step non-zero when there are no markers.
    ctl.step = std::max<size_t>(m, 1);
    run_packed_glm_scan(fixed, rows, ctl, out.data(), pool);
    return ScanMatrix{std::move(out), m, cols};
}

double chi2_1df_sf(double x) {
    if (!(x > 0.0) || !std::isfinite(x)) return 1.0;
    // For example, x = 3.84 gives about 0.05. NaN, zero, negative and infinite inputs return 1,
    // and results are clamped into [kMinPValue, 1].
    const double p = std::erfc(std::sqrt(x / 2.0));
    if (!std::isfinite(p)) return 1.0;
    return std::min(1.0, std::max(kMinPValue, p));
}

}  // namespace tavrel
