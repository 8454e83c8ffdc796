// The SUPER step of FarmCPU:
//   super_prune_correlated(g, n, m, pvalues, thr) -> keep mask (1 kept, 0 dropped), one byte per candidate.
// g is n×m row-major by sample (candidate c of sample i at g[i·m + c]). Of every pair whose Pearson correlation r
// has |r| >= thr (r ≥ thr or r ≤ -thr; a NaN r never), the candidate with the larger p-value is dropped, as the
// FarmCPU scan order rules it. No error result; sequential, so the mask never depends on threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavrel {

// The keep mask of the m candidates: all 1 when n = 0, empty when m = 0. For i = 0, 1, ... still kept, each later
// kept j with |r(i, j)| >= thr: if p_i >= p_j (neither NaN) i is dropped and the scan of i goes on; otherwise j
// is dropped and the scan of i ends. pvalues holds at least m values.
std::vector<uint8_t> super_prune_correlated(std::span<const double> g, size_t n, size_t m,
                                            std::span<const double> pvalues, double thr);

}  // namespace tavrel
