// The mixed-model chunk scans on raw variant rows: each scan rotates its rows into the kinship eigenbasis block
// by block (rotate_rows.hpp) and runs on every rotated row the per-variant test of its twin on rotated rows
// (variant_tests.hpp): the REML test, or the fixed-ratio test at one λ. At most one block of rotated rows exists at
// a time. The rotation and the tests depend on nothing but the row, so the result is the same for every pool,
// thread count and block size.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/pool.hpp"
#include "stats/lmm_scan/rotate_rows.hpp"
#include "stats/lmm_scan/variant_tests.hpp"

namespace tavrel {

inline constexpr std::string_view kRemlSnpChunkShapeMessage = "snp_chunk must be (m_chunk, n)";
inline constexpr std::string_view kAssocSnpChunkShapeMessage = "snp_chunk must be (m, n)";
inline constexpr std::string_view kUtSquareMessage = "u_t must be (n, n) and row-major U^T";

// Row i of `out` (m × k, k = 3, or 4 with nullml) from raw row i by reml_variant_test, each search from the
// midpoint of [low, high]. Runs on `pool` (the default pool when null). MemoryError when the block buffer cannot
// be made; nothing else fails.
Status reml_raw_chunk_scan(const SpectralData& data, const RawRowBlocks& rows, const RemlVariantSearch& search,
                           std::optional<double> nullml, const PoolRef& pool, std::span<double> out);

// Row i of `out` (as above) from raw row i by fixed_ratio_variant_test against `null`.
Status fixed_ratio_raw_chunk_scan(const FixedRatioNull& null, const RawRowBlocks& rows, std::optional<double> nullml,
                                  const PoolRef& pool, std::span<double> out);

}  // namespace tavrel
