// The streaming route of bed_prune_to_plink_rust: one pass over the fileset in file order. Each chromosome keeps a
// window pruner; a row is decided when no later window can reach it (or when it is pruned), and decided rows are
// written in file order as soon as every earlier row is decided. The outputs are staged beside their targets and
// renamed into place only when the whole fileset is complete.
#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/checked.hpp"
#include "base/progress.hpp"
#include "io/gfcore/plink.hpp"
#include "io/gfcore/text.hpp"
#include "io/gfreader/writers.hpp"
#include "stats/ld/prune.hpp"

namespace tavrel {

namespace {

// Stdio buffer for the source .bed, installed with setvbuf before its first read; each variant row
// is then taken with one fread of b bytes.
constexpr size_t kStreamBedBuffer = 8 * 1024 * 1024;
// Buffer size of the BufferedWriter wrapped around each staged output, .bed and .bim alike.
constexpr size_t kStreamTextBuffer = 8192;
// Chunk size for copying the .fam; a read shorter than this marks end of file or a read error.
constexpr size_t kFamCopyChunk = 1 << 16;

// Prefixes an error's display text with the file it concerns and returns it as a runtime error.
Error with_path(const std::string& path, const Error& e) { return runtime_error(path + ": " + e.display_text()); }

struct StreamRow {
    std::vector<uint8_t> raw_bytes;
    std::string bim_line;
    LdRowPlanes planes;
    LdRowStats stats;
    bool pruned = false;
    bool decided = false;
};

// Per-chromosome window state. rows maps the pruner's local indexes to row-table indexes, retired
// walks forward marking rows decided as the window start passes them, and ended is set after the
// chromosome's last row.
struct ChromState {
    explicit ChromState(const LdWindowRule& rule) : pruner(rule, true) {}
    LdWindowPruner pruner;
    std::vector<uint64_t> rows;  // row-table index by local index
    uint64_t retired = 0;        // local indexes below this are decided
    bool ended = false;
};

}  // namespace

// Copies the .fam byte for byte into a staged file and returns it unpublished; errors name both
// source and target. The loop stops at the first short read, and ferror tells a read error from
// end of file.
Result<StagedOutputFile> copy_fam_staged(const std::string& src_fam, const std::string& out_fam) {
    auto fail = [&](const std::string& text) { return runtime_error(src_fam + " -> " + out_fam + ": " + text); };
    const InputFile in(std::fopen(src_fam.c_str(), "rb"));
    if (!in) return fail(io_error_to_text(errno));
    auto out = StagedOutputFile::create(out_fam);
    if (!out.ok()) return fail(out.error().display_text());
    std::vector<char> buf(kFamCopyChunk);
    for (;;) {
        const size_t got = std::fread(buf.data(), 1, buf.size(), in.get());
        if (got > 0) {
            if (Status s = out->write_all(buf.data(), got); !s.ok()) return fail(s.error().display_text());
        }
        if (got < buf.size()) {
            if (std::ferror(in.get())) return fail(io_error_to_text(errno));
            break;
        }
    }
    return std::move(out).value();
}

// Publishes the three staged files together in the order bed, bim, fam, then closes each;
// publish_fileset reports through failed which file failed, so the error names that file's path.
Status publish_pruned_fileset(StagedOutputFile& bed, StagedOutputFile& bim, StagedOutputFile& fam,
                              const std::string& bed_path, const std::string& bim_path, const std::string& fam_path) {
    StagedOutputFile* const files[] = {&bed, &bim, &fam};
    const std::string* const paths[] = {&bed_path, &bim_path, &fam_path};
    size_t failed = 0;
    if (Status s = publish_fileset(files, &failed); !s.ok()) return with_path(*paths[failed], s.error());
    for (size_t i = 0; i < 3; ++i)
        if (Status s = files[i]->close(); !s.ok()) return with_path(*paths[i], s.error());
    return ok_status();
}

// Returns the kept row count and the input row count n. The .bim and .bed are read in lockstep,
// the row table is indexed by input row, and each chromosome's pruner works in local indexes.
// flush writes a row only when it and every earlier row are decided, so output order equals input
// order even across interleaved chromosomes.
Result<std::pair<uint64_t, uint64_t>> prune_plink_streaming(const PrunePrefixes& p, const BedPruneToPlinkArgs& a,
                                                            Interaction& inter, const BimLayout& layout) {
    const PairKernelCountFlush count_flush;
    TV_TRY(validate_prune_args(a.window_bp, a.window_variants, a.step_variants, a.r2_threshold));
    // Each chromosome's pruner is built with sorted = true, which base-pair windows rely on;
    // windows by variants do not depend on position order.
    if (a.window_bp && !layout.positions_nondecreasing) return runtime_error(std::string(kMsgStreamUnsorted));
    TV_ASSIGN(const std::vector<std::string> ids, read_fam_sample_ids(p.src));
    const uint64_t n = layout.n, n_samples = ids.size();
    if (n == 0 || n_samples == 0) return runtime_error(std::string(kMsgEmptyPlinkInput));
    const std::string src_bed = p.src + ".bed", src_bim = p.src + ".bim", src_fam = p.src + ".fam";
    const std::string out_bed = p.out + ".bed", out_bim = p.out + ".bim", out_fam = p.out + ".fam";
    // All three outputs share the prefix p.out, so creating the .bed's parent directories serves
    // all three.
    if (Status s = create_parent_dirs(out_bed); !s.ok()) return runtime_error(s.error().display_text());

    TV_ASSIGN(const InputFile bed_in, open_input_file(src_bed));
    std::vector<char> bed_buffer(kStreamBedBuffer);
    std::setvbuf(bed_in.get(), bed_buffer.data(), _IOFBF, bed_buffer.size());
    uint8_t header[3];
    // The three header bytes are checked before any row is read, then copied unchanged to the
    // output .bed.
    if (std::fread(header, 1, 3, bed_in.get()) != 3)
        return runtime_error(src_bed + ": " +
                             (std::ferror(bed_in.get()) ? io_error_to_text(errno) : "failed to fill whole buffer"));
    if (header[0] != 0x6C || header[1] != 0x1B || header[2] != 0x01)
        return runtime_error(src_bed + ": unsupported BED header (expect SNP-major 0x6C 0x1B 0x01)");
    auto bim_in = TextLineReader::open_plain(src_bim);
    if (!bim_in.ok()) return with_path(src_bim, bim_in.error());

    auto bed_file = StagedOutputFile::create(out_bed);
    if (!bed_file.ok()) return with_path(out_bed, bed_file.error());
    BufferedWriter bed_out(std::move(*bed_file), kStreamTextBuffer);
    auto bim_file = StagedOutputFile::create(out_bim);
    if (!bim_file.ok()) return with_path(out_bim, bim_file.error());
    BufferedWriter bim_out(std::move(*bim_file), kStreamTextBuffer);
    if (Status s = bed_out.write(header, 3); !s.ok()) return with_path(out_bed, s.error());

    // Bytes per SNP-major row, four samples per byte rounded up: 10 samples give 2 + 1 = 3 bytes.
    const uint64_t b = n_samples / 4 + (n_samples % 4 != 0 ? 1 : 0);
    const uint64_t words = ld_words_per_row(n_samples);
    // Every mask word is all ones except the last, which ld_tail_word(n_samples) supplies for the
    // partial final word.
    std::vector<uint64_t> tail_mask(words, ~uint64_t{0});
    tail_mask[words - 1] = ld_tail_word(n_samples);
    // d = n − 1 (at least 1) and nf = n feed the r² formula below; with a single sample d stays 1
    // rather than 0.
    const double d = static_cast<double>(std::max<uint64_t>(n_samples - 1, 1));
    const double nf = static_cast<double>(n_samples);
    const uint64_t step = std::max<uint64_t>(a.step_variants, 1);
    // Progress step is progress_every when positive, else max(n / 200, step): 100000 rows with
    // step 1 report every 500 rows.
    const uint64_t interval = a.progress_every > 0 ? a.progress_every : std::max<uint64_t>(n / 200, step);
    ProgressRules rules;
    rules.cadence = ProgressCadence::Advance;
    rules.interrupt = InterruptRule::KeyboardInterrupt;
    rules.poll_without_callback = true;
    rules.step = interval;
    ProgressGate gate(inter, n, rules);
    if (inter.has_callback()) TV_TRY(gate.report(0, true));

    PoolRef pool;  // held for the run; the work stays on this thread
    if (a.threads > 0) {
        auto got = cached_thread_pool(a.threads);
        if (!got.ok()) return runtime_error("RuntimeError: " + got.error().display_text());
        pool = std::move(got).value();
    }

    const LdWindowRule rule{a.window_bp, a.window_variants, a.step_variants, a.r2_threshold};
    // table[i] belongs to input row i. flush moves each finished row into spare and leaves a null
    // slot, so live rows stay bounded by what is still undecided.
    std::vector<std::unique_ptr<StreamRow>> table;
    table.reserve(n);
    // Rows handed to the writer are recycled with their buffers: no allocation per row once the windows are full.
    std::vector<std::unique_ptr<StreamRow>> spare;
    TextMap<std::unique_ptr<ChromState>> chroms;
    uint64_t flush_cursor = 0, kept = 0;

    // Writes rows from flush_cursor while they are decided and stops at the first undecided one,
    // so rows leave in input order even when a later chromosome finishes first. Kept rows go to
    // both outputs, and pruned rows are only recycled. Null slots were flushed earlier and are
    // just stepped over.
    auto flush = [&]() -> Status {
        while (flush_cursor < table.size()) {
            std::unique_ptr<StreamRow>& slot = table[flush_cursor];
            if (slot) {
                if (!slot->decided) break;
                if (!slot->pruned) {
                    if (Status s = bed_out.write(slot->raw_bytes.data(), b); !s.ok()) return with_path(out_bed, s.error());
                    Status s = bim_out.write(slot->bim_line);
                    if (s.ok()) s = bim_out.write("\n", 1);
                    if (!s.ok()) return with_path(out_bim, s.error());
                    kept = saturating_add(kept, 1);
                }
                spare.push_back(std::move(slot));
            }
            ++flush_cursor;
        }
        return ok_status();
    };

    std::string_view line;
    // Each iteration reads one .bim line and one .bed row, so a short .bim or .bed is reported at
    // the row where it runs out.
    for (uint64_t i = 0; i < n; ++i) {
        TV_ASSIGN(const bool more, next_utf8_line(*bim_in, line, src_bim, i + 1));
        if (!more) return runtime_error(src_bim + ": unexpected EOF at variant row " + std::to_string(i + 1));
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        TV_ASSIGN(const BimChromPosView cp, parse_bim_chrom_pos_view(line, i + 1, src_bim));
        std::unique_ptr<StreamRow> row;
        // A recycled row keeps its buffers; only the flags need resetting, because every other
        // field is overwritten below.
        if (spare.empty()) {
            row = std::make_unique<StreamRow>();
        } else {
            row = std::move(spare.back());
            spare.pop_back();
            row->pruned = row->decided = false;
        }
        row->raw_bytes.resize(b);
        if (std::fread(row->raw_bytes.data(), 1, b, bed_in.get()) != b)
            return runtime_error(src_bed + ": row " + std::to_string(i + 1) + ": " +
                                 (std::ferror(bed_in.get()) ? io_error_to_text(errno) : "failed to fill whole buffer"));
        encode_ld_bitplanes_into(row->raw_bytes, n_samples, row->planes);
        row->stats = ld_row_stats_from_planes(row->planes.high.data(), row->planes.low.data(), words, n_samples);
        row->bim_line.assign(line.data(), line.size());
        table.push_back(std::move(row));

        auto it = chroms.find(cp.chrom);
        // State is created at a chromosome's first row, so chromosomes may come in any order as
        // long as none recurs after its last row.
        if (it == chroms.end()) it = chroms.emplace(std::string(cp.chrom), std::make_unique<ChromState>(rule)).first;
        ChromState& c = *it->second;
        // layout.chrom_last_row gives each chromosome's last row index; a later row with that
        // chromosome means the input disagrees with the layout.
        if (c.ended) internal_failure("streaming prune: a row after its chromosome's last row");
        c.rows.push_back(i);
        c.pruner.push(cp.pos);
        const auto last_it = layout.chrom_last_row.find(cp.chrom);
        // A chromosome absent from chrom_last_row never gets last = true here; its rows are
        // decided after the loop.
        const bool last = last_it != layout.chrom_last_row.end() && last_it->second == i;

        // r² of two local rows of this chromosome. With no missing calls it is r squared for r =
        // (Σab − n·mean_a·mean_b) / ((n − 1)·sd_a·sd_b), and 0 when that denominator is zero or
        // NaN. With missing calls it uses pairwise-complete samples. It returns NaN when either
        // row has fewer than 2 present samples, and the pruner never counts NaN as LD.
        auto r2 = [&](uint64_t ka, uint64_t kb) -> double {
            const StreamRow& ra = *table[c.rows[ka]];
            const StreamRow& rb = *table[c.rows[kb]];
            if (!ra.stats.has_missing && !rb.stats.has_missing) {
                const double s = ld_dosage_dot(ra.planes.high, ra.planes.low, rb.planes.high, rb.planes.low, tail_mask);
                const double den = rb.stats.sd * (d * ra.stats.sd);
                if (!(den > 0.0)) return 0.0;
                const double r = (s - rb.stats.mean * (nf * ra.stats.mean)) / den;
                return r * r;
            }
            if (ra.stats.n_present < 2 || rb.stats.n_present < 2) return std::nan("");
            const std::optional<double> v = ld_r2_pairwise_complete(ra.planes.high, ra.planes.two, ra.planes.present,
                                                                    rb.planes.high, rb.planes.two, rb.planes.present);
            return v ? *v : std::nan("");
        };
        auto maf = [&](uint64_t k) { return table[c.rows[k]]->stats.maf; };
        // Marks a row pruned and decided the moment the pruner removes it, so flush may drop it
        // before its window closes.
        auto removed_now = [&](uint64_t k) {
            StreamRow& r = *table[c.rows[k]];
            r.pruned = r.decided = true;
        };
        c.pruner.advance(last, r2, maf, removed_now);
        // Rows below the pruner's window start are final; at the chromosome's last row, all of its
        // rows are.
        const uint64_t final_below = last ? c.rows.size() : std::min<uint64_t>(c.pruner.window_start(), c.rows.size());
        for (; c.retired < final_below; ++c.retired) {
            StreamRow* r = table[c.rows[c.retired]].get();
            // A pruned row may already have been flushed, leaving a null slot, hence the check.
            if (r) r->decided = true;
        }
        // After the last row, the chromosome's row list and pruner are replaced by empty ones to
        // free their memory; ended keeps the name reserved.
        if (last) {
            c.ended = true;
            c.rows = {};
            c.pruner = LdWindowPruner(rule, true);
        }
        // Flushing after every row keeps output flowing and returns rows to spare for the next
        // read.
        TV_TRY(flush());
        TV_TRY(gate.report(i + 1));
    }

    uint8_t extra;
    // Both inputs must end exactly after n rows: any extra .bed byte or .bim line is an error.
    if (std::fread(&extra, 1, 1, bed_in.get()) == 1)
        return runtime_error(src_bed + ": payload size mismatch, found extra bytes after " + std::to_string(n) +
                             " SNP rows");
    if (std::ferror(bed_in.get())) return runtime_error(src_bed + ": " + io_error_to_text(errno));
    {
        auto more = bim_in->next_line(line);
        if (!more.ok()) return with_path(src_bim, more.error());
        if (*more) return runtime_error(src_bim + ": contains more rows than expected (" + std::to_string(n) + ")");
    }
    // Chromosomes whose last row was never flagged still hold undecided rows; once input ends, all
    // of them are final.
    for (auto& [name, c] : chroms) {
        for (; c->retired < c->rows.size(); ++c->retired) {
            StreamRow* r = table[c->rows[c->retired]].get();
            if (r) r->decided = true;
        }
    }
    TV_TRY(flush());
    // Every row is decided at this point, so the final flush must reach the end of the table.
    if (flush_cursor != table.size()) return runtime_error("streaming prune finished with unflushed rows");
    if (Status s = bed_out.flush(); !s.ok()) return with_path(out_bed, s.error());
    if (Status s = bim_out.flush(); !s.ok()) return with_path(out_bim, s.error());
    // The .fam is copied only after both other outputs are complete, and nothing is published
    // until all three are staged.
    TV_ASSIGN(StagedOutputFile fam, copy_fam_staged(src_fam, out_fam));
    TV_TRY(publish_pruned_fileset(bed_out.file(), bim_out.file(), fam, out_bed, out_bim, out_fam));
    return std::pair<uint64_t, uint64_t>{kept, n};
}

}  // namespace tavrel
