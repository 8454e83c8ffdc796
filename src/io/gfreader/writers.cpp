// Output files, the text sink of the HapMap and VCF writers, PLINK text lines and identifier checks shared by the
// writer classes and the BED filters. The writer records themselves are in gfreader_writers_records.cpp.
#include "io/gfreader/writers.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "base/env.hpp"
#include "base/numtext.hpp"
#include "io/gfreader/bgzf_writer.hpp"

namespace tavrel {

namespace {

// Capacity of the BufferedWriter that write_fam_file streams its lines through.
constexpr size_t kFamBufferBytes = 8192;
// Capacity of each TextSink buffer. A single string of at least this many bytes skips the buffer
// and goes straight to the encoder or the file.
constexpr size_t kTextBufferBytes = 8192;

}  // namespace

// ---- BufferedWriter -------------------------------------------------------------------------------------------

BufferedWriter::BufferedWriter(StagedOutputFile file, size_t capacity) : file_(std::move(file)), buf_(capacity) {}

BufferedWriter::~BufferedWriter() {
    if (file_.is_open()) (void)flush();
}

Status BufferedWriter::write(const void* data, size_t n) {
    if (n == 0) return ok_status();  // an empty source may have no storage at all
    // Data that fits the free room is only copied. Example with capacity 8192 and used_ 8000: n =
    // 192 is copied and used_ becomes 8192 with no write yet. n = 500 flushes the 8000 bytes and
    // is then copied into the empty buffer. n = 9000 flushes and is then written directly.
    if (n > buf_.size() - used_) {
        TV_TRY(flush());
        // At or above the capacity, buffering would only fill the buffer to write it out again, so
        // the bytes bypass the copy. Byte order is kept because the older bytes were flushed just
        // before.
        if (n >= buf_.size()) return file_.write_all(data, n);
    }
    std::memcpy(buf_.data() + used_, data, n);
    used_ += n;
    return ok_status();
}

Status BufferedWriter::flush() {
    if (used_ == 0) return ok_status();
    // The buffer is emptied before the write: a failed write does not repeat its bytes on the next flush.
    const size_t n = std::exchange(used_, 0);
    return file_.write_all(buf_.data(), n);
}

// A bare file name such as "out.bed" has an empty parent and needs no directory.
// create_directories reports no error when the directory already exists, so only real failures
// reach ec.
Status create_parent_dirs(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (parent.empty()) return ok_status();
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return io_error(io_error_to_text(ec.value()));
    return ok_status();
}

std::vector<LabelledOutput> plink_output_files(const std::string& prefix) {
    return {{"output .bed", prefix + ".bed"}, {"output .bim", prefix + ".bim"}, {"output .fam", prefix + ".fam"}};
}

// Every output is compared with all inputs before any two outputs are compared. An input clash is
// therefore reported first, and among several clashes the first output in list order is named.
Status check_outputs_distinct(std::span<const std::string> inputs, std::span<const LabelledOutput> outputs) {
    for (const LabelledOutput& out : outputs) {
        if (const std::optional<size_t> i = output_naming_input(out.path, inputs))
            return value_error("output file " + quote_for_message(out.path) + " is the same file as input " +
                               quote_for_message(inputs[*i]));
    }
    return check_outputs_name_distinct_files(outputs);
}

// ---- TextSink -----------------------------------------------------------------------------------------------

bool is_gzip_path(std::string_view path) { return path.size() >= 3 && path.ends_with(".gz"); }

// Holds the file, the optional BGZF encoder and the buffer in one heap object. When gz is set,
// every byte goes through the encoder and none goes to file directly. done records that finish has
// run, so the destructor does not run it again.
struct TextSink::Impl {
    StagedOutputFile file;
    std::unique_ptr<BgzfWriter> gz;
    std::vector<char> buf = std::vector<char>(kTextBufferBytes);
    size_t used = 0;
    bool done = false;

