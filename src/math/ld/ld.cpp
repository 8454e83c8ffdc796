/*
 * Turns packed 2-bit rows into one-bit-per-sample planes and computes per-row statistics and pair
 * sums from population counts of those planes. The row encoder zeroes its planes, lets the AVX2
 * encoder take whole 32-byte steps, finishes with a scalar loop, and clears padding bits with the
 * tail word; `two` and `present` are then derived from `high`, `low` and `missing`. Row statistics
 * come either from the packed bytes through a byte table or from plane counts, and both end in
 * ld_stats_from_counts. Dot kernels run an AVX2 prefix and then the scalar body, and each call is
 * tallied in thread-local counts that are flushed in batches into the shared atomics.
 */
#include "math/ld/ld.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/checked.hpp"
#include "base/cpu.hpp"
#include "base/env.hpp"
#include "math/bitwise/bitwise.hpp"

namespace tavrel {

namespace {

// Process-wide totals of dot-kernel calls and of which body ran; each thread adds to them only
// through flush_pair_kernel_counts.
std::atomic<uint64_t> g_pair_calls{0};
std::atomic<uint64_t> g_pair_avx2{0};
std::atomic<uint64_t> g_pair_scalar{0};

// Kernel calls are counted per thread and added to the shared counters in batches (and when a caller's task ends,
// PairKernelCountFlush): atomic increments of one shared cache line per pair made parallel prunes slower than serial.
struct PendingPairCounts {
    // Counts not yet added to the atomics; `calls` is bumped on entry, and exactly one of `avx2`
    // or `scalar` is bumped later in the same call.
    uint64_t calls = 0, avx2 = 0, scalar = 0;
};
// Each thread has its own copy, so a count that is never flushed stays invisible to
// pair_kernel_counts on other threads.
thread_local PendingPairCounts t_pending;
// 16384 calls per flush: one atomic add per counter per batch instead of one per pair.
constexpr uint64_t kPairCountBatch = 1 << 14;

// The portable SWAR count: the kernels need nothing beyond the x86-64 baseline.
inline uint64_t pc(uint64_t x) {
    // Standard SWAR population count: 2-bit sums, then 4-bit and 8-bit sums, and the multiply
    // gathers all byte sums into the top byte. For example, x = 0b1011 becomes 2-bit fields 10 and
    // 10 (2 + 1 = 3 bits).
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return (x * 0x0101010101010101ULL) >> 56;
}

inline uint64_t sat_add(uint64_t a, uint64_t b) { return saturating_add(a, b); }

// The even bits of x (bit 2k moves to bit k): the 32 low or high code bits of 8 packed bytes as one half-word.
inline uint64_t compact_even_bits(uint64_t x) {
    // Worked example: x = 0b0110 keeps only bit 2 after the mask, and that bit moves to bit 1, so
    // the result is 0b10. Each later step halves the gaps between the surviving bits.
    x &= 0x5555555555555555ULL;
    x = (x | (x >> 1)) & 0x3333333333333333ULL;
    x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0FULL;
    x = (x | (x >> 4)) & 0x00FF00FF00FF00FFULL;
    x = (x | (x >> 8)) & 0x0000FFFF0000FFFFULL;
    x = (x | (x >> 16)) & 0x00000000FFFFFFFFULL;
    return x;
}

}  // namespace

// Eight packed bytes (32 samples) at a time, each plane bit taken from its code bit directly (the same bits as a
// per-byte nibble table would give); the AVX2 body, when allowed, covers whole 32-byte steps first.
void ld_encode_row_planes(const uint8_t* row, uint64_t nbytes, uint64_t words, uint64_t tail_word, uint64_t* high,
                          uint64_t* low, uint64_t* missing, bool vector) {
    // Each plane word holds 16 packed bytes (64 samples), so a row longer than 16·W bytes would
    // write past the planes. W = 0 is rejected because the tail masking below indexes word W − 1.
    if (words == 0 || nbytes > 16 * words) internal_failure("encode_ld_bitplanes: packed row longer than its planes");
    std::fill(high, high + words, uint64_t{0});
    std::fill(low, low + words, uint64_t{0});
    if (missing) std::fill(missing, missing + words, uint64_t{0});
    // The AVX2 encoder stores whole words and returns a multiple of 32 bytes. The scalar loop
    // therefore resumes at a 16-byte boundary, where shift and word index line up.
    const uint64_t start = vector && ld_avx2_available() ? ld_encode_row_avx2(row, nbytes, high, low, missing) : 0;
    for (size_t i = start; i < nbytes; i += 8) {
        uint64_t x = 0;
        // A short final group is zero-filled, so its absent bytes read as code 00 until the tail
        // mask clears them. On the little-endian target, byte k of the group lands in bits
        // 8k..8k+7.
        std::memcpy(&x, row + i, std::min<size_t>(8, nbytes - i));
        const uint64_t l = compact_even_bits(x);
        const uint64_t h = compact_even_bits(x >> 1);
        // i moves in steps of 8, so i mod 16 is 0 or 8: the 32 samples go to the low or high half
        // of word i/16. For example, i = 24 gives word 1, shift 32.
        const unsigned shift = static_cast<unsigned>(4 * (i % 16));
        const uint64_t w = i / 16;
        high[w] |= h << shift;
        low[w] |= l << shift;
        // Code 01 (low bit set, high bit clear) marks a missing call.
        if (missing) missing[w] |= (l & ~h) << shift;
    }
    // Clears the samples at N and above, including the padding codes of a partial last byte. For N
    // = 70, W = 2 and only the low 6 bits of word 1 survive.
    high[words - 1] &= tail_word;
    low[words - 1] &= tail_word;
    if (missing) missing[words - 1] &= tail_word;
}

namespace {

// Running sums over jointly present samples: count, Σx, Σy, Σx², Σy², Σxy. Dosage is high + two,
// so x·y expands into the four ANDed counts in sxy.
struct PairSums {
    uint64_t n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    void add(uint64_t xh, uint64_t xt, uint64_t yh, uint64_t yt, uint64_t j) {
        // a and c are the high planes and b and d are the two planes, all restricted to the joint
        // mask j. A dosage-2 sample has both bits set, so it contributes 1 + 1 to a sum and 1 + 3
        // to a sum of squares.
        const uint64_t a = xh & j, b = xt & j, c = yh & j, d = yt & j;
        const uint64_t pa = pc(a), pb = pc(b), pcc = pc(c), pd = pc(d);
        n = sat_add(n, pc(j));
        sx = sat_add(sx, pa + pb);
        sy = sat_add(sy, pcc + pd);
        sxx = sat_add(sxx, pa + 3 * pb);
        syy = sat_add(syy, pcc + 3 * pd);
        sxy = sat_add(sxy, pc(a & c) + pc(a & d) + pc(b & c) + pc(b & d));
    }
    std::optional<double> r2() const {
        // Fewer than two joint samples leaves r² undefined, so the result is none.
        if (n < 2) return std::nullopt;
        const double fn = static_cast<double>(n), fx = static_cast<double>(sx), fy = static_cast<double>(sy);
        const double num = fn * static_cast<double>(sxy) - fx * fy;
        const double vx = fn * static_cast<double>(sxx) - fx * fx;
        const double vy = fn * static_cast<double>(syy) - fy * fy;
        const double den = vy * vx;
        // A zero or negative product (a constant row), NaN, or an infinity gives none. For x = y =
        // (0,1,2): n=3, sx=3, sxx=5, sxy=5, so num = 6, vx = vy = 6 and r² = 1.
        if (!(den > 0.0) || !std::isfinite(den) || !std::isfinite(num)) return std::nullopt;
        return num * num / den;
    }
};

inline double dot_dispatch(const uint64_t* x1, const uint64_t* x2, const uint64_t* y1, const uint64_t* y2,
                           uint64_t words, uint64_t tail_word) {
    PendingPairCounts& pending = t_pending;
    // The flush runs before this call's avx2/scalar tick, so after it `calls` may briefly lead
    // avx2 + scalar by one. The next flush evens them out.
    if (++pending.calls >= kPairCountBatch) flush_pair_kernel_counts();
    if (words == 0) {
        ++pending.scalar;
        return 0.0;
    }
    uint64_t sum = 0, from = 0;
    if (ld_avx2_available() && !prune_force_scalar()) {
        // The last word is left out of the AVX2 range so that the scalar body alone applies the
        // tail mask. The AVX2 body covers whole blocks of four and reports how many words it
        // consumed.
        const LdDotPartial part = ld_dosage_dot_avx2(x1, x2, y1, y2, words - 1);
        sum = part.sum;
        from = part.words;
        ++pending.avx2;
    } else {
        ++pending.scalar;
    }
    // The scalar body resumes exactly where AVX2 stopped (word 0 on the scalar path), so both
    // paths give the same integer sum.
    sum += ld_dosage_dot_scalar_from(x1, x2, y1, y2, words, tail_word, from);
    return static_cast<double>(sum);
}

void require_words(std::span<const uint64_t> s, uint64_t words, const char* what) {
    // Only a minimum is enforced: a longer slice is accepted and its extra words are ignored.
    if (s.size() < words) internal_failure(std::string(what) + ": plane slice shorter than its word count");
}

}  // namespace

// ---- encoders and statistics -----------------------------------------------------------------------------------

void encode_ld_bitplanes_into(std::span<const uint8_t> row, uint64_t n_samples, LdRowPlanes& p) {
    // N = 0 has no words, and the tail masking below needs word W − 1.
    if (n_samples == 0) internal_failure("encode_ld_bitplanes: no samples");
    const uint64_t words = ld_words_per_row(n_samples);
    const uint64_t tail = ld_tail_word(n_samples);
    // resize reuses the vectors' existing capacity, and ld_encode_row_planes zeroes high, low and
    // missing. `two` and `present` are fully rewritten in the loop below.
    for (auto* plane : {&p.high, &p.low, &p.missing, &p.two, &p.present}) plane->resize(words);
    ld_encode_row_planes(row.data(), row.size(), words, tail, p.high.data(), p.low.data(), p.missing.data());
    for (uint64_t w = 0; w < words; ++w) {
        p.two[w] = p.high[w] & p.low[w];
        // Padding bits have missing = 0, so ~missing sets them. They are cleared on the next line
        // so that present stays within the N samples.
        p.present[w] = ~p.missing[w];
    }
    p.present[words - 1] &= tail;
}

LdRowPlanes encode_ld_bitplanes(std::span<const uint8_t> row, uint64_t n_samples) {
    LdRowPlanes p;
    encode_ld_bitplanes_into(row, n_samples, p);
    return p;
}

Result<LdPlaneMatrix> encode_ld_bitplane_matrix(std::span<const uint8_t> packed, uint64_t m, uint64_t bytes_per_row,
                                                uint64_t n_samples, const PoolRef& pool) {
    LdPlaneMatrix out;
    // Returned before any sizing, with words_per_row = 0 and an empty tail mask.
    if (m == 0 || n_samples == 0) return out;
    const uint64_t words = ld_words_per_row(n_samples);
    const uint64_t tail = ld_tail_word(n_samples);
    out.words_per_row = words;
    out.tail_mask.assign(words, ~uint64_t{0});
    out.tail_mask[words - 1] = tail;
    // The size check on m·W runs before either allocation.
    TV_ASSIGN(const size_t total, buffer_elems(m, words, "LD bit planes"));
    // Filled row by row in parallel (each row zeroed by its encoder): no zeroing pass here.
    TV_ASSIGN(out.high, try_alloc_uninit<uint64_t>(total, "LD bit planes"));
    TV_ASSIGN(out.low, try_alloc_uninit<uint64_t>(total, "LD bit planes"));
    // Checked after allocation, so an allocation failure is reported ahead of a short packed
    // buffer. Each row's encoder then reads only its own bytes_per_row bytes.
    if (!checked_mul(m, bytes_per_row) || m * bytes_per_row > packed.size())
        internal_failure("encode_ld_bitplane_matrix: rows beyond the packed data");
    uint64_t* h = out.high.data();
    uint64_t* l = out.low.data();
    run_in_pool(pool, [&] {
        parallel_ranges(0, m, [&](size_t lo, size_t hi) {
            // Rows write disjoint word ranges r·W..r·W+W−1, so the parallel ranges never share an
            // output word. A null missing pointer skips the third plane.
            for (size_t r = lo; r < hi; ++r)
                ld_encode_row_planes(packed.data() + r * bytes_per_row, bytes_per_row, words, tail, h + r * words,
                                     l + r * words, nullptr);
        }, 64);
    });
    return out;
}

LdRowStats ld_row_stats(std::span<const uint8_t> row, uint64_t n_samples, const BedByteLut& lut) {
    // Worked example: N = 10 gives two whole bytes through the table and the first 2 codes of byte
    // 2 decoded one by one.
    const uint64_t full = n_samples / 4, rem = n_samples % 4;
    uint64_t n = 0, s = 0, q = 0;
    // Whole bytes are read only as far as the row reaches.
    const uint64_t take = std::min<uint64_t>(full, row.size());
    for (uint64_t i = 0; i < take; ++i) {
        const uint8_t v = row[i];
        n += lut.nonmissing[v];
        s += lut.dosage_sum[v];
        q += lut.dosage_sq_sum[v];
    }
    if (rem > 0) {
        if (full >= row.size()) internal_failure("ld_row_stats: packed row shorter than its samples");
        const uint8_t v = row[full];
        for (uint64_t k = 0; k < rem; ++k) {
            // Per-code rule: 0 counts as dosage 0, 2 as dosage 1, 3 as dosage 2, and 1 is skipped
            // as missing.
            const uint8_t c = lut.codes[4 * v + k];
            if (c == 0) n += 1;
            else if (c == 2) n += 1, s += 1, q += 1;
            else if (c == 3) n += 1, s += 2, q += 4;
        }
    }
    return ld_stats_from_counts(n, s, q, n_samples);
}

LdRowStats ld_stats_from_counts(uint64_t n, uint64_t s, uint64_t q, uint64_t n_samples) {
    LdRowStats st;
    // A row with no calls gets mean 0, a tiny nonzero sd and has_missing set, so later division by
    // sd stays finite.
    if (n == 0) {
        st.mean = 0.0;
        st.sd = 1e-6;
        st.maf = 0.0;
        st.n_present = 0;
        st.has_missing = true;
        return st;
    }
    const double fn = static_cast<double>(n), fs = static_cast<double>(s), fq = static_cast<double>(q);
    // The divisor uses the full sample count N, not the called count n, with a floor of 1 for N ≤
    // 1.
    const double divisor = static_cast<double>(std::max<uint64_t>(n_samples > 0 ? n_samples - 1 : 0, 1));
    st.mean = fs / fn;
    // Sum of squared deviations q − s²/n, clamped at 0 against rounding. For dosages (0,1,1,2)
    // with N = 4: (6 − 16/4)/3 = 2/3, and sd ≈ 0.816.
    const double var = std::max(fq - fs * fs / fn, 0.0) / divisor;
    st.sd = std::sqrt(std::max(var, 1e-12));
    // p is the dosage frequency s/(2n), and maf folds it to at most 0.5.
    const double p = fs / (2.0 * fn);
    st.maf = std::min(p, 1.0 - p);
    st.n_present = n;
    st.has_missing = n < n_samples;
    return st;
}

// pc(low ∧ ¬high) = pc(low) − pc(high ∧ low): three population counts of the bit-vector kernels.
LdRowStats ld_row_stats_from_planes(const uint64_t* high, const uint64_t* low, uint64_t words, uint64_t n_samples) {
    // The body is chosen by ld_avx2_available alone, and both bodies return the same counts.
    const bool vector = ld_avx2_available();
    const uint64_t ones = vector ? bitwise::popcount_avx2(high, words) : bitwise::popcount_scalar(high, words);
    const uint64_t lows = vector ? bitwise::popcount_avx2(low, words) : bitwise::popcount_scalar(low, words);
    const uint64_t twos =
        vector ? bitwise::and_popcount_avx2(high, low, words) : bitwise::and_popcount_scalar(high, low, words);
    const uint64_t miss = lows - twos;
    // Relies on padding bits being 0 in both planes; otherwise `miss` and the sums would include
    // them.
    return ld_stats_from_counts(n_samples - miss, ones + twos, ones + 3 * twos, n_samples);
}

// ---- pair kernels ----------------------------------------------------------------------------------------------

uint64_t ld_dosage_dot_scalar_from(const uint64_t* x1, const uint64_t* x2, const uint64_t* y1, const uint64_t* y2,
                                   uint64_t words, uint64_t tail_word, uint64_t from) {
    if (words == 0) return 0;
    uint64_t sum = 0;
    uint64_t w = from;
    const uint64_t last = words - 1;
    // Main loop in blocks of four words; `w + 4 <= last` keeps the last word for the masked step
    // below. `from` must be at most W − 1.
    for (; w + 4 <= last; w += 4)
        for (uint64_t k = w; k < w + 4; ++k)
            sum += pc(x1[k] & y1[k]) + pc(x1[k] & y2[k]) + pc(x2[k] & y1[k]) + pc(x2[k] & y2[k]);
    for (; w < last; ++w) sum += pc(x1[w] & y1[w]) + pc(x1[w] & y2[w]) + pc(x2[w] & y1[w]) + pc(x2[w] & y2[w]);
    // Masking the y words alone is enough, since every term ANDs x with y.
    const uint64_t a = y1[last] & tail_word, b = y2[last] & tail_word;
    sum += pc(x1[last] & a) + pc(x1[last] & b) + pc(x2[last] & a) + pc(x2[last] & b);
    return sum;
}

double ld_dosage_dot(std::span<const uint64_t> x1, std::span<const uint64_t> x2, std::span<const uint64_t> y1,
                     std::span<const uint64_t> y2, std::span<const uint64_t> mask) {
    // W is taken from x1; the other four slices must be at least that long.
    const uint64_t words = x1.size();
    if (words > 0) {
        require_words(x2, words, "ld_dosage_dot");
        require_words(y1, words, "ld_dosage_dot");
        require_words(y2, words, "ld_dosage_dot");
        require_words(mask, words, "ld_dosage_dot");
    }
    // With W = 0 there is no mask word, and dot_dispatch returns 0 before reading any pointer.
    return dot_dispatch(x1.data(), x2.data(), y1.data(), y2.data(), words, words ? mask[words - 1] : 0);
}

double ld_dosage_dot_rows(uint64_t i, uint64_t j, std::span<const uint64_t> p, std::span<const uint64_t> q,
                          uint64_t words, std::span<const uint64_t> tail_mask) {
    if (words > 0) {
        // Checking the larger row index covers both rows. checked_mul rejects (hi + 1)·W when it
        // overflows.
        const uint64_t hi = std::max(i, j);
        if (!checked_mul(hi + 1, words) || (hi + 1) * words > p.size() || (hi + 1) * words > q.size())
            internal_failure("ld_dosage_dot_rows: row beyond the plane matrix");
        require_words(tail_mask, words, "ld_dosage_dot_rows");
    }
    // Called with P = high and Q = low, this gives Σ (h_i + l_i)(h_j + l_j). For rows without
    // missing calls, l = two, so this is Σ dosage_i·dosage_j.
    return dot_dispatch(p.data() + i * words, q.data() + i * words, p.data() + j * words, q.data() + j * words, words,
                        words ? tail_mask[words - 1] : 0);
}

std::optional<double> ld_r2_pairwise_complete(std::span<const uint64_t> x_high, std::span<const uint64_t> x_two,
                                              std::span<const uint64_t> x_present, std::span<const uint64_t> y_high,
                                              std::span<const uint64_t> y_two, std::span<const uint64_t> y_present) {
    const uint64_t words = x_high.size();
    for (auto s : {x_two, x_present, y_high, y_two, y_present}) require_words(s, words, "ld_r2_pairwise_complete");
    PairSums ps;
    for (uint64_t w = 0; w < words; ++w) {
        const uint64_t j = x_present[w] & y_present[w];
        // Words with no jointly present sample add nothing, so they are skipped.
        if (j == 0) continue;
        ps.add(x_high[w], x_two[w], y_high[w], y_two[w], j);
    }
    return ps.r2();
}

std::optional<double> ld_r2_pairwise_complete_rows(std::span<const uint64_t> x_high, std::span<const uint64_t> x_low,
                                                   std::span<const uint64_t> y_high, std::span<const uint64_t> y_low,
                                                   std::span<const uint64_t> tail_mask) {
    const uint64_t words = x_high.size();
    if (words == 0) return std::nullopt;
    for (auto s : {x_low, y_high, y_low, tail_mask})
        require_words(s, words, "ld_r2_pairwise_complete_rows");
    PairSums ps;
    for (uint64_t w = 0; w < words; ++w) {
        // A sample is usable unless either row has code 01 there. Padding bits read as code 00 and
        // are kept by this expression, so the last word is cut back by the tail mask.
        uint64_t j = ~((x_low[w] & ~x_high[w]) | (y_low[w] & ~y_high[w]));
        if (w == words - 1) j &= tail_mask[words - 1];
        if (j == 0) continue;
        // `two` is formed on the fly as high AND low, giving the same sums as
        // ld_r2_pairwise_complete on full planes.
        ps.add(x_high[w], x_high[w] & x_low[w], y_high[w], y_high[w] & y_low[w], j);
    }
    return ps.r2();
}

// ---- kernel choice and counters ----------------------------------------------------------------------------

bool ld_avx2_available() {
    // A function-local static, initialised once and thread-safely on first use; later calls return
    // the cached answer.
    static const bool avx2 = simd_avx2();
    return avx2;
}

bool prune_force_scalar() {
    // Read once on first use, so changing the environment afterwards has no effect.
    static const bool forced = read_env_flag(kPruneForceScalarEnv);
    return forced;
}

void flush_pair_kernel_counts() {
    PendingPairCounts& p = t_pending;
    // std::exchange reads and zeroes each pending count, so a second flush adds nothing. Only the
    // calling thread's counts move.
    if (p.calls) g_pair_calls.fetch_add(std::exchange(p.calls, 0));
    if (p.avx2) g_pair_avx2.fetch_add(std::exchange(p.avx2, 0));
    if (p.scalar) g_pair_scalar.fetch_add(std::exchange(p.scalar, 0));
}

PairKernelCounts pair_kernel_counts() {
    flush_pair_kernel_counts();
    PairKernelCounts c;
    // Three separate loads: with other threads flushing at the same time, the three values need
    // not form one consistent snapshot.
    c.calls = g_pair_calls.load();
    c.avx2 = g_pair_avx2.load();
    c.scalar = g_pair_scalar.load();
    return c;
}

void reset_pair_kernel_counts() {
    // Only the shared totals are cleared; counts still pending in any thread are added on that
    // thread's next flush.
    g_pair_calls.store(0);
    g_pair_avx2.store(0);
    g_pair_scalar.store(0);
}

}  // namespace tavrel
