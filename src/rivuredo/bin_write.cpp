/*
 * Writes a bin file set through one BinSetWriter, in the order create, any number of append calls,
 * then finish. create checks every sample ID, writes the ID sidecar with one ID per line, and
 * starts the bin file with a header that counts 0 rows. append adds each row's bytes to the bin
 * file and one tab-separated site line to the site sidecar. finish writes the true row count into
 * the header at offset 0, then flushes the three writers and publishes them together through
 * publish_fileset.
 */
#include "rivuredo/bin_write.hpp"

#include <filesystem>

#include "io/gfcore/bin.hpp"
#include "io/gfreader/writers.hpp"
#include "rivuredo/inputs.hpp"

namespace tavrel::rivuredo {

namespace {

constexpr std::string_view kMsgCreateParent = "create parent dir ";
constexpr std::string_view kMsgCreate = "create ";
constexpr std::string_view kMsgWrite = "write ";
constexpr std::string_view kMsgRowMismatch = "encoded row byte mismatch: got ";
constexpr std::string_view kMsgWriteRow = "write BIN row: ";
constexpr std::string_view kMsgWriteSite = "write BIN site row: ";
constexpr std::string_view kMsgWriteHeader = "write BIN header: ";
constexpr std::string_view kMsgPublish = "publish bin file set: ";

// Parent directories are made before the writer opens the file; that failure names the directory,
// not the file.
Result<AtomicFileWriter> create_file(const std::string& path) {
    if (Status s = create_parent_dirs(path); !s.ok()) {
        const std::string dir = std::filesystem::path(path).parent_path().string();
        return runtime_error(std::string(kMsgCreateParent) + dir + ": " + s.error().display_text());
    }
    auto w = AtomicFileWriter::create(path);
    if (!w) return runtime_error(std::string(kMsgCreate) + path + ": " + w.error().display_text());
    return std::move(w).value();
}

}  // namespace

std::string bin_site_path(std::string_view out_bin_path) { return bin_sidecar_base(out_bin_path) + ".bin.site"; }
std::string bin_id_path(std::string_view out_bin_path) { return bin_sidecar_base(out_bin_path) + ".bin.id"; }

Result<BinSetWriter> BinSetWriter::create(const std::string& out_bin_path, uint64_t n_samples,
                                          std::span<const std::string> ids) {
    // Every ID is checked before any file is created, so a rejected ID leaves nothing behind.
    for (const std::string& id : ids) TV_TRY(check_sidecar_field("sample ID", id));
    BinSetWriter w;
    w.n_samples_ = n_samples;
    w.bytes_per_row_ = bin_row_bytes(n_samples);
    const std::string id_path = bin_id_path(out_bin_path);
    TV_ASSIGN(w.id_, create_file(id_path));
    for (const std::string& id : ids) {
        Status s = w.id_.write(id.data(), id.size());
        if (s.ok()) s = w.id_.write("\n", 1);
        if (!s.ok()) return runtime_error(std::string(kMsgWrite) + id_path + ": " + s.error().display_text());
    }
    TV_ASSIGN(w.bin_, create_file(out_bin_path));
    // This header is a placeholder; finish overwrites it at offset 0 once rows_written_ is known.
    const auto header = encode_bin_header(0, n_samples);
    if (Status s = w.bin_.write(header.data(), header.size()); !s.ok())
        return runtime_error(std::string(kMsgWriteHeader) + s.error().display_text());
    TV_ASSIGN(w.site_, create_file(bin_site_path(out_bin_path)));
    return w;
}

Status BinSetWriter::append(const std::vector<BinSiteRow>& rows) {
    for (const BinSiteRow& r : rows) {
        // Each row must be exactly bin_row_bytes(n_samples) long, so every row of the bin file has
        // the same width.
        if (r.bits.size() != bytes_per_row_)
            return runtime_error(std::string(kMsgRowMismatch) + std::to_string(r.bits.size()) + ", expected " +
                                 std::to_string(bytes_per_row_));
        // All checks run before either write, so a rejected row adds neither its bits nor its site
        // line, while earlier rows of the same call stay written.
        TV_TRY(check_sidecar_field("site chromosome", r.chrom));
        TV_TRY(check_sidecar_field("site allele", r.allele0));
        TV_TRY(check_sidecar_field("site allele", r.allele1));
        if (Status s = bin_.write(r.bits.data(), r.bits.size()); !s.ok())
            return runtime_error(std::string(kMsgWriteRow) + s.error().display_text());
        // line_ is cleared and reused for each site line, so its buffer is allocated once and then
        // kept across rows.
        line_.clear();
        line_.append(r.chrom).append("\t").append(std::to_string(r.pos)).append("\t");
        line_.append(r.allele0).append("\t").append(r.allele1).append("\n");
        if (Status s = site_.write(line_.data(), line_.size()); !s.ok())
            return runtime_error(std::string(kMsgWriteSite) + s.error().display_text());
        // The count stops at UINT64_MAX instead of wrapping to 0.
        if (rows_written_ != UINT64_MAX) ++rows_written_;
    }
    return ok_status();
}

Result<uint64_t> BinSetWriter::finish() {
    const auto header = encode_bin_header(rows_written_, n_samples_);
    if (Status s = bin_.write_at(0, header.data(), header.size()); !s.ok())
        return runtime_error(std::string(kMsgWriteHeader) + s.error().display_text());
    StagedOutputFile* files[3];
    // Each writer is flushed in this order before anything is published; a flush failure returns
    // before publish_fileset, so nothing is renamed into place.
    AtomicFileWriter* writers[3] = {&id_, &site_, &bin_};
    for (int i = 0; i < 3; ++i) {
        auto f = writers[i]->flushed_file();
        if (!f) return runtime_error(std::string(kMsgPublish) + f.error().display_text());
        files[i] = *f;
    }
    if (Status s = publish_fileset(files); !s.ok())
        return runtime_error(std::string(kMsgPublish) + s.error().display_text());
    return rows_written_;
}

}  // namespace tavrel::rivuredo
