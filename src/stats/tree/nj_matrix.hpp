// Exact neighbour joining of a distance matrix given by the caller (nj_newick_from_distance_matrix): the
// preparation of the caller's matrix and the join loop, on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/cpu.hpp"
#include "base/error.hpp"
#include "stats/tree/distance.hpp"

namespace tavrel::tree {

inline constexpr std::string_view kMsgNeedTwoSamples = "need at least 2 samples to build a tree";
inline constexpr std::string_view kMsgMatrixNotSquare = "distance matrix must be square, got {}x{}";
inline constexpr std::string_view kMsgSampleIdsMismatch = "sample_ids length mismatch: got {}, expected {}";
inline constexpr std::string_view kMsgMaxTaxaZero = "max_taxa must be > 0";
inline constexpr std::string_view kMsgDistanceNjTooMany = "n_samples={} exceeds max_taxa={}; distance-NJ is O(N^3)";
inline constexpr std::string_view kMsgDiagonalNotFinite = "distance matrix diagonal has NaN/Inf at ({},{})";
inline constexpr std::string_view kMsgBothNotFinite =
    "distance matrix has NaN/Inf in both directions at ({}, {}) and ({}, {})";
inline constexpr std::string_view kMsgInvalidAfterSymmetrization =
    "distance matrix has invalid value after symmetrization at ({}, {})";
inline constexpr std::string_view kMsgMatrixSizeMismatch = "distance matrix size does not match sample_ids length";
inline constexpr std::string_view kMsgNjIndexMismatch = "distance-matrix NJ internal index mismatch";
inline constexpr std::string_view kMsgNjNotTwoActive = "distance-matrix NJ failed to end with exactly 2 active nodes";
inline constexpr std::string_view kMsgNoValidPair = "failed to build NJ tree: no valid pair found";

// The two inner loops of the square-matrix join scans, with a scalar reference and an AVX2 variant that give the
// same bits.
struct NjRowKernels {
    // r[s] = (((r[s] + rows[0][s]) + rows[1][s]) + ...) for s in [0, m), `count` rows (1 to 4).
    void (*add_rows)(double* r, const double* const* rows, size_t count, size_t m);
    // For y in [begin, end): q = D * k - r[first] - r[second] (left to right) with D = row[y] and `first` the
    // smaller of the nodes nx and node[y]. Returns the smallest q (NaN never counts; +inf when there is none),
    // with a zero always unsigned.
    double (*q_row)(const double* row, const double* r, const size_t* node, size_t begin, size_t end, double k,
                    double rx, size_t nx);
};
void nj_add_rows_scalar(double* r, const double* const* rows, size_t count, size_t m);
void nj_add_rows_avx2(double* r, const double* const* rows, size_t count, size_t m);
double nj_q_row_scalar(const double* row, const double* r, const size_t* node, size_t begin, size_t end, double k,
                       double rx, size_t nx);
double nj_q_row_avx2(const double* row, const double* r, const size_t* node, size_t begin, size_t end, double k,
                     double rx, size_t nx);
// One Q of the scans, as q_row computes it.
inline double nj_pair_q(double dist, double k, double r_first, double r_second) {
    return (dist * k - r_first) - r_second;
}
extern const KernelVariant<NjRowKernels> kNjRowVariants[2];

// A float64 matrix through byte strides (any layout).
struct DistanceMatrixView {
    const char* data = nullptr;
    size_t rows = 0, cols = 0;
    ptrdiff_t row_stride = 0, col_stride = 0;
    double at(size_t i, size_t j) const {
        double v;
        __builtin_memcpy(&v, data + static_cast<ptrdiff_t>(i) * row_stride + static_cast<ptrdiff_t>(j) * col_stride,
                         sizeof v);
        return v;
    }
};

struct NjNewickFromDistanceMatrixArgs {
    DistanceMatrixView dist;
    std::vector<std::string> sample_ids;
    uint64_t max_taxa = 20000;
};

// The checks of the caller's matrix and its symmetric, finite, non-negative form (zero diagonal).
Result<SquareDistanceStore> prepare_distance_matrix(const DistanceMatrixView& dist, size_t n_names,
                                                    uint64_t max_taxa);

// The exact join loop; the Newick text with its final ";". Fails with "failed to build NJ tree: no valid pair
// found" when the chosen pair's Q is not finite (overflowing row sums, for one). The row sums are those of a pair
// walk over the active list in every round; `carried_sums` = false computes them all in every round instead of
// carrying them from join to join (the same tree, slower; for tests).
Result<std::string> distance_matrix_nj(SquareDistanceStore d, std::vector<std::string> names,
                                       bool carried_sums = true);

Result<std::string> run_nj_newick_from_distance_matrix(NjNewickFromDistanceMatrixArgs& a);

}  // namespace tavrel::tree
