// Argument checks, output files and packed-row helpers of the BED filters, and the memory-mapped and streaming
// engines. The selection engine is in gfreader_filter_select.cpp.
#include "base/cpu.hpp"
#include "io/gfreader/filters.hpp"

#include <algorithm>
#include <array>
#include <cstring>


#include "base/checked.hpp"
#include "base/env.hpp"
#include "io/gfcore/qc.hpp"
#include "io/gfreader/bed_load.hpp"
#include "io/gfreader/packbits.hpp"
#include "io/gfreader/readers.hpp"
#include "io/gfreader/writers.hpp"
#include "math/bedmath/bedmath.hpp"
#include "base/pool.hpp"

namespace tavrel {

namespace {

constexpr size_t kBedBufferBytes = 8 * 1024 * 1024;
constexpr size_t kBimBufferBytes = 4 * 1024 * 1024;
// Rows per verdict task; a block needs ceil(rows / 512) tasks, so 1300 rows give 3 tasks, the last
// holding 276 rows.
constexpr uint64_t kVerdictRowsPerTask = 512;
// Blocks with fewer rows than this are judged on the calling thread even when parallel is set.
constexpr uint64_t kParallelMinRows = 128;
// Stride of the pretouch loop, which reads one byte per 4096 bytes of the mapped block.
constexpr uint64_t kPageBytes = 4096;
// Batches of the stream filter: about 4 MiB of packed output, at most 8192 rows; rows per task.
constexpr uint64_t kStreamBatchBytes = 4 * 1024 * 1024;
constexpr uint64_t kStreamBatchRowsMax = 8192;
constexpr size_t kStreamGrain = 8;

// Turns an error into a runtime error whose text is the path, ": ", then the error's own text.
Error with_path(const std::string& path, const Error& e) { return runtime_error(path + ": " + e.display_text()); }
Error as_runtime(const Error& e) { return runtime_error(e.display_text()); }

}  // namespace

// ---- argument checks --------------------------------------------------------------------------------------

Result<FilterPrefixes> check_filter_prefixes(std::string_view src_prefix, std::string_view out_prefix) {
    // The empty check runs on the normalised forms, so it also refuses a prefix that
    // normalize_plink_prefix reduces to empty.
    FilterPrefixes p{normalize_plink_prefix(src_prefix), normalize_plink_prefix(out_prefix)};
    if (p.src.empty() || p.out.empty()) return value_error(std::string(kMsgPrefixEmpty));
    return p;
}

Status check_filter_maf_missing(float maf_threshold, float max_missing_rate) {
    // Both tests are written negated so that a NaN, which fails every comparison, is refused too.
    if (!(maf_threshold >= 0.0f && maf_threshold <= 0.5f)) return value_error(std::string(kMsgMafRange));
    if (!(max_missing_rate >= 0.0f && max_missing_rate <= 1.0f)) return value_error(std::string(kMsgMissingRange));
    return ok_status();
}

Status check_filter_output_not_source(const FilterPrefixes& p) {
    // The three source files are compared against every output file of the out prefix.
    const std::string inputs[3] = {p.src + ".bed", p.src + ".bim", p.src + ".fam"};
    return check_outputs_distinct(inputs, plink_output_files(p.out));
}

// ---- output files -----------------------------------------------------------------------------------------

FilterOutputFiles::FilterOutputFiles(const std::string& out_prefix)
    : bed_path(out_prefix + ".bed"), bim_path(out_prefix + ".bim"), fam_path(out_prefix + ".fam") {}
FilterOutputFiles::FilterOutputFiles(FilterOutputFiles&&) noexcept = default;
FilterOutputFiles::~FilterOutputFiles() = default;

// The three paths share one prefix, so creating the BED path's parent directory serves all of
// them; failures here carry no path.
Status FilterOutputFiles::write_dirs_and_fam(std::span<const std::string> ids) {
    Status s = create_parent_dirs(bed_path);
    if (!s.ok()) return as_runtime(s.error());
    auto written = write_fam_file(fam_path, ids, std::nullopt);
    if (!written.ok()) return as_runtime(written.error());
    // The FAM stays a staged file here until finish publishes it with the other two.
    fam = std::move(written).value();
    return ok_status();
}

// The header goes through the buffered writer before any row, so the BED starts with the three
// magic bytes; the BIM is created only after the BED succeeds.
Status FilterOutputFiles::create_bed_bim(const uint8_t header[3]) {
    auto bed_file = StagedOutputFile::create(bed_path);
    if (!bed_file.ok()) return with_path(bed_path, bed_file.error());
    bed = std::make_unique<BufferedWriter>(std::move(*bed_file), kBedBufferBytes);
    TV_TRY(write_bed(header, 3));
    auto bim_file = StagedOutputFile::create(bim_path);
    if (!bim_file.ok()) return with_path(bim_path, bim_file.error());
    bim = std::make_unique<BufferedWriter>(std::move(*bim_file), kBimBufferBytes);
    return ok_status();
}

Status FilterOutputFiles::write_bed(const uint8_t* bytes, size_t n) {
    Status s = bed->write(bytes, n);
    if (!s.ok()) return with_path(bed_path, s.error());
    return ok_status();
}

Status FilterOutputFiles::write_bim(const BimSite& site, bool flip) {
    Status s = write_bim_site_line(*bim, site, flip);
    if (!s.ok()) return as_runtime(s.error());
    return ok_status();
}

// Both buffers must be flushed before publishing, or their last bytes would be missing from the
// published files; closing comes only after all three are published.
Status FilterOutputFiles::finish() {
    Status s = bed->flush();
    if (!s.ok()) return with_path(bed_path, s.error());
    s = bim->flush();
    if (!s.ok()) return with_path(bim_path, s.error());
    StagedOutputFile* const files[] = {&fam, &bed->file(), &bim->file()};
    const std::string* const paths[] = {&fam_path, &bed_path, &bim_path};
    size_t failed = 0;
    s = publish_fileset(files, &failed);
    // publish_fileset reports the index of the file that failed; index 0 is the FAM, whose errors
    // carry no path.
    if (!s.ok()) return failed == 0 ? as_runtime(s.error()) : with_path(*paths[failed], s.error());
    for (size_t i = 0; i < 3; ++i) {
        s = files[i]->close();
        if (!s.ok()) return i == 0 ? as_runtime(s.error()) : with_path(*paths[i], s.error());
    }
    return ok_status();
}

// ---- packed-row helpers -----------------------------------------------------------------------------------

namespace {

// Masking with 0x55 keeps only the low bit of each pair, so the bit that x >> 1 shifts in from the
// next pair is discarded; 3 times a low bit then toggles both bits of that pair.
inline uint64_t flip_word(uint64_t x) {
    // Per pair: low bit of (~x ^ (x >> 1)) is 1 exactly for 00 and 11; 3 * that toggles both bits of the pair.
    return x ^ (3 * ((~x ^ (x >> 1)) & 0x5555555555555555ULL));
}
// Same formula on one byte, for the tail left after whole 8-byte words.
inline uint8_t flip_byte(uint8_t x) {
    return static_cast<uint8_t>(x ^ (3 * ((~x ^ (x >> 1)) & 0x55)));
}

}  // namespace

// memcpy lets the words be unaligned, and each word is read fully before it is stored, so src may
// equal dst; n = 13 gives one word and then 5 single bytes.
void flip_codes_into(const uint8_t* src, uint8_t* dst, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, src + i, 8);
        w = flip_word(w);
        std::memcpy(dst + i, &w, 8);
    }
    for (; i < n; ++i) dst[i] = flip_byte(src[i]);
}

