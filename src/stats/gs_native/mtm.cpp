/*
 * Accumulates the raw-dosage cross-product of the selected samples in double precision.
 * run_packed_mtm_f64 checks the packed input and resolves the sample list, pool, block height and
 * environment settings into an MtmKernelInput. packed_mtm_kernel then decodes the rows block by
 * block and adds each block's product into the lower triangle, which is mirrored to the upper one
 * at the end. Between blocks, a ProgressGate polls for interrupts and reports rows done. Optional
 * stage timing splits wall time into decode, gemm and the remainder.
 */
#include "stats/gs_native/mtm.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/checked.hpp"
#include "base/env.hpp"
#include "base/progress.hpp"
#include "math/blas/blas.hpp"
#include "math/grm/grm.hpp"
#include "stats/grm/grm.hpp"
#include "stats/gs_native/raw_decode.hpp"
#include "stats/pipeline.hpp"

namespace tavrel {

namespace {

// Unset: on; set: on only for "1", "on", "yes", "true".
bool mtm_beta0_enabled() {
    if (!env_get_utf8(kGrmPackedCblasBeta0Env)) return true;
    return read_env_flag_onyes(kGrmPackedCblasBeta0Env);
}

std::string share_text(std::string_view name, double seconds, double total) {
    // A zero or negative total gives 0% rather than a division by zero. For example, 1.5 s of a 6
    // s total gives decode=1.500s (25.0%).
    const double pct = total > 0.0 ? seconds * 100.0 / total : 0.0;
    return std::string(name) + "=" + fixed_decimals(seconds, 3) + "s (" + fixed_decimals(pct, 1) + "%)";
}

// The accumulated lower triangle (row >= column) copied onto the upper one, in tiles so that both sides of a tile
// stay in cache; each entry is written by one task.
void mirror_lower_to_upper(double* K, size_t n, const PoolRef& pool) {
    // Each task owns one tile of rows i and writes only upper entries K[j][i] with i in that tile,
    // so no two tasks write the same cell. For example, n = 100 gives 2 tiles, and tile 1 (i in
    // 64..99) walks the column tiles starting at 0 and 64.
    constexpr size_t kTile = 64;
    const size_t tiles = (n + kTile - 1) / kTile;
    run_in_pool(pool, [&] {
        parallel_for_each_index(0, tiles, [&](size_t ti) {
            const size_t i0 = ti * kTile, i1 = std::min(n, i0 + kTile);
            for (size_t j0 = 0; j0 <= i0; j0 += kTile) {
                const size_t j1 = std::min(n, j0 + kTile);
                for (size_t i = i0; i < i1; ++i)
                    for (size_t j = j0; j < std::min(j1, i); ++j) K[j * n + i] = K[i * n + j];
            }
        });
    });
}

}  // namespace

uint64_t packed_mtm_block_rows(uint64_t block_rows, uint64_t m, uint64_t n_sel, uint64_t n_reserved,
                               uint64_t threads) {
    return grm_block_size(block_rows, m, n_sel, n_reserved, threads);
}

Result<std::vector<double>> packed_mtm_kernel(const MtmKernelInput& in, Interaction& inter) {
    const PackedGenotypeMatrix& mat = in.matrix;
    const size_t m = mat.rows;
    const size_t n_sel = in.samples.size();
    // The BLAS thread count is clamped to [1, 2147483647], the range of a 32-bit int.
    BlasThreadGuard blas_threads(std::min<uint64_t>(std::max<uint64_t>(in.threads, 1), 2147483647));
    const auto t_start = StageClock::now();

    const char* what = "packed_mtm_f64";
    // Both sizes are checked for overflow before anything is allocated. A failed allocation comes
    // back as an error in the Result.
    TV_ASSIGN(const size_t out_cells, buffer_elems(n_sel, n_sel, what));
    TV_ASSIGN(const size_t block_cells, buffer_elems(n_sel, in.block, what));
    TV_ASSIGN(auto out, try_alloc_vector<double>(out_cells, what));
    TV_ASSIGN(auto block, try_alloc_vector<double>(block_cells, what));
    const BedByteLut& lut = bed_byte_lut();
    const RawBlockSource src{mat, in.samples, in.full_sample};

    ProgressGate gate(inter, m, {ProgressCadence::Advance, InterruptRule::KeyboardInterrupt, true, in.report_every});
    double t_decode = 0.0, t_gemm = 0.0;
    // Kept across blocks so that the beta0 path allocates it at most once for the whole loop.
    std::vector<double> scratch;  // the per-block product under beta0, allocated once
    for (size_t r0 = 0; r0 < m; r0 += in.block) {
        TV_TRY(gate.poll());
        const size_t r1 = std::min(m, r0 + in.block);
        auto t0 = StageClock::now();
        TV_TRY(decode_raw_block_f64(src, lut, r0, r1, n_sel, block, in.pool));
        t_decode += seconds_since(t0);
        t0 = StageClock::now();
        // r0 == 0 marks the first block, which starts the sum instead of adding to earlier blocks.
        TV_TRY(syrk_accumulate_f64(out, block.data(), r1 - r0, n_sel, r0 == 0, in.beta0, scratch));
        t_gemm += seconds_since(t0);
        TV_TRY(gate.report(r1));
    }
    // The block and scratch buffers are released before mirroring, so only the n_sel² output
    // remains alive.
    block = {};
    scratch = {};
    mirror_lower_to_upper(out.data(), n_sel, in.pool);

    if (in.stage_timing) {
        const double total = seconds_since(t_start);
        // Clamped at zero so that rounding between the clock reads cannot print a negative share.
        const double other = std::max(total - t_decode - t_gemm, 0.0);
        // Zero threads means the default pool, so its worker count is what gets reported.
        const uint64_t threads = in.threads > 0 ? in.threads : default_pool_workers();
        const std::string line = "Packed MTM stage timing: " + share_text("decode", t_decode, total) + ", " +
                                 share_text("gemm", t_gemm, total) + ", " + share_text("other", other, total) +
                                 ", total=" + fixed_decimals(total, 3) + "s, row_step=" + std::to_string(in.block) +
                                 ", n_samples=" + std::to_string(n_sel) +
                                 ", full_sample=" + (in.full_sample ? "yes" : "no") +
                                 ", threads=" + std::to_string(threads) + "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
    return out;
}

Result<std::vector<double>> run_packed_mtm_f64(const PackedMtmF64Args& args, Interaction& inter) {
    const PackedInput& p = args.matrix;
    TV_TRY(check_n_samples(p.n_samples));
    TV_TRY(check_has_rows(p.rows));
    TV_TRY(check_packed_width(p.cols, p.n_samples));
    TV_TRY(check_row_flip_maf(p.row_flip.size, p.row_maf.size, p.rows));
    MtmKernelInput in;
    if (args.sample_indices) {
        TV_ASSIGN(in.samples, check_sample_indices(*args.sample_indices, p.n_samples, true));
    } else {
        TV_ASSIGN(in.samples, all_sample_indices(p.n_samples));
    }
    in.matrix = p.matrix();
    // Marks whether the selection covers every sample, which both the block-size reserve and the
    // decoder use.
    in.full_sample = is_all_samples(in.samples, p.n_samples);
    in.threads = args.threads;
    TV_ASSIGN(in.pool, pool_for_threads(args.threads));
    in.block = static_cast<size_t>(packed_mtm_block_rows(std::max<uint64_t>(args.block_rows, 1),
                                                         std::max<uint64_t>(p.rows, 1), in.samples.size(),
                                                         in.full_sample ? 0 : p.n_samples, args.threads));
    // A progress_every of zero reports once per block.
    in.report_every = args.progress_every != 0 ? args.progress_every : in.block;
    in.beta0 = mtm_beta0_enabled();
    in.stage_timing = read_env_flag(kMtmStageTimingEnv);
    return packed_mtm_kernel(in, inter);
}

}  // namespace tavrel
