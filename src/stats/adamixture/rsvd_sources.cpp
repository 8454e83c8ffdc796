// The genotype back ends of the streaming randomized SVD.
//
// Packed: the whole BED file mapped (guarded: a file that shrinks is an error naming it), every variant judged once
// by the packed code counts and row_verdict, products through the tiled folds on the default pool.
// Stream: every pass reopens the input through the stream core readers (PLINK whole or windowed map, VCF, HapMap,
// numeric matrix), prepares each row again and multiplies on the calling thread, rows in file order and samples
// in increasing order. Read, decompression and truncation errors of a reader fail the pass.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <variant>

#include "base/checked.hpp"
#include "base/env.hpp"
#include "base/pool.hpp"
#include "io/gfcore/numeric.hpp"
#include "io/gfcore/plink.hpp"
#include "io/gfcore/qc.hpp"
#include "io/gfcore/text.hpp"
#include "io/gfreader/bed_counts.hpp"
#include "io/gfreader/bed_load.hpp"
#include "stats/adamixture/direct_fold.hpp"
#include "stats/adamixture/packed_rows.hpp"
#include "stats/adamixture/rsvd.hpp"
#include "stats/adamixture/transposed_fold.hpp"

namespace tavrel::admx {

namespace {

// Only the tail of s is lowered, so the suffix must be passed in lower case. For example,
// "data.VCF.GZ" matches ".vcf.gz", and a string shorter than the suffix never matches.
bool ends_with_ci(const std::string& s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return ascii_lower(std::string_view(s).substr(s.size() - suffix.size())) == suffix;
}

// Filesystem errors are captured in ec rather than thrown, so a path that cannot be checked counts
// as absent.
bool path_exists(const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(p), ec);
}

// TAVREL_RSVD_BED_PACKED: only "0", "no", "off", "false" (trimmed, any case) switch the packed back end off.
bool packed_backend_allowed() {
    // An unset variable leaves the packed back end enabled.
    const auto v = env_get_utf8(kRsvdBedPackedEnv);
    if (!v) return true;
    const std::string t = ascii_lower(trim_unicode_ws(*v));
    return !(t == "0" || t == "no" || t == "off" || t == "false");
}

}  // namespace

// A trailing .bed, .bim or .fam extension, in any case, is stripped only when its dot comes after
// the last slash. All three files must then exist. For example, "geno.BED" becomes "geno", while
// "dir.v2/geno" keeps its dot and stays the prefix. "geno.vcf" is kept as is and fails because
// "geno.vcf.bed" is absent.
std::optional<std::string> resolve_plink_prefix(const std::string& path) {
    std::string prefix = path;
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        const std::string ext = ascii_lower(std::string_view(path).substr(dot + 1));
        if (ext == "bed" || ext == "bim" || ext == "fam") prefix = path.substr(0, dot);
    }
    for (const char* e : {".bed", ".bim", ".fam"})
        if (!path_exists(prefix + e)) return std::nullopt;
    return prefix;
}

bool is_acgt_snp(std::string_view allele0, std::string_view allele1) {
    return is_snp_allele(trim_unicode_ws(allele0)) && is_snp_allele(trim_unicode_ws(allele1));
}

// ---- packed back end --------------------------------------------------------------------------------------------

