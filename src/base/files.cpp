#include "base/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel {

bool same_existing_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

OutputTarget resolve_output_target(const std::string& path) {
    OutputTarget t{path, false};
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
        if (real) t.path = real.get();
    }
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
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

namespace {
constexpr size_t kWriterBufferBytes = 1 << 20;

// The process's file-creation mask, read without changing it (umask() itself would set it for every thread).
mode_t process_umask() {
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

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      temp_path_(std::move(o.temp_path_)),
      target_(std::move(o.target_)),
      buf_(std::move(o.buf_)),
      used_(std::exchange(o.used_, 0)) {}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& o) noexcept {
    if (this != &o) {
        discard();
        fd_ = std::exchange(o.fd_, -1);
        temp_path_ = std::move(o.temp_path_);
        target_ = std::move(o.target_);
        buf_ = std::move(o.buf_);
        used_ = std::exchange(o.used_, 0);
    }
    return *this;
}

Result<AtomicFileWriter> AtomicFileWriter::create(const std::string& target) {
    AtomicFileWriter w;
    TV_ASSIGN(w.buf_, try_alloc_uninit<char>(kWriterBufferBytes, "file writer"));
    std::string tmpl = target + ".XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return runtime_error(io_error_to_text(errno));
    // mkstemp creates the file for its owner only; a cache gets the permissions of an ordinary new file.
    (void)::fchmod(fd, 0666 & ~process_umask());
    w.fd_ = fd;
    w.temp_path_ = std::move(tmpl);
    w.target_ = target;
    return w;
}

Status AtomicFileWriter::flush() {
    size_t done = 0;
    while (done < used_) {
        const ssize_t n = ::write(fd_, buf_.data() + done, used_ - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return runtime_error(io_error_to_text(errno));
        }
        if (n == 0) return runtime_error("failed to write whole buffer");
        done += static_cast<size_t>(n);
    }
    used_ = 0;
    return ok_status();
}

Status AtomicFileWriter::write(const void* data, size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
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
        if (got == 0) return io_error("failed to fill whole buffer");
        p += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return ok_status();
}

Status AtomicFileWriter::read_at(uint64_t offset, void* dst, size_t n) const {
    Status s = pread_exact(fd_, offset, dst, n);
    if (!s.ok()) return runtime_error(s.error().text());
    return s;
}

Status AtomicFileWriter::commit() {
    TV_TRY(flush());
    if (::fsync(fd_) != 0) return runtime_error(io_error_to_text(errno));
    if (::close(std::exchange(fd_, -1)) != 0) {
        const int e = errno;
        ::unlink(temp_path_.c_str());
        return runtime_error(io_error_to_text(e));
    }
    if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp_path_.c_str());
        return runtime_error(io_error_to_text(e));
    }
    temp_path_.clear();
    return ok_status();
}

void AtomicFileWriter::discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
        temp_path_.clear();
    }
}

}  // namespace tavrel