void flip_codes_in_place(uint8_t* bytes, size_t n) { flip_codes_into(bytes, bytes, n); }

// For n = 10, r = 2 and the mask is 0x0F: only the two low pairs of the last byte hold samples.
uint8_t last_byte_sample_mask(uint64_t n) {
    const unsigned r = static_cast<unsigned>(n % 4);
    return r == 0 ? 0xFF : static_cast<uint8_t>((1u << (2 * r)) - 1);
}

void pack_dosage_tail_scalar(const float* values, size_t start, size_t n, uint8_t* out) {
    // Genotype class -1 (missing), 0, 1, 2 -> codes 01, 00, 10, 11.
    static constexpr uint8_t kCode[4] = {0b01, 0b00, 0b10, 0b11};
    // The loop starts at byte start / 4 and overwrites whole bytes, so start must be a multiple of
    // 4; for n = 6, byte 1 takes values 4 and 5 and keeps 01 in its two high pairs.
    for (size_t b = start / 4; 4 * b < n; ++b) {
        uint8_t byte = 0x55;  // the pairs after the last sample read as missing
        for (size_t k = 0; k < 4 && 4 * b + k < n; ++k) {
            const unsigned shift = static_cast<unsigned>(2 * k);
            // Each step clears the pair first, then ORs in the code; the class is shifted by +1 to
            // index kCode, so -1 to 2 becomes 0 to 3.
            byte = static_cast<uint8_t>((byte & ~(3u << shift)) |
                                        (kCode[dosage_genotype_class(values[4 * b + k]) + 1] << shift));
        }
        out[b] = byte;
    }
}

