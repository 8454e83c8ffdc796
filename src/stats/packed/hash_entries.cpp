// The signed hashing entries: their argument checks in the fixed order, then the operation, then the widening of
// the float32 results the entries return in double precision.
#include <string>
#include <vector>

#include "base/checked.hpp"
#include "math/linalg/linalg.hpp"
#include "stats/packed/hash.hpp"

namespace tavrel {
namespace {

// Sample count; n_buckets, min_maf, max_missing; row width; row_flip and row_maf lengths; row_missing length.
Status check_common(const SignedHashArgs& a) {
    // Each check returns at its first failure, so this order fixes which error a caller sees: the
    // sample count comes before the options, and the row width before the per-row array lengths
    // that depend on m.rows.
    const PackedInput& m = a.matrix;
    TV_TRY(check_n_samples(m.n_samples));
    TV_TRY(check_signed_hash_options(a.n_buckets, a.min_maf, a.max_missing));
    TV_TRY(check_packed_width(m.cols, m.n_samples));
    TV_TRY(check_row_flip_maf(m.row_flip.size, m.row_maf.size, m.rows));
    // row_missing is optional; without it no length is checked and the filter later gets a null
    // pointer.
    if (a.row_missing) TV_TRY(check_row_array_length("row_missing", a.row_missing->size, m.rows));
    return {};
}

// A named training or test sample list: contiguous (TypeError otherwise), every entry valid against n_samples,
// and, when required, not empty ("<name> must not be empty").
Result<std::vector<uint64_t>> check_named_samples(const ArrayArg<int64_t>& indices, uint64_t n_samples,
                                                  const char* name, bool require_nonempty) {
    // Contiguity is checked before any index is read; validate_indices turns the indices into
    // positions, and emptiness is tested last.
    TV_TRY(check_contiguous(indices.contiguous));
    TV_ASSIGN(auto positions, validate_indices(indices.span(), n_samples, name));
    if (require_nonempty && positions.empty()) return runtime_error(std::string(name) + " must not be empty");
    return positions;
}

SignedHashFilter make_filter(const SignedHashArgs& a) {
    SignedHashFilter f;
    f.min_maf = a.min_maf;
    f.max_missing = a.max_missing;
    f.standardize = a.standardize;
    // The filter keeps the args' row_missing data pointer, so it is usable only while a is.
    f.row_missing = a.row_missing ? a.row_missing->data : nullptr;
    return f;
}

Result<UninitVector<double>> widen(const std::vector<float>& v, const char* what) {
    TV_ASSIGN(UninitVector<double> out, try_alloc_uninit<double>(v.size(), what));
    // Every element is written, so the uninitialised allocation ends fully set; each float to
    // double conversion is exact.
    for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<double>(v[i]);
    return out;
}

}  // namespace

Result<SignedHashFeatures> run_bed_packed_signed_hash_f32(const SignedHashArgs& a, Interaction& inter) {
    TV_TRY(check_common(a));
    const uint64_t n_samples = a.matrix.n_samples;
    std::vector<uint64_t> selection;
    // Only this entry reads the base's sample_indices; when absent, all_sample_indices selects
    // every sample.
    if (a.sample_indices) {
        TV_ASSIGN(selection, check_sample_indices(*a.sample_indices, n_samples, true));
    } else {
        TV_ASSIGN(selection, all_sample_indices(n_samples));
    }
    // n_buckets × selection is the feature matrix size; its overflow is reported here, before the
    // pool is made or any row is hashed.
    if (!checked_mul(a.n_buckets, selection.size())) return runtime_error("hashed output size overflow");
    TV_ASSIGN(const PoolRef pool, pool_for_threads(a.threads));
    TV_ASSIGN(const SamplePositions positions, make_sample_positions(selection));
    return signed_hash_core_f32(a.matrix.matrix(), make_filter(a), a.seed, a.n_buckets, positions, pool,
                                a.progress_every, inter);
}

Result<SignedHashZtzStatsF64> run_bed_packed_signed_hash_ztz_stats_f64(const BedPackedSignedHashZtzStatsArgs& a,
                                                                       Interaction& inter) {
    TV_TRY(check_common(a));
    TV_ASSIGN(const auto train,
              check_named_samples(a.train_sample_indices, a.matrix.n_samples, "train_sample_indices", true));
    // y_train must hold one value per training sample, so it is checked after the training list
    // gives that count.
    TV_TRY(check_row_array_length("y_train", a.y_train.size, train.size()));
    TV_ASSIGN(const PoolRef pool, pool_for_threads(a.threads));
    TV_ASSIGN(const SamplePositions positions, make_sample_positions(train));
    TV_ASSIGN(SignedHashZtzStats stats,
              signed_hash_ztz_core(a.matrix.matrix(), make_filter(a), a.seed, a.n_buckets, positions,
                                   a.y_train.span(), pool, a.sample_block, a.progress_every, inter));
    SignedHashZtzStatsF64 out;
    // Only ztz is float32 and needs widening; the other statistics are already double and are
    // moved.
    TV_ASSIGN(out.ztz, widen(stats.ztz, "ztz"));
    out.z_sum = std::move(stats.z_sum);
    out.z_sumsq = std::move(stats.z_sumsq);
    out.zty = std::move(stats.zty);
    out.scale = stats.scale;
    out.kept = stats.kept;
    return out;
}

Result<SignedHashKernelsF64> run_bed_packed_signed_hash_kernels_f64(const BedPackedSignedHashKernelsArgs& a,
                                                                    Interaction& inter) {
    TV_TRY(check_common(a));
    const uint64_t n_samples = a.matrix.n_samples;
    TV_ASSIGN(const auto train, check_named_samples(a.train_sample_indices, n_samples, "train_sample_indices", true));
    // Without test_sample_indices, test stays empty and the kernels have zero test rows; a given
    // empty list is accepted too.
    std::vector<uint64_t> test;
    if (a.test_sample_indices) {
        TV_ASSIGN(test, check_named_samples(*a.test_sample_indices, n_samples, "test_sample_indices", false));
    }
    TV_ASSIGN(const PoolRef pool, pool_for_threads(a.threads));
    TV_ASSIGN(const SamplePositions train_pos, make_sample_positions(train));
    // Positions are made even for an empty test list, so the core always receives a
    // SamplePositions.
    TV_ASSIGN(const SamplePositions test_pos, make_sample_positions(test));
    TV_ASSIGN(SignedHashKernels k, signed_hash_kernels_core(a.matrix.matrix(), make_filter(a), a.seed, a.n_buckets,
                                                            train_pos, test_pos, pool, a.bucket_block,
                                                            a.progress_every, inter));
    SignedHashKernelsF64 out;
    out.kept = k.kept;
    TV_ASSIGN(out.train, widen(k.train, "train_grm"));
    k.train = {};
    // The test kernel is widened last; with no test samples it is empty and widen writes nothing.
    TV_ASSIGN(out.test, widen(k.test, "test_train_grm"));
    return out;
}

}  // namespace tavrel