Result<std::optional<PackedBackend>> open_packed_backend(const RsvdSourceSettings& s) {
    using Out = std::optional<PackedBackend>;
    // A nullopt result is not an error: the caller then computes frequencies with a stream pass
    // and uses the stream back end.
    if (!packed_backend_allowed()) return Out();
    const auto prefix = resolve_plink_prefix(s.genotype_path);
    if (!prefix) return Out();
    PackedBackend b;
    b.prefix = *prefix;
    {
        // Only the sample count is kept; the id list is released when this block ends.
        TV_ASSIGN(const std::vector<std::string> ids, read_fam_sample_ids(b.prefix));
        if (ids.empty()) return runtime_error(kNoPlinkSamplesText);
        b.n_samples = ids.size();
    }
    TV_ASSIGN(std::vector<BimSite> sites, read_bim_sites(b.prefix + ".bim"));
    b.n_total_sites = sites.size();
    TV_ASSIGN(ReadOnlyFile file, ReadOnlyFile::open(b.prefix + ".bed"));
    // The three-byte header must equal kBedMagic, otherwise the file is rejected as not SNP-major.
    uint8_t magic[3] = {};
    TV_TRY(file.read_exact_at(0, magic, 3));
    if (magic[0] != kBedMagic[0] || magic[1] != kBedMagic[1] || magic[2] != kBedMagic[2])
        return runtime_error(std::string(kMsgBedNotSnpMajor));
    // Ceiling division, four 2-bit genotypes per byte: for example, 10 samples need 3 bytes per
    // SNP.
    b.bytes_per_snp = b.n_samples / 4 + (b.n_samples % 4 != 0);
    // Both the product and the added header are overflow-checked. The file length must then equal
    // 3 + bytes_per_snp x sites exactly, so a truncated or padded BED fails before mapping. For
    // example, 10 samples and 1000 sites require 3003 bytes.
    const auto payload = checked_mul(b.bytes_per_snp, b.n_total_sites);
    if (!payload) return runtime_error(kBedPayloadOverflowText);
    TV_ASSIGN(const uint64_t size, file.length());
    const auto expected = checked_add(*payload, 3);
    if (!expected) return runtime_error(kBedFileOverflowText);
    if (size != *expected)
        return runtime_error("BED payload size mismatch: file=" + std::to_string(size) +
                             ", expected=" + std::to_string(*expected));
    // The mapping stays valid after the file handle is closed, and all later reads go through
    // b.map.
    TV_ASSIGN(b.map, map_whole_file(file));
    file.close();
    rsvd_debug_line("packed_backend/mmap_ready",
                    "prefix=" + b.prefix + " n_samples=" + std::to_string(b.n_samples) +
                        " n_total_sites=" + std::to_string(b.n_total_sites) +
                        " bytes_per_snp=" + std::to_string(b.bytes_per_snp) +
                        " mapped_payload=" + format_byte_size(*payload));

    // Verdicts in parallel (one record per variant), gathered in file order.
    const size_t total = b.n_total_sites;
    // Per-variant code: 0 means dropped, 1 kept, 2 kept and flipped (from row_verdict). freq holds
    // the folded minor allele frequency of each kept variant.
    TV_ASSIGN(std::vector<uint8_t> keep, try_alloc_vector<uint8_t>(total, "packed row filter"));
    TV_ASSIGN(std::vector<float> freq, try_alloc_vector<float>(total, "packed row filter"));
    const RowVerdictParams params{b.n_samples, s.maf, s.missing_rate, 0.0f, false};
    // Genotype payload starts after the 3-byte header; variant j begins j x bytes_per_snp bytes
    // further on.
    const uint8_t* payload_base = b.map.data() + 3;
    // The verdict reads run inside read_intact over the mapping, as the fold calls below do.
    TV_TRY(read_intact(b.map, [&]() -> Status {
        run_in_pool(PoolRef(), [&] {
            // Each index j lies in exactly one range, so every task writes disjoint entries of
            // keep and freq without locking.
            parallel_ranges(0, total, [&](size_t lo, size_t hi) {
                for (size_t j = lo; j < hi; ++j) {
                    // With snps_only, a variant whose alleles fail the ACGT test is skipped before
                    // its genotypes are counted.
                    if (s.snps_only && !is_acgt_snp(sites[j].allele0, sites[j].allele1)) continue;
                    const RowCodeCounts cc =
                        count_row_codes(payload_base + j * b.bytes_per_snp, b.bytes_per_snp, b.n_samples);
                    const RowVerdict v = row_verdict(cc, params);
                    if (!v.keep) continue;
                    // Observed = non-missing calls; the min keeps the subtraction from wrapping if
                    // the missing count exceeded n_samples.
                    const uint64_t observed = b.n_samples - std::min(cc.missing, b.n_samples);
                    double minor = 0.0;
                    if (observed > 0) {
                        // The frequency of the allele counted by hom2 is (het + 2·hom2) /
                        // (2·observed), then folded to at most 0.5. For example, 100 observed with
                        // 30 het and 10 hom2 gives 50/200 = 0.25. With 80 hom2 it gives 190/200 =
                        // 0.95, which folds to 0.05.
                        const double p = static_cast<double>(cc.het + 2 * cc.hom2) / (2.0 * static_cast<double>(observed));
                        minor = p > 0.5 ? 1.0 - p : p;
                    }
                    freq[j] = static_cast<float>(minor);
                    keep[j] = v.flip ? 2 : 1;
                }
            }, 64);
        });
        return {};
    }));
    // The BIM records are not needed after the verdicts. Releasing them here frees that memory
    // before the three row vectors are allocated.
    sites = {};
    size_t m = 0;
    // Counting first lets the three arrays be sized exactly. The gather then keeps file order, so
    // active row r is file variant active_row_idx[r].
    for (size_t j = 0; j < total; ++j) m += keep[j] != 0;
    TV_ASSIGN(b.active_row_idx, try_alloc_vector<uint64_t>(m, "active_row_idx"));
    TV_ASSIGN(b.row_freq, try_alloc_vector<float>(m, "row_freq"));
    TV_ASSIGN(b.row_flip, try_alloc_vector<uint8_t>(m, "row_flip"));
    for (size_t j = 0, r = 0; j < total; ++j) {
        if (keep[j] == 0) continue;
        b.active_row_idx[r] = j;
        b.row_freq[r] = freq[j];
        b.row_flip[r] = keep[j] == 2 ? 1 : 0;
        ++r;
    }
    rsvd_debug_line("packed_backend/filter_done",
                    "prefix=" + b.prefix + " active_rows=" + std::to_string(m) +
                        " dropped=" + std::to_string(total - m) + " row_freq=" + format_byte_size(saturating_mul(m, 4)) +
                        " row_flip=" + format_byte_size(m));
    return Out(std::move(b));
}