void pack_dosage_row_bed_scalar(std::span<const float> values, uint8_t* out) {
    pack_dosage_tail_scalar(values.data(), 0, values.size(), out);
}

const KernelVariant<PackDosageRowFn> kPackDosageRowVariants[2] = {
    {"scalar", SimdFeature::None, &pack_dosage_row_bed_scalar},
    {"avx2", SimdFeature::Avx2, &pack_dosage_row_bed_avx2},
};

void pack_dosage_row_bed(std::span<const float> values, uint8_t* out) {
    // The static is set on the first call, so the variant is chosen only once per process.
    static const PackDosageRowFn vector = choose_variant(kPackDosageRowVariants);
    (values.size() >= 8 ? vector : &pack_dosage_row_bed_scalar)(values, out);
}

// ---- memory-mapped engine ---------------------------------------------------------------------------------

Result<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> filter_bed_mmap_to_plink(
    const std::string& src_prefix, const std::string& out_prefix, float maf_threshold, float max_missing_rate,
    float het_threshold, uint64_t block_rows, bool parallel) {
    // The reader normalises its prefix again; the added ".bed" makes that give back exactly src_prefix.
    TV_ASSIGN(BedMmapReaderState reader, open_bed_mmap_reader(src_prefix + ".bed"));
    // The BIM is opened under the reader's own prefix, which is the same file set as the BED.
    TV_ASSIGN(const std::vector<BimSite> sites, read_bim_sites(reader.prefix + ".bim"));
    // Equal counts keep sites[start + i] aligned with BED row start + i below.
    if (sites.size() != reader.n_snps) return runtime_error(bed_bim_count_mismatch_text(reader.n_snps, sites.size()));
    TV_ASSIGN(const std::vector<std::string> ids, read_fam_sample_ids(reader.prefix));
    if (ids.size() != reader.n_samples)
        return runtime_error("BED/FAM sample count mismatch: bed=" + std::to_string(reader.n_samples) +
                             ", fam=" + std::to_string(ids.size()));

    FilterOutputFiles out(out_prefix);
    TV_TRY(out.write_dirs_and_fam(ids));
    TV_TRY(out.create_bed_bim(kBedMagic));

    const uint64_t n = reader.n_samples;
    const uint64_t b = reader.bytes_per_snp;
    const RowVerdictParams params{n, maf_threshold, max_missing_rate, het_threshold, het_threshold > 0.0f};
    const bool pretouch = env_switch_on("TAVREL_BED_MMAP_PRETOUCH");
    // With a zero step, the loop's start += block_rows would never advance.
    if (block_rows == 0) block_rows = 1;
    // Pairs beyond the last sample are cleared with this mask, so padding in the output is 00.
    const uint8_t tail = last_byte_sample_mask(n);

    std::vector<uint8_t> verdicts;
    std::vector<uint8_t> scratch(b);
    uint64_t written = 0, blocks = 0;
    for (uint64_t start = 0; start < reader.n_snps; start += block_rows) {
        // The last block may be short: 20000 rows with 8192 per block gives blocks of 8192, 8192
        // and 3616 rows.
        const uint64_t want = std::min(block_rows, reader.n_snps - start);
        TV_ASSIGN(const auto span, bed_mmap_rows(reader, start, want));
        const auto [bytes, rows] = span;
        if (rows != want)
            return runtime_error("BED scan rows mismatch: got_rows=" + std::to_string(rows) +
                                 ", expected=" + std::to_string(want));
        if (parallel && pretouch) {
            uint8_t sink = 0;
            // The volatile read cannot be dropped by the compiler, so each page of the block is
            // touched on this thread before the tasks read it.
            for (size_t off = 0; off < bytes.size(); off += kPageBytes)
                sink ^= *static_cast<const volatile uint8_t*>(bytes.data() + off);
            (void)sink;
        }
        // Two bytes per row: keep at 2i, flip at 2i + 1.
        verdicts.assign(2 * rows, 0);
        if (parallel && rows >= kParallelMinRows) {
            const uint64_t n_tasks = (rows + kVerdictRowsPerTask - 1) / kVerdictRowsPerTask;
            run_in_pool(PoolRef{}, [&] {
                parallel_chunks(0, n_tasks, 1, [&](size_t lo, size_t hi) {
                    for (size_t t = lo; t < hi; ++t) {
                        // Only the last task can be short; its verdicts start at byte 2 * t * 512
                        // of the vector.
                        const uint64_t c = std::min(kVerdictRowsPerTask, rows - t * kVerdictRowsPerTask);
                        verdict_pairs_for_task(t, kVerdictRowsPerTask, c, b, bytes, params,
                                               std::span<uint8_t>(verdicts).subspan(2 * t * kVerdictRowsPerTask));
                    }
                });
            });
        } else {
            for (uint64_t i = 0; i < rows; ++i) {
                const RowVerdict v = row_verdict_for_filter(bytes.data() + i * b, b, params);
                verdicts[2 * i] = v.keep;
                verdicts[2 * i + 1] = v.flip;
            }
        }
        if (verdicts.size() != 2 * rows)
            return runtime_error("internal decision row mismatch: got " + std::to_string(verdicts.size() / 2) +
                                 ", expected " + std::to_string(rows));

        // Rows that need no change are written straight from the map, consecutive ones in one piece.
        uint64_t run_start = 0, run_len = 0;
        // Writes the pending run of unchanged rows straight from the map in one call, then empties
        // the run.
        auto flush_run = [&]() -> Status {
            if (run_len > 0) TV_TRY(out.write_bed(bytes.data() + run_start * b, run_len * b));
            run_len = 0;
            return ok_status();
        };
        for (uint64_t i = 0; i < rows; ++i) {
            // A dropped row breaks contiguity in the source, so the run before it is written
            // first.
            if (!verdicts[2 * i]) {
                TV_TRY(flush_run());
                continue;
            }
            const bool flip = verdicts[2 * i + 1] != 0;
            const uint8_t* row = bytes.data() + i * b;
            TV_TRY(out.write_bim(sites[start + i], flip));
            // A row goes out unchanged only if it is not flipped and its padding bits are already
            // zero; otherwise it is copied or flipped into scratch.
            if (!flip && (row[b - 1] & ~tail) == 0) {
                if (run_len == 0) run_start = i;
                ++run_len;
            } else {
                TV_TRY(flush_run());
                if (flip) flip_codes_into(row, scratch.data(), b);
                else std::memcpy(scratch.data(), row, b);
                // Flipping turns 00 padding into 11, so the tail is masked after the flip, not
                // before.
                scratch[b - 1] &= tail;
                TV_TRY(out.write_bed(scratch.data(), b));
            }
            ++written;
        }
        TV_TRY(flush_run());
        // Rows written from lost pages would be zeros: the output never completes with them.
        TV_TRY(reader.map.check_intact());
        ++blocks;
    }
    TV_TRY(out.finish());
    return std::make_tuple(written, reader.n_snps, n, blocks);
}

