// Python entries of the genomic relationship matrices: each one a table row, the call into the module without the
// interpreter lock, then the result arrays.
#include <tuple>

#include "frame/binder.hpp"
#include "frame/packed_matrix.hpp"
#include "stats/grm/grm.hpp"

namespace tavrel {
namespace {

using py::arg;
using py::required;

using GrmTuple = std::tuple<py::PyRef, uint64_t, uint64_t>;
using StatsTuple = std::tuple<py::PyRef, py::PyRef, double>;

// The side of the returned square matrix; it must match the n_sel used by the build.
int64_t selected_samples(const GrmPackedArgs& a) {
    return static_cast<int64_t>(a.sample_indices ? a.sample_indices->size : a.matrix.n_samples);
}

template <class T>
Result<StatsTuple> stats_result(GrmWithStats<T>&& r, int64_t n) {
    // K becomes an n × n array, the dosage totals a one-dimensional array whose length comes from
    // the vector, and the denominator a plain float.
    StatsTuple out;
    TV_ASSIGN(std::get<0>(out), py::adopt_array(std::move(r.K), {n, n}));
    const auto m = static_cast<int64_t>(r.dosage_totals.size());
    TV_ASSIGN(std::get<1>(out), py::adopt_array(std::move(r.dosage_totals), {m}));
    std::get<2>(out) = r.denominator;
    return out;
}

// Here n comes from the result rather than from the arguments.
Result<GrmTuple> grm_tuple(GrmResult&& r) {
    const auto n = static_cast<int64_t>(r.n);
    GrmTuple out;
    TV_ASSIGN(std::get<0>(out), py::adopt_array(std::move(r.K), {n, n}));
    std::get<1>(out) = r.snps;
    std::get<2>(out) = r.n;
    return out;
}

// The whole build runs inside without_gil; only the array is created afterwards.
Result<py::PyRef> grm_packed_f32(const GrmPackedArgs& a, Interaction& inter) {
    TV_ASSIGN(auto K, py::without_gil([&] { return run_grm_packed_f32(a, inter); }));
    const int64_t n = selected_samples(a);
    return py::adopt_array(std::move(K), {n, n});
}

Result<StatsTuple> grm_packed_f32_with_stats(const GrmPackedArgs& a, Interaction& inter) {
    // The sample count comes from the arguments and sets the shape of the returned K.
    TV_ASSIGN(auto r, py::without_gil([&] { return run_grm_packed_f32_with_stats(a, inter); }));
    return stats_result(std::move(r), selected_samples(a));
}

Result<StatsTuple> grm_packed_f64_with_stats(const GrmPackedArgs& a, Interaction& inter) {
    TV_ASSIGN(auto r, py::without_gil([&] { return run_grm_packed_f64_with_stats(a, inter); }));
    return stats_result(std::move(r), selected_samples(a));
}

Result<GrmTuple> grm_packed_bed_f32(const GrmBedArgs& a, Interaction& inter) {
    // The fileset build runs without the interpreter lock; its K is then wrapped with the n and
    // snps from the result.
    TV_ASSIGN(GrmResult r, py::without_gil([&] { return run_grm_packed_bed_f32(a, inter); }));
    return grm_tuple(std::move(r));
}

Result<GrmTuple> grm_stream_bed_f32(const GrmStreamArgs& a, Interaction& inter) {
    TV_ASSIGN(GrmResult r, py::without_gil([&] { return run_grm_stream_bed_f32(a, inter); }));
    return grm_tuple(std::move(r));
}

// The matrix goes to the .npy file, so only the SNP count and the sample count come back.
Result<std::tuple<uint64_t, uint64_t>> grm_stream_bed_f32_to_npy(const GrmStreamToNpyArgs& a, Interaction& inter) {
    TV_ASSIGN(const GrmNpyResult r, py::without_gil([&] { return run_grm_stream_bed_f32_to_npy(a, inter); }));
    return std::tuple{r.snps, r.n};
}

Result<std::tuple<double, double, double, double, uint64_t, std::string>> grm_sim_bench_f32(
    const GrmSimBenchArgs& a) {
    TV_ASSIGN(const SimBenchResult r, py::without_gil([&] { return run_grm_sim_bench_f32(a); }));
    // The mode label is turned into a std::string for the last element.
    return std::tuple{r.best_seconds, r.gflops, r.trace, r.sum, r.threads, std::string(sim_bench_mode_label(r.mode))};
}

using Packed = GrmPackedArgs;
using Bed = GrmBedArgs;
using Stream = GrmStreamArgs;
using Npy = GrmStreamToNpyArgs;
using Bench = GrmSimBenchArgs;

// The three packed entries share one table.
constexpr auto kPackedParams =
    py::params(py::packed_matrix(), arg(&Packed::method, "method"), arg(&Packed::block_cols, "block_cols"),
               py::threads(&Packed::threads), py::progress(&Packed::progress_every));

// The three entries share kPackedParams, so they accept the same keywords; each arg maps a keyword
// to a field of the arguments struct.
const py::Function grm_packed_f32_fn = py::function<&grm_packed_f32>("grm_packed_f32", kPackedParams);
const py::Function grm_packed_f32_with_stats_fn =
    py::function<&grm_packed_f32_with_stats>("grm_packed_f32_with_stats", kPackedParams);
const py::Function grm_packed_f64_with_stats_fn =
    py::function<&grm_packed_f64_with_stats>("grm_packed_f64_with_stats", kPackedParams);

// The fileset entries: the prefix (and the .npy path), then the same options.
constexpr auto kBedOptions =
    py::params(arg(&Bed::method, "method"), arg(&Bed::maf_threshold, "maf_threshold"),
               arg(&Bed::max_missing_rate, "max_missing_rate"), arg(&Bed::block_cols, "block_cols"),
               py::threads(&Bed::threads), py::progress(&Bed::progress_every));
// Nests kBedOptions and adds mmap_window_mb, so the stream entries accept every fileset option.
constexpr auto kStreamOptions = py::params(kBedOptions, arg(&Stream::mmap_window_mb, "mmap_window_mb"));

// prefix is required and comes before the shared options.
const py::Function grm_packed_bed_f32_fn = py::function<&grm_packed_bed_f32>(
    "grm_packed_bed_f32", py::params(required(&Bed::prefix, "prefix"), kBedOptions));
const py::Function grm_stream_bed_f32_fn = py::function<&grm_stream_bed_f32>(
    "grm_stream_bed_f32", py::params(required(&Stream::prefix, "prefix"), kStreamOptions));
// out_npy_path is required and comes right after prefix.
const py::Function grm_stream_bed_f32_to_npy_fn = py::function<&grm_stream_bed_f32_to_npy>(
    "grm_stream_bed_f32_to_npy",
    py::params(required(&Npy::prefix, "prefix"), required(&Npy::out_npy_path, "out_npy_path"), kStreamOptions));
// n_rows and n_samples are required; mode appears as an ellipsis in the signature.
const py::Function grm_sim_bench_f32_fn = py::function<&grm_sim_bench_f32>(
    "grm_sim_bench_f32",
    py::params(required(&Bench::n_rows, "n_rows"), required(&Bench::n_samples, "n_samples"),
               arg(&Bench::mode, "mode").shown_as_ellipsis(), arg(&Bench::batch_rows, "batch_rows"),
               py::threads(&Bench::threads), arg(&Bench::repeats, "repeats"), arg(&Bench::seed, "seed")));

}  // namespace
}  // namespace tavrel