namespace {
// Non-owning view over the backend's buffers, with base past the BED header. It must not outlive
// b.
PackedCentredRows backend_rows(const PackedBackend& b) {
    PackedCentredRows r;
    r.base = b.map.data() + 3;
    r.bytes_per_row = b.bytes_per_snp;
    r.row_index = b.active_row_idx.data();
    r.maf = b.row_freq.data();
    r.flip = b.row_flip.data();
    return r;
}
}  // namespace

// m must be n_samples x k; the result is active_rows x k. direct_fold runs inside the default
// pool, within read_intact over the mapping.
Result<std::vector<float>> packed_a_omega(const PackedBackend& b, std::span<const float> m, size_t k) {
    const auto want = checked_mul(b.n_samples, k);
    if (!want || m.size() != *want) return runtime_error("omega shape mismatch in packed A*Omega");
    TV_ASSIGN(const size_t len, buffer_elems(b.active_rows(), k, "packed A*Omega"));
    TV_ASSIGN(std::vector<float> out, try_alloc_vector<float>(len, "packed A*Omega"));
    const PackedCentredRows rows = backend_rows(b);
    TV_TRY(read_intact(b.map, [&]() -> Status {
        run_in_pool(PoolRef(), [&] { direct_fold(b.active_rows(), b.n_samples, k, m.data(), rows, out.data()); });
        return {};
    }));
    return out;
}

// m must be active_rows x k; the result is n_samples x k. A tile width of 0 is raised to 1. The
// status returned by the tiled fold is passed back through run_in_pool and read_intact.
Result<std::vector<float>> packed_at_omega(const PackedBackend& b, std::span<const float> m, size_t k, size_t tile) {
    const auto want = checked_mul(b.active_rows(), k);
    if (!want || m.size() != *want) return runtime_error("omega shape mismatch in packed A^T*Omega");
    TV_ASSIGN(const size_t len, buffer_elems(b.n_samples, k, "packed A^T*Omega"));
    TV_ASSIGN(std::vector<float> out, try_alloc_vector<float>(len, "packed A^T*Omega"));
    const PackedCentredRows rows = backend_rows(b);
    TV_TRY(read_intact(b.map, [&]() -> Status {
        return run_in_pool(PoolRef(), [&] {
            return tiled_transposed_fold(b.active_rows(), b.n_samples, k, m.data(), std::max<size_t>(tile, 1), rows,
                                         out.data());
        });
    }));
    return out;
}

// ---- stream back end --------------------------------------------------------------------------------------------

