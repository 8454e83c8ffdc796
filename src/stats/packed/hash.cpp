/*
 * Filters packed genotype rows, hashes each kept row to a seeded bucket and sign, groups the kept
 * rows by bucket, and builds the scaled float32 bucket-by-sample feature matrix.
 * signed_hash_buckets runs signed_hash_keep_row and signed_hash_slot over every row twice, once to
 * count and once to place, producing the offset and row_index lists that accumulate_signed_bucket
 * walks one bucket at a time. signed_hash_core_f32 calls these in that order, fills one row of Z
 * per bucket on the pool, then divides Z by its root mean square sample norm.
 */
#include "stats/packed/hash.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/checked.hpp"

namespace tavrel {

// Each check returns at its first failure, so with several bad options only the earliest in this
// order is reported.
Status check_signed_hash_options(uint64_t n_buckets, float min_maf, float max_missing) {
    if (n_buckets == 0) return runtime_error(std::string(kNBucketsZeroText));
    if (!std::isfinite(min_maf) || min_maf < 0.0f || min_maf > 0.5f)
        return runtime_error(std::string(kMinMafRangeText));
    if (!std::isfinite(max_missing) || max_missing < 0.0f || max_missing > 1.0f)
        return runtime_error(std::string(kMaxMissingRangeText));
    return {};
}

bool signed_hash_keep_row(float p, const float* missing, float min_maf, float max_missing, bool standardize) {
    // With standardize, p = 0.3 gives v = 0.6 × 0.7 = 0.42 and is kept, while p = 0 gives v = 0
    // and is dropped even when min_maf is 0, because its standardised value would divide by zero.
    // A null missing pointer skips the missing-rate test.
    if (!std::isfinite(p) || !(p <= 0.5f) || !(p >= min_maf)) return false;
    if (missing != nullptr && !(std::isfinite(*missing) && *missing <= max_missing)) return false;
    if (standardize) {
        const float v = (p + p) * (1.0f - p);
        if (!std::isfinite(v) || !(v > 1e-12f)) return false;
    }
    return true;
}

namespace {

constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

inline uint64_t splitmix64_mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

inline uint64_t rotl64(uint64_t x, unsigned k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

SignedHashSlot signed_hash_slot(uint64_t row, uint64_t seed, uint64_t n_buckets) {
    const uint64_t r = row * kGolden;
    // n_buckets must be nonzero for the modulo, which check_signed_hash_options enforces. The sign
    // below comes from a second, differently offset and rotated mix of the same values.
    const uint64_t bucket = splitmix64_mix((r ^ seed) + kGolden) % n_buckets;
    const uint64_t h = splitmix64_mix(((seed + 0x517cc1b727220a95ULL) ^ rotl64(r, 17)) + kGolden);
    return {bucket, (h & 1) == 0 ? 1.0f : -1.0f};
}

Result<SignedHashBuckets> signed_hash_buckets(const PackedGenotypeMatrix& m, const SignedHashFilter& filter,
                                              uint64_t seed, uint64_t n_buckets) {
    SignedHashBuckets out;
    const auto keep = [&](size_t i) {
        return signed_hash_keep_row(m.row_maf[i], filter.row_missing ? filter.row_missing + i : nullptr,
                                    filter.min_maf, filter.max_missing, filter.standardize);
    };
    TV_ASSIGN(out.sign, try_alloc_vector<float>(m.rows, "signed hash row signs"));
    // Rejecting UINT64_MAX keeps n_buckets + 1 from wrapping to 0.
    if (n_buckets == UINT64_MAX) return memory_error("signed hash buckets: buffer size overflows");
    const size_t n_offsets = static_cast<size_t>(n_buckets) + 1;
    TV_ASSIGN(out.offset, try_alloc_vector<uint64_t>(n_offsets, "signed hash buckets"));

    // Count the rows of each bucket (offset[b + 1]), then turn the counts into starts and place the rows. Rows are
    // visited in ascending order in both passes, so every bucket's list is ascending.
    for (size_t i = 0; i < m.rows; ++i) {
        if (!keep(i)) continue;
        const SignedHashSlot slot = signed_hash_slot(i, seed, n_buckets);
        out.sign[i] = slot.sign;
        // offset[b + 1] holds bucket b's count, so after the prefix sum offset[b] is its start.
        // Example with 3 buckets and kept rows hashed to 2, 0, 2: counts [0, 1, 0, 2] become [0,
        // 1, 1, 3], and bucket 2 owns row_index[1..3).
        ++out.offset[slot.bucket + 1];
        ++out.kept;
    }
    // Checked before the prefix sum and the row_index allocation, so nothing more is built when
    // the filter drops every row.
    if (out.kept == 0) return runtime_error(std::string(kNoSnpsLeftText));
    for (size_t b = 0; b < n_buckets; ++b) out.offset[b + 1] += out.offset[b];
    TV_ASSIGN(out.row_index, try_alloc_vector<uint64_t>(out.kept, "signed hash buckets"));
    TV_ASSIGN(std::vector<uint64_t> fill, try_alloc_vector<uint64_t>(n_buckets, "signed hash buckets"));
    for (size_t i = 0; i < m.rows; ++i) {
        if (!keep(i)) continue;
        const uint64_t b = signed_hash_slot(i, seed, n_buckets).bucket;
        // fill[b] counts the rows already placed in bucket b; recomputing the slot yields the same
        // bucket as the first pass.
        out.row_index[out.offset[b] + fill[b]++] = i;
    }
    return out;
}

void accumulate_signed_bucket(std::span<const uint64_t> rows, const PackedGenotypeMatrix& m, const float* sign,
                              bool standardize, const uint64_t* byte_index, const uint8_t* shift, size_t n,
                              float* out) {
    for (const uint64_t r : rows) {
        const float p = std::min(std::max(m.row_maf[r], 0.0f), 0.5f);
        const float mu = p + p;
        const bool flip = m.row_flip[r];
        // x by 2-bit code: 00 -> 0, 01 (missing) -> the mean, 10 -> 1, 11 -> 2; flipping exchanges 0 and 2.
        const float x[4] = {flip ? 2.0f : 0.0f, mu, 1.0f, flip ? 0.0f : 2.0f};
        float signed_value[4];
        if (standardize) {
            // The 1e-12 floor keeps d positive. Example p = 0.25: mu = 0.5, d = √0.375 ≈ 0.612, so
            // code 10 gives (1 − 0.5) / 0.612 ≈ 0.816 and a missing code gives 0, before the sign.
            const float d = std::sqrt(std::max((1.0f - p) * mu, 1e-12f));
            for (int c = 0; c < 4; ++c) signed_value[c] = ((x[c] - mu) / d) * sign[r];
        } else {
            for (int c = 0; c < 4; ++c) signed_value[c] = x[c] * sign[r];
        }
        const uint8_t* row = m.row(r);
        // Each sample's 2-bit code sits in byte byte_index[j] at bit shift[j] of the packed row;
        // the four precomputed values make the inner loop a table lookup.
        for (size_t j = 0; j < n; ++j) out[j] += signed_value[(row[byte_index[j]] >> shift[j]) & 3u];
    }
}

Result<SignedHashFeatures> signed_hash_core_f32(const PackedGenotypeMatrix& m, const SignedHashFilter& filter,
                                                uint64_t seed, uint64_t n_buckets, const SamplePositions& samples,
                                                const PoolRef& pool, uint64_t progress_every,
                                                Interaction& interaction) {
    TV_ASSIGN(const SignedHashBuckets buckets, signed_hash_buckets(m, filter, seed, n_buckets));
    const size_t n_sel = samples.size();
    const uint64_t kept = buckets.kept;
    SignedHashFeatures res;
    res.kept = kept;
    TV_ASSIGN(const size_t n_z, buffer_elems(n_buckets, n_sel, "signed hash features"));
    TV_ASSIGN(res.z, try_alloc_vector<float>(n_z, "signed hash features"));

    // Blocks of 64 buckets bound the time between progress points; each bucket's row of Z is one task's.
    constexpr size_t kBlock = 64;
    // Progress counts kept rows: kept = 1000 gives a step of 5, and any kept below 400 gives step
    // 1.
    const uint64_t step = progress_every != 0 ? progress_every : std::max<uint64_t>(kept / 200, 1);
    ProgressGate progress(interaction, kept, signed_hash_progress(step));
    uint64_t done = 0;
    float* z = res.z.data();
    for (size_t b0 = 0; b0 < n_buckets; b0 += kBlock) {
        const size_t b1 = std::min<size_t>(b0 + kBlock, n_buckets);
        // Each bucket writes only its own row z[b·n_sel ..], so tasks never share output; progress
        // is reported on the calling thread after the whole block.
        run_in_pool(pool, [&] {
            parallel_for_each_index(b0, b1, [&](size_t b) {
                accumulate_signed_bucket(buckets.rows(b), m, buckets.sign.data(), filter.standardize,
                                         samples.byte_index.data(), samples.shift.data(), n_sel, z + b * n_sel);
            });
        });
        for (size_t b = b0; b < b1; ++b) done += buckets.rows(b).size();
        TV_TRY(progress.report(done));
    }

    // Each sample's sum of squares over the buckets in bucket order, then the samples' sums in sample order; the
    // per-sample sums are formed bucket-major so that Z is read in its own order.
    TV_ASSIGN(std::vector<double> sample_ss, try_alloc_vector<double>(n_sel, "signed hash norms"));
    for (size_t b = 0; b < n_buckets; ++b) {
        const float* zb = z + b * n_sel;
        for (size_t j = 0; j < n_sel; ++j) {
            const double v = static_cast<double>(zb[j]);
            sample_ss[j] += v * v;
        }
    }
    double total = 0.0;
    for (size_t j = 0; j < n_sel; ++j) total += sample_ss[j];
    // Example: two samples with sums of squares 3 and 5 give total 8, mean 4, scale 2, and Z is
    // halved so the mean becomes 1. With no samples, 0/0 is NaN and Z is left unscaled.
    const float scale = static_cast<float>(std::sqrt(total / static_cast<double>(n_sel)));
    if (!std::isfinite(scale) || !(scale > 0.0f)) {
        res.scale = 1.0f;
        return res;
    }
    res.scale = scale;
    const float inv = 1.0f / scale;
    for (float& v : res.z) v *= inv;
    return res;
}

}  // namespace tavrel
