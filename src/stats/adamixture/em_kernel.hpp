// The per-variant sweep of the EM step, written once on GCC vector types and compiled twice: for the generic target
// (em_kernel.cpp) and for AVX2 (em_kernel_avx2.cpp). Both run the same IEEE operations per lane (no FMA anywhere),
// so their results are bit-identical, and every path of the step (fused, tiled, double precision) sweeps through it.
//
// Lane order: the samples of a sweep are taken in blocks of W (8 floats or 4 doubles); lane l adds the samples
// i ≡ l (mod W) counted from the sweep's first sample, in increasing i, and the W lane totals of A and B are added
// from lane 0 to lane W − 1. P_EM therefore depends on n and on nothing else: not on the pool, the tile width or
// the path.
//
// Everything here has internal linkage: each including file gets its own copy (a vector file must not share an
// inline symbol with generic code).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "stats/adamixture/em_sweep.hpp"

// The generic build passes 32-byte vectors between these internal (always inlined) helpers; no ABI is crossed.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tavrel::admx {
namespace {

template <class T>
struct Lanes;
template <>
struct Lanes<float> {
    static constexpr float h_lo = 1e-6f, h_hi = 0.999999f, d_zero = 1e-8f, entry_lo = 1e-5f, entry_hi = 0.99999f;
    typedef float V __attribute__((vector_size(32)));
    typedef int32_t M __attribute__((vector_size(32)));
    typedef uint8_t B __attribute__((vector_size(8)));
    typedef int32_t I __attribute__((vector_size(32)));
    static constexpr size_t W = 8;
};
template <>
struct Lanes<double> {
    static constexpr double h_lo = 1e-12, h_hi = 0.999999999999, d_zero = 1e-14, entry_lo = 1e-5, entry_hi = 0.99999;
    typedef double V __attribute__((vector_size(32)));
    typedef int64_t M __attribute__((vector_size(32)));
    typedef uint8_t B __attribute__((vector_size(4)));
    typedef int32_t I __attribute__((vector_size(16)));
    static constexpr size_t W = 4;
};

template <class V, class T>
inline V load_lanes(const T* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class V, class T>
inline void store_lanes(T* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// One sweep over the samples [c0, c1) of one variant (see EmSweepArgs). KC > 0 fixes K at compile time (the
// accumulators then stay in registers); KC = 0 reads it from the arguments.
template <class T, bool AB, bool S, size_t KC>
void em_sweep(const EmSweepArgs<T>& a) {
    using L = Lanes<T>;
    using V = typename L::V;
    using M = typename L::M;
    constexpr size_t W = L::W;
    constexpr size_t kMaxLocal = KC > 0 ? KC : 1;
    const size_t K = KC > 0 ? KC : a.K;
    const V zero = V{} + T(0), one = zero + T(1), two = zero + T(2), three = zero + T(3);
    const V lo = zero + L::h_lo, hi = zero + L::h_hi;

    V local_a[kMaxLocal], local_b[kMaxLocal];
    V* acc_a = KC > 0 ? local_a : reinterpret_cast<V*>(a.scratch);
    V* acc_b = KC > 0 ? local_b : reinterpret_cast<V*>(a.scratch) + K;
    if constexpr (AB)
        for (size_t k = 0; k < K; ++k) acc_a[k] = acc_b[k] = zero;

    const uint8_t* g = a.g;
    const T* p = a.p;
    size_t i = a.c0;
    for (; i + W <= a.c1; i += W) {
        // Bytes widened to 32-bit integers first: one widening and one conversion instruction (both exact).
        const V gv = __builtin_convertvector(__builtin_convertvector(load_lanes<typename L::B>(g + i), typename L::I), V);
        const M miss = gv == three;
        V h = zero;
        for (size_t k = 0; k < K; ++k) h = h + p[k] * load_lanes<V>(a.qt + k * a.ldq + i);
        h = h < lo ? lo : h;
        h = h > hi ? hi : h;
        const V av = gv / h;
        const V bv = (two - gv) / (one - h);
        if constexpr (AB) {
            for (size_t k = 0; k < K; ++k) {
                const V q = load_lanes<V>(a.qt + k * a.ldq + i);
                acc_a[k] = miss ? acc_a[k] : acc_a[k] + q * av;
                acc_b[k] = miss ? acc_b[k] : acc_b[k] + q * bv;
            }
        }
        if constexpr (S) {
            const V amb = av - bv;
            const size_t o = i - a.c0;
            for (size_t k = 0; k < K; ++k) {
                T* sp = a.st + k * a.lds + o;
                const V sv = load_lanes<V>(sp);
                store_lanes(sp, miss ? sv : sv + (p[k] * amb + bv));
            }
            const V cv = load_lanes<V>(a.counts + o);
            store_lanes(a.counts + o, miss ? cv : cv + two);
        }
    }
    // The last, partial block: lane l takes sample i + l, with the same operations as above.
    for (size_t l = 0; i + l < a.c1; ++l) {
        const size_t s = i + l;
        const T gv = static_cast<T>(g[s]);
        if (gv == T(3)) continue;
        T h = T(0);
        for (size_t k = 0; k < K; ++k) h = h + p[k] * a.qt[k * a.ldq + s];
        if (h < L::h_lo) h = L::h_lo;
        if (h > L::h_hi) h = L::h_hi;
        const T av = gv / h;
        const T bv = (T(2) - gv) / (T(1) - h);
        if constexpr (AB) {
            for (size_t k = 0; k < K; ++k) {
                const T q = a.qt[k * a.ldq + s];
                acc_a[k][l] = acc_a[k][l] + q * av;
                acc_b[k][l] = acc_b[k][l] + q * bv;
            }
        }
        if constexpr (S) {
            const T amb = av - bv;
            const size_t o = s - a.c0;
            for (size_t k = 0; k < K; ++k) {
                T& sv = a.st[k * a.lds + o];
                sv = sv + (p[k] * amb + bv);
            }
            a.counts[o] = a.counts[o] + T(2);
        }
    }
    if constexpr (AB) {
        for (size_t k = 0; k < K; ++k) {
            T sa = acc_a[k][0], sb = acc_b[k][0];
            for (size_t l = 1; l < W; ++l) {
                sa = sa + acc_a[k][l];
                sb = sb + acc_b[k][l];
            }
            // The P proposal; p_em[k] may be p[k] (read first).
            const T pk = p[k];
            const T d = (sa - sb) * pk + sb;
            T v = (d < T(0) ? -d : d) < L::d_zero ? pk : (pk * sa) / d;
            if (v < L::entry_lo) v = L::entry_lo;
            if (v > L::entry_hi) v = L::entry_hi;
            a.p_em[k] = v;
        }
    }
}

// The sweep for any K: compile-time K for 1 … 8, the general loop beyond.
template <class T, bool AB, bool S>
void em_sweep_any(const EmSweepArgs<T>& a) {
    switch (a.K) {
        case 1: return em_sweep<T, AB, S, 1>(a);
        case 2: return em_sweep<T, AB, S, 2>(a);
        case 3: return em_sweep<T, AB, S, 3>(a);
        case 4: return em_sweep<T, AB, S, 4>(a);
        case 5: return em_sweep<T, AB, S, 5>(a);
        case 6: return em_sweep<T, AB, S, 6>(a);
        case 7: return em_sweep<T, AB, S, 7>(a);
        case 8: return em_sweep<T, AB, S, 8>(a);
        default: return em_sweep<T, AB, S, 0>(a);
    }
}

template <class T>
void em_sweep_dispatch(EmSweepMode mode, const EmSweepArgs<T>& a) {
    switch (mode) {
        case EmSweepMode::PAndTotals: return em_sweep_any<T, true, true>(a);
        case EmSweepMode::POnly: return em_sweep_any<T, true, false>(a);
        case EmSweepMode::TotalsOnly: return em_sweep_any<T, false, true>(a);
    }
}

}  // namespace
}  // namespace tavrel::admx