namespace {

// cursor is the index of the next row handed to next_matrix_row_f32; it is compared against
// src.n_rows to detect the end.
struct MatrixCursor {
    NumericMatrixSource src;
    uint64_t cursor = 0;
};
struct TextSource {
    TextGenoStream stream;
    // Selects the VCF row reader when true and the HapMap reader when false.
    bool vcf = true;
};
using RsvdGenoSource = std::variant<GenoStreamReader, TextSource, MatrixCursor>;

// A complete PLINK fileset always wins, read windowed when mmap_window_mb > 0 and whole otherwise.
// Failing that, the extension picks VCF or HapMap, case-insensitive and with optional .gz.
// Anything else is opened as a numeric matrix with the given delimiter.
Result<RsvdGenoSource> open_rsvd_source(const RsvdSourceSettings& s) {
    if (const auto prefix = resolve_plink_prefix(s.genotype_path)) {
        if (s.mmap_window_mb > 0) {
            TV_ASSIGN(GenoStreamReader r, open_bed_stream_windowed(*prefix, s.mmap_window_mb));
            return RsvdGenoSource(std::move(r));
        }
        TV_ASSIGN(GenoStreamReader r, open_bed_stream(*prefix));
        return RsvdGenoSource(std::move(r));
    }
    const std::string& p = s.genotype_path;
    if (ends_with_ci(p, ".vcf") || ends_with_ci(p, ".vcf.gz")) {
        TV_ASSIGN(TextGenoStream t, open_vcf_stream(p));
        return RsvdGenoSource(TextSource{std::move(t), true});
    }
    if (ends_with_ci(p, ".hmp") || ends_with_ci(p, ".hmp.gz")) {
        TV_ASSIGN(TextGenoStream t, open_hapmap_stream(p));
        return RsvdGenoSource(TextSource{std::move(t), false});
    }
    TV_ASSIGN(NumericMatrixSource m, open_numeric_matrix(p, s.delimiter));
    return RsvdGenoSource(MatrixCursor{std::move(m), 0});
}

size_t source_samples(const RsvdGenoSource& src) {
    if (const auto* b = std::get_if<GenoStreamReader>(&src)) return b->n_samples;
    if (const auto* t = std::get_if<TextSource>(&src)) return t->stream.sample_ids.size();
    return std::get<MatrixCursor>(src).src.n_cols;
}

// The next row, or none at the end. A mapped source that lost bytes fails here instead of ending early.
Result<std::optional<GenoRow>> next_source_row(RsvdGenoSource& src) {
    // For BED, the end of the rows triggers an integrity check, so lost mapped bytes fail the pass
    // instead of ending it early. Mid-stream, the check runs only when lost() reports a loss.
    if (auto* b = std::get_if<GenoStreamReader>(&src)) {
        std::optional<GenoRow> row = next_bed_row_f32(*b);
        if (!row) TV_TRY(b->map.check_intact());
        else if (b->map.lost()) TV_TRY(b->map.check_intact());
        return row;
    }
    if (auto* t = std::get_if<TextSource>(&src))
        return t->vcf ? next_vcf_row_f32(t->stream) : next_hapmap_row_f32(t->stream);
    // For the matrix, reaching n_rows checks the mapping. If a row is missing before n_rows and
    // the mapping is still intact, the file is reported as having changed size.
    auto& mc = std::get<MatrixCursor>(src);
    if (mc.cursor >= mc.src.n_rows) {
        TV_TRY(mc.src.map.check_intact());
        return std::optional<GenoRow>();
    }
    std::optional<GenoRow> row = next_matrix_row_f32(mc.src, mc.cursor++);
    if (!row || mc.src.map.lost()) {
        TV_TRY(mc.src.map.check_intact());
        if (!row) return runtime_error(mc.src.data_path + std::string(kMsgChangedSize));
    }
    return row;
}

// Row preparation; true when the row is kept (values folded and imputed).
Result<bool> prepare_row(GenoRow& row, size_t n, const RsvdSourceSettings& s) {
    // Every row must carry exactly the sample count of the source.
    if (row.values.size() != n)
        return runtime_error("inconsistent sample count while streaming: expected " + std::to_string(n) +
                             ", got " + std::to_string(row.values.size()));
    // The negated test also catches NaN: any value outside [0, 3) becomes the missing marker -9.
    // For example, 2.5 is kept while 3.0 and -1 become -9.
    for (float& v : row.values)
        if (!(v >= 0.0f && v < 3.0f)) v = -9.0f;
    // The ACGT filter runs after the values are normalised, and a row it rejects is dropped before
    // QC.
    if (s.snps_only && !is_acgt_snp(row.site.allele0, row.site.allele1)) return false;
    return qc_dosage_row_f32(row.values, row.site.allele0, row.site.allele1, s.maf, s.missing_rate, true, false,
                             0.02f);
}

// Excludes the -9 marker and any non-finite value, so missing calls contribute nothing to
// frequencies or products.
bool usable(float v) { return std::isfinite(v) && v >= 0.0f; }

// Opens the source and hands every kept row (number, values) to on_row; returns (kept rows, source samples).
template <class OnRow>
Result<StreamShape> stream_pass(const RsvdSourceSettings& s, std::optional<StreamShape> expect, const char* what,
                                OnRow&& on_row) {
    // Every pass reopens the input, so the frequency pass and each product pass read the source
    // from its start.
    TV_ASSIGN(RsvdGenoSource src, open_rsvd_source(s));
    const size_t n = source_samples(src);
    if (n == 0) return runtime_error(kNoGenoSamplesText);
    auto mismatch = [&](size_t seen) {
        return runtime_error(std::string(what) + " pass row mismatch: seen=" + std::to_string(seen) +
                             ", expected=" + std::to_string(expect->m) + ", n_seen=" + std::to_string(n) +
                             ", n_expected=" + std::to_string(expect->n));
    };
    // A source with more samples than the first pass saw is rejected before any row is read.
    if (expect && n > expect->n) return mismatch(0);
    size_t kept = 0;
    for (;;) {
        TV_ASSIGN(std::optional<GenoRow> row, next_source_row(src));
        if (!row) break;
        TV_ASSIGN(const bool keep, prepare_row(*row, n, s));
        if (!keep) continue;
        // Stops before on_row would write past buffers sized by the first pass's kept count.
        if (expect && kept >= expect->m)
            return runtime_error(std::string("streamed row count exceeded expected m in ") + what);
        on_row(kept, std::span<const float>(row->values));
        ++kept;
    }
    // After the last row, both the sample count and the kept-row count must match the first pass
    // exactly.
    if (expect && (n != expect->n || kept != expect->m)) return mismatch(kept);
    return StreamShape{kept, n};
}

}  // namespace

