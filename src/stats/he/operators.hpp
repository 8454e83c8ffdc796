// The operators of Haseman–Elston regression on the n training samples, none of them forming an n × n matrix: the
// projector P = I − X(X'X)⁻¹X' onto the complement of the intercept and the covariates, the per-marker
// standardisation, and the relationship matrix K = W'W / m_eff applied to vectors and to blocks of vectors by
// decoding marker blocks and accumulating two single-precision products.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/pool.hpp"

namespace tavrel {

struct CovariateProjection {
    std::vector<double> design;  // n × q, row-major: 1, then the covariates
    std::vector<double> factor;  // q × q Cholesky factor of X'X
    size_t n = 0;
    size_t q = 0;
};

struct ProjectionWorkspace {
    std::vector<double> rhs;
    std::vector<double> sol;
};

// x_cov: n·p_cov values, row-major, or absent.
Result<CovariateProjection> build_covariate_projection(size_t n, std::optional<std::span<const double>> x_cov,
                                                       size_t p_cov);
ProjectionWorkspace new_projection_workspace(size_t q);
// block (n × k row-major) ← P·block; vector ← P·vector.
Status project_mat_f32_in_place(const CovariateProjection& proj, std::span<float> block, size_t k,
                                ProjectionWorkspace& ws);
Status project_vec_f64_in_place(const CovariateProjection& proj, std::span<double> v, ProjectionWorkspace& ws);

struct RowStandardization {
    std::vector<float> mean;
    std::vector<float> inv_sd;
    uint64_t effective_markers = 0;
};

// The markers as the HE operators read them.
struct HeMarkerSource {
    const uint8_t* packed = nullptr;
    size_t packed_len = 0;
    uint64_t bytes_per_row = 0;
    uint64_t n_samples = 0;
    std::span<const uint8_t> row_flip;  // 0/1 per used row
    std::span<const float> row_maf;     // per used row
    std::span<const uint64_t> train_indices;
    bool identity = false;  // train_indices is 0 .. n_samples - 1
    const std::vector<uint64_t>* row_index = nullptr;  // used row -> packed row; null: the same
    uint64_t block_rows = 1;
    const uint8_t* codes = nullptr;  // BedByteLut codes
    // Filled by build_row_standardization_stats.
    const float* mean = nullptr;
    const float* inv_sd = nullptr;
};

// pool null: rows one after another on the calling thread.
Result<RowStandardization> build_row_standardization_stats(const HeMarkerSource& src, float eps, bool use_train_maf,
                                                           const PoolRef& pool);

struct GrmWorkspace {
    std::vector<float> decoded;
    std::vector<float> product;
};

struct GrmProductTimes {
    double decode = 0.0;
    double xmul = 0.0;
    double xtmul = 0.0;
};

// True when the chunked parallel row-major products are to be used for a block of `rows` markers.
bool use_rowmajor_parallel_kernel(size_t rows, size_t n, size_t k, const PoolRef& pool);

// out (n × k) = K·rhs.
Status apply_grm_to_mat_f32_with_workspace(const HeMarkerSource& src, std::span<const float> rhs, size_t k,
                                           float m_eff, const PoolRef& pool, GrmWorkspace& ws,
                                           GrmProductTimes* times, std::span<float> out);
Result<std::vector<float>> apply_grm_to_vec_f32_with_workspace(const HeMarkerSource& src,
                                                               std::span<const float> vec_in, float m_eff,
                                                               const PoolRef& pool, GrmWorkspace& ws,
                                                               GrmProductTimes* times);

}  // namespace tavrel
