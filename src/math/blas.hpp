// The BLAS back end (OpenBLAS or the module's own loops), chosen once per process, and the BLAS thread count.
#pragma once

#include <cstdint>

namespace tavrel {

enum class BlasBackendKind { Accelerate, OpenBlas, Blas, Builtin };

// The environment switch that chooses the back end, and the word that selects the built-in loops (also their
// label). Every other value, unset included, selects OpenBLAS.
inline constexpr const char* kBlasBackendEnv = "TQ_BLAS_BACKEND";
inline constexpr const char* kBuiltinBlasLabel = "builtin";

// The process-wide back end, selected on first use and never changed afterwards.
BlasBackendKind blas_backend();
inline bool blas_is_builtin() { return blas_backend() == BlasBackendKind::Builtin; }
const char* blas_backend_label(BlasBackendKind kind);
inline const char* blas_backend_label() { return blas_backend_label(blas_backend()); }

// The back end's thread count, or -1 when none is available.
int64_t blas_get_num_threads();

// Writes n (0 taken as 1) into the ten thread-count environment variables and, under OpenBLAS, sets its thread
// count (capped at 2^31 - 1). Returns whether the back end itself took the setting.
bool blas_set_num_threads(uint64_t n);

// A scoped OpenBLAS thread count: reads the current count, sets n when n is not 0, and when it ends restores the
// previous count if it changed it and the previous count was above 0.
class BlasThreadGuard {
public:
    explicit BlasThreadGuard(uint64_t n);
    ~BlasThreadGuard();
    BlasThreadGuard(const BlasThreadGuard&) = delete;
    BlasThreadGuard& operator=(const BlasThreadGuard&) = delete;

    bool had_previous() const { return had_previous_; }
    int32_t previous() const { return previous_; }
    bool changed() const { return changed_; }

private:
    bool had_previous_;
    int32_t previous_;
    bool changed_;
};

}  // namespace tavrel
