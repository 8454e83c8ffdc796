/*
 * Writes FarmCPU's association tables in two ways. write_farmcpu_assoc_tsv validates lengths,
 * contiguity, texts and distinct output paths, writes out_tsv in one pass, and then writes the
 * deduplicated rows of qtn_idx to pseudo_tsv. FarmcpuTableWriters serves streamed runs: main-table
 * blocks go to a writer thread as they arrive, while pseudo-QTN blocks are held in memory and
 * written by a second writer only at finish. Both paths compute the LRT p-value with
 * farmcpu_assoc_plrt.
 */
#include "stats/assoc/write.hpp"

#include <cmath>
#include <limits>
#include <unordered_set>

#include "base/files.hpp"
#include "stats/assoc/scan.hpp"

namespace tavrel {

namespace {

std::string system_text(const Error& e) { return e.display_text(); }

// The common row of both tables.
void append_farmcpu_row(std::string& line, const FarmcpuWriteAssocTsvArgs& a, size_t i) {
    // The LRT p-value is derived per row from beta and se with the shared n_obs and df.
    const double beta = a.beta.data[i], se = a.se.data[i];
    append_assoc_tsv_row(line, a.chrom[i], a.pos[i], a.allele0[i], a.allele1[i],
                         AssocTsvStats{a.maf.data[i], beta, se, a.pwald.data[i],
                                       farmcpu_assoc_plrt(beta, se, a.n_obs, a.df)},
                         true);
}

// Writes one table: the header, then the rows of `subset` in its order (every row when it is null), then commits
// it. row_error names a failed row write ("write row" or "write qtn row").
Status write_table(const FarmcpuWriteAssocTsvArgs& a, const std::string& path, size_t buffer_bytes,
                   const std::vector<size_t>* subset, std::string_view row_error) {
    auto created = BufferedFile::create(path, buffer_bytes);
    // Failures are labelled by stage (create, write header, write row, flush), each followed by
    // the path and the system text.
    if (!created.ok()) return runtime_error("create " + path + ": " + system_text(created.error()));
    BufferedFile file = std::move(created).value();
    Status s = file.write(kAssocTsvHeader);
    if (!s.ok()) return runtime_error("write header " + path + ": " + system_text(s.error()));
    std::string line;
    line.reserve(kAssocTsvLineReserve * 2);
    const size_t count = subset != nullptr ? subset->size() : a.chrom.size();
    for (size_t k = 0; k < count; ++k) {
        // i is the marker index, and a failed row reports i rather than its place k in the subset.
        const size_t i = subset != nullptr ? (*subset)[k] : k;
        line.clear();
        append_farmcpu_row(line, a, i);
        s = file.write(line);
        if (!s.ok())
            return runtime_error(std::string(row_error) + " " + std::to_string(i) + " to " + path + ": " +
                                 system_text(s.error()));
    }
    // A failure in close is reported as a flush failure.
    s = file.close();
    if (!s.ok()) return runtime_error("flush " + path + ": " + system_text(s.error()));
    return {};
}

}  // namespace

// The statistic is n_obs·log(1 + t²/df) with t = beta/se. For example, beta = 0.5, se = 0.25,
// n_obs = 100 and df = 98 give t² = 4 and 100·log(1.0408) ≈ 4.00, so p ≈ 0.0455. Zero n_obs or df,
// a non-finite beta, or se not positive and finite gives NaN.
double farmcpu_assoc_plrt(double beta, double se, uint64_t n_obs, uint64_t df) {
    if (n_obs == 0 || df == 0 || !std::isfinite(beta) || !(se > 0.0) || !std::isfinite(se))
        return std::numeric_limits<double>::quiet_NaN();
    const double t = beta / se;
    return chi2_1df_sf(static_cast<double>(n_obs) * std::log(t * t / static_cast<double>(df) + 1.0));
}

Status check_farmcpu_outputs(const std::string& out_tsv, const std::optional<std::string>& pseudo_tsv) {
    // Without pseudo_tsv there is nothing to compare. With it, both paths must name distinct files
    // before anything is written.
    if (!pseudo_tsv) return {};
    const LabelledOutput outputs[2] = {{"out_tsv", out_tsv}, {"pseudo_tsv", *pseudo_tsv}};
    return check_outputs_name_distinct_files(outputs);
}

Result<std::pair<uint64_t, uint64_t>> write_farmcpu_assoc_tsv(const FarmcpuWriteAssocTsvArgs& a) {
    const size_t m = a.chrom.size();
    if (a.pos.size() != m || a.allele0.size() != m || a.allele1.size() != m)
        return runtime_error("FarmCPU metadata length mismatch: chrom=" + std::to_string(m) +
                             ", pos=" + std::to_string(a.pos.size()) + ", allele0=" + std::to_string(a.allele0.size()) +
                             ", allele1=" + std::to_string(a.allele1.size()));
    TV_TRY(check_contiguous(a.maf.contiguous));
    TV_TRY(check_contiguous(a.beta.contiguous));
    TV_TRY(check_contiguous(a.se.contiguous));
    TV_TRY(check_contiguous(a.pwald.contiguous));
    if (a.maf.size != m || a.beta.size != m || a.se.size != m || a.pwald.size != m)
        return runtime_error("FarmCPU vector length mismatch: m=" + std::to_string(m) +
                             ", maf=" + std::to_string(a.maf.size) + ", beta=" + std::to_string(a.beta.size) +
                             ", se=" + std::to_string(a.se.size) + ", pwald=" + std::to_string(a.pwald.size));
    TV_TRY(check_table_texts(a.chrom, "chrom"));
    TV_TRY(check_table_texts(a.allele0, "allele0"));
    TV_TRY(check_table_texts(a.allele1, "allele1"));
    TV_TRY(check_farmcpu_outputs(a.out_tsv, a.pseudo_tsv));

    // The main table is always written first. If qtn_idx or pseudo_tsv is missing, no pseudo file
    // is created and the second count is 0.
    TV_TRY(write_table(a, a.out_tsv, kFarmcpuMainTableBufferBytes, nullptr, "write row"));
    if (!a.qtn_idx || !a.pseudo_tsv) return std::pair<uint64_t, uint64_t>{m, 0};

    TV_TRY(check_contiguous(a.qtn_idx->contiguous));
    std::vector<size_t> qtns;
    std::unordered_set<size_t> seen;
    for (const int64_t v : a.qtn_idx->span()) {
        // Out-of-range entries are skipped silently, and repeats keep their first place. For
        // example, [3, -1, 3, 7] with m = 5 gives [3].
        if (v < 0 || static_cast<uint64_t>(v) >= m) continue;
        if (seen.insert(static_cast<size_t>(v)).second) qtns.push_back(static_cast<size_t>(v));
    }
    // If no valid index remains, the pseudo file is not created.
    if (qtns.empty()) return std::pair<uint64_t, uint64_t>{m, 0};
    TV_TRY(write_table(a, *a.pseudo_tsv, kFarmcpuQtnTableBufferBytes, &qtns, "write qtn row"));
    return std::pair<uint64_t, uint64_t>{m, qtns.size()};
}

Status assoc_tsv_writer_loop_16m(AssocBlockQueue& queue, const std::string& path) {
    return assoc_tsv_writer_loop(queue, path, kPseudoQtnWriterOptions);
}

std::unique_ptr<AssocTsvWriterThread> start_pseudo_qtn_writer(std::string path) {
    return start_assoc_tsv_writer(std::move(path), kPseudoQtnWriterOptions);
}

// The main writer starts at construction. The pseudo path is kept only when with_qtns is set, and
// that alone decides whether a pseudo table is produced.
FarmcpuTableWriters::FarmcpuTableWriters(std::string out_tsv, std::optional<std::string> pseudo_tsv, bool with_qtns)
    : main_(start_assoc_tsv_writer(std::move(out_tsv))) {
    if (with_qtns) pseudo_path_ = std::move(pseudo_tsv);
}

Status FarmcpuTableWriters::send(std::string&& main_block, std::string&& pseudo_block) {
    TV_TRY(send_assoc_tsv_block(*main_, std::move(main_block)));
    // Main blocks go out at once, while pseudo blocks are buffered in order. Empty pseudo blocks
    // are discarded, and all pseudo blocks are dropped when there is no pseudo path.
    if (pseudo_path_ && !pseudo_block.empty()) pseudo_blocks_.push_back(std::move(pseudo_block));
    return {};
}

Status FarmcpuTableWriters::finish(Status scan_status) {
    // The main writer is finished first with the scan status; if that fails, the pseudo file is
    // never created.
    TV_TRY(finish_assoc_tsv_writer(*main_, std::move(scan_status)));
    if (!pseudo_path_) return {};
    const std::unique_ptr<AssocTsvWriterThread> pseudo = start_pseudo_qtn_writer(*pseudo_path_);
    Status sent;
    for (std::string& block : pseudo_blocks_) {
        sent = send_assoc_tsv_block(*pseudo, std::move(block));
        // Sending stops at the first failure, and that failure is handed to
        // finish_assoc_tsv_writer as the status.
        if (!sent.ok()) break;
    }
    pseudo_blocks_.clear();
    return finish_assoc_tsv_writer(*pseudo, std::move(sent));
}

}  // namespace tavrel
