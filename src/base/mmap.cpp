#include "base/mmap.hpp"

#include "base/files.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel {

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::move(o.path_);
    }
    return *this;
}

Result<ReadOnlyFile> ReadOnlyFile::open(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return io_error(io_error_to_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return io_error(io_error_to_text(e));
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return io_error(io_error_to_text(EISDIR));
    }
    ReadOnlyFile f;
    f.fd_ = fd;
    f.path_ = path;
    return f;
}

Result<uint64_t> ReadOnlyFile::length() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return io_error(io_error_to_text(errno));
    return static_cast<uint64_t>(st.st_size);
}

Status ReadOnlyFile::read_exact_at(uint64_t offset, void* dst, size_t n) const {
    return pread_exact(fd_, offset, dst, n);
}

void ReadOnlyFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

const uint8_t* MappedView::empty_byte() {
    static const uint8_t zero = 0;
    return &zero;
}

MappedView::MappedView(MappedView&& o) noexcept
    : base_(std::exchange(o.base_, nullptr)),
      map_len_(std::exchange(o.map_len_, 0)),
      data_(std::exchange(o.data_, empty_byte())),
      size_(std::exchange(o.size_, 0)),
      file_offset_(std::exchange(o.file_offset_, 0)) {}

MappedView& MappedView::operator=(MappedView&& o) noexcept {
    if (this != &o) {
        reset();
        base_ = std::exchange(o.base_, nullptr);
        map_len_ = std::exchange(o.map_len_, 0);
        data_ = std::exchange(o.data_, empty_byte());
        size_ = std::exchange(o.size_, 0);
        file_offset_ = std::exchange(o.file_offset_, 0);
    }
    return *this;
}

void MappedView::reset() {
    if (base_ != nullptr) ::munmap(base_, map_len_);
    base_ = nullptr;
    map_len_ = 0;
    data_ = empty_byte();
    size_ = 0;
    file_offset_ = 0;
}

Result<MappedView> map_file_range(const ReadOnlyFile& file, uint64_t offset, uint64_t length, MapAccess access) {
    MappedView v;
    v.file_offset_ = offset;
    if (length == 0) return v;
    TV_ASSIGN(const uint64_t file_len, file.length());
    uint64_t end;
    if (__builtin_add_overflow(offset, length, &end) || end > file_len)
        return io_error("mapped range end " + (end < offset ? std::string("(overflow)") : std::to_string(end)) +
                        " exceeds the file length " + std::to_string(file_len));
    static const uint64_t page = [] {
        const long p = ::sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<uint64_t>(p) : uint64_t{4096};
    }();
    const uint64_t aligned = offset - offset % page;
    const uint64_t lead = offset - aligned;
    if (length > SIZE_MAX - lead) return io_error(io_error_to_text(ENOMEM));
    const size_t map_len = static_cast<size_t>(length + lead);
    void* base = ::mmap(nullptr, map_len, PROT_READ, MAP_PRIVATE, file.fd(), static_cast<off_t>(aligned));
    if (base == MAP_FAILED) return io_error(io_error_to_text(errno));
    if (access == MapAccess::Sequential) (void)::madvise(base, map_len, MADV_SEQUENTIAL);
    else if (access == MapAccess::Random) (void)::madvise(base, map_len, MADV_RANDOM);
    v.base_ = base;
    v.map_len_ = map_len;
    v.data_ = static_cast<const uint8_t*>(base) + lead;
    v.size_ = static_cast<size_t>(length);
    return v;
}

Result<MappedView> map_whole_file(const ReadOnlyFile& file, MapAccess access) {
    TV_ASSIGN(const uint64_t len, file.length());
    return map_file_range(file, 0, len, access);
}

}  // namespace tavrel
