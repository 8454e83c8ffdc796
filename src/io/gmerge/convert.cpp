#include "io/gmerge/convert.hpp"

#include <algorithm>
#include <cmath>

#include "base/env.hpp"
#include "base/pool.hpp"
#include "io/gfcore/qc.hpp"
#include "io/gfreader/select.hpp"
#include "io/gmerge/io.hpp"
#include "math/bedmath/bedmath.hpp"

namespace tavrel {

namespace {

// Rows of a parallel batch are converted in tasks of this many rows, each collecting its written rows' bytes in
// row order; the batch's output is the tasks' bytes in task order, so it is the same for every pool size.
constexpr uint64_t kRowsPerTask = 16;
constexpr uint64_t kBatchRowsMax = 4096;
constexpr uint64_t kBatchValuesMax = 16777216;

enum class RowOutcome : uint8_t { Written, DroppedMultiallelic, DroppedNonSnp, DroppedByQc };

// The settings of one call, derived once.
struct ConvertSettings {
    bool snps_only = true;
    float maf = 0.0f, geno = 1.0f, het = 0.02f;
    bool impute = false;
    bool het_switch = false;
    bool all_samples = true;
    std::vector<uint64_t> positions;  // the selection, in the caller's order
};

// Filters the selected dosages and turns them into codes; false when the row filter drops the row.
bool filter_and_code(const ConvertSettings& s, std::span<float> values, ConvertAlleles& al,
                     std::vector<uint8_t>& codes) {
    if (!qc_dosage_row_f32(values, al.allele0, al.allele1, s.maf, s.geno, s.impute, s.het_switch, s.het))
        return false;
    codes.resize(values.size());
    append_dosage_codes_i8(values, codes.data());
    return true;
}

void count_outcome(ConvertStats& st, RowOutcome o) {
    switch (o) {
        case RowOutcome::Written: ++st.n_sites_written; break;
        case RowOutcome::DroppedMultiallelic: ++st.n_sites_dropped_multiallelic; break;
        case RowOutcome::DroppedNonSnp: ++st.n_sites_dropped_non_snp; break;
        case RowOutcome::DroppedByQc: break;
    }
}

// Progress every `every` rows (the caller's switch already applied).
struct ProgressGate {
    Interaction& inter;
    bool on = false;
    uint64_t every = 0;
    uint64_t total = 0;
    uint64_t last = 0;
    Status tick(uint64_t seen) {
        if (!on || seen - last < every) return ok_status();
        last = seen;
        return inter.progress(seen, total);
    }
};

// ---- sequential path ------------------------------------------------------------------------------------------

Status convert_sequential(MergeInput& in, const ConvertSettings& s, GenoOutput& out, ConvertStats& st,
                          ProgressGate& gate) {
    GenoRow row;
    std::vector<float> selected;
    std::vector<uint8_t> codes;
    uint64_t unreadable_counted = 0;
    for (;;) {
        TV_ASSIGN(const bool got, next_merge_row(in, row));
        // Lines the reader skipped before this row (or before the end) as unreadable: seen, and dropped as non-SNP.
        for (; unreadable_counted < in.unreadable_rows(); ++unreadable_counted) {
            ++st.n_sites_seen;
            TV_TRY(gate.tick(st.n_sites_seen));
            count_outcome(st, RowOutcome::DroppedNonSnp);
        }
        if (!got) return ok_status();
        ++st.n_sites_seen;
        TV_TRY(gate.tick(st.n_sites_seen));
        bool multi = false;
        std::optional<ConvertAlleles> al = check_convert_alleles(row.site.allele0, row.site.allele1, s.snps_only, multi);
        if (!al) {
            count_outcome(st, multi ? RowOutcome::DroppedMultiallelic : RowOutcome::DroppedNonSnp);
            continue;
        }
        std::span<float> values(row.values);
        if (!s.all_samples) {
            selected.resize(s.positions.size());
            for (size_t k = 0; k < s.positions.size(); ++k) {
                if (s.positions[k] >= row.values.size()) return runtime_error(std::string(kMsgSampleOutOfRangeInRow));
                selected[k] = row.values[s.positions[k]];
            }
            values = selected;
        }
        if (!filter_and_code(s, values, *al, codes)) continue;
        TV_TRY(out.write_row(row.site.chrom, row.site.pos, al->allele0, al->allele1, codes));
        ++st.n_sites_written;
    }
}

// ---- parallel path (PLINK input) ------------------------------------------------------------------------------

// The converted rows of one task: an outcome per row, the written rows' output bytes (VCF lines, or BIM lines and
// packed BED rows), and the first row whose bytes could not be made, with its error (rows after it are not
// converted).
struct TaskOutput {
    std::vector<RowOutcome> outcomes;
    std::string text;
    std::vector<uint8_t> bed;
    std::optional<Error> error;
};

void convert_bed_rows(const MergeInput& in, const ConvertSettings& s, OutputFormat fmt, uint64_t n_out,
                      uint64_t lo, uint64_t hi, TaskOutput& t) {
    thread_local std::vector<float> values;
    thread_local std::vector<uint8_t> codes;
    const GenoStreamReader& g = in.plink;
    t.outcomes.reserve(hi - lo);
    for (uint64_t r = lo; r < hi; ++r) {
        const BimSite& site = g.sites[r];
        bool multi = false;
        std::optional<ConvertAlleles> al = check_convert_alleles(site.allele0, site.allele1, s.snps_only, multi);
        if (!al) {
            t.outcomes.push_back(multi ? RowOutcome::DroppedMultiallelic : RowOutcome::DroppedNonSnp);
            continue;
        }
        if (s.all_samples && !s.impute) {
            // Every value is a decoded call: the row filter decides from the byte counts, and the output is made
            // from the packed bytes, as the decoded row would give it.
            const uint8_t* row = g.row_bytes(r);
            if (row == nullptr) internal_failure("BED row " + std::to_string(r) + " lies outside the mapped file");
            const PackedRowCounts c = count_packed_row(row, g.n_samples);
            const QcRowDecision d = qc_row_decision(g.n_samples, c.observed, c.het, static_cast<double>(c.sum), s.maf,
                                                    s.geno, s.het_switch, s.het);
            if (!d.keep) {
                t.outcomes.push_back(RowOutcome::DroppedByQc);
                continue;
            }
            if (d.fold) std::swap(al->allele0, al->allele1);
            Status made = ok_status();
            if (fmt == OutputFormat::Vcf) {
                made = append_vcf_site_head(t.text, site.chrom, site.pos, al->allele0, al->allele1);
                if (made.ok()) append_vcf_calls_packed(t.text, row, g.n_samples, d.fold);
            } else {
                made = check_plink_site_fields(site.chrom, al->allele0, al->allele1);
                if (made.ok()) {
                    append_bim_line(t.text, site.chrom, site.pos, al->allele0, al->allele1);
                    const size_t at = t.bed.size();
                    t.bed.resize(at + g.bytes_per_snp);
                    copy_bed_row_packed(row, g.n_samples, d.fold, t.bed.data() + at);
                }
            }
            if (!made.ok()) {
                t.error = std::move(made).error();
                return;
            }
            t.outcomes.push_back(RowOutcome::Written);
            continue;
        }
        if (s.all_samples) {
            values.resize(g.n_samples);
            decode_bed_row_f32(in, r, values.data());
        } else {
            values.resize(s.positions.size());
            const uint8_t* row = g.row_bytes(r);
            if (row == nullptr) internal_failure("BED row " + std::to_string(r) + " lies outside the mapped file");
            gather_imputed_row_f32(row, s.positions, kBedCodeDosage, values.data());
        }
        if (!filter_and_code(s, values, *al, codes)) {
            t.outcomes.push_back(RowOutcome::DroppedByQc);
            continue;
        }
        Status made = fmt == OutputFormat::Vcf
                          ? (codes.size() == n_out ? append_vcf_site_line(t.text, site.chrom, site.pos, al->allele0,
                                                                          al->allele1, codes)
                                                   : Status(runtime_error(std::string(kMsgVcfRowLength))))
                          : append_plink_site(t.text, t.bed, n_out, site.chrom, site.pos, al->allele0, al->allele1,
                                              codes);
        if (!made.ok()) {
            t.error = std::move(made).error();
            return;
        }
        t.outcomes.push_back(RowOutcome::Written);
    }
}

// Writes the bytes of a converted batch; gzip blocks are compressed at once on the pool, read from the tasks' text.
Status write_batch(GenoOutput& out, std::span<const TaskOutput> batch) {
    if (out.vcf) {
        std::vector<std::string_view> pieces;
        pieces.reserve(batch.size());
        for (const TaskOutput& t : batch) pieces.emplace_back(t.text);
        return out.vcf->write_and_compress(pieces);
    }
    for (const TaskOutput& t : batch) {
        TV_TRY(out.plink->bim->write(t.text));
        TV_TRY(out.plink->bed->write(t.bed.data(), t.bed.size()));
    }
    return ok_status();
}

Status convert_parallel(const MergeInput& in, const ConvertSettings& s, GenoOutput& out, ConvertStats& st,
                        ProgressGate& gate, const PoolRef& pool, const RunUnlocked& unlocked) {
    const uint64_t n_sites = in.plink.n_snps;
    const uint64_t n = st.n_samples;
    const uint64_t batch_rows =
        n <= kBatchValuesMax ? std::min<uint64_t>(kBatchRowsMax, kBatchValuesMax / std::max<uint64_t>(1, n)) : 1;
    // A batch's bytes are written, and its gzip blocks compressed, while the next batch is converted, off the lock:
    // one more task of that batch, which spreads the blocks over the pool itself. The calling thread only counts
    // the outcomes between batches.
    std::vector<TaskOutput> tasks, done;  // the batch being converted, the one converted before it
    for (uint64_t start = 0; start < n_sites; start += batch_rows) {
        const uint64_t end = std::min(n_sites, start + batch_rows);
        const uint64_t n_tasks = (end - start + kRowsPerTask - 1) / kRowsPerTask;
        tasks.clear();
        tasks.resize(n_tasks);
        Status written = ok_status();
        unlocked([&] {
            run_in_pool(pool, [&] {
                parallel_tasks(n_tasks + 1, [&](size_t k) {
                    if (k == 0) {
                        written = write_batch(out, done);
                        return;
                    }
                    const uint64_t lo = start + (k - 1) * kRowsPerTask;
                    convert_bed_rows(in, s, out.format, n, lo, std::min(end, lo + kRowsPerTask), tasks[k - 1]);
                });
            });
        });
        TV_TRY(as_merge_runtime(std::move(written)));
        // A failed row ends the call: the rows before it are counted, and the output is dropped unwritten.
        for (const TaskOutput& t : tasks) {
            for (const RowOutcome o : t.outcomes) {
                ++st.n_sites_seen;
                TV_TRY(gate.tick(st.n_sites_seen));
                count_outcome(st, o);
            }
            if (t.error) {
                ++st.n_sites_seen;
                TV_TRY(gate.tick(st.n_sites_seen));
                return *t.error;
            }
        }
        std::swap(tasks, done);
    }
    Status written = ok_status();
    unlocked([&] { written = write_batch(out, done); });
    return as_merge_runtime(std::move(written));
}

Status check_convert_args(const ConvertGenotypesArgs& a) {
    if (!(a.maf >= 0.0 && a.maf <= 0.5)) return value_error(std::string(kMsgMergeMafRange));
    if (!(a.geno >= 0.0 && a.geno <= 1.0)) return value_error(std::string(kMsgGenoRange));
    if (!(a.het >= 0.0 && a.het <= 0.5)) return value_error(std::string(kMsgHetRange));
    const std::string model = ascii_lower(trim_unicode_ws(a.model));
    if (model != "add" && model != "dom" && model != "rec" && model != "het")
        return value_error(std::string(kMsgConvertModel));
    return ok_status();
}

}  // namespace

std::optional<ConvertAlleles> check_convert_alleles(std::string_view allele0, std::string_view allele1,
                                                    bool snps_only, bool& multiallelic) {
    multiallelic = allele0.find(',') != std::string_view::npos || allele1.find(',') != std::string_view::npos;
    if (multiallelic) return std::nullopt;
    ConvertAlleles al{ascii_upper(trim_unicode_ws(allele0)), ascii_upper(trim_unicode_ws(allele1))};
    if (al.allele0.empty() || al.allele0 == "." || al.allele1.empty() || al.allele1 == ".") return std::nullopt;
    if (snps_only) {
        auto is_base = [](const std::string& x) {
            return x.size() == 1 && (x[0] == 'A' || x[0] == 'C' || x[0] == 'G' || x[0] == 'T');
        };
        if (!is_base(al.allele0) || !is_base(al.allele1)) return std::nullopt;
    }
    return al;
}

void append_dosage_codes_i8(std::span<const float> values, uint8_t* out) {
    for (size_t i = 0; i < values.size(); ++i) {
        const float v = values[i];
        // Decoded calls are exactly 0, 1, 2 or negative; only imputed means need rounding.
        const auto t = static_cast<uint8_t>(v);
        if (v >= 0.0f && v <= 2.0f && static_cast<float>(t) == v) {
            out[i] = t;
        } else if (v < 0.0f) {
            out[i] = kMissingCode;
        } else if (std::isnan(v)) {
            out[i] = 0;
        } else {
            const float r = std::round(v);
            out[i] = static_cast<uint8_t>(r > 2.0f ? 2.0f : r);
        }
    }
}

Result<ConvertStats> run_convert_genotypes(const ConvertGenotypesArgs& a, Interaction& inter,
                                           const RunUnlocked& unlocked) {
    TV_TRY(check_convert_args(a));
    TV_ASSIGN(const OutputFormat fmt, parse_out_fmt(a.out, a.out_fmt ? *a.out_fmt : std::string("auto")));
    const std::vector<std::string> inputs = input_files(a.input);
    TV_TRY(check_outputs_distinct(inputs, output_files(fmt, a.out)));

    TV_ASSIGN(MergeInput in, open_merge_input(a.input));
    TV_ASSIGN(SampleSelection sel, resolve_sample_selection(in.sample_ids(), a.sample_ids, a.sample_indices));

    ConvertSettings s;
    s.snps_only = a.snps_only;
    s.maf = static_cast<float>(a.maf);
    s.geno = static_cast<float>(a.geno);
    s.het = static_cast<float>(a.het);
    s.impute = a.impute;
    s.het_switch = ascii_lower(trim_unicode_ws(a.model)) != "add";
    s.all_samples = is_full_sample_selection(sel.indices, in.sample_ids().size());
    s.positions = std::move(sel.indices);

    ConvertStats st;
    st.input = a.input;
    st.out_fmt = std::string(output_format_text(fmt));
    st.out = a.out;
    st.n_samples = sel.ids.size();

    TV_ASSIGN(GenoOutput out, create_geno_output(fmt, a.out, sel.ids, std::nullopt));

    const bool plink_in = in.kind == MergeInputKind::Plink;
    ProgressGate gate{inter, inter.has_callback() && a.progress_every != 0, a.progress_every,
                      plink_in ? in.plink.n_snps : 0, 0};
    // A PLINK input is converted on a pool of `threads` workers; gzip blocks are compressed on that pool, on the
    // default pool for threads 0, and on the calling thread for threads 1.
    const bool gzip_out = out.vcf && out.vcf->gzip();
    PoolRef pool;
    if (a.threads >= 2 && (plink_in || gzip_out)) {
        TV_ASSIGN(pool, fresh_thread_pool(a.threads));
    }
    if (gzip_out) out.vcf->set_pool(pool, a.threads != 1);
    if (pool && plink_in) {
        TV_TRY(convert_parallel(in, s, out, st, gate, pool, unlocked));
    } else {
        TV_TRY(convert_sequential(in, s, out, st, gate));
    }
    if (gate.on) TV_TRY(inter.progress(st.n_sites_seen, gate.total));
    TV_TRY(check_input_intact(in));
    Status finished = ok_status();
    unlocked([&] { finished = out.finish(); });
    TV_TRY(finished);
    return st;
}

}  // namespace tavrel
