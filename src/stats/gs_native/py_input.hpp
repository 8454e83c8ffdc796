// The NumPy arrays of the genomic-prediction input stage and their hand-over to plain C++ (Python side only).
#pragma once

#include <optional>
#include <string>

#include "frame/ndarray.hpp"
#include "stats/gs_native/input.hpp"

namespace tavrel {

// The arrays of rrblup_pcg_bed / gblup_reml_packed_bed / he_pcg_bed (GBLUP has no payload, HE no test or local
// indices: those stay None).
struct PredictionArrays {
    py::ArrayRO<int64_t, 1> train_sample_indices;
    py::ArrayRO<double, 1> y_train;
    std::optional<py::ArrayRO<int64_t, 1>> test_sample_indices;
    std::optional<py::ArrayRO<int64_t, 1>> train_pred_local_indices;
    std::optional<py::ArrayRO<bool, 1>> site_keep;
    std::optional<py::ArrayRO<uint8_t, 2>> packed;
    std::optional<py::ArrayRO<float, 1>> maf;
    std::optional<py::ArrayRO<bool, 1>> row_flip;
    // A row-major copy of a strided `packed`, kept for the call.
    py::ArrayRO<uint8_t, 2>::RowMajor packed_rows;
};

// The index arrays must be contiguous (TypeError "The given array is not contiguous"); every other array is copied
// (packed only when strided). Runs with the interpreter lock held.
Result<PredictionSourceArgs> prediction_source_args(PredictionArrays& a, const std::string& prefix,
                                                    uint64_t packed_n_samples);

}  // namespace tavrel
