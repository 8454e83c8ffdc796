// The hashed GBLUP kernels: training and test-by-training relationship matrices from centred bucket features.
#include <algorithm>
#include <cmath>
#include <string>

#include "base/checked.hpp"
#include "math/blas/gemm.hpp"
#include "stats/packed/hash.hpp"

namespace tavrel {

namespace {

// Element count a*b, or RuntimeError with the given text when it does not fit.
Result<size_t> count_or(size_t a, size_t b, const char* overflow_text) {
    const auto n = checked_mul(a, b);
    if (!n) return runtime_error(overflow_text);
    return *n;
}

// Centres one bucket's training column on its mean and returns its variance, both in float32 and in sample order;
// the test column is centred on the training mean.
float centre_bucket(float* t, size_t n_train, float* s, size_t n_test) {
    float sum = 0.0f;
    for (size_t i = 0; i < n_train; ++i) sum += t[i];
    const float nt = static_cast<float>(n_train);
    const float mu = sum / nt;
    float ss = 0.0f;
    for (size_t i = 0; i < n_train; ++i) {
        t[i] -= mu;
        ss += t[i] * t[i];
    }
    for (size_t j = 0; j < n_test; ++j) s[j] -= mu;
    return ss / nt;
}

// C (rows x n) += op(A)ᵀ·T where the block's features are bucket-major: a is w x rows (leading dimension rows) and
// t is w x n. Rows of C are split into fixed blocks on the pool; every element is computed by one call of the
// portable product, so the result does not depend on the split.
void add_feature_product(const PoolRef& pool, const float* a, size_t rows, const float* t, size_t n, size_t w,
                         float* c) {
    constexpr size_t kRowBlock = 32;
    run_in_pool(pool, [&] {
        parallel_chunks(0, rows, kRowBlock, [&](size_t r0, size_t r1) {
            gemm_f32(true, false, r1 - r0, n, w, a + r0, rows, t, n, 1.0f, c + r0 * n, n);
        });
    });
}

}  // namespace

Result<SignedHashKernels> signed_hash_kernels_core(const PackedGenotypeMatrix& m, const SignedHashFilter& filter,
                                                   uint64_t seed, uint64_t n_buckets, const SamplePositions& train,
                                                   const SamplePositions& test, const PoolRef& pool,
                                                   uint64_t bucket_block, uint64_t progress_every,
                                                   Interaction& interaction) {
    TV_ASSIGN(const SignedHashBuckets buckets, signed_hash_buckets(m, filter, seed, n_buckets));
    const size_t n_train = train.size();
    const size_t n_test = test.size();
    const uint64_t kept = buckets.kept;

    SignedHashKernels res;
    res.kept = kept;
    TV_ASSIGN(const size_t n_k_train, count_or(n_train, n_train, "train_grm allocation overflow"));
    TV_ASSIGN(const size_t n_k_test, count_or(n_test, n_train, "test_train_grm allocation overflow"));
    TV_ASSIGN(res.train, try_alloc_vector<float>(n_k_train, "train_grm"));
    TV_ASSIGN(res.test, try_alloc_vector<float>(n_k_test, "test_train_grm"));

    const uint64_t step = progress_every != 0 ? progress_every : std::max<uint64_t>(kept / 200, 1);
    ProgressGate progress(interaction, kept, signed_hash_progress(step));
    uint64_t done = 0;
    double denominator = 0.0;
    const uint64_t width = std::max<uint64_t>(bucket_block, 1);
    for (uint64_t s = 0; s < n_buckets; s += std::min(width, n_buckets - s)) {
        const size_t w = static_cast<size_t>(std::min(width, n_buckets - s));
        uint64_t rows_in_block = 0;
        for (size_t c = 0; c < w; ++c) rows_in_block += buckets.rows(s + c).size();

        // Bucket-major blocks: bucket c of the block owns t[c*n_train ..] and, with test samples, sb[c*n_test ..].
        TV_ASSIGN(const size_t n_t, count_or(n_train, w, "train block allocation overflow"));
        TV_ASSIGN(std::vector<float> tb, try_alloc_vector<float>(n_t, "train block"));
        TV_ASSIGN(std::vector<float> var, try_alloc_vector<float>(w, "bucket variances"));
        std::vector<float> sb;
        if (n_test > 0) {
            TV_ASSIGN(const size_t n_s, count_or(n_test, w, "test block allocation overflow"));
            TV_ASSIGN(sb, try_alloc_vector<float>(n_s, "test block"));
        }
        run_in_pool(pool, [&] {
            parallel_for_each_index(0, w, [&](size_t c) {
                const auto rows = buckets.rows(s + c);
                float* t = tb.data() + c * n_train;
                float* st = n_test > 0 ? sb.data() + c * n_test : nullptr;
                accumulate_signed_bucket(rows, m, buckets.sign.data(), filter.standardize, train.byte_index.data(),
                                         train.shift.data(), n_train, t);
                if (n_test > 0)
                    accumulate_signed_bucket(rows, m, buckets.sign.data(), filter.standardize,
                                             test.byte_index.data(), test.shift.data(), n_test, st);
                // A bucket without rows keeps zero columns and a zero variance.
                if (!rows.empty()) var[c] = centre_bucket(t, n_train, st, n_test);
            });
        });
        double block_variance = 0.0;
        for (size_t c = 0; c < w; ++c) block_variance += static_cast<double>(var[c]);

        add_feature_product(pool, tb.data(), n_train, tb.data(), n_train, w, res.train.data());
        if (n_test > 0) add_feature_product(pool, sb.data(), n_test, tb.data(), n_train, w, res.test.data());

        done += rows_in_block;
        TV_TRY(progress.report(done));
        denominator += block_variance;
    }

    if (!(denominator > 0.0) || !std::isfinite(denominator))
        return runtime_error("Invalid hashed GBLUP denominator (sum(var)<=0).");
    const float scale = static_cast<float>(1.0 / denominator);
    for (float& v : res.train) v *= scale;
    for (float& v : res.test) v *= scale;
    symmetrize_by_mean(res.train.data(), n_train);
    return res;
}

}  // namespace tavrel
