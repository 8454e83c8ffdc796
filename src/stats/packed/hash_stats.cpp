// The ZtZ statistics of the signed hashed features over training samples.
#include <algorithm>
#include <cmath>
#include <string>

#include "base/checked.hpp"
#include "math/blas/blas.hpp"
#include "stats/packed/hash.hpp"

namespace tavrel {

// Accumulates, over training samples in blocks, the Gram matrix of the signed hashed bucket
// features together with per-bucket sums, sums of squares and products with y, then rescales all
// of them by one global scale. Buckets and their signs come from signed_hash_buckets. Each block
// fills a bucket-major float buffer in parallel, is reduced to per-bucket sums on the calling
// thread, and is added into ztz by one single-precision product. After the last block the scale is
// the root mean squared feature norm per sample, and symmetrize_by_mean equalises the two
// triangles of the Gram matrix.
Result<SignedHashZtzStats> signed_hash_ztz_core(const PackedGenotypeMatrix& m, const SignedHashFilter& filter,
                                                uint64_t seed, uint64_t n_buckets, const SamplePositions& train,
                                                std::span<const double> y, const PoolRef& pool,
                                                uint64_t sample_block, uint64_t progress_every,
                                                Interaction& interaction) {
    TV_ASSIGN(const SignedHashBuckets buckets, signed_hash_buckets(m, filter, seed, n_buckets));
    const size_t n_train = train.size();
    // A sample_block of 0 is treated as 1.
    const size_t block = static_cast<size_t>(std::max<uint64_t>(sample_block, 1));
    // Only the largest block actually used, which is at most n_train, has to fit a BLAS dimension.
    const size_t max_block = std::min(block, n_train);

    SignedHashZtzStats res;
    res.kept = buckets.kept;
    TV_ASSIGN(const int b_dim, blas_dim(n_buckets, "n_buckets"));
    TV_TRY(blas_dim(max_block, "sample_block"));
    TV_ASSIGN(const size_t n_ztz, buffer_elems(n_buckets, n_buckets, "ztz"));
    TV_ASSIGN(res.ztz, try_alloc_vector<float>(n_ztz, "ztz"));
    TV_ASSIGN(res.z_sum, try_alloc_vector<double>(n_buckets, "z_sum"));
    TV_ASSIGN(res.z_sumsq, try_alloc_vector<double>(n_buckets, "z_sumsq"));
    TV_ASSIGN(res.zty, try_alloc_vector<double>(n_buckets, "zty"));

    // A progress_every of 0 reports once per block.
    ProgressGate progress(interaction, n_train, signed_hash_progress(progress_every != 0 ? progress_every : block));
    for (size_t s = 0; s < n_train; s += block) {
        // The last block may be short: 10 samples with block 4 give [0,4), [4,8) and [8,10).
        const size_t e = std::min(s + block, n_train);
        const size_t len = e - s;
        TV_ASSIGN(const size_t n_zb, buffer_elems(n_buckets, len, "ztz block"));
        TV_ASSIGN(std::vector<float> zb, try_alloc_vector<float>(n_zb, "ztz block"));
        float* z = zb.data();
        run_in_pool(pool, [&] {
            // Each bucket writes only its own len values at z + b·len, so the parallel tasks share
            // no output.
            parallel_for_each_index(0, n_buckets, [&](size_t b) {
                accumulate_signed_bucket(buckets.rows(b), m, buckets.sign.data(), filter.standardize,
                                         train.byte_index.data() + s, train.shift.data() + s, len, z + b * len);
            });
        });
        // The sums run sequentially in bucket and block order on the calling thread and are
        // widened to double. y must hold a value for every training position s + j.
        for (size_t b = 0; b < n_buckets; ++b) {
            const float* zr = z + b * len;
            double sz = 0.0, szz = 0.0, szy = 0.0;
            for (size_t j = 0; j < len; ++j) {
                const double v = static_cast<double>(zr[j]);
                sz += v;
                szz += v * v;
                szy += v * y[s + j];
            }
            res.z_sum[b] += sz;
            res.z_sumsq[b] += szz;
            res.zty[b] += szy;
        }
        // Column-major view: the block is the len x B matrix Zb with leading dimension len; ztz += Zbᵀ·Zb.
        const int l_dim = static_cast<int>(len);
        blas_sgemm(Trans::Yes, Trans::No, b_dim, b_dim, l_dim, z, l_dim, z, l_dim, 1.0f, res.ztz.data(), b_dim);
        // A failed report, such as an interruption, returns before the remaining blocks run.
        TV_TRY(progress.report(e));
    }

    double sumsq = 0.0;
    for (size_t b = 0; b < n_buckets; ++b) sumsq += res.z_sumsq[b];
    // Example: 4 training samples whose squared values total 16 give mean 4 and scale 2. z_sum and
    // zty are then divided by 2, and z_sumsq and ztz by 4.
    const double mean = sumsq / static_cast<double>(n_train);
    double scale = std::sqrt(mean);
    // With no training samples the mean is 0/0 and not finite, and with all-zero features it is 0.
    // Both cases fall back to scale 1, leaving the statistics unscaled.
    if (!std::isfinite(scale) || mean == 0.0) scale = 1.0;
    res.scale = scale;
    const double inv = 1.0 / scale;
    const double inv2 = inv * inv;
    for (size_t b = 0; b < n_buckets; ++b) {
        res.z_sum[b] *= inv;
        res.z_sumsq[b] *= inv2;
        res.zty[b] *= inv;
    }
    const float inv2_f = static_cast<float>(inv2);
    for (float& v : res.ztz) v *= inv2_f;
    symmetrize_by_mean(res.ztz.data(), n_buckets);
    return res;
}

// Treats k as an n × n row-major matrix and replaces each off-diagonal pair with its average.
// Because j > i, each pair is visited once, and the diagonal is left untouched.
void symmetrize_by_mean(float* k, size_t n) {
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            const float avg = (k[i * n + j] + k[j * n + i]) * 0.5f;
            k[i * n + j] = avg;
            k[j * n + i] = avg;
        }
}

}  // namespace tavrel
