#include "math/blas/blas.hpp"

#include <algorithm>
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
    const std::string text = std::to_string(n);
    for (const char* name : kThreadVariables) env_set(name, text);
    switch (blas_backend()) {
        case BlasBackendKind::OpenBlas: openblas_set_num_threads(clamp_to_int(n)); return true;
        case BlasBackendKind::Accelerate: return true;
        case BlasBackendKind::Blas:
        case BlasBackendKind::Builtin: return false;
    }
    return false;
}

BlasThreadGuard::BlasThreadGuard(uint64_t n)
    : had_previous_(false), previous_(openblas_get_num_threads()), changed_(n != 0) {
    had_previous_ = previous_ > 0;
    if (changed_) openblas_set_num_threads(clamp_to_int(n));
}

BlasThreadGuard::~BlasThreadGuard() {
    if (changed_ && had_previous_) openblas_set_num_threads(previous_);
}

}  // namespace tavrel
