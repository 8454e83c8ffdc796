// Python entries of the signed feature hashing family: argument checks in their fixed order (lock held), the core
// without the interpreter lock, then the result arrays.
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/checked.hpp"
#include "base/uninit.hpp"
#include "frame/binder.hpp"
#include "frame/interaction.hpp"
#include "frame/packed_matrix.hpp"
#include "math/linalg/linalg.hpp"
#include "stats/packed/hash.hpp"

namespace tavrel {
namespace {

using Packed = py::ArrayRO<uint8_t, 2>;
using Flags = py::ArrayRO<bool, 1>;
using Floats = py::ArrayRO<float, 1>;
using Doubles = py::ArrayRO<double, 1>;
using Indices = py::ArrayRO<int64_t, 1>;

// The packed matrix and its per-row arrays in the row-major, contiguous form the cores read (copies where a
// non-contiguous argument needed one) and row_missing copied into a buffer of the call. Built after the shape checks.
struct HashInput {
    PackedArgs bound;
    std::vector<float> missing;
    PackedGenotypeMatrix m;
};

// The checks every entry of the family starts with, in order: sample count; n_buckets, min_maf, max_missing; row
// width; row_flip and row_maf lengths; row_missing length.
Status check_common(const Packed& packed, uint64_t n_samples, const Flags& row_flip, const Floats& row_maf,
                    uint64_t n_buckets, const std::optional<Floats>& row_missing, float min_maf, float max_missing) {
    TV_TRY(check_n_samples(n_samples));
    TV_TRY(check_signed_hash_options(n_buckets, min_maf, max_missing));
    TV_TRY(check_packed_width(packed.dim(1), n_samples));
    const size_t rows = packed.dim(0);
    TV_TRY(check_row_flip_maf(row_flip.dim(0), row_maf.dim(0), rows));
    if (row_missing) TV_TRY(check_row_array_length("row_missing", row_missing->dim(0), rows));
    return {};
}

HashInput packed_input(const Packed& packed, uint64_t n_samples, const Flags& row_flip, const Floats& row_maf,
                       const std::optional<Floats>& row_missing) {
    HashInput in;
    in.bound.bind_matrix(packed, n_samples);
    in.bound.bind_rows(row_flip, row_maf, true);
    in.m = in.bound.in.matrix();
    if (row_missing) in.missing = row_missing->to_vector();
    return in;
}

SignedHashFilter make_filter(const HashInput& in, bool has_missing, float min_maf, float max_missing,
                             bool standardize) {
    SignedHashFilter f;
    f.min_maf = min_maf;
    f.max_missing = max_missing;
    f.standardize = standardize;
    f.row_missing = has_missing ? in.missing.data() : nullptr;
    return f;
}

// A named training or test sample list: contiguous (TypeError otherwise), every entry valid against n_samples,
// and, when required, not empty ("<name> must not be empty").
Result<std::vector<uint64_t>> check_named_samples(const Indices& indices, uint64_t n_samples, const char* name,
                                                  bool require_nonempty) {
    const ArrayArg<int64_t> arg = array_arg(indices);
    TV_TRY(check_contiguous(arg.contiguous));
    TV_ASSIGN(auto positions, validate_indices(arg.span(), n_samples, name));
    if (require_nonempty && positions.empty()) return runtime_error(std::string(name) + " must not be empty");
    return positions;
}

Result<UninitVector<double>> widen(const std::vector<float>& v, const char* what) {
    TV_ASSIGN(UninitVector<double> out, try_alloc_uninit<double>(v.size(), what));
    for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<double>(v[i]);
    return out;
}

// ---- bed_packed_signed_hash_f32 -------------------------------------------------------------------------------

Result<std::tuple<py::PyRef, double, uint64_t>> run_signed_hash_f32(
    Packed packed, uint64_t n_samples, Flags row_flip, Floats row_maf, uint64_t n_buckets, uint64_t seed,
    std::optional<Indices> sample_indices, std::optional<Floats> row_missing, float min_maf, float max_missing,
    bool standardize, uint64_t threads, std::optional<py::PyAny> progress_callback, uint64_t progress_every) {
    TV_TRY(check_common(packed, n_samples, row_flip, row_maf, n_buckets, row_missing, min_maf, max_missing));
    std::vector<uint64_t> selection;
    if (sample_indices) {
        TV_ASSIGN(selection, check_sample_indices(array_arg(*sample_indices), n_samples, true));
    } else {
        TV_ASSIGN(selection, all_sample_indices(n_samples));
    }
    const size_t n_sel = selection.size();
    if (!checked_mul(n_buckets, n_sel)) return runtime_error("hashed output size overflow");
    TV_ASSIGN(const PoolRef pool, pool_for_threads(threads));
    const HashInput in = packed_input(packed, n_samples, row_flip, row_maf, row_missing);
    TV_ASSIGN(const SamplePositions positions, make_sample_positions(selection));
    const SignedHashFilter filter = make_filter(in, row_missing.has_value(), min_maf, max_missing, standardize);

    py::PyInteraction interaction(progress_callback);
    Result<SignedHashFeatures> res = py::without_gil([&] {
        return signed_hash_core_f32(in.m, filter, seed, n_buckets, positions, pool, progress_every, interaction);
    });
    if (!res.ok()) return std::move(res).error();
    TV_ASSIGN(py::PyRef z, py::adopt_array(std::move(res->z), {static_cast<int64_t>(n_buckets),
                                                                static_cast<int64_t>(n_sel)}));
    return std::tuple<py::PyRef, double, uint64_t>(std::move(z), static_cast<double>(res->scale), res->kept);
}

// ---- bed_packed_signed_hash_ztz_stats_f64 ---------------------------------------------------------------------

using ZtzTuple = std::tuple<py::PyRef, std::vector<double>, std::vector<double>, std::vector<double>, double,
                            uint64_t>;

Result<ZtzTuple> run_signed_hash_ztz_stats(Packed packed, uint64_t n_samples, Flags row_flip, Floats row_maf,
                                           uint64_t n_buckets, Indices train_sample_indices, Doubles y_train,
                                           uint64_t seed, std::optional<Floats> row_missing, float min_maf,
                                           float max_missing, bool standardize, uint64_t threads,
                                           uint64_t sample_block, std::optional<py::PyAny> progress_callback,
                                           uint64_t progress_every) {
    TV_TRY(check_common(packed, n_samples, row_flip, row_maf, n_buckets, row_missing, min_maf, max_missing));
    TV_ASSIGN(const auto train, check_named_samples(train_sample_indices, n_samples, "train_sample_indices", true));
    const Doubles::RowMajor y = y_train.row_major();
    TV_TRY(check_row_array_length("y_train", y.size(), train.size()));
    const HashInput in = packed_input(packed, n_samples, row_flip, row_maf, row_missing);
    TV_ASSIGN(const PoolRef pool, pool_for_threads(threads));
    TV_ASSIGN(const SamplePositions positions, make_sample_positions(train));
    const SignedHashFilter filter = make_filter(in, row_missing.has_value(), min_maf, max_missing, standardize);

    py::PyInteraction interaction(progress_callback);
    Result<std::pair<SignedHashZtzStats, UninitVector<double>>> res =
        py::without_gil([&]() -> Result<std::pair<SignedHashZtzStats, UninitVector<double>>> {
            TV_ASSIGN(SignedHashZtzStats stats,
                      signed_hash_ztz_core(in.m, filter, seed, n_buckets, positions, y.span(), pool, sample_block,
                                           progress_every, interaction));
            TV_ASSIGN(UninitVector<double> ztz, widen(stats.ztz, "ztz"));
            stats.ztz = {};
            return std::pair(std::move(stats), std::move(ztz));
        });
    if (!res.ok()) return std::move(res).error();
    auto& [stats, ztz] = res.value();
    const auto b = static_cast<int64_t>(n_buckets);
    TV_ASSIGN(py::PyRef ztz_array, py::adopt_array(std::move(ztz), {b, b}));
    return ZtzTuple(std::move(ztz_array), std::move(stats.z_sum), std::move(stats.z_sumsq), std::move(stats.zty),
                    stats.scale, stats.kept);
}

// ---- bed_packed_signed_hash_kernels_f64 -----------------------------------------------------------------------

Result<std::tuple<py::PyRef, py::PyRef, uint64_t>> run_signed_hash_kernels(
    Packed packed, uint64_t n_samples, Flags row_flip, Floats row_maf, uint64_t n_buckets, Indices train_sample_indices,
    std::optional<Indices> test_sample_indices, uint64_t seed, std::optional<Floats> row_missing, float min_maf,
    float max_missing, bool standardize, uint64_t threads, uint64_t bucket_block,
    std::optional<py::PyAny> progress_callback, uint64_t progress_every) {
    TV_TRY(check_common(packed, n_samples, row_flip, row_maf, n_buckets, row_missing, min_maf, max_missing));
    TV_ASSIGN(const auto train, check_named_samples(train_sample_indices, n_samples, "train_sample_indices", true));
    std::vector<uint64_t> test;
    if (test_sample_indices) {
        TV_ASSIGN(test, check_named_samples(*test_sample_indices, n_samples, "test_sample_indices", false));
    }
    TV_ASSIGN(const PoolRef pool, pool_for_threads(threads));
    const HashInput in = packed_input(packed, n_samples, row_flip, row_maf, row_missing);
    TV_ASSIGN(const SamplePositions train_pos, make_sample_positions(train));
    TV_ASSIGN(const SamplePositions test_pos, make_sample_positions(test));
    const SignedHashFilter filter = make_filter(in, row_missing.has_value(), min_maf, max_missing, standardize);

    struct Widened {
        UninitVector<double> train, test;
        uint64_t kept;
    };
    py::PyInteraction interaction(progress_callback);
    Result<Widened> res = py::without_gil([&]() -> Result<Widened> {
        TV_ASSIGN(SignedHashKernels k, signed_hash_kernels_core(in.m, filter, seed, n_buckets, train_pos, test_pos,
                                                                pool, bucket_block, progress_every, interaction));
        Widened w{{}, {}, k.kept};
        TV_ASSIGN(w.train, widen(k.train, "train_grm"));
        k.train = {};
        TV_ASSIGN(w.test, widen(k.test, "test_train_grm"));
        return w;
    });
    if (!res.ok()) return std::move(res).error();
    const auto n_train = static_cast<int64_t>(train.size());
    const auto n_test = static_cast<int64_t>(test.size());
    TV_ASSIGN(py::PyRef k_train, py::adopt_array(std::move(res->train), {n_train, n_train}));
    TV_ASSIGN(py::PyRef k_test, py::adopt_array(std::move(res->test), {n_test, n_train}));
    return std::tuple<py::PyRef, py::PyRef, uint64_t>(std::move(k_train), std::move(k_test), res->kept);
}

const py::Function signed_hash_f32_fn = py::function<&run_signed_hash_f32>(
    "bed_packed_signed_hash_f32",
    {"packed", "n_samples", "row_flip", "row_maf", "n_buckets", "seed=20260428", "sample_indices=None",
     "row_missing=None", "min_maf=0.0", "max_missing=1.0", "standardize=True", "threads=0",
     "progress_callback=None", "progress_every=0"});

const py::Function signed_hash_ztz_stats_fn = py::function<&run_signed_hash_ztz_stats>(
    "bed_packed_signed_hash_ztz_stats_f64",
    {"packed", "n_samples", "row_flip", "row_maf", "n_buckets", "train_sample_indices", "y_train", "seed=20260428",
     "row_missing=None", "min_maf=0.0", "max_missing=1.0", "standardize=True", "threads=0", "sample_block=1024",
     "progress_callback=None", "progress_every=0"});

const py::Function signed_hash_kernels_fn = py::function<&run_signed_hash_kernels>(
    "bed_packed_signed_hash_kernels_f64",
    {"packed", "n_samples", "row_flip", "row_maf", "n_buckets", "train_sample_indices", "test_sample_indices=None",
     "seed=20260428", "row_missing=None", "min_maf=0.0", "max_missing=1.0", "standardize=True", "threads=0",
     "bucket_block=64", "progress_callback=None", "progress_every=0"});

}  // namespace
}  // namespace tavrel
