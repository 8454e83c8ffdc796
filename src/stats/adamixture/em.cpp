// The EM step: its checks and passes. Every path sweeps a variant through the one kernel of em_kernel.hpp, so P_EM
// has the same bits on every path; the sample totals c and S are grouped by pieces of variants (their last bits
// may follow the pool size).
//
// Every path takes c and S from the P given, also when p_em is p: the fused sweep writes a variant's P_EM row only
// after its own sweep, and the tiled form accumulates the totals before its P pass writes p_em.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "base/checked.hpp"
#include "base/pool.hpp"
#include "stats/adamixture/admixture.hpp"
#include "stats/adamixture/em_sweep.hpp"

namespace tavrel::admx {

std::string g_p_q_shape_text(const char* p_name, const char* q_name, size_t gm, size_t gn, size_t pr, size_t pc,
                             size_t qr, size_t qc) {
    auto pair = [](size_t a, size_t b) { return "(" + std::to_string(a) + "," + std::to_string(b) + ")"; };
    return "shape mismatch: G=" + pair(gm, gn) + ", " + p_name + "=" + pair(pr, pc) + ", " + q_name + "=" +
           pair(qr, qc);
}

std::string shape_list_text(size_t rows, size_t cols) {
    return "[" + std::to_string(rows) + ", " + std::to_string(cols) + "]";
}

template <class T>
Status check_em_arrays(const GenoView& g, const Mat<const T>& p, const Mat<const T>& q, const Mat<T>* p_em,
                       const Mat<T>* q_em) {
    if (g.rows != p.rows || g.cols != q.rows || p.cols != q.cols)
        return runtime_error(g_p_q_shape_text("P", "Q", g.rows, g.cols, p.rows, p.cols, q.rows, q.cols));
    const size_t m = g.rows, n = g.cols, K = p.cols;
    if (p_em != nullptr && (p_em->rows != m || p_em->cols != K || q_em->rows != n || q_em->cols != K)) {
        return runtime_error("output shape mismatch: p_em=" + shape_list_text(p_em->rows, p_em->cols) +
                             ", q_em=" + shape_list_text(q_em->rows, q_em->cols) + ", expected (" +
                             std::to_string(m) + "," + std::to_string(K) + ") and (" + std::to_string(n) + "," +
                             std::to_string(K) + ")");
    }
    if (!p.c_contiguous()) return runtime_error(kPNotContiguousText);
    if (!q.c_contiguous()) return runtime_error(kQNotContiguousText);
    if (p_em != nullptr) {
        if (!p_em->c_contiguous()) return runtime_error(kPemNotContiguousText);
        if (!q_em->c_contiguous()) return runtime_error(kQemNotContiguousText);
    }
    if (K == 0) return runtime_error(kKZeroText);
    return {};
}
template Status check_em_arrays<double>(const GenoView&, const Mat<const double>&, const Mat<const double>&,
                                        const Mat<double>*, const Mat<double>*);
template Status check_em_arrays<float>(const GenoView&, const Mat<const float>&, const Mat<const float>&,
                                       const Mat<float>*, const Mat<float>*);

namespace {

template <class T>
void sweep(EmSweepMode mode, const EmSweepArgs<T>& a) {
    if constexpr (std::is_same_v<T, float>) em_sweep_f32()(mode, a);
    else em_sweep_f64()(mode, a);
}

size_t round_up(size_t n, size_t w) { return (n + w - 1) / w * w; }

// A block of 2·K lane vectors for sweeps with K > 8, 32-byte aligned.
struct alignas(32) LaneBlock {
    unsigned char bytes[32];
};

// The genotypes of one variant as a contiguous row: a view of G when its columns are adjacent, else gathered
// (columns [c0, c1) only) into a buffer of the task.
class RowReader {
public:
    explicit RowReader(const GenoView& g) : g_(g) {
        if (g_.s1 != 1 && g_.cols > 0) buf_.resize(g_.cols);
    }
    const uint8_t* row(size_t j, size_t c0, size_t c1) {
        const uint8_t* base = reinterpret_cast<const uint8_t*>(g_.base) + static_cast<int64_t>(j) * g_.s0;
        if (buf_.empty()) return base;
        for (size_t i = c0; i < c1; ++i) buf_[i] = base[static_cast<int64_t>(i) * g_.s1];
        return buf_.data();
    }

private:
    const GenoView& g_;
    std::vector<uint8_t> buf_;
};

// Q transposed (K × ld, ld = n rounded up to whole lanes, padding 0) for the sweeps.
template <class T>
Result<std::vector<T>> transpose_q(const T* q, size_t n, size_t K, size_t ld) {
    TV_ASSIGN(size_t elems, buffer_elems(K, ld, "EM step Q transpose"));
    TV_ASSIGN(std::vector<T> qt, try_alloc_vector<T>(elems, "EM step Q transpose"));
    for (size_t i = 0; i < n; ++i)
        for (size_t k = 0; k < K; ++k) qt[k * ld + i] = q[i * K + k];
    return qt;
}

// Variants per piece of the accumulation: ceil(m / T) for a pool of T workers, so at most T pieces.
size_t piece_rows(size_t m) {
    const size_t workers = std::max<size_t>(1, default_pool_workers());
    return std::max<size_t>(1, (m + workers - 1) / workers);
}

// Partial totals of `pieces` pieces, each K rows of S (transposed, ld values each) and one row of counts.
template <class T>
Result<std::vector<T>> alloc_partials(size_t pieces, size_t K, size_t ld) {
    auto per = checked_mul(K + 1, ld);
    auto all = per ? checked_mul(*per, pieces) : std::nullopt;
    if (!all) return memory_error("EM step partial totals: buffer size overflows");
    return try_alloc_vector<T>(*all, "EM step partial totals");
}

// Adds the pieces' partial totals element-wise, in piece order, into counts[s0 + s] and sums[(s0 + s)·K + k] for
// the w samples of the range.
template <class T>
void merge_partials(const std::vector<T>& part, size_t pieces, size_t K, size_t ld, size_t s0, size_t w, T* counts,
                    T* sums) {
    const size_t per = (K + 1) * ld;
    parallel_ranges(0, w, [&](size_t lo, size_t hi) {
        for (size_t s = lo; s < hi; ++s) {
            T c = part[K * ld + s];
            for (size_t pc = 1; pc < pieces; ++pc) c = c + part[pc * per + K * ld + s];
            counts[s0 + s] = c;
            for (size_t k = 0; k < K; ++k) {
                T v = part[k * ld + s];
                for (size_t pc = 1; pc < pieces; ++pc) v = v + part[pc * per + k * ld + s];
                sums[(s0 + s) * K + k] = v;
            }
        }
    }, 64);
}

template <class T>
std::vector<LaneBlock> sweep_scratch(size_t K) {
    return K > 8 ? std::vector<LaneBlock>(2 * K) : std::vector<LaneBlock>();
}

// One sweep per variant over all samples: P_EM rows and the totals c, S of all samples (into counts, sums).
template <class T>
Status fused_pass(const GenoView& g, const T* p, const std::vector<T>& qt, size_t ldq, size_t K, T* p_em, T* counts,
                  T* sums) {
    const size_t m = g.rows, n = g.cols;
    const size_t chunk = piece_rows(m);
    const size_t pieces = m == 0 ? 0 : (m + chunk - 1) / chunk;
    TV_ASSIGN(std::vector<T> part, alloc_partials<T>(pieces, K, ldq));
    const size_t per = (K + 1) * ldq;
    run_in_pool(PoolRef(), [&] {
        parallel_chunks(0, m, chunk, [&](size_t lo, size_t hi) {
            RowReader rows(g);
            std::vector<LaneBlock> scratch = sweep_scratch<T>(K);
            T* mine = part.data() + (lo / chunk) * per;
            EmSweepArgs<T> a;
            a.qt = qt.data();
            a.ldq = ldq;
            a.st = mine;
            a.counts = mine + K * ldq;
            a.lds = ldq;
            a.K = K;
            a.c0 = 0;
            a.c1 = n;
            a.scratch = scratch.data();
            for (size_t j = lo; j < hi; ++j) {
                a.g = rows.row(j, 0, n);
                a.p = p + j * K;
                a.p_em = p_em + j * K;
                sweep(EmSweepMode::PAndTotals, a);
            }
        });
        if (pieces == 0) {
            std::fill(counts, counts + n, T(0));
            std::fill(sums, sums + n * K, T(0));
        } else {
            merge_partials(part, pieces, K, ldq, 0, n, counts, sums);
        }
    });
    return {};
}

// The totals tile by tile (samples [s0, s0 + w)), then P_EM in a sweep of its own.
template <class T>
Status tiled_passes(const GenoView& g, const T* p, const std::vector<T>& qt, size_t ldq, size_t K, size_t tile,
                    T* p_em, T* counts, T* sums) {
    const size_t m = g.rows, n = g.cols;
    const size_t chunk = piece_rows(m);
    const size_t pieces = (m + chunk - 1) / chunk;
    const size_t ldt = round_up(std::min(tile, n), kEmLanes<T>);
    TV_ASSIGN(std::vector<T> part, alloc_partials<T>(pieces, K, ldt));
    const size_t per = (K + 1) * ldt;
    run_in_pool(PoolRef(), [&] {
        for (size_t s0 = 0; s0 < n; s0 += tile) {
            const size_t w = std::min(tile, n - s0);
            parallel_chunks(0, m, chunk, [&](size_t lo, size_t hi) {
                RowReader rows(g);
                T* mine = part.data() + (lo / chunk) * per;
                std::fill(mine, mine + per, T(0));
                EmSweepArgs<T> a;
                a.qt = qt.data();
                a.ldq = ldq;
                a.st = mine;
                a.counts = mine + K * ldt;
                a.lds = ldt;
                a.K = K;
                a.c0 = s0;
                a.c1 = s0 + w;
                for (size_t j = lo; j < hi; ++j) {
                    a.g = rows.row(j, s0, s0 + w);
                    a.p = p + j * K;
                    sweep(EmSweepMode::TotalsOnly, a);
                }
            });
            merge_partials(part, pieces, K, ldt, s0, w, counts, sums);
        }
        parallel_ranges(0, m, [&](size_t lo, size_t hi) {
            RowReader rows(g);
            std::vector<LaneBlock> scratch = sweep_scratch<T>(K);
            EmSweepArgs<T> a;
            a.qt = qt.data();
            a.ldq = ldq;
            a.K = K;
            a.c0 = 0;
            a.c1 = n;
            a.scratch = scratch.data();
            for (size_t j = lo; j < hi; ++j) {
                a.g = rows.row(j, 0, n);
                a.p = p + j * K;
                a.p_em = p_em + j * K;
                sweep(EmSweepMode::POnly, a);
            }
        });
    });
    return {};
}

// Q_EM from c, S and Q, one sample per row; q_em may be q (each row reads its own entries first).
template <class T>
void q_pass(size_t n, size_t K, const T* q, const T* counts, const T* sums, T* q_em) {
    const T uniform = T(1) / static_cast<T>(std::max<size_t>(K, 1));
    run_in_pool(PoolRef(), [&] {
        parallel_ranges(0, n, [&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i) {
                const T c = counts[i];
                const T inv = c > T(0) ? T(1) / c : T(0);
                T* out = q_em + i * K;
                for (size_t k = 0; k < K; ++k) {
                    const T r = c > T(0) ? q[i * K + k] * sums[i * K + k] * inv : q[i * K + k];
                    out[k] = clamp_entry(r, kEntryLo<T>, kEntryHi<T>);
                }
                T t = T(0);
                for (size_t k = 0; k < K; ++k) t = t + out[k];
                if (t > T(0) && std::isfinite(t)) {
                    for (size_t k = 0; k < K; ++k) out[k] = out[k] / t;
                } else {
                    for (size_t k = 0; k < K; ++k) out[k] = uniform;
                }
            }
        }, 64);
    });
}

}  // namespace

