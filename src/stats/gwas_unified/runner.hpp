// gwas_packed_unified_to_tsv: a list of job dicts run one after another over one packed matrix, each job into its
// own association table through its model's route (routes.hpp), with "start"/"done" job events. Runs on the
// calling thread with the interpreter lock held between jobs; it polls no signals itself (the scans do).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "frame/python.hpp"
#include "math/bedmath/bedmath.hpp"
#include "stats/glm/scan.hpp"

namespace tavrel {

inline constexpr std::string_view kGwasNSamplesMessage = "n_samples must be > 0";
inline constexpr std::string_view kGwasJobsNotListMessage = "jobs must be a list of dict task objects";
inline constexpr std::string_view kGwasUnsupportedModelMessage =
    "jobs[{}] has unsupported model '{}'; expected one of: lm, lmm, fastlmm, farmcpu";

struct GwasPackedUnifiedToTsvArgs : PackedMatrixArgs, AssocTsvMeta {
    py::PyRef jobs;
    uint64_t step = 10000;
    uint64_t threads = 0;
    std::optional<py::PyRef> progress_callback;
    uint64_t progress_every = 0;
    std::optional<ArrayArg<int64_t>> row_indices;
};

// The list of result dicts, one per job in job order. Before any job runs, the jobs' output paths are compared:
// two jobs naming one file are refused (ValueError), since the later table would silently replace the earlier.
Result<py::PyRef> run_gwas_packed_unified_to_tsv(const GwasPackedUnifiedToTsvArgs& a);

}  // namespace tavrel
