// Randomized SVD of a sample subset of a packed genotype matrix (rsvd_packed_subset) and the two renormalisers of
// its sketches: modified Gram-Schmidt, and the scaled LU basis with a Gram-Schmidt fallback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/interact.hpp"

namespace tavrel::rsvd {

inline constexpr const char* kSubsetVarsumText = "invalid scaling denominator in packed subset RSVD";
inline constexpr const char* kPackedZeroRowsText = "packed matrix has zero SNP rows";

// The orthonormal basis of the rows × cols float32 sketch y (row-major) by modified Gram-Schmidt in double precision,
// two projection passes per column. A column that lies in the span of the earlier ones to rounding (the second pass
// halves its remainder, or the remainder is at most 1e-12 or 2^-24·‖y‖_F long) is left 0; the other columns are
// orthonormal to float32 rounding. A non-finite column fails ("QR normalization failed: near-dependent column at
// j={}").
Result<std::vector<float>> qr_normalize_mgs(std::span<const float> y, size_t rows, size_t cols);

enum class BasisKind { Orthonormal, Lu };
struct NormalizedBasis {
    std::vector<float> q;
    BasisKind kind = BasisKind::Orthonormal;
};
// The unit-column lower factor of y's partially pivoted LU (rows unpermuted), or the Gram-Schmidt basis when the
// pivots are small or spread over more than eight orders of magnitude or a column cannot be scaled.
Result<NormalizedBasis> lu_normalize_with_qr_fallback(std::span<const float> y, size_t rows, size_t cols);

struct PackedSubsetInput {
    const uint8_t* packed = nullptr;  // m rows of bpr bytes, one block
    size_t packed_len = 0;
    size_t m = 0;
    size_t bpr = 0;
    std::span<const uint64_t> samples;  // the selected samples, in order, repeats kept
};

struct PackedSubsetRsvdResult {
    std::vector<float> eigvals;   // c
    std::vector<float> eigvecs;   // n_sel × c
    std::vector<float> row_maf;   // m
    std::vector<uint8_t> row_flip;  // m
    size_t c = 0;
};

// The lock-free core of rsvd_packed_subset; polls Ctrl+C through `inter` on the calling thread.
Result<PackedSubsetRsvdResult> packed_subset_rsvd(const PackedSubsetInput& in, uint64_t k, uint64_t seed,
                                                  uint64_t power, float tol, size_t tile, Interaction& inter);

}  // namespace tavrel::rsvd
