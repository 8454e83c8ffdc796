// Log-likelihoods, divergence, root-mean-square differences, the clamping maps and the allele frequency.
#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "base/checked.hpp"
#include "base/pool.hpp"
#include "stats/adamixture/admixture.hpp"
#include "stats/adamixture/loglik.hpp"

namespace tavrel::admx {

namespace {

// A matrix's elements in row-major order (a copy of the logical order when it is not laid out so).
template <class T>
Result<std::vector<T>> row_major_copy(const Mat<const T>& a, const char* what) {
    // The copy is read through at(), so any strides of the source are honoured, and the result is
    // dense with a.cols values per row: the i·K + k indexing used by variant_loglik and
    // loglik_flat relies on this layout.
    TV_ASSIGN(std::vector<T> out, try_alloc_vector<T>(a.size(), what));
    for (size_t i = 0; i < a.rows; ++i)
        for (size_t j = 0; j < a.cols; ++j) out[i * a.cols + j] = a.at(i, j);
    return out;
}

// ln(1 − h)·(2 − g) + ln(h)·g for one genotype g with h already clamped. A logarithm whose factor is 0 is not
// taken: that product is −0 (h lies strictly inside (0, 1)), which leaves the other one unchanged, so the value
// has the same bits as the full formula (a NaN h gives NaN either way).
inline double genotype_term(double h, uint8_t g) {
    // Genotypes 0 and 2 skip the logarithm whose factor would be 0, and genotype 1 takes the full
    // formula; callers filter out code 3 before this point.
    if (g == 0) return std::log(1.0 - h) * 2.0;
    if (g == 2) return std::log(h) * 2.0;
    const double gd = static_cast<double>(g);
    return std::log(1.0 - h) * (2.0 - gd) + std::log(h) * gd;
}

// L_j of variant j: its genotype terms in increasing sample order. T is the precision of h.
template <class T>
double variant_loglik(const GenoView& g, size_t j, const T* pj, const T* q, size_t K) {
    // L starts at 0, so a variant whose samples are all missing (code 3) contributes exactly 0.
    double L = 0.0;
    for (size_t i = 0; i < g.cols; ++i) {
        const uint8_t v = g.at(j, i);
        if (v == 3) continue;
        T h = T(0);
        // h is accumulated in T in the order k = 0…K−1, so in float each partial sum is rounded,
        // matching the lane kernel's order; q is row-major n × K.
        for (size_t k = 0; k < K; ++k) h = h + pj[k] * q[i * K + k];
        // Clamping into the Clamps<T> bounds keeps h strictly inside (0, 1), so both logarithms
        // stay finite.
        h = clamp_entry(h, Clamps<T>::h_lo, Clamps<T>::h_hi);
        L = L + genotype_term(static_cast<double>(h), v);
    }
    return L;
}

// Σ_j L_j, the per-variant totals computed in parallel and added in variant order. In single precision each L_j
// comes from the lane kernel (loglik_kernel.hpp), which reads Q transposed and the genotypes as contiguous rows.
template <class T>
Status loglik_flat(const GenoView& g, const T* p, const T* q, size_t K, std::span<double> per_variant,
                   std::vector<float>& qt, double& total) {
    const size_t m = g.rows, n = g.cols;
    if constexpr (std::is_same_v<T, float>) {
        // ld rounds n up to a multiple of 4 so the kernel's four-lane loads of qt stay inside the
        // buffer, for example n = 10 gives ld = 12.
        const size_t ld = (n + 3) / 4 * 4;
        TV_ASSIGN(size_t elems, buffer_elems(K, ld, "log-likelihood Q transpose"));
        // A caller-owned qt whose size already equals K·ld is reused, so repeated calls with the
        // same shape do not allocate.
        if (qt.size() != elems) {
            TV_ASSIGN(qt, try_alloc_vector<float>(elems, "log-likelihood Q transpose"));
        }
        // The transpose stores Q[i, k] at qt[k·ld + i], so for one k the kernel loads four
        // consecutive samples.
        for (size_t i = 0; i < n; ++i)
            for (size_t k = 0; k < K; ++k) qt[k * ld + i] = q[i * K + k];
        const LoglikRowF32Fn row_fn = loglik_row_f32();
        run_in_pool(PoolRef(), [&] {
            parallel_ranges(0, m, [&](size_t lo, size_t hi) {
                // A row whose sample stride is 1 is passed as it is; otherwise each range gathers
                // the row into its own n-byte buffer, so the kernel always receives contiguous
                // genotypes and threads share no scratch.
                std::vector<uint8_t> buf(g.s1 == 1 ? 0 : n);
                for (size_t j = lo; j < hi; ++j) {
                    const auto* row = reinterpret_cast<const uint8_t*>(g.base) + static_cast<int64_t>(j) * g.s0;
                    if (!buf.empty()) {
                        for (size_t i = 0; i < n; ++i) buf[i] = row[static_cast<int64_t>(i) * g.s1];
                        row = buf.data();
                    }
                    // Each j writes only per_variant[j], so concurrent ranges never write the same
                    // slot.
                    per_variant[j] = row_fn(row, n, p + j * K, qt.data(), ld, K);
                }
            });
        });
    } else {
        // The double path reads g through at() and q row-major directly, with no transpose.
        run_in_pool(PoolRef(), [&] {
            parallel_ranges(0, m, [&](size_t lo, size_t hi) {
                for (size_t j = lo; j < hi; ++j) per_variant[j] = variant_loglik<T>(g, j, p + j * K, q, K);
            });
        });
    }
    // Adding the per-variant values serially in variant order makes the total independent of how
    // the ranges were split across threads.
    total = 0.0;
    for (size_t j = 0; j < m; ++j) total += per_variant[j];
    return {};
}

template <class T>
Result<double> loglik(const GenoView& g, const Mat<const T>& p, const Mat<const T>& q) {
    // The shapes required are G m × n, P m × K and Q n × K.
    if (g.rows != p.rows || g.cols != q.rows || p.cols != q.cols)
        return runtime_error(g_p_q_shape_text("P", "Q", g.rows, g.cols, p.rows, p.cols, q.rows, q.cols));
    TV_ASSIGN(std::vector<T> pr, row_major_copy(p, "log-likelihood P"));
    TV_ASSIGN(std::vector<T> qr, row_major_copy(q, "log-likelihood Q"));
    TV_ASSIGN(std::vector<double> per, try_alloc_vector<double>(g.rows, "log-likelihood per-variant totals"));
    // An empty qt makes loglik_flat allocate the transpose for this single call.
    std::vector<float> qt;
    double total = 0.0;
    TV_TRY(loglik_flat<T>(g, pr.data(), qr.data(), p.cols, per, qt, total));
    return total;
}

}  // namespace

Result<double> loglikelihood_f64(const GenoView& g, const Mat<const double>& p, const Mat<const double>& q) {
    return loglik<double>(g, p, q);
}

Result<double> loglikelihood_f32(const GenoView& g, const Mat<const float>& p, const Mat<const float>& q) {
    return loglik<float>(g, p, q);
}

Result<double> loglikelihood_f32_flat(const GenoView& g, const float* p, const float* q, size_t K,
                                      std::span<double> per_variant, std::vector<float>& qt) {
    // per_variant and qt belong to the caller so they can be reused across calls; per_variant is
    // written at indices 0…g.rows − 1.
    double total = 0.0;
    TV_TRY(loglik_flat<float>(g, p, q, K, per_variant, qt, total));
    return total;
}

Result<double> kl_divergence(const Mat<const double>& q1, const Mat<const double>& q2) {
    if (q1.rows != q2.rows || q1.cols != q2.cols) return runtime_error("shape mismatch in admx_kl_divergence");
    // Zero rows returns 0 rather than dividing by zero below.
    if (q1.rows == 0) return 0.0;
    double d = 0.0;
    for (size_t i = 0; i < q1.rows; ++i)
        for (size_t k = 0; k < q1.cols; ++k) {
            const double a = q1.at(i, k), b = q2.at(i, k);
            // Each term compares q1 with the midpoint (q1 + q2)/2, and 1e-10 is added to the ratio
            // inside the logarithm; for a = b the term is a·ln(1 + 1e-10), close to 0.
            d += a * std::log(a / ((b + a) * 0.5) + 1e-10);
        }
    // The sum is averaged over rows, not over entries.
    return d / static_cast<double>(q1.rows);
}

Result<double> rmse_f64(const Mat<const double>& q1, const Mat<const double>& q2) {
    if (q1.rows != q2.rows || q1.cols != q2.cols) return runtime_error("shape mismatch in admx_rmse_f64");
    const size_t n = q1.size();
    // An empty matrix returns 0 instead of computing 0/0.
    if (n == 0) return 0.0;
    double s = 0.0;
    for (size_t i = 0; i < q1.rows; ++i)
        for (size_t k = 0; k < q1.cols; ++k) {
            const double d = q1.at(i, k) - q2.at(i, k);
            s += d * d;
        }
    return std::sqrt(s / static_cast<double>(n));
}

Result<double> rmse_f32(const Mat<const float>& q1, const Mat<const float>& q2) {
    if (q1.rows != q2.rows || q1.cols != q2.cols) return runtime_error("shape mismatch in admx_rmse_f32");
    const size_t n = q1.size();
    if (n == 0) return 0.0;
    double s = 0.0;
    for (size_t i = 0; i < q1.rows; ++i)
        for (size_t k = 0; k < q1.cols; ++k) {
            // The difference is taken in float and then widened, and the squares are summed in
            // double.
            const double d = static_cast<double>(q1.at(i, k) - q2.at(i, k));
            s += d * d;
        }
    // The division and square root are done in float, so the result carries only float precision,
    // even though the type is double.
    return static_cast<double>(std::sqrt(static_cast<float>(s) / static_cast<float>(n)));
}

// out is dense row-major, p.rows × p.cols.
void map_p_f32(const Mat<const float>& p, float* out) {
    for (size_t i = 0; i < p.rows; ++i)
        for (size_t k = 0; k < p.cols; ++k)
            out[i * p.cols + k] = clamp_entry(p.at(i, k), kEntryLo<float>, kEntryHi<float>);
}

void map_q_f32(const Mat<const float>& q, float* out) {
    for (size_t i = 0; i < q.rows; ++i) {
        float* row = out + i * q.cols;
        float s = 0.0f;
        for (size_t k = 0; k < q.cols; ++k) {
            row[k] = clamp_entry(q.at(i, k), kEntryLo<float>, kEntryHi<float>);
            s = s + row[k];
        }
        // After clamping, each row is divided by its own sum, for example clamped values 0.2 and
        // 0.6 become 0.25 and 0.75.
        for (size_t k = 0; k < q.cols; ++k) row[k] = row[k] / s;
    }
}

void allele_frequency(const GenoView& g, float* out) {
    run_in_pool(PoolRef(), [&] {
        parallel_ranges(0, g.rows, [&](size_t lo, size_t hi) {
            for (size_t j = lo; j < hi; ++j) {
                // s sums the dosages and t adds 2 per non-missing sample, for example genotypes 0,
                // 1, 3, 2 give s = 3 and t = 6, so the frequency is 0.5.
                float s = 0.0f, t = 0.0f;
                for (size_t i = 0; i < g.cols; ++i) {
                    const uint8_t v = g.at(j, i);
                    if (v == 3) continue;
                    s = s + static_cast<float>(v);
                    t = t + 2.0f;
                }
                // A variant with every sample missing gets 0 instead of 0/0.
                out[j] = t > 0.0f ? s / t : 0.0f;
            }
        });
    });
}

}  // namespace tavrel::admx
