/*
 * Handles the bin file format for three jobs: loading chosen rows as 64-bit words, scoring the AND
 * of chosen rows against a response, and writing a new bin file restricted to chosen samples.
 * Headers go through check_bin_header, and each row offset data_offset + r * bytes_per_row is
 * checked for overflow before use. Scoring loads the rows, ANDs them into one rule and scores that
 * rule either by absolute correlation or by MCC, depending on the response kind. Subsetting builds
 * the whole output in memory and checks the sidecars and output names before opening any writer.
 * It then stages the bin file, a copied site sidecar and an ID file, and publishes them as one
 * set.
 */
#include "rivuredo/bin_eval.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "base/checked.hpp"
#include "base/files.hpp"
#include "base/mmap.hpp"
#include "io/gfcore/bin.hpp"
#include "io/gfreader/writers.hpp"
#include "rivuredo/bin_write.hpp"
#include "stats/score/score.hpp"

namespace tavrel::rivuredo {

namespace {

constexpr std::string_view kLoad = "rivuredo::load_bin01_selected_rows_as_u64_words";
constexpr std::string_view kEval = "rivuredo_eval_rule_bin";
constexpr std::string_view kSubset = "rivuredo_subset_bin_samples";

constexpr std::string_view kMsgReadFailed = ": failed to read ";
constexpr std::string_view kMsgWordsOverflow = ": n_rows * row_words overflow";
constexpr std::string_view kMsgRowRange = ": row index out of range: ";
constexpr std::string_view kMsgByteOffsetOverflow = ": row byte offset overflow";
constexpr std::string_view kMsgByteEndOverflow = ": row byte end overflow";
constexpr std::string_view kMsgWordOffsetOverflow = ": row word offset overflow";
constexpr std::string_view kMsgYShort = ": y length=";
constexpr std::string_view kMsgSmallerThan = " smaller than n_samples=";
constexpr std::string_view kMsgIndicesEmpty = ": sample_indices is empty";
constexpr std::string_view kMsgSampleRange = ": sample index out of range ";
constexpr std::string_view kMsgPayloadOverflow = ": payload overflow";
constexpr std::string_view kMsgRowOffsetOverflow = ": row offset overflow";
constexpr std::string_view kMsgRowEndOverflow = ": row end overflow";
constexpr std::string_view kMsgCreate = ": create ";
constexpr std::string_view kMsgWrite = ": write ";
constexpr std::string_view kMsgInvalidSidecarName = "invalid sidecar filename";
constexpr std::string_view kMsgInvalidSrcPrefix = "invalid src prefix";
constexpr std::string_view kMsgCopy = "copy ";
constexpr std::string_view kMsgIdRange = "sample index out of range while subsetting IDs: ";

Error named(std::string_view name, std::string_view rest) {
    return runtime_error(std::string(name) + std::string(rest));
}

// Ceiling division, e.g. 65 samples need 2 words.
uint64_t words_for(uint64_t n) { return n / 64 + (n % 64 != 0 ? 1 : 0); }

// Row bytes into words: little-endian, a short last word zero-filled at the top, bits past n_samples cleared.
void bytes_to_words(const uint8_t* src, uint64_t n_bytes, uint64_t n_samples, uint64_t* out, uint64_t words) {
    // Copying bytes into words puts sample i at word i / 64, bit i % 64 only on a little-endian
    // host, so other hosts are refused at compile time.
    static_assert(std::endian::native == std::endian::little);
    // Zeroing first leaves the bytes past n_bytes at 0; n_bytes must not exceed words * 8.
    std::memset(out, 0, words * sizeof(uint64_t));
    std::memcpy(out, src, n_bytes);
    // E.g. n_samples = 70 gives r = 6, so the last word keeps only its low 6 bits, and padding
    // bits in the file's last byte never reach the counts.
    if (const uint64_t r = n_samples % 64; r != 0) out[words - 1] &= (uint64_t{1} << r) - 1;
}

// The whole file in memory; the error text of the failed open or read.
Result<std::vector<uint8_t>> read_whole(const std::string& path) {
    TV_ASSIGN(ReadOnlyFile f, ReadOnlyFile::open(path));
    TV_ASSIGN(const uint64_t len, f.length());
    TV_ASSIGN(std::vector<uint8_t> buf, try_alloc_vector<uint8_t>(len, "read file"));
    TV_TRY(f.read_exact_at(0, buf.data(), buf.size()));
    return buf;
}

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

Result<BitRowMatrix> load_bin01_selected_rows_as_u64_words(const std::string& path,
                                                           std::span<const uint64_t> row_indices) {
    auto read_failed = [&](const Error& e) {
        return named(kLoad, std::string(kMsgReadFailed) + path + ": " + e.display_text());
    };
    auto file = ReadOnlyFile::open(path);
    if (!file) return read_failed(file.error());
    auto len = file->length();
    if (!len) return read_failed(len.error());
    uint8_t head[kBinHeaderBytes] = {};
    // A file shorter than the header has only its existing bytes read, and check_bin_header also
    // gets the true length to judge that short read.
    const size_t head_n = static_cast<size_t>(std::min<uint64_t>(*len, kBinHeaderBytes));
    if (Status s = file->read_exact_at(0, head, head_n); !s) return read_failed(s.error());
    TV_ASSIGN(const BinHeaderFacts h, check_bin_header(kLoad, *len, std::span<const uint8_t>(head, head_n)));
    BitRowMatrix m;
    m.n_samples = h.n_samples;
    m.row_words = words_for(h.n_samples);
    m.n_rows = row_indices.size();
    const auto total = checked_mul(m.n_rows, m.row_words);
    if (!total) return named(kLoad, kMsgWordsOverflow);
    TV_ASSIGN(m.bits, try_alloc_vector<uint64_t>(*total, std::string(kLoad).c_str()));
    // One buffer of bytes_per_row bytes is reused for every requested row.
    std::vector<uint8_t> row(h.bytes_per_row);
    for (uint64_t t = 0; t < row_indices.size(); ++t) {
        const uint64_t r = row_indices[t];
        // Indices are checked as each row is read, in the order given; a duplicate index simply
        // loads the same row again.
        if (r >= h.n_rows)
            return named(kLoad, std::string(kMsgRowRange) + std::to_string(r) + " (n_rows=" +
                                    std::to_string(h.n_rows) + ")");
        const auto rel = checked_mul(r, h.bytes_per_row);
        const auto off = rel ? checked_add(h.data_offset, *rel) : std::nullopt;
        if (!off) return named(kLoad, kMsgByteOffsetOverflow);
        // The row end and the destination word offset are only checked for overflow here.
        if (!checked_add(*off, h.bytes_per_row)) return named(kLoad, kMsgByteEndOverflow);
        if (!checked_mul(t, m.row_words)) return named(kLoad, kMsgWordOffsetOverflow);
        if (Status s = file->read_exact_at(*off, row.data(), row.size()); !s) return read_failed(s.error());
        bytes_to_words(row.data(), row.size(), h.n_samples, m.bits.data() + t * m.row_words, m.row_words);
    }
    return m;
}

Result<RuleEvaluation> eval_rule_bin(const std::string& bin_path, std::span<const double> y,
                                     std::span<const uint64_t> indices, ResponseKind kind) {
    // No indices means no rule: the score is minus infinity, the support 0 and the mask empty, and
    // neither y nor the file is examined.
    if (indices.empty()) return RuleEvaluation{-std::numeric_limits<double>::infinity(), 0, {}};
    std::vector<uint8_t> yb;
    if (kind == ResponseKind::Continuous) {
        // The response is validated before the file is opened.
        TV_TRY(check_continuous_y(y));
    } else {
        TV_ASSIGN(yb, prepare_binary_y(y));
    }
    TV_ASSIGN(const BitRowMatrix m, load_bin01_selected_rows_as_u64_words(bin_path, indices));
    // y may be longer than the file's sample count, but not shorter.
    if (y.size() < m.n_samples)
        return value_error(std::string(kEval) + std::string(kMsgYShort) + std::to_string(y.size()) +
                           std::string(kMsgSmallerThan) + std::to_string(m.n_samples));
    const uint64_t W = m.row_words;
    // The rule starts as the first loaded row, which exists because indices is not empty, and
    // every other row is ANDed in; a repeated row changes nothing.
    std::vector<uint64_t> rule(m.bits.begin(), m.bits.begin() + static_cast<std::ptrdiff_t>(W));
    for (uint64_t t = 1; t < m.n_rows; ++t)
        for (uint64_t w = 0; w < W; ++w) rule[w] &= m.bits[t * W + w];
    RuleEvaluation e;
    // A continuous response is scored by absolute correlation with the rule; a binary one is
    // scored by MCC against the prepared y.
    e.score = kind == ResponseKind::Continuous ? std::fabs(score_cont_corr_packed(y, rule, m.n_samples))
                                               : score_binary_mcc_packed(yb, rule, m.n_samples);
    // bytes_to_words cleared the bits past n_samples, so this popcount is the number of samples
    // matching the rule.
    for (uint64_t w : rule) e.support += static_cast<uint64_t>(std::popcount(w));
    e.mask.resize(m.n_samples);
    // The mask holds one char per sample, 0 or 1.
    for (uint64_t j = 0; j < m.n_samples; ++j) e.mask[j] = static_cast<char>((rule[j >> 6] >> (j & 63)) & 1);
    return e;
}

Status subset_bin_samples(const std::string& bin_path, const std::string& out_bin_path,
                          std::span<const uint64_t> idx) {
    if (idx.empty()) return value_error(std::string(kSubset) + std::string(kMsgIndicesEmpty));
    auto src = read_whole(bin_path);
    if (!src) return named(kSubset, ": " + src.error().display_text());
    TV_ASSIGN(const BinHeaderFacts h, check_bin_header(kSubset, src->size(), *src));
    // Every index is checked against the sample count before any output is built; duplicates are
    // allowed, and output sample t copies source sample idx[t].
    for (uint64_t s : idx)
        if (s >= h.n_samples)
            return value_error(std::string(kSubset) + std::string(kMsgSampleRange) + std::to_string(s) + " >= " +
                               std::to_string(h.n_samples));
    const uint64_t k = idx.size();
    const uint64_t out_b = bin_row_bytes(k);
    const auto payload = checked_mul(h.n_rows, out_b);
    // The output size is the header plus n_rows rows of out_b bytes, checked for overflow.
    const auto total = payload ? checked_add(*payload, kBinHeaderBytes) : std::nullopt;
    if (!total) return named(kSubset, kMsgPayloadOverflow);
    TV_ASSIGN(std::vector<uint8_t> out, try_alloc_vector<uint8_t>(*total, std::string(kSubset).c_str()));
    const auto header = encode_bin_header(h.n_rows, k);
    std::memcpy(out.data(), header.data(), header.size());
    for (uint64_t j = 0; j < h.n_rows; ++j) {
        const auto rel = checked_mul(j, h.bytes_per_row);
        const auto start = rel ? checked_add(h.data_offset, *rel) : std::nullopt;
        if (!start) return named(kSubset, kMsgRowOffsetOverflow);
        if (!checked_add(*start, h.bytes_per_row)) return named(kSubset, kMsgRowEndOverflow);
        const uint8_t* row = src->data() + *start;
        uint8_t* dst = out.data() + kBinHeaderBytes + j * out_b;
        for (uint64_t t = 0; t < k; ++t)
            if ((row[idx[t] >> 3] >> (idx[t] & 7)) & 1) dst[t >> 3] |= static_cast<uint8_t>(1u << (t & 7));
    }

    // The sidecars: the site sidecar's suffix and the chosen IDs, all tested before anything is written.
    const std::string out_base = bin_sidecar_base(out_bin_path);
    // The site sidecar is copied only when its file name is longer than the source base name and
    // starts with it; the rest of the name moves onto out_base, so "cohort.sites" becomes out_base
    // + ".sites".
    std::optional<std::string> site_src, site_dst;
    if (auto found = find_site_sidecar(bin_path)) {
        const std::string name = file_name(*found);
        const std::string src_base_name = file_name(bin_sidecar_base(bin_path));
        if (name.empty()) return runtime_error(std::string(kMsgInvalidSidecarName));
        if (src_base_name.empty()) return runtime_error(std::string(kMsgInvalidSrcPrefix));
        // A site sidecar whose name does not extend the base name is not copied, and no error is
        // raised.
        if (name.size() > src_base_name.size() && name.starts_with(src_base_name)) {
            std::string dst = out_base + name.substr(src_base_name.size());
            // Subsetting onto its own source keeps the sidecar as it is.
            if (!same_existing_file(*found, dst)) {
                site_src = *found;
                site_dst = std::move(dst);
            }
        }
    }
    std::optional<std::vector<std::string>> ids;
    if (auto id_src = find_id_sidecar(bin_path)) {
        TV_ASSIGN(std::vector<std::string> all, read_id_sidecar(*id_src));
        // The ID list is indexed by the same sample indices, so a list shorter than the largest
        // index is an error.
        for (uint64_t s : idx)
            if (s >= all.size())
                return runtime_error(std::string(kMsgIdRange) + std::to_string(s) + " >= " +
                                     std::to_string(all.size()));
        ids.emplace();
        for (uint64_t s : idx) ids->push_back(all[s]);
    }
    const std::string id_dst = out_base + ".bin.id";
    std::vector<LabelledOutput> outputs{{"out_bin_path", out_bin_path}};
    if (site_dst) outputs.push_back({"output " + site_dst->substr(out_base.size()), *site_dst});
    if (ids) outputs.push_back({"output .bin.id", id_dst});
    // Output names are checked to be distinct files before anything is read or written.
    TV_TRY(check_outputs_name_distinct_files(outputs));
    std::optional<std::vector<uint8_t>> site_bytes;
    if (site_src) {
        // The site sidecar is read in full before any writer opens, so a read failure leaves no
        // output behind.
        auto b = read_whole(*site_src);
        if (!b) return runtime_error(std::string(kMsgCopy) + *site_src + " -> " + *site_dst + ": " +
                                     b.error().display_text());
        site_bytes = std::move(b).value();
    }

    // Parent directories are created before the writer; any failure is reported with the create
    // prefix and the path.
    auto open_out = [&](const std::string& path) -> Result<AtomicFileWriter> {
        Status s = create_parent_dirs(path);
        auto w = s.ok() ? AtomicFileWriter::create(path) : Result<AtomicFileWriter>(s.error());
        if (!w) return named(kSubset, std::string(kMsgCreate) + path + ": " + w.error().display_text());
        return std::move(w).value();
    };
    auto write_fail = [&](const std::string& path, const Error& e) {
        return named(kSubset, std::string(kMsgWrite) + path + ": " + e.display_text());
    };
    std::vector<AtomicFileWriter> writers;
    std::vector<std::string> paths;
    // writers and paths grow in step, so index i of one matches index i of the other in the error
    // texts below.
    TV_ASSIGN(AtomicFileWriter bw, open_out(out_bin_path));
    if (Status s = bw.write(out.data(), out.size()); !s) return write_fail(out_bin_path, s.error());
    writers.push_back(std::move(bw));
    paths.push_back(out_bin_path);
    if (site_bytes) {
        auto sw = open_out(*site_dst);
        if (!sw) return runtime_error(std::string(kMsgCopy) + *site_src + " -> " + *site_dst + ": " +
                                      sw.error().display_text());
        if (Status s = sw->write(site_bytes->data(), site_bytes->size()); !s)
            return runtime_error(std::string(kMsgCopy) + *site_src + " -> " + *site_dst + ": " +
                                 s.error().display_text());
        writers.push_back(std::move(sw).value());
        paths.push_back(*site_dst);
    }
    if (ids) {
        TV_ASSIGN(AtomicFileWriter iw, open_out(id_dst));
        for (const std::string& id : *ids) {
            Status s = iw.write(id.data(), id.size());
            // Each ID is written followed by a newline, one ID per line.
            if (s) s = iw.write("\n", 1);
            if (!s) return write_fail(id_dst, s.error());
        }
        writers.push_back(std::move(iw));
        paths.push_back(id_dst);
    }
    std::vector<StagedOutputFile*> files;
    for (size_t i = 0; i < writers.size(); ++i) {
        auto f = writers[i].flushed_file();
        if (!f) return write_fail(paths[i], f.error());
        files.push_back(*f);
    }
    size_t failed = 0;
    // On failure, failed receives the index of the file that failed, which selects its path for
    // the message.
    if (Status s = publish_fileset(files, &failed); !s) return write_fail(paths[failed], s.error());
    // Without source IDs an older ID sidecar would label the new file's samples wrongly.
    if (!ids) {
        std::error_code ec;
        // The error_code overload is used, so an absent file or a failed removal is ignored.
        std::filesystem::remove(id_dst, ec);
    }
    return ok_status();
}

}  // namespace tavrel::rivuredo
