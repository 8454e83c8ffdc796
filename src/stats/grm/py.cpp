// Python entries of the genomic relationship matrices.
#include <memory>
#include <optional>
#include <tuple>

#include "frame/binder.hpp"
#include "frame/interaction.hpp"
#include "frame/packed_matrix.hpp"
#include "stats/grm/grm.hpp"

namespace tavrel {
namespace {

using py::ArrayRO;

// The packed-matrix arguments (per-row arrays copied when strided; sample_indices contiguous, TypeError otherwise,
// before any other check) and the settings of the call.
struct PackedCall {
    GrmPackedArgs args;
    PackedArgs bound;
};

Status bind_packed_call(PackedCall& c, const ArrayRO<uint8_t, 2>& packed, uint64_t n_samples,
                        const ArrayRO<bool, 1>& row_flip, const ArrayRO<float, 1>& row_maf,
                        const std::optional<ArrayRO<int64_t, 1>>& sample_indices, uint64_t method, uint64_t block_cols,
                        uint64_t threads, uint64_t progress_every) {
    GrmPackedArgs& a = c.args;
    if (sample_indices) {
        TV_ASSIGN(const auto span, sample_indices->span());
        a.sample_indices = ArrayArg<int64_t>(span.data(), span.size());
    }
    c.bound.bind_matrix(packed, n_samples);
    c.bound.bind_rows(row_flip, row_maf, true);
    a.matrix = c.bound.in;
    a.method = method;
    a.block_cols = block_cols;
    a.threads = threads;
    a.progress_every = progress_every;
    return {};
}

Result<py::PyRef> grm_packed_f32(ArrayRO<uint8_t, 2> packed, uint64_t n_samples, ArrayRO<bool, 1> row_flip,
                                 ArrayRO<float, 1> row_maf, std::optional<ArrayRO<int64_t, 1>> sample_indices,
                                 uint64_t method, uint64_t block_cols, uint64_t threads,
                                 std::optional<py::PyAny> progress_callback, uint64_t progress_every) {
    PackedCall c;
    TV_TRY(bind_packed_call(c, packed, n_samples, row_flip, row_maf, sample_indices, method, block_cols, threads,
                            progress_every));
    py::PyInteraction inter(progress_callback);
    TV_ASSIGN(auto K, py::without_gil([&] { return run_grm_packed_f32(c.args, inter); }));
    const auto n = static_cast<int64_t>(c.args.sample_indices ? c.args.sample_indices->size : n_samples);
    return py::adopt_array(std::move(K), {n, n});
}

template <class T>
Result<std::tuple<py::PyRef, py::PyRef, double>> stats_result(GrmWithStats<T>&& r, int64_t n) {
    std::tuple<py::PyRef, py::PyRef, double> out;
    TV_ASSIGN(std::get<0>(out), py::adopt_array(std::move(r.K), {n, n}));
    const auto m = static_cast<int64_t>(r.dosage_totals.size());
    TV_ASSIGN(std::get<1>(out), py::adopt_array(std::move(r.dosage_totals), {m}));
    std::get<2>(out) = r.denominator;
    return out;
}

template <class T, class Run>
Result<std::tuple<py::PyRef, py::PyRef, double>> grm_packed_with_stats(
    Run&& run, const ArrayRO<uint8_t, 2>& packed, uint64_t n_samples, const ArrayRO<bool, 1>& row_flip,
    const ArrayRO<float, 1>& row_maf, const std::optional<ArrayRO<int64_t, 1>>& sample_indices, uint64_t method,
    uint64_t block_cols, uint64_t threads, const std::optional<py::PyAny>& progress_callback,
    uint64_t progress_every) {
    PackedCall c;
    TV_TRY(bind_packed_call(c, packed, n_samples, row_flip, row_maf, sample_indices, method, block_cols, threads,
                            progress_every));
    py::PyInteraction inter(progress_callback);
    TV_ASSIGN(GrmWithStats<T> r, py::without_gil([&] { return run(c.args, inter); }));
    const auto n = static_cast<int64_t>(c.args.sample_indices ? c.args.sample_indices->size : n_samples);
    return stats_result(std::move(r), n);
}

Result<std::tuple<py::PyRef, py::PyRef, double>> grm_packed_f32_with_stats(
    ArrayRO<uint8_t, 2> packed, uint64_t n_samples, ArrayRO<bool, 1> row_flip, ArrayRO<float, 1> row_maf,
    std::optional<ArrayRO<int64_t, 1>> sample_indices, uint64_t method, uint64_t block_cols, uint64_t threads,
    std::optional<py::PyAny> progress_callback, uint64_t progress_every) {
    return grm_packed_with_stats<float>(run_grm_packed_f32_with_stats, packed, n_samples, row_flip, row_maf,
                                        sample_indices, method, block_cols, threads, progress_callback,
                                        progress_every);
}

Result<std::tuple<py::PyRef, py::PyRef, double>> grm_packed_f64_with_stats(
    ArrayRO<uint8_t, 2> packed, uint64_t n_samples, ArrayRO<bool, 1> row_flip, ArrayRO<float, 1> row_maf,
    std::optional<ArrayRO<int64_t, 1>> sample_indices, uint64_t method, uint64_t block_cols, uint64_t threads,
    std::optional<py::PyAny> progress_callback, uint64_t progress_every) {
    return grm_packed_with_stats<double>(run_grm_packed_f64_with_stats, packed, n_samples, row_flip, row_maf,
                                         sample_indices, method, block_cols, threads, progress_callback,
                                         progress_every);
}

using GrmTuple = std::tuple<py::PyRef, uint64_t, uint64_t>;

Result<GrmTuple> grm_tuple(GrmResult&& r) {
    const auto n = static_cast<int64_t>(r.n);
    GrmTuple out;
    TV_ASSIGN(std::get<0>(out), py::adopt_array(std::move(r.K), {n, n}));
    std::get<1>(out) = r.snps;
    std::get<2>(out) = r.n;
    return out;
}

Result<GrmTuple> grm_packed_bed_f32(std::string prefix, uint64_t method, float maf_threshold, float max_missing_rate,
                                    uint64_t block_cols, uint64_t threads, std::optional<py::PyAny> progress_callback,
                                    uint64_t progress_every) {
    py::PyInteraction inter(progress_callback);
    TV_ASSIGN(GrmResult r, py::without_gil([&] {
                  return run_grm_packed_bed_core(prefix, method, maf_threshold, max_missing_rate, block_cols, threads,
                                                 progress_every, inter);
              }));
    return grm_tuple(std::move(r));
}

GrmStreamArgs stream_args(std::string prefix, uint64_t method, float maf_threshold, float max_missing_rate,
                          uint64_t block_cols, uint64_t threads, uint64_t progress_every,
                          std::optional<uint64_t> mmap_window_mb) {
    GrmStreamArgs a;
    a.prefix = std::move(prefix);
    a.method = method;
    a.maf_threshold = maf_threshold;
    a.max_missing_rate = max_missing_rate;
    a.block_cols = block_cols;
    a.threads = threads;
    a.progress_every = progress_every;
    a.mmap_window_mb = mmap_window_mb;
    return a;
}

Result<GrmTuple> grm_stream_bed_f32(std::string prefix, uint64_t method, float maf_threshold, float max_missing_rate,
                                    uint64_t block_cols, uint64_t threads, std::optional<py::PyAny> progress_callback,
                                    uint64_t progress_every, std::optional<uint64_t> mmap_window_mb) {
    const GrmStreamArgs args = stream_args(std::move(prefix), method, maf_threshold, max_missing_rate, block_cols,
                                           threads, progress_every, mmap_window_mb);
    py::PyInteraction inter(progress_callback);
    TV_ASSIGN(GrmResult r, py::without_gil([&] { return run_grm_stream_bed_f32(args, inter); }));
    return grm_tuple(std::move(r));
}

Result<std::tuple<uint64_t, uint64_t>> grm_stream_bed_f32_to_npy(std::string prefix, std::string out_npy_path,
                                                                 uint64_t method, float maf_threshold,
                                                                 float max_missing_rate, uint64_t block_cols,
                                                                 uint64_t threads,
                                                                 std::optional<py::PyAny> progress_callback,
                                                                 uint64_t progress_every,
                                                                 std::optional<uint64_t> mmap_window_mb) {
    const GrmStreamArgs args = stream_args(std::move(prefix), method, maf_threshold, max_missing_rate, block_cols,
                                           threads, progress_every, mmap_window_mb);
    py::PyInteraction inter(progress_callback);
    return py::without_gil([&]() -> Result<std::tuple<uint64_t, uint64_t>> {
        TV_TRY(check_npy_output_not_input(out_npy_path, args.prefix));
        TV_ASSIGN(GrmResult r, run_grm_stream_bed_f32(args, inter));
        TV_TRY(write_npy_f32_matrix(out_npy_path, r.K, r.n));
        return std::tuple<uint64_t, uint64_t>{r.snps, r.n};
    });
}

Result<std::tuple<double, double, double, double, uint64_t, std::string>> grm_sim_bench_f32(
    uint64_t n_rows, uint64_t n_samples, std::optional<std::string> mode, uint64_t batch_rows, uint64_t threads,
    uint64_t repeats, uint64_t seed) {
    const std::string m = mode.value_or("threadsat_reduce");
    TV_ASSIGN(const SimBenchResult r, py::without_gil([&] {
                  return run_grm_sim_bench_f32(n_rows, n_samples, m, batch_rows, threads, repeats, seed);
              }));
    return std::tuple{r.best_seconds, r.gflops, r.trace, r.sum, r.threads, std::string(sim_bench_mode_label(r.mode))};
}

const py::Function grm_packed_f32_fn = py::function<&grm_packed_f32>(
    "grm_packed_f32", {"packed", "n_samples", "row_flip", "row_maf", "sample_indices=None", "method=1",
                       "block_cols=65536", "threads=0", "progress_callback=None", "progress_every=0"});
const py::Function grm_packed_f32_with_stats_fn = py::function<&grm_packed_f32_with_stats>(
    "grm_packed_f32_with_stats", {"packed", "n_samples", "row_flip", "row_maf", "sample_indices=None", "method=1",
                                  "block_cols=65536", "threads=0", "progress_callback=None", "progress_every=0"});
const py::Function grm_packed_f64_with_stats_fn = py::function<&grm_packed_f64_with_stats>(
    "grm_packed_f64_with_stats", {"packed", "n_samples", "row_flip", "row_maf", "sample_indices=None", "method=1",
                                  "block_cols=65536", "threads=0", "progress_callback=None", "progress_every=0"});
const py::Function grm_packed_bed_f32_fn = py::function<&grm_packed_bed_f32>(
    "grm_packed_bed_f32", {"prefix", "method=1", "maf_threshold=0.02", "max_missing_rate=0.05", "block_cols=65536",
                           "threads=0", "progress_callback=None", "progress_every=0"});
const py::Function grm_stream_bed_f32_fn = py::function<&grm_stream_bed_f32>(
    "grm_stream_bed_f32", {"prefix", "method=1", "maf_threshold=0.02", "max_missing_rate=0.05", "block_cols=65536",
                           "threads=0", "progress_callback=None", "progress_every=0", "mmap_window_mb=None"});
const py::Function grm_stream_bed_f32_to_npy_fn = py::function<&grm_stream_bed_f32_to_npy>(
    "grm_stream_bed_f32_to_npy",
    {"prefix", "out_npy_path", "method=1", "maf_threshold=0.02", "max_missing_rate=0.05", "block_cols=65536",
     "threads=0", "progress_callback=None", "progress_every=0", "mmap_window_mb=None"});
const py::Function grm_sim_bench_f32_fn = py::function<&grm_sim_bench_f32>(
    "grm_sim_bench_f32", {"n_rows", "n_samples", "mode=...", "batch_rows=1024", "threads=0", "repeats=3",
                          "seed=1311768467463790320"});

}  // namespace
}  // namespace tavrel
