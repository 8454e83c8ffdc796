#include "math/blas/blas.hpp"

#include <algorithm>
#include <mutex>
#include <string>

#include <cblas.h>

#include "base/env.hpp"

namespace tavrel {

namespace {

constexpr const char* kThreadVariables[] = {
    "OMP_NUM_THREADS",   "OMP_MAX_THREADS",   "OPENBLAS_NUM_THREADS", "OPENBLAS_MAX_THREADS",
    "MKL_NUM_THREADS",   "MKL_MAX_THREADS",   "BLIS_NUM_THREADS",     "NUMEXPR_NUM_THREADS",
    "VECLIB_MAXIMUM_THREADS", "TQ_MLM_BLAS_THREADS",
};

int clamp_to_int(uint64_t n) { return static_cast<int>(std::min<uint64_t>(n, 2147483647ULL)); }

void write_thread_variables(uint64_t n) {
    const std::string text = std::to_string(n);
    for (const char* name : kThreadVariables) env_set(name, text);
}

// The scoped counts active in the process. Calls running in several Python threads at once each set their own
// OpenBLAS count and put back the count they found; interleaved, the count one of them found may be another's
// temporary count, and the caller's setting would be lost. So the first scope to start records the count it finds
// as the caller's setting (blas_set_num_threads replaces it while scopes are active), and the last scope to end
// restores that setting instead of the count it found itself. A scope ending while others are still active puts
// back the count it found, as it would alone: nested scopes on one thread get their outer count back.
struct ScopedCounts {
    std::mutex mutex;
    uint64_t active = 0;
    int32_t setting = 0;  // the caller's setting, while active > 0
};

ScopedCounts& scoped_counts() {
    static ScopedCounts s;
    return s;
}

// Called with the mutex held: starts a scope that found `found` and sets n (not 0).
void scope_start_locked(ScopedCounts& s, int32_t found, uint64_t n) {
    if (s.active++ == 0) s.setting = found;
    openblas_set_num_threads(clamp_to_int(n));
}

// Called with the mutex held: ends a scope that found `found`; returns the count to put back (not above 0: none).
int32_t scope_end_locked(ScopedCounts& s, int32_t found) { return --s.active == 0 ? s.setting : found; }

BlasBackendKind select_blas_backend() {
    const std::string value = env_get_utf8(kBlasBackendEnv).value_or("auto");
    if (ascii_lower(trim_unicode_ws(value)) == kBuiltinBlasLabel) return BlasBackendKind::Builtin;
    return BlasBackendKind::OpenBlas;
}

}  // namespace

BlasBackendKind blas_backend() {
    static const BlasBackendKind kind = select_blas_backend();
    return kind;
}

const char* blas_backend_label(BlasBackendKind kind) {
    switch (kind) {
        case BlasBackendKind::Accelerate: return "accelerate";
        case BlasBackendKind::OpenBlas: return "openblas";
        case BlasBackendKind::Blas: return "blas";
        case BlasBackendKind::Builtin: return kBuiltinBlasLabel;
    }
    return kBuiltinBlasLabel;
}

int64_t blas_get_num_threads() {
    switch (blas_backend()) {
        case BlasBackendKind::OpenBlas: {
            const int n = openblas_get_num_threads();
            return n < 1 ? -1 : n;
        }
        case BlasBackendKind::Accelerate: {
            auto v = env_get_utf8("VECLIB_MAXIMUM_THREADS");
            if (!v) return -1;
            auto n = parse_i64(trim_unicode_ws(*v));
            return (n && *n >= 1) ? *n : -1;
        }
        case BlasBackendKind::Blas:
        case BlasBackendKind::Builtin: return -1;
    }
    return -1;
}

bool blas_set_num_threads(uint64_t n) {
    if (n == 0) n = 1;
    ScopedCounts& s = scoped_counts();
    const std::lock_guard lock(s.mutex);
    write_thread_variables(n);
    switch (blas_backend()) {
        case BlasBackendKind::OpenBlas:
            openblas_set_num_threads(clamp_to_int(n));
            // Set while scoped counts are active: this is what remains when the last of them ends.
            if (s.active > 0) s.setting = openblas_get_num_threads();
            return true;
        case BlasBackendKind::Accelerate: return true;
        case BlasBackendKind::Blas:
        case BlasBackendKind::Builtin: return false;
    }
    return false;
}

BlasThreadGuard::BlasThreadGuard(uint64_t n) : had_previous_(false), previous_(0), changed_(n != 0) {
    if (!changed_) {
        previous_ = openblas_get_num_threads();
    } else {
        ScopedCounts& s = scoped_counts();
        const std::lock_guard lock(s.mutex);
        previous_ = openblas_get_num_threads();
        scope_start_locked(s, previous_, n);
    }
    had_previous_ = previous_ > 0;
}

BlasThreadGuard::~BlasThreadGuard() {
    if (!changed_) return;
    ScopedCounts& s = scoped_counts();
    const std::lock_guard lock(s.mutex);
    const int32_t restore = scope_end_locked(s, previous_);
    if (restore > 0) openblas_set_num_threads(restore);
}

ScopedBlasSetNumThreads::ScopedBlasSetNumThreads(uint64_t n) : n_(n), found_(0), before_(-1) {
    if (blas_backend() != BlasBackendKind::OpenBlas) {
        before_ = blas_get_num_threads();
        if (n_ != 0) blas_set_num_threads(n_);
        return;
    }
    ScopedCounts& s = scoped_counts();
    const std::lock_guard lock(s.mutex);
    found_ = openblas_get_num_threads();
    before_ = found_ < 1 ? -1 : found_;
    if (n_ == 0) return;
    write_thread_variables(n_);
    scope_start_locked(s, found_, n_);
}

ScopedBlasSetNumThreads::~ScopedBlasSetNumThreads() {
    if (n_ == 0) return;
    if (blas_backend() != BlasBackendKind::OpenBlas) {
        if (before_ > 0) blas_set_num_threads(static_cast<uint64_t>(before_));
        return;
    }
    ScopedCounts& s = scoped_counts();
    const std::lock_guard lock(s.mutex);
    const int32_t restore = scope_end_locked(s, found_);
    if (restore > 0) {
        write_thread_variables(static_cast<uint64_t>(restore));
        openblas_set_num_threads(restore);
    }
}

}  // namespace tavrel
