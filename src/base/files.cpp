/*
 * Decides whether paths name one file and writes outputs so that a target is replaced only when
 * complete. StagedOutputFile writes a target that is missing or a regular file into a sibling
 * temporary (target plus ".XXXXXX") and renames it over the target on publish; an existing target
 * that is not a regular file is opened and written in place. commit runs write_status, close and
 * publish in that order and discards on any failure, and publish_fileset checks every file before
 * renaming any. AtomicFileWriter puts a 1 MiB buffer in front of a StagedOutputFile and reports
 * its failures as RuntimeError text.
 */
#include "base/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel {

bool same_existing_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    // Both paths must exist; an equal device and inode means one file even under different names,
    // hard links included.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

namespace {

constexpr int kMaxLinkHops = 40;  // as the kernel's own limit before ELOOP

// The path with "." / ".." and every symbolic link resolved, component by component, as far as the components
// exist; the rest is taken lexically. A link is followed even when what it names does not exist yet (a new output
// reached through a link is the file the link names), chains of links included; past kMaxLinkHops links (a loop)
// the remaining components are taken lexically.
std::string resolved_path(const std::string& p) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // If the absolute form cannot be built, the path is walked as given.
    fs::path abs = fs::absolute(fs::path(p), ec);
    if (ec) abs = fs::path(p);
    std::vector<std::string> pending;  // components still to walk, the next one last
    auto push_front = [&](const fs::path& rel) {
        std::vector<std::string> parts;
        for (const fs::path& c : rel.relative_path()) parts.push_back(c.string());
        // Parts are pushed in reverse so pending.back() is always the next component; for "/a/b"
        // pending becomes [b, a], and a link's target components are walked before the components
        // after the link.
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    push_front(abs);
    fs::path out = "/";
    int hops = 0;
    while (!pending.empty()) {
        const std::string c = std::move(pending.back());
        pending.pop_back();
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            // ".." is applied to the already resolved prefix, so it leaves the directory a link
            // led to rather than the link's lexical parent; at "/" it stays at "/".
            out = out.parent_path();
            continue;
        }
        fs::path next = out / c;
        struct stat st;
        if (hops < kMaxLinkHops && ::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            // The buffer is 256 bytes larger than the reported link size; when readlink fills it
            // completely the target may be cut, so the component is kept as it stands instead.
            std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
            const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
            if (n >= 0 && static_cast<size_t>(n) < target.size()) {
                target.resize(static_cast<size_t>(n));
                ++hops;
                const fs::path t(target);
                // An absolute target restarts the walk at the root; a relative one is resolved
                // against the directory holding the link, which out still names.
                if (t.is_absolute()) out = "/";
                push_front(t);
                continue;
            }
        }
        out = std::move(next);
    }
    return out.lexically_normal().string();
}

}  // namespace

bool names_same_file(const std::string& a, const std::string& b) {
    // Comparing resolved paths covers outputs that do not exist yet; same_existing_file also
    // catches names the walk cannot equate, such as hard links.
    return resolved_path(a) == resolved_path(b) || same_existing_file(a, b);
}

// Gives the index of the first input the output names, or nullopt when it names none.
std::optional<size_t> output_naming_input(const std::string& output, std::span<const std::string> inputs) {
    for (size_t i = 0; i < inputs.size(); ++i)
        if (names_same_file(output, inputs[i])) return i;
    return std::nullopt;
}

std::string outputs_name_one_file_text(std::string_view later_label, std::string_view earlier_label,
                                       std::string_view later_path) {
    return fill_message(kMsgOutputsNameOneFile, {later_label, earlier_label, later_path});
}

std::optional<std::pair<size_t, size_t>> outputs_naming_one_file(std::span<const LabelledOutput> outputs) {
    // Pairs are tried by increasing j and then i, so for outputs x, y, x the result is (0, 2).
    for (size_t j = 1; j < outputs.size(); ++j)
        for (size_t i = 0; i < j; ++i)
            if (names_same_file(outputs[i].path, outputs[j].path)) return std::pair<size_t, size_t>{i, j};
    return std::nullopt;
}

Status check_outputs_name_distinct_files(std::span<const LabelledOutput> outputs) {
    const std::optional<std::pair<size_t, size_t>> pair = outputs_naming_one_file(outputs);
    if (!pair) return ok_status();
    const LabelledOutput& earlier = outputs[pair->first];
    const LabelledOutput& later = outputs[pair->second];
    // The message names the later output's label first, then the earlier one, then the later path.
    return value_error(outputs_name_one_file_text(later.label, earlier.label, later.path));
}

