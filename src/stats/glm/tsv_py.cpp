// Python entries of the linear-model scans that write association tables: the packed matrix scan and the scan of
// a PLINK fileset streamed from disk.
#include <cmath>
#include <optional>
#include <string>

#include "frame/binder.hpp"
#include "frame/interaction.hpp"
#include "io/gfreader/bed_load.hpp"
#include "io/gfreader/select.hpp"
#include "frame/packed_matrix.hpp"
#include "io/gfreader/assoc_tsv.hpp"
#include "stats/glm/py.hpp"

namespace tavrel {

using py::ArrayRO;

// Binds the packed rows and their per-row flip and frequency values, checks that the table
// metadata and design agree with them, then runs the packed scan with the GIL released and returns
// that scan's result; every check runs before any output is opened.
Result<uint64_t> run_glmf32_packed_assoc_to_tsv(
    const ArrayRO<double, 1>& y, const ArrayRO<double, 2>& x, const std::optional<ArrayRO<double, 2>>& ixx,
    const ArrayRO<uint8_t, 2>& packed, uint64_t n_samples, const ArrayRO<bool, 1>& row_flip,
    const ArrayRO<float, 1>& row_maf, std::vector<std::string> chrom, std::vector<int64_t> pos,
    std::vector<std::string> allele0, std::vector<std::string> allele1, const std::string& out_tsv,
    const std::optional<ArrayRO<int64_t, 1>>& sample_indices, const std::optional<ArrayRO<int64_t, 1>>& row_indices,
    uint64_t step, uint64_t threads, const std::optional<py::PyAny>& progress_callback, uint64_t progress_every) {
    // The bound row count is what every metadata vector is checked against, so metadata must have
    // one entry per bound row.
    TV_ASSIGN(PackedLmArgs a, bind_packed_lm_args(y, packed, n_samples, row_flip, row_maf, row_indices));
    const size_t rows = a.rows.rows;
    // Any length disagreement is reported with all four sizes before the texts or samples are
    // examined.
    if (chrom.size() != rows || pos.size() != rows || allele0.size() != rows || allele1.size() != rows)
        return runtime_error(tsv_metadata_mismatch_text(rows, chrom.size(), pos.size(), allele0.size(), allele1.size()));
    // A tab or line break inside a text would shift the table's columns or split its lines.
    TV_TRY(check_table_texts(chrom, "chrom"));
    TV_TRY(check_table_texts(allele0, "allele0"));
    TV_TRY(check_table_texts(allele1, "allele1"));
    // Samples are bound after the rows, and the phenotype length read next is taken from the bound
    // set, so the design checks use the post-selection sample count.
    TV_TRY(bind_packed_samples(a, n_samples, sample_indices));
    const size_t n = a.y.size();
    TV_TRY(check_design_shapes(x, n, nullptr));
    // The sample count is checked against the number of covariate columns before any design is
    // built from them.
    TV_TRY(check_lm_sample_count(n, x.dim(1)));
    // The optional inverse matrix is checked only when given, against the same covariates and
    // sample count.
    if (ixx) TV_TRY(check_design_shapes(x, n, &*ixx));
    TV_ASSIGN(const LmDesign design, design_from_arrays(a.y, x, ixx ? &*ixx : nullptr));

    TV_ASSIGN(const PoolRef pool, pool_for_threads(threads));
    const PackedScanControl ctl{static_cast<size_t>(step), static_cast<size_t>(progress_every)};
    // The text vectors were taken by value, so moving them into the metadata avoids a second copy.
    AssocTsvMeta meta{std::move(chrom), std::move(allele0), std::move(allele1), std::move(pos)};
    py::PyInteraction inter(progress_callback);
    const LmFixed f = design.fixed();
    // The scan runs without the GIL; the references it captures all outlive the call because the
    // lambda runs before this function returns.
    return py::without_gil(
        [&] { return run_packed_assoc_tsv_scan(f, a.rows, meta, out_tsv, ctl, pool, inter); });
}

namespace {

// Takes every argument by value as the binding layer passes it, and moves the string vectors on to
// the shared entry.
Result<uint64_t> glmf32_packed_assoc_to_tsv_impl(
    ArrayRO<double, 1> y, ArrayRO<double, 2> x, std::optional<ArrayRO<double, 2>> ixx, ArrayRO<uint8_t, 2> packed,
    uint64_t n_samples, ArrayRO<bool, 1> row_flip, ArrayRO<float, 1> row_maf, std::vector<std::string> chrom,
    std::vector<int64_t> pos, std::vector<std::string> allele0, std::vector<std::string> allele1, std::string out_tsv,
    std::optional<ArrayRO<int64_t, 1>> sample_indices, std::optional<ArrayRO<int64_t, 1>> row_indices, uint64_t step,
    uint64_t threads, std::optional<py::PyAny> progress_callback, uint64_t progress_every) {
    return run_glmf32_packed_assoc_to_tsv(y, x, ixx, packed, n_samples, row_flip, row_maf, std::move(chrom),
                                          std::move(pos), std::move(allele0), std::move(allele1), out_tsv,
                                          sample_indices, row_indices, step, threads, progress_callback,
                                          progress_every);
}

// ---- lm_stream_bed_to_tsv ---------------------------------------------------------------------------------------

bool within(float v, float lo, float hi) { return v >= lo && v <= hi; }  // false for NaN

// Validates every argument, opens the fileset, matches its samples to the phenotype, fills the row
// rules and runs the streaming driver with the GIL released; the pair it returns is the lines
// written and the variants passed through the loop.
Result<std::tuple<uint64_t, uint64_t>> lm_stream_bed_to_tsv_impl(
    std::string prefix, ArrayRO<double, 1> y, ArrayRO<double, 2> x, std::optional<ArrayRO<double, 2>> ixx,
    std::string out_tsv, std::optional<std::vector<std::string>> sample_ids, float maf_threshold,
    float max_missing_rate, std::string genetic_model, float het_threshold, bool snps_only, uint64_t chunk_size,
    uint64_t threads, std::optional<py::PyAny> progress_callback, uint64_t progress_every,
    std::optional<uint64_t> mmap_window_mb) {
    // The driver would clamp zero to one, but here a zero chunk size is an error instead.
    if (chunk_size == 0) return value_error(std::string(kMsgChunkSizePositive));
    // Since within is false for NaN, a NaN threshold fails here rather than silently passing every
    // row.
    if (!within(maf_threshold, 0.0f, 0.5f)) return value_error(std::string(kMsgMafRange));
    if (!within(max_missing_rate, 0.0f, 1.0f)) return value_error(std::string(kMsgMissingRange));
    if (!within(het_threshold, 0.0f, 0.5f)) return value_error(std::string(kMsgHetThreshold));
    const std::optional<GeneticModel> model = parse_genetic_model_arg(genetic_model);
    if (!model) return value_error(std::string(kMsgGeneticModelArg));
    // With no window size the whole file is mapped; a window of zero megabytes is rejected.
    if (mmap_window_mb && *mmap_window_mb == 0) return value_error(std::string(kMsgWindowMbZero));
    TV_ASSIGN(const std::span<const double> ys, y.span());
    const size_t n = ys.size(), q0 = x.dim(1);
    TV_TRY(check_design_shapes(x, n, nullptr));
    TV_TRY(check_lm_sample_count(n, q0));
    if (ixx) TV_TRY(check_design_shapes(x, n, &*ixx));
    TV_ASSIGN(const LmDesign design, design_from_arrays(ys, x, ixx ? &*ixx : nullptr));

    const std::string base = normalize_plink_prefix(prefix);
    auto opened = mmap_window_mb ? open_bed_stream_windowed(base, *mmap_window_mb) : open_bed_stream(base);
    if (!opened.ok()) return runtime_error(opened.error().display_text());
    GenoStreamReader reader = std::move(opened).value();
    auto selection = resolve_sample_selection(reader.sample_ids, sample_ids, std::nullopt);
    if (!selection.ok()) return runtime_error(selection.error().display_text());
    // The selected sample count must equal the phenotype length, since each selected sample's
    // genotype is paired with one phenotype value.
    if (selection->indices.size() != n) return runtime_error(stream_sample_mismatch_text(selection->indices.size(), n));
    // The table must never replace one of the files it is computed from.
    const std::string inputs[] = {base + ".bed", base + ".bim", base + ".fam"};
    // The table path is compared against the three input files before anything is written.
    TV_TRY(check_output_not_input(out_tsv, inputs));
    TV_ASSIGN(const PoolRef pool, pool_for_threads(threads));

    LmStreamScan scan;
    scan.reader = &reader;
    // A full selection lets row preparation count codes over whole packed bytes, so positions are
    // built only for a subset.
    scan.all_samples = is_full_sample_selection(selection->indices, reader.n_samples);
    if (!scan.all_samples) {
        TV_ASSIGN(scan.positions, make_sample_positions(selection->indices));
    }
    // This count is the denominator for each row's missing rate and mean.
    scan.rules.n = n;
    scan.rules.maf_threshold = maf_threshold;
    scan.rules.max_missing_rate = max_missing_rate;
    scan.rules.het_threshold = het_threshold;
    scan.rules.snps_only = snps_only;
    scan.rules.model = *model;
    scan.chunk_size = chunk_size;
    // A progress_every of zero reports once per chunk.
    scan.report_every = progress_every > 0 ? progress_every : chunk_size;
    scan.out_path = out_tsv;
    py::PyInteraction inter(progress_callback);
    const LmFixed f = design.fixed();
    TV_ASSIGN(const auto counts, py::without_gil([&] { return lm_stream_driver(f, scan, pool, inter); }));
    return std::tuple{counts.first, counts.second};
}

const py::Function glmf32_packed_assoc_to_tsv_fn = py::function<&glmf32_packed_assoc_to_tsv_impl>(
    "glmf32_packed_assoc_to_tsv",
    {"y", "x", "ixx", "packed", "n_samples", "row_flip", "row_maf", "chrom", "pos", "allele0", "allele1", "out_tsv",
     "sample_indices=None", "row_indices=None", "step=10000", "threads=0", "progress_callback=None",
     "progress_every=0"});

// The defaults, a minor allele frequency threshold of 0.0 and a maximum missing rate of 1.0, let
// every row through the frequency and missingness filters unless the caller narrows them.
const py::Function lm_stream_bed_to_tsv_fn = py::function<&lm_stream_bed_to_tsv_impl>(
    "lm_stream_bed_to_tsv",
    {"prefix", "y", "x", "ixx", "out_tsv", "sample_ids=None", "maf_threshold=0.0", "max_missing_rate=1.0",
     "genetic_model=\"add\"", "het_threshold=0.02", "snps_only=False", "chunk_size=10000", "threads=0",
     "progress_callback=None", "progress_every=0", "mmap_window_mb=None"},
    "End-to-end LM streaming scan on PLINK BED:\n"
    "read BED chunk -> per-row filter/model/center -> parallel LM assoc -> write TSV");

}  // namespace
}  // namespace tavrel
