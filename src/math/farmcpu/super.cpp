/*
 * Greedy pruning of correlated candidates. Each candidate's column of the sample-major g is
 * centred once into its own contiguous run, with its sample standard deviation. Then every
 * still-kept pair is tested in index order by Pearson r, and the member with the larger p-value is
 * cleared in the byte mask.
 */
#include "math/farmcpu/super.hpp"

#include <cmath>

namespace tavrel {

std::vector<uint8_t> super_prune_correlated(std::span<const double> g, size_t n, size_t m,
                                            std::span<const double> pvalues, double thr) {
    std::vector<uint8_t> keep(m, 1);
    if (m == 0 || n == 0) return keep;
    // Centred genotypes stored candidate by candidate, so that each pair is one contiguous dot product.
    std::vector<double> centred(n * m), sd(m, 0.0);
    const double nd = static_cast<double>(n);
    for (size_t c = 0; c < m; ++c) {
        double sum = 0.0;
        for (size_t i = 0; i < n; ++i) sum += g[i * m + c];
        const double mean = sum / nd;
        double* e = &centred[c * n];
        double ss = 0.0;
        for (size_t i = 0; i < n; ++i) {
            e[i] = g[i * m + c] - mean;
            ss += e[i] * e[i];
        }
        // With n = 1 the standard deviation stays 0, so every pair's denominator is 0, the pair is
        // skipped, and nothing is dropped.
        if (n > 1) sd[c] = std::sqrt(ss / (nd - 1.0));
    }
    const double dof = nd - 1.0;
    for (size_t i = 0; i + 1 < m; ++i) {
        if (!keep[i]) continue;
        const double* ei = &centred[i * n];
        for (size_t j = i + 1; j < m; ++j) {
            if (!keep[j]) continue;
            const double denom = (sd[i] * dof) * sd[j];
            if (!(denom > 0.0 && std::isfinite(denom))) continue;
            const double* ej = &centred[j * n];
            double dot = 0.0;
            for (size_t k = 0; k < n; ++k) dot += ei[k] * ej[k];
            const double r = dot / denom;
            if (!(r >= thr || r <= -thr)) continue;
            const double pi = pvalues[i], pj = pvalues[j];
            // A NaN p-value on either side sends the pair to the else branch, so j goes. For
            // example, p_i 0.3 and p_j 0.01 drop i, and the scan of i keeps comparing.
            if (!std::isnan(pi) && !std::isnan(pj) && pi >= pj) {
                keep[i] = 0;
            } else {
                keep[j] = 0;
                break;
            }
        }
    }
    return keep;
}

}  // namespace tavrel