OutputTarget resolve_output_target(const std::string& path) {
    OutputTarget t{path, false};
    struct stat st;
    // Only a link at the path itself is replaced by its realpath; when realpath fails, for example
    // because the link's target is missing, the link path is kept.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
        if (real) t.path = real.get();
    }
    // In place only when the target exists and is not a regular file; a missing target or a
    // regular file is staged.
    t.in_place = ::lstat(t.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    return t;
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<int64_t> file_mtime_ns(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Seconds and nanoseconds combined into nanoseconds since the epoch.
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

namespace {
constexpr size_t kWriterBufferBytes = 1 << 20;

// The process's file-creation mask, read without changing it (umask() itself would set it for every thread).
mode_t process_umask() {
    // The "e" flag opens the file close-on-exec; if the file cannot be read or has no Umask line,
    // 022 is assumed.
    FILE* f = std::fopen("/proc/self/status", "re");
    mode_t mask = 022;
    if (f == nullptr) return mask;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned m = 0;
        if (std::sscanf(line, "Umask: %o", &m) == 1) {
            mask = static_cast<mode_t>(m);
            break;
        }
    }
    std::fclose(f);
    return mask;
}
}  // namespace

// ---- StagedOutputFile -------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kMsgWriteZero = "failed to write whole buffer";

Error os_error(int err) { return io_error(io_error_to_text(err)); }

// Writes all n bytes through put(p, n, done) (one ::write or ::pwrite call), retrying on EINTR.
template <class Put>
Status write_fully(const void* data, size_t n, Put&& put) {
    const auto* p = static_cast<const char*>(data);
    uint64_t done = 0;
    while (n > 0) {
        // put receives the count already written, which write_at adds to its starting offset.
        const ssize_t w = put(p, n, done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        // A write that reports zero bytes would repeat forever, so it ends the loop as an error.
        if (w == 0) return io_error(std::string(kMsgWriteZero));
        p += w;
        n -= static_cast<size_t>(w);
        done += static_cast<uint64_t>(w);
    }
    return ok_status();
}

}  // namespace

// The source is left with no descriptor and no temporary path, so its destructor neither closes
// nor unlinks anything.
StagedOutputFile::StagedOutputFile(StagedOutputFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      in_place_(o.in_place_),
      published_(o.published_),
      temp_path_(std::exchange(o.temp_path_, {})),
      target_(std::move(o.target_)),
      failure_(std::exchange(o.failure_, std::nullopt)) {}

StagedOutputFile& StagedOutputFile::operator=(StagedOutputFile&& o) noexcept {
    if (this != &o) {
        // The current file is discarded before the other's state is taken over, so its descriptor
        // and temporary file are not leaked.
        discard();
        fd_ = std::exchange(o.fd_, -1);
        in_place_ = o.in_place_;
        published_ = o.published_;
        temp_path_ = std::exchange(o.temp_path_, {});
        target_ = std::move(o.target_);
        failure_ = std::exchange(o.failure_, std::nullopt);
    }
    return *this;
}

StagedOutputFile::~StagedOutputFile() { discard(); }

Result<StagedOutputFile> StagedOutputFile::create(const std::string& path) {
    const OutputTarget target = resolve_output_target(path);
    StagedOutputFile f;
    f.target_ = target.path;
    if (target.in_place) {
        for (;;) {
            // O_TRUNC empties the existing target; there is no temporary to publish in this mode.
            const int fd = ::open(target.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd >= 0) {
                f.fd_ = fd;
                f.in_place_ = true;
                return f;
            }
            if (errno != EINTR) return os_error(errno);
        }
    }
    struct stat st;
    // An existing target the caller cannot write fails here, before any temporary is created,
    // since renaming over it needs only the directory's permission.
    if (::stat(target.path.c_str(), &st) == 0 && ::access(target.path.c_str(), W_OK) != 0) return os_error(errno);
    std::string tmpl = target.path + ".XXXXXX";
    // mkostemp replaces the XXXXXX in tmpl in place, so tmpl then holds the temporary's name.
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    // mkstemp creates the file for its owner only; the output gets the permissions of an ordinary new file.
    (void)::fchmod(fd, 0666 & ~process_umask());
    f.fd_ = fd;
    f.temp_path_ = std::move(tmpl);
    return f;
}

Status StagedOutputFile::fail(Error e) {
    // Only the first failure is recorded; later ones are returned to their caller but leave
    // failure_ unchanged.
    if (!failure_) failure_ = e;
    return e;
}

Status StagedOutputFile::write_all(const void* data, size_t n) {
    if (fd_ < 0) return fail(os_error(EBADF));
    // The done count is not used: ::write advances the descriptor's own offset.
    Status s = write_fully(data, n, [&](const char* p, size_t left, uint64_t) { return ::write(fd_, p, left); });
    return s.ok() ? s : fail(std::move(s).error());
}

Status StagedOutputFile::write_at(uint64_t offset, const void* data, size_t n) {
    if (fd_ < 0) return fail(os_error(EBADF));
    Status s = write_fully(data, n, [&](const char* p, size_t left, uint64_t done) {
        return ::pwrite(fd_, p, left, static_cast<off_t>(offset + done));
    });
    return s.ok() ? s : fail(std::move(s).error());
}

// Reads back through the same descriptor at an absolute offset; a failed read is not recorded in
// failure_.
Status StagedOutputFile::read_at(uint64_t offset, void* dst, size_t n) const { return pread_exact(fd_, offset, dst, n); }

Status StagedOutputFile::write_status() const {
    // In-place and already published files report success here without consulting failure_.
    if (in_place_ || published_) return ok_status();
    if (failure_) return *failure_;
    if (fd_ < 0) return os_error(EBADF);
    return ok_status();
}

Status StagedOutputFile::publish() {
    if (in_place_ || published_) return ok_status();
    // The first recorded failure wins; a file with no temporary path has nothing to rename and
    // fails with EBADF.
    Status s = failure_ ? Status(*failure_) : temp_path_.empty() ? fail(os_error(EBADF)) : ok_status();
    // The temporary is a sibling of the target, so rename replaces the target in one step within
    // that directory.
    if (s.ok() && ::rename(temp_path_.c_str(), target_.c_str()) != 0) s = fail(os_error(errno));
    if (!s.ok()) {
        discard();
        return s;
    }
    // Clearing the path keeps a later discard from unlinking the file now under the target's name.
    temp_path_.clear();
    published_ = true;
    return ok_status();
}

Status StagedOutputFile::close() {
    if (fd_ < 0) return ok_status();
    // The descriptor is released even when close reports an error; it must not be closed again.
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return fail(os_error(errno));
    return ok_status();
}

Status StagedOutputFile::commit() {
    Status s = write_status();
    // Closing before publishing surfaces close errors before the target is replaced; any failure
    // then discards the temporary.
    if (s.ok()) s = close();
    if (s.ok()) s = publish();
    if (!s.ok()) discard();
    return s;
}

void StagedOutputFile::discard() {
    // For an in-place file discard only closes the descriptor; whatever was written to the target
    // stays.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
        temp_path_.clear();
    }
}

Status publish_fileset(std::span<StagedOutputFile* const> files, size_t* failed) {
    auto give_up = [&](size_t i, Status s) {
        if (failed != nullptr) *failed = i;
        // Files already published keep their new contents, since their temporary path is cleared
        // and discard only closes them.
        for (StagedOutputFile* f : files) f->discard();
        return s;
    };
    // Every file's recorded failure is checked before any rename, so a failed write anywhere
    // publishes none of the files.
    for (size_t i = 0; i < files.size(); ++i)
        if (Status s = files[i]->write_status(); !s.ok()) return give_up(i, std::move(s));
    for (size_t i = 0; i < files.size(); ++i)
        if (Status s = files[i]->publish(); !s.ok()) return give_up(i, std::move(s));
    return ok_status();
}

// ---- AtomicFileWriter -------------------------------------------------------------------------------------

Result<AtomicFileWriter> AtomicFileWriter::create(const std::string& path) {
    AtomicFileWriter w;
    // The buffer is allocated before the file is created, so an allocation failure leaves no
    // temporary behind.
    TV_ASSIGN(w.buf_, try_alloc_uninit<char>(kWriterBufferBytes, "file writer"));
    auto file = StagedOutputFile::create(path);
    // Only the message text is kept; every error kind becomes RuntimeError.
    if (!file.ok()) return runtime_error(file.error().text());
    w.file_ = std::move(file).value();
    return w;
}

Status AtomicFileWriter::flush() {
    // used_ is reset before writing, so on failure the buffered bytes are dropped rather than
    // retried.
    const size_t n = std::exchange(used_, 0);
    Status s = file_.write_all(buf_.data(), n);
    if (!s.ok()) return runtime_error(s.error().text());
    return ok_status();
}

Status AtomicFileWriter::write(const void* data, size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        // The buffer is flushed only when it is full and more data is waiting, so at most one
        // buffer's worth is held.
        if (used_ == buf_.size()) TV_TRY(flush());
        const size_t take = std::min(n, buf_.size() - used_);
        std::memcpy(buf_.data() + used_, p, take);
        used_ += take;
        p += take;
        n -= take;
    }
    return ok_status();
}

