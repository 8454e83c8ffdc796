// Python entries of the LD subsystem: bed_packed_ld_prune_maf_priority, bed_prune_to_plink_rust,
// bed_ldblock_r2_rust and packed_prune_kernel_stats.
#include <cstring>
#include <tuple>

#include "frame/binder.hpp"
#include "frame/ndarray.hpp"
#include "stats/ld/prune.hpp"

namespace tavrel {
namespace {

using py::arg;
using py::required;

// Arguments of bed_packed_ld_prune_maf_priority, filled by the binding below. Unset optionals mean
// that window kind is not given; step 1, threshold 0.2 and threads 0 are the defaults.
struct BedPackedLdPruneArgs {
    py::ArrayRO<uint8_t, 2> packed;
    uint64_t n_samples = 0;
    py::ArrayRO<int32_t, 1> chrom_codes;
    py::ArrayRO<int64_t, 1> positions;
    std::optional<int64_t> window_bp;
    std::optional<uint64_t> window_variants;
    uint64_t step_variants = 1;
    double r2_threshold = 0.2;
    uint64_t threads = 0;
};

// Repeats the sample, argument and shape checks with the lock held, runs the prune without it, and
// converts the 0/1 mask into a bool array of length m.
Result<py::PyRef> bed_packed_ld_prune_maf_priority(const BedPackedLdPruneArgs& a) {
    const uint64_t n = a.n_samples;
    if (n == 0) return runtime_error(std::string(kMsgNSamplesPositive));
    TV_TRY(validate_prune_args(a.window_bp, a.window_variants, a.step_variants, a.r2_threshold));
    // Rows come from the first array dimension and bytes per row from the second.
    const uint64_t m = a.packed.dim(0), b = a.packed.dim(1);
    const uint64_t expected_b = n / 4 + (n % 4 != 0 ? 1 : 0);
    if (b != expected_b)
        return runtime_error("packed second dimension mismatch: got " + std::to_string(b) + ", expected " +
                             std::to_string(expected_b) + " for n_samples=" + std::to_string(n));
    // The row-major views are taken before the lock is released, and they live until the function
    // returns, beyond the prune that reads their spans.
    const auto codes = a.chrom_codes.row_major();
    const auto positions = a.positions.row_major();
    if (codes.size() != m)
        return runtime_error("chrom_codes length mismatch: got " + std::to_string(codes.size()) + ", expected " +
                             std::to_string(m));
    if (positions.size() != m)
        return runtime_error("positions length mismatch: got " + std::to_string(positions.size()) + ", expected " +
                             std::to_string(m));
    const auto packed = a.packed.row_major();
    TV_ASSIGN(const std::vector<uint8_t> keep, py::without_gil([&] {
                  return prune_packed_maf_priority(packed.span(), m, b, n, codes.span(), positions.span(),
                                                   a.window_bp, a.window_variants, a.step_variants, a.r2_threshold,
                                                   a.threads);
              }));
    // If creating the output array fails, the pending Python error is returned.
    auto out = py::NewArray<bool>::create({static_cast<int64_t>(m)});
    if (!out) return py::fetch_error();
    for (uint64_t i = 0; i < m; ++i) out.data()[i] = keep[i] != 0;
    return out.take();
}

using PruneCounts = std::tuple<uint64_t, uint64_t>;

// The route follows the BIM pre-scan. The streaming route runs wholly without the lock and reports
// its own progress. The in-memory route releases the lock only for the prune.
Result<PruneCounts> bed_prune_to_plink_rust(const BedPruneToPlinkArgs& a, Interaction& inter) {
    TV_ASSIGN(const PrunePrefixes p, prepare_bed_prune(a));
    if (const std::optional<BimLayout> layout = bed_prune_stream_layout(a, p.src)) {
        TV_ASSIGN(const auto counts, py::without_gil([&] { return prune_plink_streaming(p, a, inter, *layout); }));
        return PruneCounts(counts.first, counts.second);
    }
    // The in-memory route reads and writes its files with the interpreter lock held.
    TV_ASSIGN(const InMemoryPruneInput in, read_in_memory_prune_input(p.src));
    TV_ASSIGN(const std::vector<uint8_t> keep, py::without_gil([&] { return prune_in_memory_input(in, a); }));
    TV_ASSIGN(const auto counts,
              write_pruned_plink(p.src, p.out, keep, in.payload, in.bytes_per_row, in.bim.lines));
    // The in-memory route reports progress once, as (total, total), after a signal check, and only
    // when a callback is set. A signal or callback error is returned in place of the counts.
    if (inter.has_callback()) {
        TV_TRY(inter.check_signals());
        TV_TRY(inter.progress(counts.second, counts.second));
    }
    return PruneCounts(counts.first, counts.second);
}

using LdBlockTuple = std::tuple<py::PyRef, std::vector<std::string>, py::PyList<int64_t>>;

// Returns an m×m float r² array over the selected rows, together with their chromosome keys and
// positions.
Result<LdBlockTuple> bed_ldblock_r2_rust(const BedLdblockR2Args& a) {
    TV_ASSIGN(LdBlockSelection sel, select_ldblock_rows(a));
    const auto m = static_cast<int64_t>(sel.rows.size());
    UninitVector<float> r2;
    // With no selected rows, no computation runs and the returned array is 0×0.
    if (m > 0) {
        TV_ASSIGN(r2, py::without_gil([&] { return compute_ldblock_r2(sel, a.threads); }));
    }
    py::PyRef arr = py::array_from_vector(std::move(r2), {m, m});
    if (!arr) return py::fetch_error();
    return LdBlockTuple(std::move(arr), std::move(sel.keys), py::PyList<int64_t>{std::move(sel.positions)});
}

using KernelStatsTuple = std::tuple<std::string, bool, bool, bool, uint64_t, uint64_t, uint64_t, uint64_t, double>;

// Optionally resets the pair-kernel counters before reading them. The fraction is avx2 calls over
// all calls, 0 when there were none: 150 of 200 gives 0.75. The two constant fields are always
// false and 0.
KernelStatsTuple packed_prune_kernel_stats(const PackedPruneKernelStatsArgs& a) {
    if (a.reset) reset_pair_kernel_counts();
    const PairKernelCounts c = pair_kernel_counts();
    const bool forced = prune_force_scalar();
    const bool avx2 = ld_avx2_available();
    const char* label = forced ? "x86_64+scalar(forced)" : avx2 ? "x86_64+avx2" : "x86_64+scalar";
    const double frac = c.calls == 0 ? 0.0 : static_cast<double>(c.avx2) / static_cast<double>(c.calls);
    return KernelStatsTuple(label, avx2, false, forced, c.calls, c.avx2, 0, c.scalar, frac);
}

using Pk = BedPackedLdPruneArgs;
// Binds the Python keywords to the argument fields; fields not marked required take the struct
// defaults when omitted.
const py::Function bed_packed_ld_prune_maf_priority_fn = py::function<&bed_packed_ld_prune_maf_priority>(
    "bed_packed_ld_prune_maf_priority",
    py::params(required(&Pk::packed, "packed"), required(&Pk::n_samples, "n_samples"),
               required(&Pk::chrom_codes, "chrom_codes"), required(&Pk::positions, "positions"),
               arg(&Pk::window_bp, "window_bp"), arg(&Pk::window_variants, "window_variants"),
               arg(&Pk::step_variants, "step_variants"), arg(&Pk::r2_threshold, "r2_threshold"),
               py::threads(&Pk::threads)));

using Pr = BedPruneToPlinkArgs;
// progress_every is bound through py::progress rather than as a plain keyword.
const py::Function bed_prune_to_plink_rust_fn = py::function<&bed_prune_to_plink_rust>(
    "bed_prune_to_plink_rust",
    py::params(required(&Pr::src_prefix, "src_prefix"), required(&Pr::out_prefix, "out_prefix"),
               arg(&Pr::window_bp, "window_bp"), arg(&Pr::window_variants, "window_variants"),
               arg(&Pr::step_variants, "step_variants"), arg(&Pr::r2_threshold, "r2_threshold"),
               py::threads(&Pr::threads), py::progress(&Pr::progress_every)));

using Lb = BedLdblockR2Args;
const py::Function bed_ldblock_r2_rust_fn = py::function<&bed_ldblock_r2_rust>(
    "bed_ldblock_r2_rust",
    py::params(required(&Lb::bfile, "bfile"), required(&Lb::chrom_ranges, "chrom_ranges"),
               required(&Lb::start_bp, "start_bp"), required(&Lb::end_bp, "end_bp"),
               arg(&Lb::selected_chrom, "selected_chrom"), arg(&Lb::selected_pos, "selected_pos"),
               py::threads(&Lb::threads)));

// The only keyword is `reset`, which defaults to false.
const py::Function packed_prune_kernel_stats_fn = py::function<&packed_prune_kernel_stats>(
    "packed_prune_kernel_stats", py::params(arg(&PackedPruneKernelStatsArgs::reset, "reset")));

}  // namespace
}  // namespace tavrel
