// The per-anchor work of the exact stacking objective for a block of kExactLanes anchors at once. Included only by
// objective.cpp (portable build) and objective_avx2.cpp (built with -mavx2): the definitions have internal linkage,
// so each file keeps its own copy.
//
// Every lane repeats the arithmetic of one anchor in the objective's fixed order (a score over t; m, Z, E and each
// EE entry over j), so the vector width changes nothing in the results.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#include "stats/top/exp_nonpositive.hpp"
#include "stats/top/objective.hpp"

namespace tavrel::top {
namespace {

// K > 0 fixes the trait count at compile time (the loops over traits unroll); K = 0 reads it from b.
template <size_t L, size_t K>
void exact_anchor_block_fixed(ExactBlockArgs& b) {
    const size_t n = b.n, k = K > 0 ? K : b.k;
    const double* T = b.T;
    const double* w = b.w;
    double* pa = b.lanes_pa;    // k × L
    double* E = b.lanes_e;      // k × L
    double* EE = b.lanes_ee;    // k·k × L (upper triangle used)
    double* d = b.lanes_d;      // k × L
    double* s = b.scores;       // n × L
    double m[L], Z[L], sa[L];
    for (size_t t = 0; t < k; ++t)
        for (size_t l = 0; l < L; ++l) pa[t * L + l] = b.P[b.anchor[l] * k + t];
    for (size_t l = 0; l < L; ++l) m[l] = -std::numeric_limits<double>::infinity();
    for (size_t j = 0; j < n; ++j) {
        const double* tj = T + j * k;
        double acc[L] = {};
        for (size_t t = 0; t < k; ++t) {
            const double wt = w[t], tv = tj[t];
            for (size_t l = 0; l < L; ++l) acc[l] += wt * std::fabs(pa[t * L + l] - tv);
        }
        double* sj = s + j * L;
        for (size_t l = 0; l < L; ++l) {
            sj[l] = -acc[l];
            if (sj[l] > m[l]) m[l] = sj[l];
        }
    }
    for (size_t l = 0; l < L; ++l) {
        sa[l] = s[b.anchor[l] * L + l];
        Z[l] = 0.0;
    }
    for (size_t j = 0; j < n; ++j) {
        double* sj = s + j * L;
        for (size_t l = 0; l < L; ++l) sj[l] = exp_nonpositive(sj[l] - m[l]);
        for (size_t l = 0; l < L; ++l) Z[l] += sj[l];
    }
    for (size_t l = 0; l < L; ++l) {
        b.z[l] = Z[l];
        b.loss_term[l] = std::log(Z[l]) + m[l] - sa[l];
    }
    for (size_t i = 0; i < k * L; ++i) E[i] = 0.0;
    if (b.want_hessian && K > 0) {
        // Local accumulators (upper triangle, packed) that the compiler can hold in registers.
        constexpr size_t KU = K > 0 ? K * (K + 1) / 2 : 1;
        constexpr size_t KE = K > 0 ? K : 1;
        double ee[KU][L] = {};
        double e[KE][L] = {};
        for (size_t j = 0; j < n; ++j) {
            const double* tj = T + j * k;
            const double* ej = s + j * L;
            double pj[L], dl[KE][L];
            for (size_t l = 0; l < L; ++l) pj[l] = ej[l] / Z[l];
            for (size_t t = 0; t < K; ++t)
                for (size_t l = 0; l < L; ++l) dl[t][l] = std::fabs(pa[t * L + l] - tj[t]);
            size_t idx = 0;
            for (size_t t = 0; t < K; ++t) {
                double pd[L];
                for (size_t l = 0; l < L; ++l) {
                    pd[l] = pj[l] * dl[t][l];
                    e[t][l] += pd[l];
                }
                for (size_t u = t; u < K; ++u, ++idx)
                    for (size_t l = 0; l < L; ++l) ee[idx][l] += pd[l] * dl[u][l];
            }
        }
        size_t idx = 0;
        for (size_t t = 0; t < K; ++t) {
            for (size_t l = 0; l < L; ++l) E[t * L + l] = e[t][l];
            for (size_t u = t; u < K; ++u, ++idx)
                for (size_t l = 0; l < L; ++l) EE[(t * k + u) * L + l] = ee[idx][l];
        }
    } else if (b.want_hessian) {
        for (size_t i = 0; i < k * k * L; ++i) EE[i] = 0.0;
        for (size_t j = 0; j < n; ++j) {
            const double* tj = T + j * k;
            const double* ej = s + j * L;
            double pj[L];
            for (size_t l = 0; l < L; ++l) pj[l] = ej[l] / Z[l];
            for (size_t t = 0; t < k; ++t) {
                const double tv = tj[t];
                for (size_t l = 0; l < L; ++l) d[t * L + l] = std::fabs(pa[t * L + l] - tv);
            }
            for (size_t t = 0; t < k; ++t) {
                double pd[L];
                for (size_t l = 0; l < L; ++l) {
                    pd[l] = pj[l] * d[t * L + l];
                    E[t * L + l] += pd[l];
                }
                for (size_t u = t; u < k; ++u) {
                    double* ee = EE + (t * k + u) * L;
                    const double* du = d + u * L;
                    for (size_t l = 0; l < L; ++l) ee[l] += pd[l] * du[l];
                }
            }
        }
    } else {
        for (size_t j = 0; j < n; ++j) {
            const double* tj = T + j * k;
            const double* ej = s + j * L;
            double pj[L];
            for (size_t l = 0; l < L; ++l) pj[l] = ej[l] / Z[l];
            for (size_t t = 0; t < k; ++t) {
                const double tv = tj[t];
                for (size_t l = 0; l < L; ++l) E[t * L + l] += pj[l] * std::fabs(pa[t * L + l] - tv);
            }
        }
    }
}

template <size_t L>
void exact_anchor_block_impl(ExactBlockArgs& b) {
    switch (b.k) {
        case 1: return exact_anchor_block_fixed<L, 1>(b);
        case 2: return exact_anchor_block_fixed<L, 2>(b);
        case 3: return exact_anchor_block_fixed<L, 3>(b);
        case 4: return exact_anchor_block_fixed<L, 4>(b);
        case 5: return exact_anchor_block_fixed<L, 5>(b);
        case 6: return exact_anchor_block_fixed<L, 6>(b);
        case 7: return exact_anchor_block_fixed<L, 7>(b);
        case 8: return exact_anchor_block_fixed<L, 8>(b);
        default: return exact_anchor_block_fixed<L, 0>(b);
    }
}

}  // namespace
}  // namespace tavrel::top
