// Python entries of the signed feature hashing family: each one a table row, the checks and the core without the
// interpreter lock, then the result arrays.
#include <tuple>
#include <vector>

#include "frame/binder.hpp"
#include "frame/packed_matrix.hpp"
#include "stats/packed/hash.hpp"

namespace tavrel {
namespace {

using py::arg;
using py::array_field;
using py::required;
using py::Strided;

// Exposes three signed feature hashing computations to Python: each entry function runs its core
// with the interpreter lock released, then adopts the returned vectors as arrays whose shapes come
// from its arguments. The py::Function objects below bind each entry to a name and an ordered
// parameter list built from kHead, the sample lists, the seed, kFilterOptions and per-entry
// extras. The hash entry yields the bucket matrix with its scale and kept count, the ztz entry the
// bucket Gram matrix with per-bucket sums, and the kernels entry the train and test kernel
// matrices.
Result<std::tuple<py::PyRef, double, uint64_t>> bed_packed_signed_hash_f32(const SignedHashArgs& a,
                                                                            Interaction& inter) {
    // The lambda captures a and inter by reference and runs while the interpreter lock is
    // released; a failed core result is returned before any array is built.
    TV_ASSIGN(SignedHashFeatures r, py::without_gil([&] { return run_bed_packed_signed_hash_f32(a, inter); }));
    // Columns are the selected samples when sample_indices is given, otherwise every sample of the
    // matrix; for example, 5 indices over 100 samples give 5 columns.
    const auto n_sel = static_cast<int64_t>(a.sample_indices ? a.sample_indices->size : a.matrix.n_samples);
    // r.z is moved into an array of shape n_buckets × n_sel, so its length must equal that
    // product.
    TV_ASSIGN(py::PyRef z, py::adopt_array(std::move(r.z), {static_cast<int64_t>(a.n_buckets), n_sel}));
    // The scale is converted to double for the Python side.
    return std::tuple<py::PyRef, double, uint64_t>(std::move(z), static_cast<double>(r.scale), r.kept);
}

using ZtzTuple = std::tuple<py::PyRef, std::vector<double>, std::vector<double>, std::vector<double>, double,
                            uint64_t>;

Result<ZtzTuple> bed_packed_signed_hash_ztz_stats_f64(const BedPackedSignedHashZtzStatsArgs& a, Interaction& inter) {
    TV_ASSIGN(SignedHashZtzStatsF64 r,
              py::without_gil([&] { return run_bed_packed_signed_hash_ztz_stats_f64(a, inter); }));
    // The Gram matrix is square in the bucket count.
    const auto b = static_cast<int64_t>(a.n_buckets);
    TV_ASSIGN(py::PyRef ztz, py::adopt_array(std::move(r.ztz), {b, b}));
    // The three per-bucket vectors are returned as vectors, not adopted arrays.
    return ZtzTuple(std::move(ztz), std::move(r.z_sum), std::move(r.z_sumsq), std::move(r.zty), r.scale, r.kept);
}

Result<std::tuple<py::PyRef, py::PyRef, uint64_t>> bed_packed_signed_hash_kernels_f64(
    const BedPackedSignedHashKernelsArgs& a, Interaction& inter) {
    TV_ASSIGN(SignedHashKernelsF64 r,
              py::without_gil([&] { return run_bed_packed_signed_hash_kernels_f64(a, inter); }));
    const auto n_train = static_cast<int64_t>(a.train_sample_indices.size);
    // Without test indices the test matrix still comes back, with shape 0 × n_train.
    const auto n_test = static_cast<int64_t>(a.test_sample_indices ? a.test_sample_indices->size : 0);
    TV_ASSIGN(py::PyRef k_train, py::adopt_array(std::move(r.train), {n_train, n_train}));
    // Rows of the test kernel are test samples and its columns are training samples.
    TV_ASSIGN(py::PyRef k_test, py::adopt_array(std::move(r.test), {n_test, n_train}));
    return std::tuple<py::PyRef, py::PyRef, uint64_t>(std::move(k_train), std::move(k_test), r.kept);
}

// The module checks every sample list at its place in the order, after the common checks.
constexpr py::PackedMatrixSpec kHashMatrix{.samples = py::PackedSamples::Absent};

using Hash = SignedHashArgs;
using Ztz = BedPackedSignedHashZtzStatsArgs;
using Kernels = BedPackedSignedHashKernelsArgs;

// The parameters after the sample lists and seed: row_missing, the filter, threads (then the entry's block size
// and the progress pair).
constexpr auto kFilterOptions =
    py::params(array_field(&Hash::row_missing, "row_missing"), arg(&Hash::min_maf, "min_maf"),
               arg(&Hash::max_missing, "max_missing"), arg(&Hash::standardize, "standardize"),
               arg(&Hash::threads, "threads"));
// Every parameter list begins with this head: the packed matrix, declared without its own sample
// list, then the required bucket count.
constexpr auto kHead = py::params(py::packed_matrix<kHashMatrix>(), required(&Hash::n_buckets, "n_buckets"));

// Here seed comes before sample_indices, while the other two entries take their sample lists
// first, so the parameter order differs between entries.
const py::Function bed_packed_signed_hash_f32_fn = py::function<&bed_packed_signed_hash_f32>(
    "bed_packed_signed_hash_f32",
    py::params(kHead, arg(&Hash::seed, "seed"), array_field<Strided::Mark>(&Hash::sample_indices, "sample_indices"),
               kFilterOptions, py::progress(&Hash::progress_every)));

// Adds y_train after the training list and sample_block after the filter options.
const py::Function bed_packed_signed_hash_ztz_stats_f64_fn = py::function<&bed_packed_signed_hash_ztz_stats_f64>(
    "bed_packed_signed_hash_ztz_stats_f64",
    py::params(kHead, array_field<Strided::Mark>(&Ztz::train_sample_indices, "train_sample_indices"),
               array_field(&Ztz::y_train, "y_train"), arg(&Hash::seed, "seed"), kFilterOptions,
               arg(&Ztz::sample_block, "sample_block"), py::progress(&Hash::progress_every)));

// Takes an optional test list after the training list and bucket_block after the filter options.
const py::Function bed_packed_signed_hash_kernels_f64_fn = py::function<&bed_packed_signed_hash_kernels_f64>(
    "bed_packed_signed_hash_kernels_f64",
    py::params(kHead, array_field<Strided::Mark>(&Kernels::train_sample_indices, "train_sample_indices"),
               array_field<Strided::Mark>(&Kernels::test_sample_indices, "test_sample_indices"),
               arg(&Hash::seed, "seed"), kFilterOptions, arg(&Kernels::bucket_block, "bucket_block"),
               py::progress(&Hash::progress_every)));

}  // namespace
}  // namespace tavrel
