// Times the portable single-precision product on one thread: C (m × n) = A (m × k) · op(B), the block rotation
// of the mixed-model scans when trans_b is 1 (B then n × k). Prints the best GFLOP/s of `reps` runs by wall time,
// then by the thread's processor time.
//
// Usage: tavrel_gemm_bench m n k [trans_a trans_b reps]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "base/cpu.hpp"
#include "math/blas/gemm.hpp"

namespace {

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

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
    // Wall time is what the caller sees; the thread's processor time shows how much of it a busy machine took.
    double best = 1e300, best_cpu = 1e300;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_seconds();
        tavrel::gemm_f32(ta, tb, m, n, k, a.data(), ta ? m : k, b.data(), tb ? k : n, 0.0f, c.data(), n);
        const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
        best = std::min(best, dt.count());
        best_cpu = std::min(best_cpu, thread_seconds() - c0);
    }
    const double flop = 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
    std::printf("%.3f %.3f\n", flop / best * 1e-9, flop / best_cpu * 1e-9);
    std::fprintf(stderr, "simd=%s c[0]=%g\n", tavrel::simd_level_label(tavrel::simd_level()), c[0]);
    return 0;
}
