// The linear-model scans' argument handling shared by their Python entries, and the implementation of
// glmf32_packed_assoc_to_tsv, which the unified GWAS runner also calls for its "lm" jobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/convert.hpp"
#include "frame/ndarray.hpp"
#include "stats/glm/scan.hpp"

namespace tavrel {

// A packed matrix argument with its per-row arrays, bound for one call.
struct PackedLmArgs {
    std::span<const double> y;
    py::ArrayRO<uint8_t, 2>::RowMajor packed;
    std::vector<uint64_t> row_selection;
    PackedLmRows rows;
};

// "X.n_rows must equal len(y)", then (with ixx) "ixx must be (q0,q0)".
Status check_design_shapes(const py::ArrayRO<double, 2>& x, size_t n, const py::ArrayRO<double, 2>* ixx);
// Row-major copies of the design; ixx computed by QR when absent.
Result<LmDesign> design_from_arrays(std::span<const double> y, const py::ArrayRO<double, 2>& x,
                                    const py::ArrayRO<double, 2>* ixx);
// The packed-matrix checks in their order: n_samples, y contiguous, row width, row_flip and row_maf contiguous,
// row_indices, the lengths of row_flip and row_maf against the selected rows.
Result<PackedLmArgs> bind_packed_lm_args(const py::ArrayRO<double, 1>& y, const py::ArrayRO<uint8_t, 2>& packed,
                                         uint64_t n_samples, const py::ArrayRO<bool, 1>& row_flip,
                                         const py::ArrayRO<float, 1>& row_maf,
                                         const std::optional<py::ArrayRO<int64_t, 1>>& row_indices);
// The sample selection: sample_indices (validated) or every sample, whose length must be len(y).
Status bind_packed_samples(PackedLmArgs& a, uint64_t n_samples,
                           const std::optional<py::ArrayRO<int64_t, 1>>& sample_indices);

// glmf32_packed_assoc_to_tsv: checks, set-up and the scan; returns the rows written. Runs with the interpreter
// lock held and releases it for the scan.
Result<uint64_t> run_glmf32_packed_assoc_to_tsv(
    const py::ArrayRO<double, 1>& y, const py::ArrayRO<double, 2>& x, const std::optional<py::ArrayRO<double, 2>>& ixx,
    const py::ArrayRO<uint8_t, 2>& packed, uint64_t n_samples, const py::ArrayRO<bool, 1>& row_flip,
    const py::ArrayRO<float, 1>& row_maf, std::vector<std::string> chrom, std::vector<int64_t> pos,
    std::vector<std::string> allele0, std::vector<std::string> allele1, const std::string& out_tsv,
    const std::optional<py::ArrayRO<int64_t, 1>>& sample_indices,
    const std::optional<py::ArrayRO<int64_t, 1>>& row_indices, uint64_t step, uint64_t threads,
    const std::optional<py::PyAny>& progress_callback, uint64_t progress_every);

}  // namespace tavrel
