// Block accumulation of the GRM, the timed choice between SYRK and GEMM, and the final scaling and mirroring.
#include "math/grm/grm.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "base/checked.hpp"
#include "base/env.hpp"
#include "math/blas/blas.hpp"

namespace tavrel {

const char* grm_accum_mode_label(GrmAccumMode mode) {
    switch (mode) {
        case GrmAccumMode::Auto: return "auto";
        case GrmAccumMode::Syrk: return "syrk";
        case GrmAccumMode::Gemm: return "gemm";
    }
    // Reached only for a value outside the three enumerators, which is labelled "auto".
    return "auto";
}

namespace {

struct BlasDims {
    int n = 0;
    int k = 0;
};

// Both sizes go through blas_dim, so a count too large for the BLAS integer type fails here before
// any product runs.
Result<BlasDims> accum_dims(size_t n, size_t k) {
    BlasDims d;
    TV_ASSIGN(d.n, blas_dim(n, "GRM sample count"));
    TV_ASSIGN(d.k, blas_dim(k, "GRM block width"));
    return d;
}

// The lower triangle (c <= r) of a row-major n × n scratch copied or added into K.
template <class T>
void merge_lower_triangle(T* K, const T* S, size_t n, bool copy) {
    for (size_t r = 0; r < n; ++r) {
        T* dst = K + r * n;
        const T* src = S + r * n;
        if (copy) {
            // On the first block the scratch replaces K's lower triangle; later blocks add to it.
            // The upper triangle of K is never read or written here.
            for (size_t c = 0; c <= r; ++c) dst[c] = src[c];
        } else {
            for (size_t c = 0; c <= r; ++c) dst[c] = dst[c] + src[c];
        }
    }
}

template <class T, class Product>
Status accumulate_through_scratch(T* K, size_t n, bool copy, Product&& product) {
    // The n × n scratch is allocated on each call and written whole with beta 0. Only its lower
    // triangle reaches K.
    TV_ASSIGN(const size_t cells, buffer_elems(n, n, "GRM accumulation scratch"));
    TV_ASSIGN(auto scratch, try_alloc_vector<T>(cells, "GRM accumulation scratch"));
    product(scratch.data());
    merge_lower_triangle(K, scratch.data(), n, copy);
    return {};
}

}  // namespace

Status syrk_accumulate_f32(float* K, const float* Z, size_t k, size_t n, bool first, bool beta0) {
    if (n == 0 || k == 0) return {};
    TV_ASSIGN(const BlasDims d, accum_dims(n, k));
    if (!beta0) {
        // Without beta0 the product goes straight into K. Beta 0 on the first block discards
        // whatever K held, and beta 1 adds to it. The column-major upper triangle is K's row-major
        // lower one.
        blas_ssyrk(d.n, d.k, Z, d.n, first ? 0.0f : 1.0f, K, d.n);
        return {};
    }
    return accumulate_through_scratch(K, n, first, [&](float* S) { blas_ssyrk(d.n, d.k, Z, d.n, 0.0f, S, d.n); });
}

Status gemm_accumulate_f32(float* K, const float* Z, size_t k, size_t n, bool first, bool beta0) {
    if (n == 0 || k == 0) return {};
    TV_ASSIGN(const BlasDims d, accum_dims(n, k));
    if (!beta0) {
        // GEMM writes all n × n entries of K, but later steps read only the lower triangle.
        blas_sgemm(Trans::No, Trans::Yes, d.n, d.n, d.k, Z, d.n, Z, d.n, first ? 0.0f : 1.0f, K, d.n);
        return {};
    }
    return accumulate_through_scratch(
        K, n, first, [&](float* S) { blas_sgemm(Trans::No, Trans::Yes, d.n, d.n, d.k, Z, d.n, Z, d.n, 0.0f, S, d.n); });
}

Status syrk_accumulate_f64(std::span<double> K, const double* Z, size_t k, size_t n, bool first, bool beta0) {
    if (n == 0 || k == 0) return {};
    TV_ASSIGN(const size_t cells, buffer_elems(n, n, "GRM accumulation"));
    if (K.size() < cells) internal_failure("syrk_accumulate_f64: K holds fewer than n*n values");
    TV_ASSIGN(const BlasDims d, accum_dims(n, k));
    if (!beta0) {
        blas_dsyrk(d.n, d.k, Z, d.n, first ? 0.0 : 1.0, K.data(), d.n);
        return {};
    }
    // Copy is false even on the first block, so on this path K's lower triangle must already hold
    // its starting values, such as zeros.
    return accumulate_through_scratch(K.data(), n, false,
                                      [&](double* S) { blas_dsyrk(d.n, d.k, Z, d.n, 0.0, S, d.n); });
}

Status syrk_accumulate_f64(std::span<double> K, const double* Z, size_t k, size_t n, bool first, bool beta0,
                           std::vector<double>& scratch) {
    // Without beta0, and for empty sizes, the call goes to the overload above, which never touches
    // the caller's scratch.
    if (!beta0 || n == 0 || k == 0) return syrk_accumulate_f64(K, Z, k, n, first, beta0);
    TV_ASSIGN(const size_t cells, buffer_elems(n, n, "GRM accumulation scratch"));
    if (K.size() < cells) internal_failure("syrk_accumulate_f64: K holds fewer than n*n values");
    TV_ASSIGN(const BlasDims d, accum_dims(n, k));
    // The scratch only grows. A larger one from an earlier, bigger n is reused, and only its first
    // n·n values are addressed with leading dimension n.
    if (scratch.size() < cells) {
        TV_ASSIGN(scratch, try_alloc_vector<double>(cells, "GRM accumulation scratch"));
    }
    // Beta 0 overwrites the whole triangle that the merge reads, so a reused scratch needs no clearing.
    blas_dsyrk(d.n, d.k, Z, d.n, 0.0, scratch.data(), d.n);
    merge_lower_triangle(K.data(), scratch.data(), n, false);
    return {};
}

Status accumulate_grm_block_f32(GrmAccumMode mode, float* K, const float* Z, size_t k, size_t n, bool first,
                                bool beta0) {
    if (mode == GrmAccumMode::Gemm) return gemm_accumulate_f32(K, Z, k, n, first, beta0);
    return syrk_accumulate_f32(K, Z, k, n, first, beta0);
}

// ---- the probe ------------------------------------------------------------------------------------------------

namespace {

// Surrounding whitespace is trimmed first. An unset variable, or text that parse_u64 rejects,
// gives no value.
std::optional<uint64_t> read_env_u64(const char* name) {
    const auto v = env_get_utf8(name);
    if (!v) return std::nullopt;
    return parse_u64(trim_unicode_ws(*v));
}

// Decisions per (n, k) are shared by all threads of the process, and every lookup and store holds
// the mutex.
struct ProbeCache {
    std::mutex mutex;
    std::map<std::pair<size_t, size_t>, GrmAccumMode> modes;
};

ProbeCache& probe_cache() {
    // A function-local static is built once, and C++ makes that first construction thread-safe.
    static ProbeCache cache;
    return cache;
}

constexpr uint64_t kDefaultGemmMinN = 1024;
constexpr size_t kDefaultProbeRepeats = 2;

}  // namespace

std::optional<GrmAccumMode> cached_grm_accum_mode(size_t n, size_t k) {
    ProbeCache& cache = probe_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    const auto it = cache.modes.find({n, k});
    if (it == cache.modes.end()) return std::nullopt;
    return it->second;
}

Result<double> time_grm_accum_kernel(const float* probe, size_t probe_n, size_t probe_k, size_t repeats,
                                     GrmAccumMode mode) {
    TV_ASSIGN(const size_t cells, buffer_elems(probe_n, probe_n, "GRM accumulation probe"));
    TV_ASSIGN(auto scratch, try_alloc_vector<float>(cells, "GRM accumulation probe"));
    TV_ASSIGN(const BlasDims d, accum_dims(probe_n, probe_k));
    // Keeps the fastest run, which damps one-off stalls. With repeats 0 the result is infinity.
    double best = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < repeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (mode == GrmAccumMode::Gemm)
            blas_sgemm(Trans::No, Trans::Yes, d.n, d.n, d.k, probe, d.n, probe, d.n, 0.0f, scratch.data(), d.n);
        else
            blas_ssyrk(d.n, d.k, probe, d.n, 0.0f, scratch.data(), d.n);
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, t);
    }
    return best;
}