    // Hands the buffered bytes to the file or the encoder.
    Status drain() {
        if (used == 0) return ok_status();
        const size_t n = std::exchange(used, 0);
        return gz ? gz->write(buf.data(), n) : file.write_all(buf.data(), n);
    }
    Status write(std::string_view s) {
        // Same buffering rule as BufferedWriter::write, with the encoder as the destination when
        // gz is set: an oversize string goes out after the buffer is drained, which keeps the byte
        // order.
        if (s.size() > buf.size() - used) {
            TV_TRY(drain());
            if (s.size() >= buf.size()) return gz ? gz->write(s.data(), s.size()) : file.write_all(s.data(), s.size());
        }
        std::memcpy(buf.data() + used, s.data(), s.size());
        used += s.size();
        return ok_status();
    }
    Status flush() {
        TV_TRY(drain());
        if (gz) return gz->flush();
        return ok_status();
    }
    // The file is published only when all of it was written.
    Status finish() {
        // done is set before any step, so a finish that fails is never retried by the destructor.
        done = true;
        // Every step runs even after an earlier one failed, and the first failure is the one
        // returned. A failed drain still lets the encoder finish and the file commit run, but the
        // drain error is what the caller sees.
        Status s = drain();
        if (gz) {
            Status f = gz->finish();
            if (s.ok()) s = std::move(f);
        }
        Status c = file.commit();
        if (s.ok()) s = std::move(c);
        return s;
    }
    ~Impl() {
        if (!done) (void)finish();
    }
};

Result<TextSink> TextSink::create(const std::string& path) {
    TV_ASSIGN(StagedOutputFile f, StagedOutputFile::create(path));
    TextSink sink;
    sink.impl_ = std::make_unique<Impl>();
    sink.impl_->file = std::move(f);
    // The encoder is made after f was moved into impl, so it is built over the file that impl
    // keeps, not over the emptied local.
    if (is_gzip_path(path)) sink.impl_->gz = std::make_unique<BgzfWriter>(sink.impl_->file);
    return sink;
}

TextSink::TextSink() = default;
TextSink::TextSink(TextSink&&) noexcept = default;
TextSink& TextSink::operator=(TextSink&&) noexcept = default;
TextSink::~TextSink() = default;

bool TextSink::gzip() const { return impl_ && impl_->gz; }

Status TextSink::write(std::string_view s) {
    if (!impl_) return runtime_error(std::string(kMsgWriterClosed));
    return impl_->write(s);
}

Status TextSink::flush() {
    if (!impl_) return runtime_error(std::string(kMsgWriterClosed));
    return impl_->flush();
}

Status TextSink::close() {
    if (!impl_) return ok_status();
    // impl_ is emptied before finish, so the sink counts as closed whatever finish returns, and a
    // second close finds it null and returns ok. The Impl is destroyed when this call returns; its
    // destructor skips finish because done is set.
    std::unique_ptr<Impl> impl = std::move(impl_);
    return impl->finish();
}

// ---- PLINK text files ---------------------------------------------------------------------------------------

Result<StagedOutputFile> write_fam_file(const std::string& path, std::span<const std::string> ids,
                                        const std::optional<std::vector<double>>& phenotype) {
    TV_ASSIGN(StagedOutputFile f, StagedOutputFile::create(path));
    BufferedWriter w(std::move(f), kFamBufferBytes);
    std::string line;
    // The family and individual id both take the sample id, the parents are 0 and the sex is 1.
    // Example: id "s1" without phenotype gives "s1\ts1\t0\t0\t1\t-9\n".
    for (size_t i = 0; i < ids.size(); ++i) {
        line.clear();
        line += ids[i];
        line += '\t';
        line += ids[i];
        line += "\t0\t0\t1\t";
        // The index is not checked, so phenotype must hold a value for every identifier.
        line += phenotype ? format_shortest_decimal((*phenotype)[i]) : std::string("-9");
        line += '\n';
        TV_TRY(w.write(line));
    }
    // The buffer is flushed before the file is moved out, so no bytes stay behind in it and the
    // returned file is complete.
    TV_TRY(w.flush());
    return std::move(w.file());
}

void append_bim_line(std::string& out, std::string_view chrom, int32_t pos, std::string_view a0,
                     std::string_view a1) {
    // 16 bytes hold any int32 in decimal (at most 11 characters, as in "-2147483648"), so to_chars
    // cannot run out of room and r.ptr marks the end of the digits. Example: chrom "1", pos 12345
    // and alleles A and G append "1\t1_12345\t0\t12345\tA\tG\n".
    char num[16];
    const auto r = std::to_chars(num, num + sizeof num, pos);
    const std::string_view p(num, static_cast<size_t>(r.ptr - num));
    out.append(chrom);
    out += '\t';
    out.append(chrom);
    out += '_';
    out.append(p);
    out += "\t0\t";
    out.append(p);
    out += '\t';
    out.append(a0);
    out += '\t';
    out.append(a1);
    out += '\n';
}

Status write_bim_site_line(BufferedWriter& bim, const BimSite& site, bool flip) {
    // One line string per thread is cleared and reused, so a site's line needs no new allocation
    // once the string has grown. flip exchanges only the two allele columns.
    thread_local std::string line;
    line.clear();
    append_bim_line(line, site.chrom, site.pos, flip ? site.allele1 : site.allele0, flip ? site.allele0 : site.allele1);
    return bim.write(line);
}

// ---- identifier checks --------------------------------------------------------------------------------------

std::string quote_for_message(std::string_view s) {
    std::string out = "'";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // Example: the bytes a, tab, b give 'a\tb'. Byte 0x01 gives \x01 and DEL gives \x7f. Bytes
        // of 0x80 and above are copied as they are, so UTF-8 text stays readable.
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                } else {
                    out += ch;
                }
        }
    }
    out += '\'';
    return out;
}

