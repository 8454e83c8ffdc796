// The runs of the linear-model scans' entries: each entry's argument checks in its order (tests pin which error
// comes first), the set-up of the design and the selections, and the call of the scan.
#include <cstring>

#include "base/checked.hpp"
#include "io/gfreader/assoc_tsv.hpp"
#include "io/gfreader/bed_load.hpp"
#include "io/gfreader/select.hpp"
#include "stats/glm/scan.hpp"

namespace tavrel {

namespace {

// "X.n_rows must equal len(y)", then (with ixx) "ixx must be (q0,q0)".
Status check_design_shapes(const LmMatrix& x, size_t n, const LmMatrix* ixx) {
    // X's height is checked before ixx, so a wrong-height X is reported first even when ixx is
    // also wrong. ixx is held to the column count of X: a 3-column X needs a 3 × 3 ixx.
    if (x.rows != n) return runtime_error(std::string(kMsgXRowsNotN));
    if (ixx != nullptr) {
        const size_t q0 = x.cols;
        if (ixx->rows != q0 || ixx->cols != q0) return runtime_error(std::string(kMsgIxxShape));
    }
    return {};
}

// The design from the row-major arguments (a given ixx has passed its shape check; make_lm_design).
Result<LmDesign> design_from_matrices(std::span<const double> y, const LmMatrix& x, const LmMatrix* ixx) {
    // Only whether ixx was given reaches make_lm_design; its values are never read here. Without
    // it, make_lm_design runs the checks of ixx_from_x_qr.
    return make_lm_design(y, x.values, x.cols, ixx != nullptr);
}

// The checks and design of the scans whose ixx is optional, in their order: X rows, sample count, ixx shape.
Result<LmDesign> design_optional_ixx(std::span<const double> y, const LmMatrix& x,
                                     const std::optional<LmMatrix>& ixx) {
    const size_t n = y.size();
    // The first call checks only X's height. The sample-count check then runs before ixx's shape.
    // For example, n = 4 and q0 = 3 fails with "n too small", because n > q0 + 1 = 4 does not
    // hold, whatever ixx looks like.
    TV_TRY(check_design_shapes(x, n, nullptr));
    TV_TRY(check_lm_sample_count(n, x.cols));
    // The second call checks X's height again, which has already passed, and then checks ixx
    // against X's column count.
    if (ixx) TV_TRY(check_design_shapes(x, n, &*ixx));
    return design_from_matrices(y, x, ixx ? &*ixx : nullptr);
}

Result<GlmTable> alloc_table(size_t rows, size_t cols, const char* entry) {
    GlmTable t;
    // The element count comes from buffer_elems and the storage from try_alloc_vector. Both report
    // failure through the Result, tagged with the entry's name. rows and cols are set only once
    // the storage exists.
    TV_ASSIGN(const size_t elems, buffer_elems(rows, cols, entry));
    TV_ASSIGN(t.values, try_alloc_vector<double>(elems, entry));
    t.rows = rows;
    t.cols = cols;
    return t;
}

Result<GlmTable> run_dense_scan(GlmLayout layout, const Glmf32Args& a) {
    // The dense order is: y contiguous, X rows, ixx shape, G's column count against len(y), sample
    // count, and only then the design. G's row count m is not checked; it sets the table's height.
    TV_TRY(check_contiguous(a.y.contiguous));
    const std::span<const double> ys = a.y.span();
    const size_t n = ys.size(), q0 = a.x.cols, m = a.g.rows;
    TV_TRY(check_design_shapes(a.x, n, &a.ixx));
    if (a.g.cols != n) return runtime_error(std::string(kMsgDenseGShape));
    TV_TRY(check_lm_sample_count(n, q0));
    TV_ASSIGN(const LmDesign design, design_from_matrices(ys, a.x, &a.ixx));

    DenseGlmScan scan;
    scan.fixed = design.fixed();
    scan.m = m;
    scan.step = static_cast<size_t>(a.step);
    // g is read in place through its strides when they are whole elements, else from a row-major copy.
    std::vector<float> g_copy;
    // The numpy-style strides of StridedF32Matrix are in bytes, while DenseGlmScan counts in
    // floats, so they are divided by sizeof(float).
    constexpr auto fs = static_cast<int64_t>(sizeof(float));
    const int64_t rs = a.g.row_stride, cs = a.g.col_stride;
    if (a.g.c_contiguous) {
        scan.g = reinterpret_cast<const float*>(a.g.base);
        // A C-ordered G of n columns steps n floats per row and keeps the default column stride of
        // 1.
        scan.row_stride = static_cast<int64_t>(n);
    } else if (rs % fs == 0 && cs % fs == 0) {
        scan.g = reinterpret_cast<const float*>(a.g.base);
        // For example, byte strides of 400 and 8 become 100 and 2 elements.
        scan.row_stride = rs / fs;
        scan.col_stride = cs / fs;
    } else {
        const char* what = layout == GlmLayout::Compact ? "glmf32" : "glmf32_full";
        TV_ASSIGN(const size_t elems, buffer_elems(m, n, what));
        // Strides that are not whole floats, such as 6 bytes, cannot be followed with a float
        // pointer. G is then copied element by element with memcpy, which does not need aligned
        // addresses. g_copy lives until the scan below has returned.
        TV_ASSIGN(g_copy, try_alloc_vector<float>(elems, what));
        for (size_t r = 0; r < m; ++r)
            for (size_t i = 0; i < n; ++i)
                std::memcpy(&g_copy[r * n + i], a.g.base + static_cast<int64_t>(r) * rs + static_cast<int64_t>(i) * cs,
                            sizeof(float));
        scan.g = g_copy.data();
        scan.row_stride = static_cast<int64_t>(n);
    }
    // The table is allocated only after every argument check and the design, so those errors come
    // before any allocation failure.
    TV_ASSIGN(GlmTable out, alloc_table(m, glm_result_columns(layout, q0),
                                        layout == GlmLayout::Compact ? "glmf32" : "glmf32_full"));
    TV_ASSIGN(const PoolRef pool, pool_for_threads(a.threads));
    run_dense_glm_scan(scan, layout, out.values.data(), pool);
    return out;
}

// The packed matrix and its row selection, bound for one call (rows.row_indices points into row_selection).
struct PackedLmBinding {
    // row_selection owns the selected row numbers, and rows.row_indices points into its storage.
    // Moving the binding moves the vector's buffer, so the pointer stays valid in the returned
    // value.
    std::vector<uint64_t> row_selection;
    PackedLmRows rows;
};

// The packed-matrix checks in their order: n_samples, y contiguous, row width, row_flip and row_maf contiguous,
// row_indices, the lengths of row_flip and row_maf against the selected rows.
Result<PackedLmBinding> bind_packed_lm_rows(const PackedMatrixArgs& pm, const ArrayArg<double>& y,
                                            const std::optional<ArrayArg<int64_t>>& row_indices) {
    const PackedInput& in = pm.matrix;
    PackedLmBinding b;
    TV_TRY(check_n_samples(in.n_samples));
    TV_TRY(check_contiguous(y.contiguous));
    TV_TRY(check_packed_width(in.cols, in.n_samples));
    TV_TRY(check_contiguous(in.row_flip.contiguous));
    TV_TRY(check_contiguous(in.row_maf.contiguous));
    // Without row_indices, every packed row is selected and row_indices stays null, so position p
    // reads row p. With them, the row count is the selection's length: 1000 packed rows with 10
    // indices need 10 row_flip and 10 row_maf values.
    size_t rows = in.rows;
    if (row_indices) {
        TV_ASSIGN(b.row_selection, check_row_indices(*row_indices, in.rows));
        rows = b.row_selection.size();
    }
    // The lengths of row_flip and row_maf are checked after row_indices, because their expected
    // length depends on the selection.
    TV_TRY(check_row_array_length("row_flip", in.row_flip.size, rows));
    TV_TRY(check_row_array_length("row_maf", in.row_maf.size, rows));
    b.rows.rows = rows;
    b.rows.row_flip = in.row_flip.data;
    b.rows.row_maf = in.row_maf.data;
    b.rows.row_indices = row_indices ? b.row_selection.data() : nullptr;
    b.rows.n_samples = in.n_samples;
    b.rows.bytes_per_row = in.cols;
    b.rows.packed = in.packed;
    return b;
}

// The sample selection: sample_indices (validated) or every sample, whose length must be n = len(y).
Status bind_packed_samples(PackedLmRows& rows, const std::optional<ArrayArg<int64_t>>& sample_indices, size_t n) {
    const uint64_t n_samples = rows.n_samples;
    std::vector<uint64_t> selection;
    // Given indices are validated against the matrix's samples, and their count must equal len(y).
    // Without them, the matrix's sample count must equal len(y). For example, 500 samples with a y
    // of 480 reports got=500, expected 480.
    if (sample_indices) {
        TV_ASSIGN(selection, check_sample_indices(*sample_indices, n_samples, false));
        if (selection.size() != n) return runtime_error(sample_indices_mismatch_text(selection.size(), n));
    } else if (n_samples != n) {
        return runtime_error(sample_indices_mismatch_text(n_samples, n));
    } else {
        TV_ASSIGN(selection, all_sample_indices(n_samples));
    }
    // Positions are built only when is_all_samples finds the selection is not every sample in
    // order. Otherwise decoding walks the row directly.
    rows.all_samples = is_all_samples(selection, n_samples);
    if (!rows.all_samples) {
        TV_ASSIGN(rows.positions, make_sample_positions(selection));
    }
    return {};
}

// The checks and set-up shared by both packed array scans, in their order.
Result<std::pair<PackedLmBinding, LmDesign>> packed_array_setup(const Glmf32PackedArgs& a) {
    // The array scans take no row_indices, so every packed row is tested. The samples are bound
    // before the design checks run.
    TV_ASSIGN(PackedLmBinding b, bind_packed_lm_rows(a, a.y, std::nullopt));
    TV_TRY(bind_packed_samples(b.rows, a.sample_indices, a.y.size));
    const size_t n = a.y.size;
    TV_TRY(check_design_shapes(a.x, n, &a.ixx));
    TV_TRY(check_lm_sample_count(n, a.x.cols));
    TV_ASSIGN(LmDesign design, design_from_matrices(a.y.span(), a.x, &a.ixx));
    return std::pair{std::move(b), std::move(design)};
}

}  // namespace

// Only y's contiguity and length are used; its values are not read for the inverse.
Result<std::vector<double>> run_glm_ixx_from_x_qr(const GlmIxxFromXQrArgs& a) {
    TV_TRY(check_contiguous(a.y.contiguous));
    const size_t n = a.y.size;
    if (a.x.rows != n)
        return runtime_error("x rows must equal len(y): rows=" + std::to_string(a.x.rows) +
                             ", len(y)=" + std::to_string(n));
    return ixx_from_x_qr(a.x.values, n, a.x.cols);
}

Result<GlmTable> run_glmf32(const Glmf32Args& a) { return run_dense_scan(GlmLayout::Compact, a); }

Result<GlmTable> run_glmf32_full(const Glmf32Args& a) { return run_dense_scan(GlmLayout::Full, a); }

Result<GlmTable> run_glmf32_packed_assoc(const Glmf32PackedArgs& a, Interaction& inter) {
    // setup owns the binding and the design, and rows and f point into it. It must stay alive
    // until the scan returns, which it does as a local.
    TV_ASSIGN(auto setup, packed_array_setup(a));
    const PackedLmRows& rows = setup.first.rows;
    const LmFixed f = setup.second.fixed();
    // There are four columns per selected row: beta, se, pwald and plrt.
    TV_ASSIGN(GlmTable out, alloc_table(rows.rows, 4, "glmf32_packed_assoc"));
    TV_ASSIGN(const PoolRef pool, pool_for_threads(a.threads));
    const PackedScanControl ctl{static_cast<size_t>(a.step), static_cast<size_t>(a.progress_every)};
    TV_TRY(run_packed_assoc_scan(f, rows, ctl, out.values.data(), pool, inter));
    return out;
}

Result<GlmTable> run_glmf32_packed(const Glmf32PackedArgs& a) {
    TV_ASSIGN(auto setup, packed_array_setup(a));
    const PackedLmRows& rows = setup.first.rows;
    const LmFixed f = setup.second.fixed();
    // The width follows the design's reported covariates from lm_reported_covariates, not X's
    // column count.
    TV_ASSIGN(GlmTable out, alloc_table(rows.rows, glm_result_columns(GlmLayout::Compact, lm_reported_covariates(f)),
                                        "glmf32_packed"));
    TV_ASSIGN(const PoolRef pool, pool_for_threads(a.threads));
    // This scan makes no reports, so report_every is 0 and no Interaction is passed.
    const PackedScanControl ctl{static_cast<size_t>(a.step), 0};
    run_packed_glm_scan(f, rows, ctl, out.values.data(), pool);
    return out;
}

Status check_assoc_tsv_meta(const AssocTsvMeta& meta, size_t rows) {
    // All four lengths are compared before any text is inspected, so a short list is reported
    // ahead of a bad character. pos holds integers and needs no text check.
    if (meta.chrom.size() != rows || meta.pos.size() != rows || meta.allele0.size() != rows ||
        meta.allele1.size() != rows)
        return runtime_error(tsv_metadata_mismatch_text(rows, meta.chrom.size(), meta.pos.size(),
                                                        meta.allele0.size(), meta.allele1.size()));
    // A tab or line break inside a text would shift the table's columns or split its lines.
    TV_TRY(check_table_texts(meta.chrom, "chrom"));
    TV_TRY(check_table_texts(meta.allele0, "allele0"));
    TV_TRY(check_table_texts(meta.allele1, "allele1"));
    return {};
}

Result<uint64_t> run_glmf32_packed_assoc_to_tsv(const Glmf32PackedAssocToTsvArgs& a, Interaction& inter) {
    // The order for this entry is: packed checks with row_indices, the table texts against the
    // selected rows, the samples, then X rows, sample count and ixx shape.
    TV_ASSIGN(PackedLmBinding b, bind_packed_lm_rows(a, a.y, a.row_indices));
    // Glmf32PackedAssocToTsvArgs derives from AssocTsvMeta, so meta views a's own lists without
    // copying them.
    const AssocTsvMeta& meta = a;
    TV_TRY(check_assoc_tsv_meta(meta, b.rows.rows));
    TV_TRY(bind_packed_samples(b.rows, a.sample_indices, a.y.size));
    TV_ASSIGN(const LmDesign design, design_optional_ixx(a.y.span(), a.x, a.ixx));

    TV_ASSIGN(const PoolRef pool, pool_for_threads(a.threads));
    const PackedScanControl ctl{static_cast<size_t>(a.step), static_cast<size_t>(a.progress_every)};
    const LmFixed f = design.fixed();
    return run_packed_assoc_tsv_scan(f, b.rows, meta, a.out_tsv, ctl, pool, inter);
}

Result<std::pair<uint64_t, uint64_t>> run_lm_stream_bed_to_tsv(const LmStreamBedToTsvArgs& a, Interaction& inter) {
    // Argument values are checked before y and X, and the fileset is opened only after the design
    // succeeds.
    if (a.chunk_size == 0) return value_error(std::string(kMsgChunkSizePositive));
    TV_TRY(check_packed_thresholds(a.maf_threshold, a.max_missing_rate, a.het_threshold));
    const std::optional<GeneticModel> model = parse_genetic_model_arg(a.genetic_model);
    if (!model) return value_error(std::string(kMsgGeneticModelArg));
    // A window of 0 MB is rejected; an absent window maps the whole file.
    if (a.mmap_window_mb && *a.mmap_window_mb == 0) return value_error(std::string(kMsgWindowMbZero));
    TV_TRY(check_contiguous(a.y.contiguous));
    const std::span<const double> ys = a.y.span();
    const size_t n = ys.size();
    TV_ASSIGN(const LmDesign design, design_optional_ixx(ys, a.x, a.ixx));

    const std::string base = normalize_plink_prefix(a.prefix);
    auto opened = a.mmap_window_mb ? open_bed_stream_windowed(base, *a.mmap_window_mb) : open_bed_stream(base);
    // Open and selection failures are returned as runtime errors carrying the reader's display
    // text.
    if (!opened.ok()) return runtime_error(opened.error().display_text());
    GenoStreamReader reader = std::move(opened).value();
    auto selection = resolve_sample_selection(reader.sample_ids, a.sample_ids, std::nullopt);
    if (!selection.ok()) return runtime_error(selection.error().display_text());
    // The sample count can be compared with len(y) only after the fileset's sample ids are known.
    // This is why this check comes after the design, unlike in the packed entries.
    if (selection->indices.size() != n) return runtime_error(stream_sample_mismatch_text(selection->indices.size(), n));
    // The table must never replace one of the files it is computed from.
    const std::string inputs[] = {base + ".bed", base + ".bim", base + ".fam"};
    TV_TRY(check_output_not_input(a.out_tsv, inputs));
    TV_ASSIGN(const PoolRef pool, pool_for_threads(a.threads));

    LmStreamScan scan;
    // reader is a local here, and scan holds its address. lm_stream_driver is called before this
    // function returns, so the address stays valid for the whole scan.
    scan.reader = &reader;
    scan.all_samples = is_full_sample_selection(selection->indices, reader.n_samples);
    if (!scan.all_samples) {
        TV_ASSIGN(scan.positions, make_sample_positions(selection->indices));
    }
    scan.rules.n = n;
    scan.rules.maf_threshold = a.maf_threshold;
    scan.rules.max_missing_rate = a.max_missing_rate;
    scan.rules.het_threshold = a.het_threshold;
    scan.rules.snps_only = a.snps_only;
    scan.rules.model = *model;
    scan.chunk_size = a.chunk_size;
    // A progress_every of 0 falls back to one report per chunk, so chunks of 10000 report every
    // 10000 variants.
    scan.report_every = a.progress_every > 0 ? a.progress_every : a.chunk_size;
    scan.out_path = a.out_tsv;
    const LmFixed f = design.fixed();
    return lm_stream_driver(f, scan, pool, inter);
}

}  // namespace tavrel
