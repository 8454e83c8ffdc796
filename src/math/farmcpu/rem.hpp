// The REM step of FarmCPU, as plain numeric kernels on spans:
//   select_bin_leads(bin_size, lead_count, pvalues, positions) -> ascending lead indices (one per genome bin,
//       the lead_count most significant bins);
//   farmcpu_ll_score(y, X, n, k, pool, L, start, end, step, svd_eps) -> -2·max log-likelihood of the mixed model
//       whose kinship is spanned by the n×L lead pool, over the grid δ = e^v (or an error text);
//   RemCandidate + best_rem_candidate(list) -> index of the first candidate with the smallest score;
//   farmcpu_lead_counts(bound, nbin, m) -> the lead counts s, 2s, ... <= bound, cut after the first count >= m;
//   total_order_key(p) -> the integer whose order is the IEEE 754 total order of p;
//   RemContext + evaluate_rem_candidate(ctx, bin_size, lead_count) -> RemCandidate (decode the leads from the
//       packed matrix, score them with the FarmCPU grid; never fails: a failure scores +inf);
//   evaluate_rem_pairs(ctx, bin_sizes, lead_counts) -> one RemCandidate per pair, bin sizes outer, in pair order,
//       evaluated in parallel in the pool the caller runs in (results do not depend on the thread count).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "math/farmcpu/decode.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgLlEmptyShape = "invalid shape in ll score: empty y/X";
inline constexpr std::string_view kMsgLlYLength = "invalid y length in ll score";
inline constexpr std::string_view kMsgLlXLength = "invalid X length in ll score";
inline constexpr std::string_view kMsgLlPoolLength = "invalid snp_pool length in ll score";
inline constexpr std::string_view kMsgLlDeltaStep = "delta_step must be positive and finite";
inline constexpr std::string_view kMsgLlNoValidPoint = "failed to evaluate valid LL in farmcpu ll scorer";
inline constexpr std::string_view kMsgDeltaGridTooLarge = "delta grid too large: more than 10000000 points";

// The most grid points farmcpu_ll_score evaluates; a larger grid is refused before any scoring.
inline constexpr uint64_t kMaxDeltaGridPoints = 10'000'000;

// The REM grid and cut-off of the FarmCPU iterations.
inline constexpr double kRemDeltaExpStart = -5.0;
inline constexpr double kRemDeltaExpEnd = 5.0;
inline constexpr double kRemDeltaStep = 0.1;
inline constexpr double kRemSvdEps = 1e-8;

// The bits of v as a signed integer, negatives with their 63 low bits inverted: comparing keys compares values
// in the IEEE 754 total order (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
int64_t total_order_key(double v);

// The leads of one (bin size, lead count) pair: per occupied bin (the Euclidean quotient position / bin_size) the
// marker of smallest p-value (total order; the lowest index on ties), then the lead_count representatives of
// smallest p-value (ties in ascending bin order), returned as ascending marker indices. Empty for lead_count 0 or
// no markers. bin_size >= 1; positions holds at least pvalues.size() values.
std::vector<uint64_t> select_bin_leads(int64_t bin_size, uint64_t lead_count, std::span<const double> pvalues,
                                       std::span<const int64_t> positions);

// One evaluated pair: its score (+inf when decoding or scoring failed) and its leads.
struct RemCandidate {
    double score = 0.0;
    std::vector<uint64_t> leads;
};

// The first candidate whose score is smallest in the total order (0 for an empty list): a later candidate wins
// only with a strictly smaller score, so +inf loses to any finite score and an all-failed list gives 0.
size_t best_rem_candidate(std::span<const RemCandidate> candidates);

// The lead counts s, 2s, 3s, ... <= bound with s = max(bound / max(nbin, 1), 1) (bound >= 1), stopping after the
// first count >= m: larger counts pick the same leads (at most m bins are occupied) and score the same.
std::vector<uint64_t> farmcpu_lead_counts(uint64_t bound, uint64_t nbin, uint64_t m);

// -2 × the best maximum log-likelihood of y = Xβ + u + e, Cov ∝ K + δI, K = U1·diag(d)·U1ᵀ from the thin SVD of
// the n×L lead pool (components with singular value > svd_eps, d = s²), over δ = e^v for v = start, start + step,
// ... <= end + 1e-12 (repeated addition; the loop also ends when v + step no longer moves v). y: n values, x: n×k
// row-major, pool: n×L row-major by sample. With L > 0 and n < 2 or a lead column whose sample variance is not
// positive and finite, the grid is the single exponent 100. Errors (RuntimeError): the kMsgLl* texts in the order
// listed above, kMsgDeltaGridTooLarge for more than kMaxDeltaGridPoints points (counted before scoring), and
// kMsgLlNoValidPoint when no point gives a finite value. Pure; safe to run concurrently.
Result<double> farmcpu_ll_score(std::span<const double> y, std::span<const double> x, size_t n, size_t k,
                                std::span<const double> pool, size_t n_lead, double delta_exp_start,
                                double delta_exp_end, double delta_step, double svd_eps);

// The read-only inputs shared by the pair evaluations of one FarmCPU iteration: p-values and global positions of
// the m markers (marker positions index both and the genotype source), the trait y (n values) and the design X
// (n×k, row-major).
struct RemContext {
    std::span<const double> pvalues;
    std::span<const int64_t> positions;
    PackedMarkerSource genotypes;
    std::span<const double> y;
    std::span<const double> x;
    size_t n = 0, k = 0;
};

// The leads of (bin_size >= 1, lead_count), decoded for the samples of ctx.genotypes into the n×L pool and scored
// by farmcpu_ll_score on the FarmCPU grid (kRemDelta*, kRemSvdEps). A decoding or scoring failure, also a failed
// allocation, gives the score +inf with the leads.
RemCandidate evaluate_rem_candidate(const RemContext& ctx, int64_t bin_size, uint64_t lead_count);

// evaluate_rem_candidate for every pair (bin_sizes outer, lead_counts inner), in parallel in the current pool
// (call it inside run_in_pool); the list is in pair order, ready for best_rem_candidate.
std::vector<RemCandidate> evaluate_rem_pairs(const RemContext& ctx, std::span<const int64_t> bin_sizes,
                                             std::span<const uint64_t> lead_counts);

}  // namespace tavrel