// ---- streaming engine -------------------------------------------------------------------------------------

Result<std::tuple<uint64_t, uint64_t, uint64_t>> filter_bed_stream_to_plink(const std::string& src_prefix,
                                                                             const std::string& out_prefix,
                                                                             const BedFilterSettings& settings) {
    TV_ASSIGN(GenoStreamReader reader, open_bed_stream(src_prefix));
    // Zero samples would make b zero, and the batch size below divides by b.
    if (reader.n_samples == 0) return runtime_error(std::string(kMsgSourceNoSamples));
    FilterOutputFiles out(out_prefix);
    TV_TRY(out.write_dirs_and_fam(reader.sample_ids));
    TV_TRY(out.create_bed_bim(kBedMagic));
    // Rows are decoded, filtered and packed by index in batches on the default pool, each into its own slot, and
    // written by this thread in file order: the output does not depend on the scheduling.
    const uint64_t b = (reader.n_samples + 3) / 4;
    // For 10000 samples, b = 2500 and the batch is 4194304 / 2500 = 1677 rows; for 100 samples,
    // 167772 is capped at 8192; a row wider than 4 MiB gives 0, which is raised to 1.
    const uint64_t batch = std::clamp<uint64_t>(kStreamBatchBytes / b, 1, kStreamBatchRowsMax);
    TV_ASSIGN(std::vector<uint8_t> packed, try_alloc_vector<uint8_t>(batch * b, "BED stream filter batch"));
    std::vector<std::optional<BimSite>> kept(batch);
    uint64_t written = 0;
    for (uint64_t start = 0; start < reader.n_snps; start += batch) {
        const uint64_t rows = std::min(batch, reader.n_snps - start);
        run_in_pool(PoolRef{}, [&] {
            parallel_chunks(0, rows, kStreamGrain, [&](size_t lo, size_t hi) {
                for (size_t i = lo; i < hi; ++i) {
                    // The slots are reused across batches, so each one is cleared before its row
                    // is judged; otherwise a dropped row would be written with the previous
                    // batch's site.
                    kept[i].reset();
                    std::optional<GenoRow> row = read_bed_row_f32_at(reader, start + i);
                    // Inside the pool there is no Status to return, so a row the reader cannot
                    // give is reported through internal_failure.
                    if (!row) internal_failure("BED row " + std::to_string(start + i) + " missing from the map");
                    if (!qc_dosage_row_f32(row->values, row->site.allele0, row->site.allele1, settings.maf_threshold,
                                           settings.max_missing_rate, false, settings.het_filter,
                                           settings.het_threshold))
                        continue;
                    // Each row is packed into its own slot; slots of dropped rows keep stale bytes
                    // but are never written.
                    pack_dosage_row_bed(row->values, packed.data() + i * b);
                    kept[i] = std::move(row->site);
                }
            });
        });
        // The map is checked after all reads of the batch and before any of its rows are written.
        TV_TRY(reader.map.check_intact());
        for (uint64_t i = 0; i < rows; ++i) {
            if (!kept[i]) continue;
            // The row control has already folded the values and exchanged the alleles.
            TV_TRY(out.write_bim(*kept[i], false));
            TV_TRY(out.write_bed(packed.data() + i * b, b));
            ++written;
        }
    }
    TV_TRY(out.finish());
    return std::make_tuple(written, reader.n_snps, reader.n_samples);
}

}  // namespace tavrel
