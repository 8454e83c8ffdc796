// Times the portable single-precision product on one thread: C (m × n) = A (m × k) · op(B), the block rotation
// of the mixed-model scans when trans_b is 1 (B then n × k). Prints the best GFLOP/s of `reps` runs.
//
// Usage: tavrel_gemm_bench m n k [trans_a trans_b reps]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/cpu.hpp"
#include "math/blas/gemm.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s m n k [trans_a trans_b reps]\n", argv[0]);
        return 2;
    }
    const size_t m = std::strtoull(argv[1], nullptr, 10), n = std::strtoull(argv[2], nullptr, 10),
                 k = std::strtoull(argv[3], nullptr, 10);
    const bool ta = argc > 4 && std::atoi(argv[4]) != 0, tb = argc > 5 ? std::atoi(argv[5]) != 0 : true;
    const int reps = argc > 6 ? std::atoi(argv[6]) : 5;
    std::vector<float> a(m * k), b(k * n), c(m * n);
    unsigned x = 12345;
    auto next = [&x] {
        x = x * 1664525u + 1013904223u;
        return static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
    };
    for (float& v : a) v = next();
    for (float& v : b) v = next();
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        tavrel::gemm_f32(ta, tb, m, n, k, a.data(), ta ? m : k, b.data(), tb ? k : n, 0.0f, c.data(), n);
        const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
        best = std::min(best, dt.count());
    }
    std::printf("%.3f\n", 2.0 * m * n * k / best * 1e-9);
    std::fprintf(stderr, "simd=%s c[0]=%g\n", tavrel::simd_level_label(tavrel::simd_level()), c[0]);
    return 0;
}