Status em_step_f64(const GenoView& g, std::span<const double> p, std::span<const double> q, size_t K,
                   std::span<double> p_em, std::span<double> q_em) {
    const size_t n = g.cols;
    const size_t ld = round_up(n, kEmLanes<double>);
    TV_ASSIGN(std::vector<double> qt, transpose_q(q.data(), n, K, ld));
    TV_ASSIGN(size_t sum_elems, buffer_elems(n, K, "EM step sample totals"));
    TV_ASSIGN(std::vector<double> counts, try_alloc_vector<double>(n, "EM step sample totals"));
    TV_ASSIGN(std::vector<double> sums, try_alloc_vector<double>(sum_elems, "EM step sample totals"));
    TV_TRY(fused_pass<double>(g, p.data(), qt, ld, K, p_em.data(), counts.data(), sums.data()));
    q_pass<double>(n, K, q.data(), counts.data(), sums.data(), q_em.data());
    return {};
}

Status em_step_into_f32(const GenoView& g, std::span<const float> p, std::span<const float> q, std::span<float> p_em,
                        std::span<float> q_em, std::span<float> em_counts, std::span<float> em_sums, size_t tile) {
    const size_t m = g.rows, n = g.cols;
    if (m == 0 || n == 0) return {};
    if (p.size() % m != 0) return runtime_error(kEmPShapeText);
    const size_t K = p.size() / m;
    if (q.size() != n * K) return runtime_error(kEmQShapeText);
    if (q_em.size() != q.size() || p_em.size() != m * K) return runtime_error(kEmOutputSizeText);
    if (em_counts.size() != n || em_sums.size() != q.size()) return runtime_error(kEmScratchSizeText);
    if (K == 0) return runtime_error(kKZeroText);
    if (tile == 0) tile = 1;
    const size_t ld = round_up(n, kEmLanes<float>);
    TV_ASSIGN(std::vector<float> qt, transpose_q(q.data(), n, K, ld));
    if (tile >= n) {
        TV_TRY(fused_pass<float>(g, p.data(), qt, ld, K, p_em.data(), em_counts.data(), em_sums.data()));
    } else {
        TV_TRY(tiled_passes<float>(g, p.data(), qt, ld, K, tile, p_em.data(), em_counts.data(), em_sums.data()));
    }
    q_pass<float>(n, K, q.data(), em_counts.data(), em_sums.data(), q_em.data());
    return {};
}

}  // namespace tavrel::admx
