// BedChunkReader: a PLINK fileset read forward in chunks of filtered float32 rows.
//
// Rows are filtered in the packed domain: the code counts of a row's selected samples decide what the row filter
// qc_dosage_row_f32 would decide on the decoded row (keep, fold, imputed value), and the row is then decoded once,
// straight into its slot of the chunk, through a four-entry table that already holds the folded and imputed values.
// The result equals decoding first and filtering after, bit for bit, without the extra passes.
#include <cmath>
#include <cstring>

#include "base/checked.hpp"
#include "base/env.hpp"
#include "io/gfreader/readers.hpp"
#include "math/bedmath/bedmath.hpp"
#include "base/pool.hpp"

namespace tavrel {

namespace {

constexpr std::string_view kMsgCoding = "coding must be one of: add, dom, rec, het";
constexpr std::string_view kMsgWindowSelection = "mmap_window_mb does not support snp_range/snp_indices/bim_range";
constexpr std::string_view kMsgWindowedSnpSelection =
    "windowed mmap mode does not support explicit snp index selection";
// Batches smaller than this are filtered on the calling thread.
constexpr size_t kParallelMinRows = 64;

Error as_runtime(Error e) { return runtime_error(e.display_text()); }

// What one call reads and how it treats each row; shared read-only by the workers.
struct ChunkJob {
    const BedChunkReaderState* state = nullptr;
    uint64_t n = 0;  // selected samples: values per row
    RowQcSettings qc;
    const uint8_t* codes = nullptr;  // BedByteLut codes
    const SamplePositions* positions = nullptr;  // for a sample subset
    bool prepared = false;
    GeneticModel coding = GeneticModel::Add;
    bool snps_only = false;
};

// Code counts of the selected samples of a row.
RowCodeCounts count_selected_codes(const ChunkJob& job, const uint8_t* row) {
    const BedChunkReaderState& s = *job.state;
    if (s.full_selection) return count_row_codes(row, s.reader.bytes_per_snp, s.reader.n_samples);
    uint64_t c[4] = {0, 0, 0, 0};
    const SamplePositions& p = *job.positions;
    for (size_t k = 0; k < p.size(); ++k) ++c[(row[p.byte_index[k]] >> p.shift[k]) & 3];
    return RowCodeCounts{c[1], c[2], c[3]};
}

void decode_selected(const ChunkJob& job, const uint8_t* row, const float* table, float* out) {
    if (job.state->full_selection) decode_packed_row_f32(row, job.n, job.codes, table, out, WholeRowVector::Always);
    else decode_packed_row_subset_f32(row, *job.positions, table, out);
}

// Filters (and for prepared chunks codes and centres) row `file_row` into `out`; false when the row is dropped.
bool process_row(const ChunkJob& job, uint64_t file_row, const uint8_t* row, float* out, bool& flip, float& maf) {
    const RowCodeCounts counts = count_selected_codes(job, row);
    const PackedRowQc plan = packed_row_qc(counts, job.n, job.qc);
    if (!plan.keep) return false;
    flip = plan.flip;
    if (!job.prepared) {
        decode_selected(job, row, plan.table, out);
        return true;
    }
    const BimSite& site = job.state->reader.sites[file_row];
    if (job.snps_only && !(is_snp_allele(site.allele0) && is_snp_allele(site.allele1))) return false;
    float coded[4];
    for (int c = 0; c < 4; ++c) coded[c] = code_genetic_model(job.coding, plan.table[c]);
    decode_selected(job, row, coded, out);
    // The sum of the coded values in double precision. When every value present is an integer the sum is exact in
    // any order and comes from the counts; otherwise (an imputed mean under additive coding) it is accumulated in
    // sample order.
    const uint64_t cnt[4] = {job.n - counts.missing - counts.het - counts.hom2, counts.missing, counts.het,
                             counts.hom2};
    bool integral = true;
    for (int c = 0; c < 4; ++c)
        if (cnt[c] > 0 && std::floor(coded[c]) != coded[c]) integral = false;
    double sum = 0.0;
    if (integral) {
        for (int c = 0; c < 4; ++c) sum += static_cast<double>(cnt[c]) * static_cast<double>(coded[c]);
    } else {
        for (uint64_t k = 0; k < job.n; ++k) sum += static_cast<double>(out[k]);
    }
    const double mu = sum / static_cast<double>(job.n);
    const float mu_f = static_cast<float>(mu);
    for (uint64_t k = 0; k < job.n; ++k) out[k] -= mu_f;
    maf = static_cast<float>(job.coding == GeneticModel::Add ? mu * 0.5 : mu);
    return true;
}

// Per-candidate results of one batch.
struct BatchSlots {
    std::vector<uint8_t> keep, flip;
    std::vector<float> maf;
    void reset(size_t m) {
        keep.assign(m, 0);
        flip.assign(m, 0);
        maf.assign(m, 0.0f);
    }
};

// Runs process_row for candidates j = 0 .. m - 1 (file row rows(j), bytes bytes(j)) into slots k + j of the
// chunk, in parallel for larger batches.
template <class RowOf, class BytesOf>
void run_batch(const ChunkJob& job, size_t m, RowOf&& row_of, BytesOf&& bytes_of, float* chunk, uint64_t k,
               BatchSlots& slots) {
    auto one = [&](size_t j) {
        bool flip = false;
        float maf = 0.0f;
        const uint64_t r = row_of(j);
        slots.keep[j] = process_row(job, r, bytes_of(r), chunk + (k + j) * job.n, flip, maf);
        slots.flip[j] = flip;
        slots.maf[j] = maf;
    };
    if (m < kParallelMinRows) {
        for (size_t j = 0; j < m; ++j) one(j);
        return;
    }
    run_in_pool(PoolRef{}, [&] { parallel_for_each_index(0, m, one); });
}

// Moves the kept rows of a batch down to the next free slots, in batch order, and appends their sites (alleles
// exchanged for folded rows) and maf values. Returns the new row count.
template <class RowOf>
uint64_t collect_batch(const ChunkJob& job, size_t m, RowOf&& row_of, const BatchSlots& slots, uint64_t k,
                       BedChunk& chunk) {
    uint64_t w = k;
    for (size_t j = 0; j < m; ++j) {
        if (!slots.keep[j]) continue;
        if (w != k + j)
            std::memmove(chunk.values.data() + w * job.n, chunk.values.data() + (k + j) * job.n,
                         job.n * sizeof(float));
        BimSite site = job.state->reader.sites[row_of(j)];
        if (slots.flip[j]) std::swap(site.allele0, site.allele1);
        chunk.sites.push_back(std::move(site));
        if (job.prepared) chunk.maf.push_back(slots.maf[j]);
        ++w;
    }
    return w;
}

const uint8_t* indexed_row(const GenoStreamReader& reader, uint64_t r) {
    const uint8_t* p = reader.row_bytes(r);
    if (p == nullptr) internal_failure("BED row " + std::to_string(r) + " lies outside the mapped file");
    return p;
}

Result<std::optional<BedChunk>> read_chunk(BedChunkReaderState& s, uint64_t chunk_size, ChunkJob job) {
    if (s.n_samples() == 0) return std::optional<BedChunk>();
    GenoStreamReader& reader = s.reader;
    if (s.snp_selection && reader.windowed()) return runtime_error(std::string(kMsgWindowedSnpSelection));
    const uint64_t remaining = s.snp_selection
                                   ? s.snp_selection->size() - std::min(s.selection_cursor, s.snp_selection->size())
                                   : reader.n_snps - std::min(reader.cursor, reader.n_snps);
    // No chunk can hold more rows than candidates are left, so that is all the room reserved.
    const uint64_t cap = std::min(chunk_size, remaining);
    if (cap == 0) return std::optional<BedChunk>();
    job.state = &s;
    job.n = s.n_samples();
    job.codes = bed_byte_lut().codes;
    SamplePositions positions;
    if (!s.full_selection) {
        TV_ASSIGN(positions, make_sample_positions(s.sample_indices));
        job.positions = &positions;
    }
    TV_ASSIGN(const size_t elems, buffer_elems(cap, job.n, "BED chunk"));
    BedChunk chunk;
    TV_ASSIGN(chunk.values, try_alloc_uninit<float>(elems, "BED chunk"));
    chunk.sites.reserve(cap);
    if (job.prepared) chunk.maf.reserve(cap);
    float* values = chunk.values.data();
    BatchSlots slots;
    uint64_t k = 0;
    while (k < chunk_size) {
        const uint64_t want = chunk_size - k;
        if (s.snp_selection) {
            const std::vector<uint64_t>& sel = *s.snp_selection;
            const uint64_t from = s.selection_cursor;
            if (from >= sel.size()) break;
            const size_t m = std::min<uint64_t>(want, sel.size() - from);
            s.selection_cursor = from + m;
            auto row_of = [&](size_t j) { return sel[from + j]; };
            slots.reset(m);
            run_batch(job, m, row_of, [&](uint64_t r) { return indexed_row(reader, r); }, values, k, slots);
            k = collect_batch(job, m, row_of, slots, k, chunk);
        } else if (!reader.windowed()) {
            const uint64_t from = reader.cursor;
            if (from >= reader.n_snps) break;
            const size_t m = std::min<uint64_t>(want, reader.n_snps - from);
            reader.cursor = from + m;
            auto row_of = [&](size_t j) { return from + j; };
            slots.reset(m);
            run_batch(job, m, row_of, [&](uint64_t r) { return indexed_row(reader, r); }, values, k, slots);
            k = collect_batch(job, m, row_of, slots, k, chunk);
        } else {
            // Forward through the windows: a window is remapped at the first row outside it, exactly where
            // row-by-row forward reads remap, and the rows inside one window are filtered together.
            const uint64_t from = reader.cursor;
            if (from >= reader.n_snps) break;
            const uint64_t end = from + std::min<uint64_t>(want, reader.n_snps - from);
            const uint64_t k0 = k;
            slots.reset(end - from);
            for (uint64_t r = from; r < end;) {
                if (r < reader.window_start || r - reader.window_start >= reader.window_len) {
                    Status st = remap_bed_window(reader, r);
                    if (!st.ok()) internal_failure("failed to remap BED window: " + st.error().display_text());
                }
                const uint64_t seg_end = std::min(end, reader.window_start + reader.window_len);
                reader.cursor = seg_end;
                BatchSlots seg;
                seg.reset(seg_end - r);
                const uint64_t base = r;
                run_batch(job, seg_end - r, [&](size_t j) { return base + j; },
                          [&](uint64_t row) { return indexed_row(reader, row); }, values, k0 + (r - from), seg);
                std::copy(seg.keep.begin(), seg.keep.end(), slots.keep.begin() + (r - from));
                std::copy(seg.flip.begin(), seg.flip.end(), slots.flip.begin() + (r - from));
                std::copy(seg.maf.begin(), seg.maf.end(), slots.maf.begin() + (r - from));
                r = seg_end;
            }
            k = collect_batch(job, end - from, [&](size_t j) { return from + j; }, slots, k0, chunk);
        }
    }
    if (k == 0) return std::optional<BedChunk>();
    chunk.rows = k;
    return std::optional<BedChunk>(std::move(chunk));
}

}  // namespace

PackedRowQc packed_row_qc(const RowCodeCounts& counts, uint64_t n, const RowQcSettings& qc) {
    // Mirrors qc_dosage_row_f32 step by step on a row of n values with these code counts: the sums of dosages
    // 0, 1 and 2 are integers, exact in double precision, so every comparison comes out the same.
    PackedRowQc out;
    if (n == 0) return out;
    const uint64_t nm = n - counts.missing;
    const double missing_rate = 1.0 - static_cast<double>(nm) / static_cast<double>(n);
    if (missing_rate > static_cast<double>(qc.max_missing)) return out;
    const float plain[4] = {0.0f, -9.0f, 1.0f, 2.0f};
    std::memcpy(out.table, plain, sizeof plain);
    if (nm == 0) {
        out.keep = !(qc.maf > 0.0f);
        if (qc.fill_missing) out.table[1] = 0.0f;
        return out;
    }
    const double dnm = static_cast<double>(nm);
    if (qc.het_enabled) {
        const double r = static_cast<double>(counts.het) / dnm;
        const double h = static_cast<double>(qc.het);
        if (h > r || r > 1.0 - h) return out;
    }
    double sum = 2.0 * static_cast<double>(counts.hom2) + static_cast<double>(counts.het);
    double p = sum / (2.0 * dnm);
    if (p > 0.5) {
        out.flip = true;
        out.table[0] = 2.0f;
        out.table[3] = 0.0f;
        sum = 2.0 * dnm - sum;
        p = sum / (2.0 * dnm);
    }
    const double q = std::min(p, 1.0 - p);
    if (static_cast<double>(qc.maf) > q) {
        out.flip = false;
        return out;
    }
    if (qc.fill_missing) out.table[1] = static_cast<float>(sum / dnm);
    out.keep = true;
    return out;
}

Result<BedChunkReaderState> run_bed_chunk_reader_new(const BedChunkReaderArgs& a) {
    TV_ASSIGN(const SiteHetTest het, resolve_site_het_test(a));
    if (a.mmap_window_mb && (a.snp_range || a.snp_indices || a.bim_range))
        return value_error(std::string(kMsgWindowSelection));

    BedChunkReaderState s;
    {
        auto opened = a.mmap_window_mb ? open_bed_stream_windowed(a.prefix, *a.mmap_window_mb)
                                       : open_bed_stream(a.prefix);
        if (!opened.ok()) return as_runtime(std::move(opened).error());
        s.reader = std::move(*opened);
    }
    TV_TRY(select_reader_samples(s, s.reader.sample_ids, s.reader.n_samples, a.sample_ids, a.sample_indices));
    {
        auto variants = select_variant_indices(s.reader.sites, a.snp_range, a.snp_indices, a.bim_range, a.snp_sites);
        if (!variants.ok()) return as_runtime(std::move(variants).error());
        s.snp_selection = std::move(*variants);
    }
    {
        auto region = build_region_filter(std::nullopt, std::nullopt, a.chr_keys, a.bp_min, a.bp_max, a.ranges);
        if (!region.ok()) return as_runtime(std::move(region).error());
        if (!region->empty()) {
            if (s.snp_selection) {
                retain_region_indices(*s.snp_selection, s.reader.sites, *region);
            } else {
                std::vector<uint64_t> kept;
                for (uint64_t j = 0; j < s.reader.sites.size(); ++j)
                    if (region_filter_accepts(*region, s.reader.sites[j])) kept.push_back(j);
                s.snp_selection = std::move(kept);
            }
        }
    }
    s.selection_cursor = 0;
    s.qc.maf = a.maf_threshold.value_or(0.0f);
    s.qc.max_missing = a.max_missing_rate.value_or(1.0f);
    s.qc.fill_missing = a.fill_missing.value_or(true);
    s.qc.het_enabled = het.enabled;
    s.qc.het = het.het;
    return s;
}

Result<std::optional<BedChunk>> bed_chunk_next(BedChunkReaderState& r, uint64_t chunk_size) {
    if (chunk_size == 0) return value_error(std::string(kMsgChunkSizePositive));
    ChunkJob job;
    job.qc = r.qc;
    return read_intact(r.reader.map, [&] { return read_chunk(r, chunk_size, job); });
}

Result<std::optional<BedChunk>> bed_chunk_next_prepared(BedChunkReaderState& r, uint64_t chunk_size,
                                                        const std::optional<std::string>& coding, bool snps_only) {
    if (chunk_size == 0) return value_error(std::string(kMsgChunkSizePositive));
    const auto model = parse_genetic_model(coding ? trim_unicode_ws(*coding) : std::string("add"));
    if (!model) return value_error(std::string(kMsgCoding));
    ChunkJob job;
    job.qc = r.qc;
    // Missing values are imputed before coding and centring whatever the reader's fill setting, so that a missing
    // call never enters a mean or a centred value as the dosage -9.
    job.qc.fill_missing = true;
    job.prepared = true;
    job.coding = *model;
    job.snps_only = snps_only;
    return read_intact(r.reader.map, [&] { return read_chunk(r, chunk_size, job); });
}

}  // namespace tavrel
