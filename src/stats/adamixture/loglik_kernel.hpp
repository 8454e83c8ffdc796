// The single-precision log-likelihood of one variant, with the natural logarithm taken four lanes at a time, written
// once on GCC vector types and compiled for the generic target (loglik.cpp) and for AVX2 (loglik_avx2.cpp): the
// same IEEE operations per lane (no FMA), so the same bits from both.
//
// The logarithm is the classic argument reduction x = 2^k·m (m in [√2/2, √2)), s = f/(2 + f) with f = m − 1, and an
// odd polynomial in s (error below one unit in the last place). Arguments are positive normal numbers or NaN (the
// clamped h and 1 − h); a NaN comes back as NaN.
//
// Everything here has internal linkage: each including file gets its own copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#pragma GCC diagnostic ignored "-Wpsabi"

namespace tavrel::admx {
namespace {

typedef double LogV __attribute__((vector_size(32)));
typedef int64_t LogI __attribute__((vector_size(32)));
typedef float LogF __attribute__((vector_size(16)));
typedef uint8_t LogB __attribute__((vector_size(4)));
typedef int32_t LogI32 __attribute__((vector_size(16)));

inline LogV log_lanes(LogV x) {
    const LogV zero = LogV{} + 0.0;
    LogI bits;
    std::memcpy(&bits, &x, sizeof bits);
    // 2^52 + biased exponent, read as a double, less 2^52 + 1023: the exponent k exactly.
    const LogI ebits = (bits >> 52) | static_cast<int64_t>(0x4330000000000000);
    LogV k;
    std::memcpy(&k, &ebits, sizeof k);
    k = k - (zero + 4503599627371519.0);  // 2^52 + 1023
    const LogI mbits = (bits & static_cast<int64_t>(0x000fffffffffffff)) | static_cast<int64_t>(0x3ff0000000000000);
    LogV m;
    std::memcpy(&m, &mbits, sizeof m);
    const LogI big = m > (zero + 1.4142135623730951);
    m = big ? m * 0.5 : m;
    k = big ? k + 1.0 : k;
    const LogV f = m - 1.0;
    const LogV hfsq = 0.5 * f * f;
    const LogV s = f / (2.0 + f);
    const LogV z = s * s;
    const LogV w = z * z;
    const LogV t1 = w * (3.999999999940941908e-01 + w * (2.222219843214978396e-01 + w * 1.531383769920937332e-01));
    const LogV t2 = z * (6.666666666666735130e-01 +
                         w * (2.857142874366239149e-01 + w * (1.818357216161805012e-01 + w * 1.479819860511658591e-01)));
    const LogV r = t2 + t1;
    const LogV out = k * 6.93147180369123816490e-01 - ((hfsq - (s * (hfsq + r) + k * 1.90821492927058770002e-10)) - f);
    return x == x ? out : x;
}

// L_j: for each sample i in increasing order with g[i] ≠ 3, h = Σ_k P[j, k]·Q[i, k] in float (k in order, from 0),
// clamped into [1e-6, 0.999999], then ln(1 − h)·(2 − g) + ln(h)·g in double added to L_j. Q is given transposed:
// qt[k·ld + i] = Q[i, k], ld >= n rounded up to 4 (the padding is read, not used).
inline double loglik_row_f32_lanes(const uint8_t* g, size_t n, const float* p, const float* qt, size_t ld,
                                   size_t K) {
    const LogF flo = LogF{} + 1e-6f, fhi = LogF{} + 0.999999f;
    double L = 0.0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        LogB gb;
        std::memcpy(&gb, g + i, sizeof gb);
        LogF h = LogF{} + 0.0f;
        for (size_t k = 0; k < K; ++k) {
            LogF q;
            std::memcpy(&q, qt + k * ld + i, sizeof q);
            h = h + p[k] * q;
        }
        h = h < flo ? flo : h;
        h = h > fhi ? fhi : h;
        const LogV hd = __builtin_convertvector(h, LogV);
        const LogV gd = __builtin_convertvector(__builtin_convertvector(gb, LogI32), LogV);
        const LogV term = log_lanes(1.0 - hd) * (2.0 - gd) + log_lanes(hd) * gd;
        for (int l = 0; l < 4; ++l)
            if (gb[l] != 3) L = L + term[l];
    }
    for (; i < n; ++i) {
        if (g[i] == 3) continue;
        float h = 0.0f;
        for (size_t k = 0; k < K; ++k) h = h + p[k] * qt[k * ld + i];
        if (h < 1e-6f) h = 1e-6f;
        if (h > 0.999999f) h = 0.999999f;
        LogV hd = LogV{} + static_cast<double>(h);
        const double gd = static_cast<double>(g[i]);
        const LogV term = log_lanes(1.0 - hd) * (2.0 - gd) + log_lanes(hd) * gd;
        L = L + term[0];
    }
    return L;
}

}  // namespace
}  // namespace tavrel::admx
