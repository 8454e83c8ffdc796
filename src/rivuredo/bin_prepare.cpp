/*
 * Turns a PLINK fileset, VCF, HapMap file or numeric matrix into a bin file set. prepare checks
 * the arguments, resolves the input kind, opens one of three source types into a variant and
 * resolves the sample selection. It refuses outputs that name any source file, then creates a
 * BinSetWriter and streams rows through run_plink (chunks of rows read by index) or run_batches (a
 * sequential next() in batches). Encoding runs on an optional thread pool, but rows always reach
 * the writer in source order through Counter, whose row tally must equal the header count that
 * finish returns.
 */
#include "rivuredo/bin_prepare.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <variant>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/pool.hpp"
#include "io/gfcore/bin.hpp"
#include "io/gfcore/numeric.hpp"
#include "io/gfcore/plink.hpp"
#include "io/gfcore/text.hpp"
#include "io/gfreader/select.hpp"
#include "io/gfreader/writers.hpp"
#include "rivuredo/bin_encode.hpp"
#include "rivuredo/bin_write.hpp"

namespace tavrel::rivuredo {

namespace {

constexpr std::string_view kMsgMaf = "maf must be within [0, 0.5]";
constexpr std::string_view kMsgGeno = "geno must be within [0, 1]";
constexpr std::string_view kMsgHet = "het must be within [0, 1]";
constexpr std::string_view kMsgInputKind = "input_kind must be one of: auto, bfile, vcf, hmp, file";
constexpr std::string_view kMsgMode = "mode must be one of: bin, mbin";
constexpr std::string_view kMsgInputEmpty = "input_path must not be empty";
constexpr std::string_view kMsgSelectionEmpty = "selected sample set is empty";
constexpr std::string_view kMsgBuildPool = "build thread pool: ";
constexpr std::string_view kMsgCountMismatch = "internal row count mismatch: header_rows=";

constexpr std::string_view kMsgBedDecode = "BED decode failed at row ";
constexpr std::string_view kMsgBedDecodeSubset = "BED decode with sample selection failed at row ";

constexpr uint64_t kTextBatchRows = 1024;
// A PLINK chunk holds about kChunkValues sample values, capped at kChunkMaxRows rows: 1000 samples
// give min(16777, 4096) = 4096 rows per chunk, 10000 samples give 1677.
constexpr uint64_t kChunkValues = 16777216;
constexpr uint64_t kChunkMaxRows = 4096;

enum class InputKind { Auto, Bfile, Vcf, Hmp, File };

// Case-insensitive after trimming, with aliases per kind; an empty text means auto. nullopt
// becomes a ValueError in prepare.
std::optional<InputKind> parse_input_kind(std::string_view text) {
    const std::string t = ascii_lower(trim_unicode_ws(text));
    if (t.empty() || t == "auto") return InputKind::Auto;
    if (t == "bfile" || t == "bed" || t == "plink") return InputKind::Bfile;
    if (t == "vcf") return InputKind::Vcf;
    if (t == "hmp" || t == "hapmap") return InputKind::Hmp;
    if (t == "file" || t == "txt" || t == "npy" || t == "bin") return InputKind::File;
    return std::nullopt;
}

// Unlike the input kind, an empty mode is refused here; "bin02" is an alias of Bin.
std::optional<BinEncodeMode> parse_mode(std::string_view text) {
    const std::string t = ascii_lower(trim_unicode_ws(text));
    if (t == "bin" || t == "bin02") return BinEncodeMode::Bin;
    if (t == "mbin") return BinEncodeMode::Mbin;
    return std::nullopt;
}

bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }  // NaN fails

// The PLINK prefix: the path without a final ".bed", ".bim" or ".fam" (any case).
std::string plink_prefix(const std::string& path) {
    const std::string low = ascii_lower(path);
    // Only one final suffix is stripped and the rest keeps its case, so "data.BED" gives "data".
    for (std::string_view ext : {".bed", ".bim", ".fam"})
        if (low.ends_with(ext)) return path.substr(0, path.size() - ext.size());
    return path;
}

// Extensions are tested first, so "x.vcf" is read as VCF even if x.bed, x.bim and x.fam exist.
// PLINK is chosen only when all three files exist; anything else falls back to the numeric matrix
// reader.
InputKind resolve_auto(const std::string& path) {
    const std::string low = ascii_lower(path);
    if (low.ends_with(".vcf") || low.ends_with(".vcf.gz")) return InputKind::Vcf;
    if (low.ends_with(".hmp") || low.ends_with(".hmp.gz")) return InputKind::Hmp;
    const std::string p = plink_prefix(path);
    if (path_exists(p + ".bed") && path_exists(p + ".bim") && path_exists(p + ".fam")) return InputKind::Bfile;
    return InputKind::File;
}

using Source = std::variant<GenoStreamReader, TextGenoStream, NumericMatrixSource>;

// Saturates at UINT64_MAX instead of wrapping, so a counter never goes back down.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t logical_processors() {
    // hardware_concurrency returns 0 when the count is unknown; that case is treated as one
    // processor.
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// read counts every site offered, kept counts sites whose encoding gave rows (nullopt means the
// site was filtered out), and rows counts every row appended. One kept site may add several rows.
// take stops at the first writer failure.
struct Counter {
    uint64_t read = 0, kept = 0, rows = 0;
    Status take(BinSetWriter& w, std::optional<std::vector<BinSiteRow>>& r) {
        read = add_sat(read, 1);
        if (!r) return ok_status();
        kept = add_sat(kept, 1);
        rows = add_sat(rows, r->size());
        return w.append(*r);
    }
};

// The PLINK rows, in chunks encoded on the pool (or the calling thread) and appended in file order.
Status run_plink(const GenoStreamReader& rd, const SampleSelection& sel, bool whole, const BinEncodeSettings& s,
                 const PoolRef& pool, BinSetWriter& w, Counter& c) {
    const uint64_t n = sel.indices.size();
    // n is at least 1 here because prepare refuses an empty selection, so the division cannot
    // trap. With more than kChunkValues samples, each chunk is one row.
    const uint64_t chunk = n <= kChunkValues ? std::max<uint64_t>(1, std::min(kChunkValues / n, kChunkMaxRows)) : 1;
    // A null positions pointer means every sample in file order; otherwise only the selected
    // positions are encoded.
    const std::vector<uint64_t>* positions = whole ? nullptr : &sel.indices;
    std::vector<std::optional<std::vector<BinSiteRow>>> out;
    std::vector<uint8_t> missing;
    for (uint64_t lo = 0; lo < rd.n_snps; lo += chunk) {
        const uint64_t hi = std::min(rd.n_snps, lo + chunk);
        // Both vectors are reset for each chunk. A row whose bytes cannot be had is flagged in
        // missing, not returned from inside the parallel body.
        out.assign(hi - lo, std::nullopt);
        missing.assign(hi - lo, 0);
        auto body = [&](size_t i) {
            const uint8_t* bytes = rd.row_bytes(lo + i);
            if (bytes == nullptr) missing[i] = 1;
            else out[i] = encode_bed_codes(bytes, n, positions, rd.sites[lo + i], s);
        };
        // Each index writes only its own slots of out and missing, so the workers share no other
        // state.
        if (pool) run_in_pool(pool, [&] { parallel_for_each_index(0, hi - lo, body); });
        else for (size_t i = 0; i < hi - lo; ++i) body(i);
        // Results are appended and checked in index order, so output stays in file order and the
        // first failing row in file order is the one reported.
        for (size_t i = 0; i < out.size(); ++i) {
            if (missing[i])
                return runtime_error(std::string(whole ? kMsgBedDecode : kMsgBedDecodeSubset) +
                                     std::to_string(lo + i));
            TV_TRY(c.take(w, out[i]));
        }
    }
    // Checked after every row is read: a file that shrank while it was read turns a finished run
    // into an error.
    if (Status intact = rd.map.check_intact(); !intact) return runtime_error(intact.error().display_text());
    return ok_status();
}

// Rows of a sequential source in batches of 1024, encoded on the pool (or the calling thread) in order.
template <class Next>
Status run_batches(Next&& next, const SampleSelection& sel, bool whole, const BinEncodeSettings& s,
                   const PoolRef& pool, BinSetWriter& w, Counter& c) {
    // next yields Result<optional<GenoRow>>; an empty optional ends the stream, and an error stops
    // it at once.
    std::vector<GenoRow> batch;
    std::vector<std::optional<std::vector<BinSiteRow>>> out;
    auto flush = [&]() -> Status {
        out.assign(batch.size(), std::nullopt);
        // Each row is moved into the encoder, so the batch is cleared afterwards rather than
        // reused.
        auto body = [&](size_t i) { out[i] = encode_bin_rows(std::move(batch[i]), s); };
        if (pool) run_in_pool(pool, [&] { parallel_for_each_index(0, batch.size(), body); });
        else for (size_t i = 0; i < batch.size(); ++i) body(i);
        batch.clear();
        for (auto& r : out) TV_TRY(c.take(w, r));
        return ok_status();
    };
    for (;;) {
        TV_ASSIGN(std::optional<GenoRow> row, next());
        if (!row) break;
        // Sample subsetting happens on the calling thread as each row arrives; a failed slice ends
        // the run.
        if (!whole) {
            TV_ASSIGN(row->values, slice_row_by_indices(row->values, sel.indices));
        }
        batch.push_back(std::move(*row));
        // A batch is flushed when it reaches 1024 rows; the rest is flushed after the stream ends.
        if (batch.size() == kTextBatchRows) TV_TRY(flush());
    }
    if (!batch.empty()) TV_TRY(flush());
    return ok_status();
}

// Every file the source reads, for the output test.
std::vector<std::string> source_files(InputKind kind, const std::string& path, const Source& src) {
    std::vector<std::string> files;
    if (kind == InputKind::Bfile) {
        const std::string p = plink_prefix(path);
        files = {p + ".bed", p + ".bim", p + ".fam"};
    } else if (kind != InputKind::File) {
        files = {path};
    } else {
        // std::get cannot fail here because prepare emplaces a NumericMatrixSource for every kind
        // except Bfile, Vcf and Hmp, and kind is never Auto after resolution.
        files.push_back(std::get<NumericMatrixSource>(src).data_path);
        if (auto plan = resolve_matrix_paths(path)) {
            for (const auto* o : {&plan->text_path, &plan->bin_path, &plan->site_path, &plan->bim_path})
                if (*o) files.push_back(**o);
            files.push_back(plan->npy_path);
            files.push_back(plan->sample_id_path);
            files.push_back(plan->cached_bim_path);
        }
    }
    return files;
}

Result<PrepareBinCounts> prepare(const PrepareBinArgs& a) {
    // The bounds are inclusive and NaN fails; these refusals come before any file is opened.
    if (!within(a.maf, 0.0, 0.5)) return value_error(std::string(kMsgMaf));
    if (!within(a.geno, 0.0, 1.0)) return value_error(std::string(kMsgGeno));
    if (!within(a.het, 0.0, 1.0)) return value_error(std::string(kMsgHet));
    const auto kind0 = parse_input_kind(a.input_kind);
    if (!kind0) return value_error(std::string(kMsgInputKind));
    const auto mode = parse_mode(a.mode);
    if (!mode) return value_error(std::string(kMsgMode));
    const std::string path(trim_unicode_ws(a.input_path));
    // An empty path after trimming is a RuntimeError, not a ValueError.
    if (path.empty()) return runtime_error(std::string(kMsgInputEmpty));

    const InputKind kind = *kind0 == InputKind::Auto ? resolve_auto(path) : *kind0;
    Source src;
    // Points into the object the variant now holds; src is not reassigned after the switch, so the
    // pointer stays valid.
    const std::vector<std::string>* file_ids = nullptr;
    switch (kind) {
        case InputKind::Bfile: {
            TV_ASSIGN(GenoStreamReader r, open_bed_stream(plink_prefix(path)));
            file_ids = &src.emplace<GenoStreamReader>(std::move(r)).sample_ids;
            break;
        }
        case InputKind::Vcf:
        case InputKind::Hmp: {
            TV_ASSIGN(TextGenoStream t, kind == InputKind::Vcf ? open_vcf_stream(path) : open_hapmap_stream(path));
            file_ids = &src.emplace<TextGenoStream>(std::move(t)).sample_ids;
            break;
        }
        default: {
            TV_ASSIGN(NumericMatrixSource m, open_numeric_matrix(path, std::nullopt));
            file_ids = &src.emplace<NumericMatrixSource>(std::move(m)).sample_ids;
            break;
        }
    }
    TV_ASSIGN(const SampleSelection sel, resolve_sample_selection(*file_ids, a.sample_ids, a.sample_indices));
    if (sel.indices.empty()) return value_error(std::string(kMsgSelectionEmpty));
    const uint64_t n = sel.indices.size();
    // A full selection skips row slicing and passes null positions to the PLINK encoder.
    const bool whole = is_full_sample_selection(sel.indices, file_ids->size());

    const LabelledOutput outputs[3] = {{"out_bin_path", a.out_bin_path},
                                       {"output .bin.site", bin_site_path(a.out_bin_path)},
                                       {"output .bin.id", bin_id_path(a.out_bin_path)}};
    // All three outputs are tested against every source file before the writer is created, so a
    // bad output path fails before anything is written.
    TV_TRY(check_outputs_distinct(source_files(kind, path, src), outputs));

    // Row bytes are sized for the n selected samples, not for the file's sample count; the
    // thresholds are narrowed to float.
    const BinEncodeSettings s{*mode, bin_row_bytes(n), static_cast<float>(a.maf), static_cast<float>(a.geno),
                              a.impute, static_cast<float>(a.het)};
    TV_ASSIGN(BinSetWriter w, BinSetWriter::create(a.out_bin_path, n, sel.ids));

    const uint64_t cpus = logical_processors();
    // threads = 0 means every logical processor; otherwise the request is capped at that count, so
    // 16 threads on 8 processors gives 8.
    const uint64_t workers = a.threads == 0 ? cpus : std::min(a.threads, cpus);
    PoolRef pool;
    // Fewer than two workers means no pool, and the encoders run on the calling thread.
    if (workers >= 2) {
        auto p = fresh_thread_pool(workers);
        if (!p) return runtime_error(std::string(kMsgBuildPool) + p.error().display_text());
        pool = std::move(p).value();
    }

    Counter c;
    if (auto* rd = std::get_if<GenoStreamReader>(&src)) {
        TV_TRY(run_plink(*rd, sel, whole, s, pool, w, c));
    } else if (auto* t = std::get_if<TextGenoStream>(&src)) {
        if (kind == InputKind::Vcf)
            TV_TRY(run_batches([&] { return next_vcf_row_f32(*t); }, sel, whole, s, pool, w, c));
        else
            TV_TRY(run_batches([&] { return next_hapmap_row_f32(*t); }, sel, whole, s, pool, w, c));
    } else {
        const auto& m = std::get<NumericMatrixSource>(src);
        uint64_t i = 0;
        // The index is captured by reference, so each call yields the next matrix row until n_rows
        // is reached.
        auto next = [&]() -> Result<std::optional<GenoRow>> {
            if (i >= m.n_rows) return std::optional<GenoRow>();
            return next_matrix_row_f32(m, i++);
        };
        TV_TRY(run_batches(next, sel, whole, s, pool, w, c));
        if (Status intact = m.map.check_intact(); !intact) return runtime_error(intact.error().display_text());
    }
    pool.reset();
    TV_ASSIGN(const uint64_t header_rows, w.finish());
    // A mismatch between the header count and Counter's tally is reported as an internal error
    // instead of returning counts.
    if (header_rows != c.rows)
        return runtime_error(std::string(kMsgCountMismatch) + std::to_string(header_rows) +
                             ", tracked_rows=" + std::to_string(c.rows));
    // n_samples is the selected count, which may differ from the file's count.
    return PrepareBinCounts{c.read, c.kept, header_rows, n};
}

}  // namespace

// Only Value and Memory errors keep their kind. Every other error is rebuilt as a RuntimeError
// carrying the same display text.
Result<PrepareBinCounts> prepare_input_bin(const PrepareBinArgs& a) {
    auto r = prepare(a);
    // Read errors of the sources (IOError) are failures of files: RuntimeError like every other one.
    if (!r && r.error().kind() != ErrorKind::Value && r.error().kind() != ErrorKind::Memory)
        return runtime_error(r.error().display_text());
    return r;
}

}  // namespace tavrel::rivuredo