Result<GrmAccumMode> choose_grm_accum_mode(const float* Z, size_t z_len, size_t k, size_t n) {
    if (k == 0 || n == 0) return GrmAccumMode::Syrk;
    // A value of 0 from the environment means the same as unset.
    uint64_t min_n = read_env_u64("TQ_GRM_ACCUM_GEMM_MIN_N").value_or(0);
    if (min_n == 0) min_n = kDefaultGemmMinN;
    if (n < min_n) return GrmAccumMode::Syrk;
    // The lock is released between this lookup and the store below, so two threads may both probe
    // the same (n, k). The later store then wins.
    if (auto hit = cached_grm_accum_mode(n, k)) return *hit;

    const auto pn = read_env_u64("TQ_GRM_ACCUM_PROBE_N");
    const auto pk = read_env_u64("TQ_GRM_ACCUM_PROBE_K");
    // An out-of-range override falls back to the full size. For example, with n = 5000, a probe
    // size of 2000 is used, but 8000 becomes 5000.
    const size_t probe_n = (pn && *pn >= 1 && *pn <= n) ? static_cast<size_t>(*pn) : n;
    const size_t probe_k = (pk && *pk >= 1 && *pk <= k) ? static_cast<size_t>(*pk) : k;
    const auto rep = read_env_u64("TQ_GRM_ACCUM_PROBE_REPEATS");
    const size_t repeats = (rep && *rep >= 1) ? static_cast<size_t>(*rep) : kDefaultProbeRepeats;

    TV_ASSIGN(const size_t cells, buffer_elems(probe_n, probe_k, "GRM accumulation probe"));
    TV_ASSIGN(auto probe, try_alloc_vector<float>(cells, "GRM accumulation probe"));
    for (size_t j = 0; j < probe_k; ++j) {
        // Each variant needs its full n values in the block, even when only probe_n are copied.
        // The copy repacks them at leading dimension probe_n.
        if ((j + 1) * n > z_len) internal_failure("choose_grm_accum_mode: block shorter than k*n values");
        std::copy_n(Z + j * n, probe_n, probe.data() + j * probe_n);
    }
    TV_ASSIGN(const double t_syrk, time_grm_accum_kernel(probe.data(), probe_n, probe_k, repeats, GrmAccumMode::Syrk));
    TV_ASSIGN(const double t_gemm, time_grm_accum_kernel(probe.data(), probe_n, probe_k, repeats, GrmAccumMode::Gemm));
    // GEMM must be at least 10% faster. For example, with t_syrk 1.0 s, t_gemm 0.85 s picks GEMM
    // and 0.95 s keeps SYRK. A zero GEMM time also keeps SYRK.
    const GrmAccumMode mode = (t_gemm > 0.0 && t_gemm < 0.9 * t_syrk) ? GrmAccumMode::Gemm : GrmAccumMode::Syrk;

    ProbeCache& cache = probe_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.modes[{n, k}] = mode;
    return mode;
}