namespace {

bool has_unicode_ws(std::string_view s) {
    // Every byte offset is tried, so white space anywhere in the value is found, including white
    // space after multibyte characters.
    for (size_t i = 0; i < s.size(); ++i)
        if (unicode_ws_prefix_len(s.substr(i)) > 0) return true;
    return false;
}

bool has_tab_or_newline(std::string_view s) { return s.find_first_of("\t\r\n") != std::string_view::npos; }

}  // namespace

Status check_plink_field(std::string_view what, std::string_view value) {
    if (!value.empty() && !has_unicode_ws(value)) return ok_status();
    return value_error("invalid " + std::string(what) + " for PLINK output: " + quote_for_message(value) +
                       " (empty or containing white space)");
}

Status check_text_field(std::string_view what, std::string_view format, std::string_view value) {
    if (!has_tab_or_newline(value)) return ok_status();
    return value_error("invalid " + std::string(what) + " for " + std::string(format) +
                       " output: " + quote_for_message(value) + " (containing a tab, CR or LF)");
}

Status check_text_chrom(std::string_view format, std::string_view chrom, bool trimmed) {
    TV_TRY(check_text_field("chromosome", format, chrom));
    // A data line whose first byte (HapMap: first byte after leading white space) is '#' is a comment to readers.
    const std::string_view lead = trimmed ? trim_unicode_ws(chrom) : chrom;
    if (lead.empty() || lead.front() != '#') return ok_status();
    return value_error("invalid chromosome for " + std::string(format) + " output: " + quote_for_message(chrom) +
                       " (a line starting with '#' is read as a comment)");
}

Status check_text_sample_id(std::string_view format, std::string_view id) {
    if (!id.empty() && !has_tab_or_newline(id)) return ok_status();
    return value_error("invalid sample id for " + std::string(format) + " output: " + quote_for_message(id) +
                       " (empty or containing a tab, CR or LF)");
}

}  // namespace tavrel