// p = mean of usable values / 2, and varsum gains 2p(1 − p). For example, values 0, 1, 2, -9 give
// sum 3 and count 3, so p = 0.5 and varsum grows by 0.5. A row with no usable value gets p = 0 and
// adds nothing.
Result<StreamShape> stream_freq_pass(const RsvdSourceSettings& s, std::vector<float>& row_freq, double* varsum) {
    return stream_pass(s, std::nullopt, "", [&](size_t, std::span<const float> v) {
        double sum = 0.0;
        size_t count = 0;
        for (float x : v)
            if (usable(x)) sum += static_cast<double>(x), ++count;
        const float p = count == 0 ? 0.0f : static_cast<float>(sum / (2.0 * static_cast<double>(count)));
        row_freq.push_back(p);
        if (varsum) *varsum += 2.0 * static_cast<double>(p) * (1.0 - static_cast<double>(p));
    });
}

Result<std::vector<float>> stream_a_omega(const RsvdSourceSettings& s, std::span<const float> m,
                                          std::span<const float> row_freq, size_t rows, size_t n, size_t k) {
    const auto want = checked_mul(n, k);
    if (!want || m.size() != *want) return runtime_error("omega shape mismatch in streaming A*Omega");
    if (row_freq.size() != rows) return runtime_error("row_freq length mismatch in streaming A*Omega");
    TV_ASSIGN(const size_t len, buffer_elems(rows, k, "streaming A*Omega"));
    TV_ASSIGN(std::vector<float> out, try_alloc_vector<float>(len, "streaming A*Omega"));
    // Output row r accumulates Σ_i (v_i − 2p_r)·m[i, :]. Missing samples are skipped, which gives
    // them a centred value of 0.
    TV_TRY(stream_pass(s, StreamShape{rows, n}, "A*Omega", [&](size_t r, std::span<const float> v) {
               // 2p is the mean dosage of the row, so subtracting it centres each usable value.
               const float c2 = 2.0f * row_freq[r];
               float* acc = out.data() + r * k;
               // Per column: samples in increasing order, one multiply and one add each.
               for (size_t i = 0; i < v.size(); ++i) {
                   if (!usable(v[i])) continue;
                   const float t = v[i] - c2;
                   const float* mi = m.data() + i * k;
                   for (size_t c = 0; c < k; ++c) acc[c] = acc[c] + t * mi[c];
               }
           }));
    return out;
}

Result<std::vector<float>> stream_at_omega(const RsvdSourceSettings& s, std::span<const float> m,
                                           std::span<const float> row_freq, size_t rows, size_t n, size_t k) {
    const auto want = checked_mul(rows, k);
    if (!want || m.size() != *want) return runtime_error("omega shape mismatch in streaming A^T*Omega");
    if (row_freq.size() != rows) return runtime_error("row_freq length mismatch in streaming A^T*Omega");
    TV_ASSIGN(const size_t len, buffer_elems(n, k, "streaming A^T*Omega"));
    TV_ASSIGN(std::vector<float> out, try_alloc_vector<float>(len, "streaming A^T*Omega"));
    // Transposed product: sample i's output row accumulates (v_i − 2p_r)·m[r, :] over every kept
    // row r.
    TV_TRY(stream_pass(s, StreamShape{rows, n}, "A^T*Omega", [&](size_t r, std::span<const float> v) {
        const float c2 = 2.0f * row_freq[r];
        const float* mr = m.data() + r * k;
        for (size_t i = 0; i < v.size(); ++i) {
            if (!usable(v[i])) continue;
            const float t = v[i] - c2;
            float* acc = out.data() + i * k;
            for (size_t c = 0; c < k; ++c) acc[c] = acc[c] + t * mr[c];
        }
    }));
    return out;
}

}  // namespace tavrel::admx