Status pread_exact(int fd, uint64_t offset, void* dst, size_t n) {
    auto* p = static_cast<char*>(dst);
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return io_error(io_error_to_text(errno));
        }
        // End of file before n bytes were read.
        if (got == 0) return io_error("failed to fill whole buffer");
        p += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return ok_status();
}

Status AtomicFileWriter::read_at(uint64_t offset, void* dst, size_t n) const {
    Status s = file_.read_at(offset, dst, n);
    if (!s.ok()) return runtime_error(s.error().text());
    return s;
}

Status AtomicFileWriter::write_at(uint64_t offset, const void* data, size_t n) {
    // Buffered bytes go out first: they are written at the descriptor's offset, and doing so after
    // this write could overwrite the bytes just placed at offset.
    TV_TRY(flush());
    Status s = file_.write_at(offset, data, n);
    if (!s.ok()) return runtime_error(s.error().text());
    return ok_status();
}

Result<StagedOutputFile*> AtomicFileWriter::flushed_file() {
    // The pointer refers to the writer's own member and stays valid only while the writer lives;
    // after the flush the file holds every byte written so far.
    TV_TRY(flush());
    return &file_;
}

Status AtomicFileWriter::commit() {
    // Buffered bytes must reach the file before commit closes and publishes it.
    TV_TRY(flush());
    Status s = file_.commit();
    if (!s.ok()) return runtime_error(s.error().text());
    return ok_status();
}

}  // namespace tavrel