// ---- scaling and mirroring --------------------------------------------------------------------------------------

namespace {

// Tiles of the lower triangle, one task per tile row: each element (r, c <= r) is scaled and copied to (c, r) by the
// task of r's tile row. Mirror targets lie strictly above the diagonal, so no task reads what another writes.
template <class T>
void scale_mirror_tiles(T* K, size_t n, T inv, const PoolRef& pool) {
    // Tiles count is ceil(n/64). For example, n = 130 gives 3 tile rows, the last covering rows
    // 128 and 129 only.
    constexpr size_t kTile = 64;
    const size_t tiles = (n + kTile - 1) / kTile;
    run_in_pool(pool, [&] {
        parallel_for_each_index(0, tiles, [&](size_t ti) {
            const size_t r0 = ti * kTile, r1 = std::min(n, r0 + kTile);
            // c0 runs up to and including r0, so the diagonal tile is visited. There cend stops
            // each row at its diagonal element.
            for (size_t c0 = 0; c0 <= r0; c0 += kTile) {
                const size_t c1 = std::min(n, c0 + kTile);
                for (size_t r = r0; r < r1; ++r) {
                    T* row = K + r * n;
                    const size_t cend = std::min(c1, r + 1);
                    for (size_t c = c0; c < cend; ++c) {
                        const T v = row[c] * inv;
                        row[c] = v;
                        // On the diagonal r == c, so the same element is written twice with the
                        // same value.
                        K[c * n + r] = v;
                    }
                }
            }
        });
    });
}

}  // namespace

Status scale_mirror_grm_f32(float* K, size_t n, double denominator, const PoolRef& pool) {
    // The denominator is narrowed to float before the check, so a double beyond float range
    // becomes infinite and is rejected.
    const float w = static_cast<float>(denominator);
    // A NaN fails the positive test, so it is rejected as well.
    if (!(w > 0.0f) || !std::isfinite(w)) return runtime_error(std::string(kMsgInvalidScale));
    scale_mirror_tiles(K, n, 1.0f / w, pool);
    return {};
}

Status scale_mirror_grm_f64(double* K, size_t n, double denominator, const PoolRef& pool) {
    if (!(denominator > 0.0) || !std::isfinite(denominator)) return runtime_error(std::string(kMsgInvalidScale));
    scale_mirror_tiles(K, n, 1.0 / denominator, pool);
    return {};
}

double grm_full_sample_denominator(const float* row_maf, size_t rows) {
    double sum = 0.0;
    for (size_t r = 0; r < rows; ++r) {
        const double q = static_cast<double>(row_maf[r]);
        // q is not clamped, so q above 1 or below 0 gives a negative term that is skipped, and NaN
        // is skipped as well. For example, q = 0.1 adds 0.18. If every term is skipped the sum is
        // 0, which the scaling functions reject.
        const double term = 2.0 * q * (1.0 - q);
        if (term > 0.0 && std::isfinite(term)) sum += term;
    }
    return sum;
}

}  // namespace tavrel
