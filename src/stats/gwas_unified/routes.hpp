// The four routes of the unified GWAS runner: each reads its model's keys from a job dict and calls the packed
// scan behind the model's stand-alone table entry (no check of its own besides the kinds of the values), then adds
// the scan's results to the job's result dict. Runs on the calling thread with the interpreter lock held; the
// scans release it for their work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "frame/python.hpp"
#include "math/bedmath/bedmath.hpp"
#include "stats/glm/scan.hpp"

namespace tavrel {

inline constexpr std::string_view kCannotCastMessage = "'{}' object cannot be cast as '{}'";

// The inputs every job shares: the packed matrix with its per-row arrays (no sample subset), the site texts of
// the scanned rows (copied per job, the scans consume them), the row selection and the pool size.
struct GwasSharedInputs {
    PackedMatrixArgs packed;
    const AssocTsvMeta* sites = nullptr;
    std::optional<ArrayArg<int64_t>> row_indices;
    uint64_t threads = 0;
};

// The per-job values the runner settles: the table path, the lm chunk length (at least 1), the progress interval.
struct GwasJobSettings {
    std::string out_tsv;
    uint64_t step = 1;
    uint64_t progress_every = 0;
};

using GwasRoute = Status (*)(PyObject* job, const GwasSharedInputs& shared, const GwasJobSettings& settings,
                             PyObject* result);

Status gwas_route_lm(PyObject* job, const GwasSharedInputs& shared, const GwasJobSettings& settings,
                     PyObject* result);
Status gwas_route_lmm(PyObject* job, const GwasSharedInputs& shared, const GwasJobSettings& settings,
                      PyObject* result);
Status gwas_route_fastlmm(PyObject* job, const GwasSharedInputs& shared, const GwasJobSettings& settings,
                          PyObject* result);
Status gwas_route_farmcpu(PyObject* job, const GwasSharedInputs& shared, const GwasJobSettings& settings,
                          PyObject* result);

// The route of a normalised model name, or null for an unknown one.
GwasRoute gwas_route_for(std::string_view model);

// TypeError kCannotCastMessage with the object's type name and the target.
Error cannot_cast_error(PyObject* obj, std::string_view target);

}  // namespace tavrel
