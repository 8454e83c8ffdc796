// GRMs of a PLINK fileset: the two-stage route (packed preparation, then the packed GRM), the entry that chooses
// between it and the streamed route, and the .npy output of the matrix.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>

#include "base/files.hpp"
#include "io/gfcore/npy.hpp"
#include "io/gfreader/bed_load.hpp"
#include "io/gfreader/assoc_tsv.hpp"
#include "stats/grm/grm.hpp"

namespace tavrel {

Result<GrmResult> run_grm_packed_bed_core(const std::string& prefix, uint64_t method, float maf_threshold,
                                          float max_missing_rate, uint64_t block_cols, uint64_t threads,
                                          uint64_t progress_every, Interaction& inter) {
    // NaN passes the clamp and is refused by the preparation's range check.
    const float maf = std::isnan(maf_threshold) ? maf_threshold : std::min(std::max(maf_threshold, 0.0f), 0.5f);
    // The missing-rate bound is clamped into [0, 1] the same way: 1.3 becomes 1.0.
    const float missing =
        std::isnan(max_missing_rate) ? max_missing_rate : std::min(std::max(max_missing_rate, 0.0f), 1.0f);
    // The clamped values are checked before the fileset is read, so a bad threshold fails without
    // opening any file.
    TV_TRY(check_packed_thresholds(maf, missing, 0.0f));
    // The prefix loses any PLINK extension first, so "data" and "data.bed" prepare the same
    // fileset.
    auto filtered = filter_packed_bed(strip_plink_suffix(prefix), 0.0f, maf, missing, /*snps_only=*/false);
    if (!filtered.ok()) {
        // The preparation's failures are RuntimeErrors (MemoryError stays), as the preparation entry raises them.
        Error e = std::move(filtered).error();
        // Runtime and memory errors pass through unchanged. Any other kind is raised again as a
        // runtime error with the same display text, so this step only ever fails with those two
        // kinds.
        if (e.kind() == ErrorKind::Runtime || e.kind() == ErrorKind::Memory) return e;
        return runtime_error(e.display_text());
    }
    PackedBedPrepared& prepared = *filtered;
    // The row count comes from row_flip. row_maf is checked against it next because both are
    // handed to the kernel with this length.
    const size_t rows = prepared.row_flip.size();
    // When every variant was filtered out, the call fails instead of returning an all-zero matrix.
    if (rows == 0) return runtime_error(std::string(kMsgPackedBedEmpty));
    if (prepared.row_maf.size() != rows)
        return runtime_error("packed BED metadata length mismatch: packed_rows=" + std::to_string(rows) +
                             ", maf=" + std::to_string(prepared.row_maf.size()) +
                             ", row_flip=" + std::to_string(prepared.row_flip.size()));
    // The kernel takes a contiguous bool array, so the per-row bytes are turned into true/false
    // here. Any nonzero byte counts as flipped.
    std::unique_ptr<bool[]> flip(new bool[rows]);
    for (size_t r = 0; r < rows; ++r) flip[r] = prepared.row_flip[r] != 0;

    // args only holds pointers into flip and prepared, so both must stay alive until
    // run_grm_packed_f32 returns.
    GrmPackedArgs args;
    args.matrix.packed = prepared.packed.data();
    args.matrix.rows = rows;
    // The width is in packed bytes, four samples per byte: 10 samples give 3 bytes per row.
    args.matrix.cols = prepared.bytes_per_snp;
    args.matrix.n_samples = prepared.n_samples;
    args.matrix.row_flip = ArrayArg<bool>(flip.get(), rows);
    args.matrix.row_maf = ArrayArg<float>(prepared.row_maf.data(), rows);
    args.method = method;
    args.block_cols = block_cols;
    args.threads = threads;
    args.progress_every = progress_every;
    // No sample selection is set, so the packed GRM covers every sample in file order.
    TV_ASSIGN(auto K, run_grm_packed_f32(args, inter));
    GrmResult out;
    out.K = std::move(K);
    out.snps = rows;
    out.n = prepared.n_samples;
    return out;
}

bool grm_stream_two_stage(const GrmStreamArgs& args) {
    // A requested mmap window always selects the streamed route, whatever the environment switch
    // says.
    return !args.mmap_window_mb && read_env_flag_onyes("TQ_GRM_STREAM_TWO_STAGE");
}

Result<GrmResult> run_grm_packed_bed_f32(const GrmBedArgs& args, Interaction& inter) {
    return run_grm_packed_bed_core(args.prefix, args.method, args.maf_threshold, args.max_missing_rate,
                                   args.block_cols, args.threads, args.progress_every, inter);
}

Result<GrmResult> run_grm_stream_bed_f32(const GrmStreamArgs& args, Interaction& inter) {
    // The method and thresholds are checked before the route is chosen, so both routes refuse the
    // same bad arguments.
    TV_TRY(check_grm_method(args.method));
    TV_TRY(check_grm_thresholds(args.maf_threshold, args.max_missing_rate));
    if (grm_stream_two_stage(args)) return run_grm_packed_bed_f32(args, inter);
    TV_ASSIGN(GrmStreamJob job, make_grm_stream_job(args));
    return read_intact(job.file.map, [&] { return grm_stream_core_f32(job, inter); });
}

Result<GrmNpyResult> run_grm_stream_bed_f32_to_npy(const GrmStreamToNpyArgs& args, Interaction& inter) {
    // The output path is checked before the long build, so an output that names an input fails
    // before anything is computed or opened for writing.
    TV_TRY(check_npy_output_not_input(args.out_npy_path, args.prefix));
    TV_ASSIGN(GrmResult r, run_grm_stream_bed_f32(args, inter));
    // r.n is the matrix side; write_npy_f32_matrix refuses K unless it holds exactly n² values.
    TV_TRY(write_npy_f32_matrix(args.out_npy_path, r.K, r.n));
    return GrmNpyResult{r.snps, r.n};
}

// ---- .npy output ----------------------------------------------------------------------------------------------

namespace {

// The pieces of an .npy file in their write order, each with the start of its error message.
struct NpyPiece {
    // data and length describe a byte range borrowed from the header string or from K. what is the
    // text put in front of the writer's own error.
    const void* data;
    size_t length;
    const char* what;
};

// Writes the pieces in order and stops at the first failed write. header must be at least 10 bytes
// long, because the last header piece starts at offset 10.
template <class Sink>
Status write_npy_pieces(Sink& out, const std::string& header, std::span<const float> K) {
    // header: magic (6 bytes), version (2), header length (2), then the header text
    const NpyPiece pieces[] = {{header.data(), 6, "write npy magic failed: "},
                               {header.data() + 6, 2, "write npy version failed: "},
                               {header.data() + 8, 2, "write npy header length failed: "},
                               {header.data() + 10, header.size() - 10, "write npy header failed: "},
                               {K.data(), K.size() * sizeof(float), "write npy payload failed: "}};
    for (const NpyPiece& p : pieces) {
        Status s = out.write(p.data, p.length);
        // For example, a failed payload write reads "write npy payload failed: " followed by the
        // writer's text.
        if (!s.ok()) return runtime_error(p.what + s.error().text());
    }
    return {};
}

}  // namespace

Status write_npy_f32_matrix(const std::string& path, std::span<const float> K, uint64_t n) {
    uint64_t cells = 0;
    // An overflowing n² saturates so the length check below cannot match a wrapped product. For
    // example, n = 2^32 would wrap to 0 and let an empty K pass.
    if (__builtin_mul_overflow(n, n, &cells)) cells = std::numeric_limits<uint64_t>::max();
    if (K.size() != cells)
        return runtime_error("write_npy_f32_matrix: data length mismatch, got " + std::to_string(K.size()) +
                             ", expected " + std::to_string(cells));
    struct stat st;
    // A failed stat is read as "nothing there yet" and lets creation decide.
    const bool exists = ::stat(path.c_str(), &st) == 0;
    // A directory cannot be replaced by the file; say so before writing anything.
    if (exists && S_ISDIR(st.st_mode)) return runtime_error("create npy file failed: " + io_error_to_text(EISDIR));
    auto header = npy_f32_header_v1(n, n);
    // Version 1.0 stores the header length in 2 bytes; a header that does not fit is refused
    // before any file is created.
    if (!header.ok()) return runtime_error("npy header too long for v1.0 format");
    auto created = AtomicFileWriter::create(path);
    if (!created.ok()) return runtime_error("create npy file failed: " + created.error().display_text());
    // On a write error this returns before commit, so the file is never published.
    TV_TRY(write_npy_pieces(*created, *header, K));
    Status s = created->commit();
    // Only the commit makes the complete file visible at path; its failure is reported as a flush
    // failure.
    if (!s.ok()) return runtime_error("flush npy file failed: " + s.error().display_text());
    return {};
}

Status check_npy_output_not_input(const std::string& path, const std::string& prefix) {
    // The streamed route reads prefix + extension, the two-stage route the prefix without a PLINK extension.
    std::vector<std::string> inputs;
    // Both spellings of the fileset are covered. For prefix "data.bed" this lists data.bed.bed,
    // data.bed.bim and data.bed.fam as well as data.bed, data.bim and data.fam.
    for (const std::string& base : {prefix, strip_plink_suffix(prefix)})
        for (const char* ext : {".bed", ".bim", ".fam"}) inputs.push_back(base + ext);
    if (const std::optional<size_t> i = output_naming_input(path, inputs))
        return value_error("out_npy_path must not be an input file: " + path + " is " + inputs[*i]);
    return {};
}

}  // namespace tavrel
