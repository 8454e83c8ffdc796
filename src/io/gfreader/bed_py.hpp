// In-process entries of the packed BED loaders for other subsystems' Python adapters: the loaded or prepared
// matrix as NumPy arrays. Call with the interpreter lock held; the file work runs with it released.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "frame/python.hpp"

namespace tavrel {

struct PackedBedArrays {
    py::PyRef packed;       // uint8 (n_snps, bytes_per_snp)
    py::PyRef row_missing;  // float32 (n_snps,)
    py::PyRef row_maf;
    py::PyRef row_sd;
    uint64_t n_samples = 0;
};

// The result of load_bed_2bit_packed (RuntimeError with the engine's message on failure).
Result<PackedBedArrays> load_packed_bed_arrays(const std::string& prefix);

struct PreparedBedArrays {
    py::PyRef packed;       // uint8 (kept, bytes_per_snp)
    py::PyRef row_missing;  // float32 (kept,)
    py::PyRef row_maf;
    py::PyRef row_sd;
    py::PyRef row_flip;   // bool (kept,)
    py::PyRef site_keep;  // bool (n_snps,)
    uint64_t n_samples = 0;
    uint64_t n_snps = 0;
};

// The result of prepare_bed_2bit_packed: ValueError for the threshold checks, RuntimeError otherwise.
Result<PreparedBedArrays> prepare_packed_bed(const std::string& prefix, float maf_threshold, float max_missing_rate,
                                             float het_threshold, bool snps_only);

}  // namespace tavrel
