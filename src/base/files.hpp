// File helpers: existence and modification times, and a buffered writer whose file appears under its final
// name only when it is complete (outputs and caches never show a half-written file or truncate an old one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/uninit.hpp"

namespace tavrel {

// Reads exactly n bytes at offset (retrying short reads and EINTR); an IOError with the system's text, or
// "failed to fill whole buffer" when the file ends first.
Status pread_exact(int fd, uint64_t offset, void* dst, size_t n);

// True when both paths exist and name the same file (same device and inode: hard links, symbolic links and
// different spellings of one path included).
bool same_existing_file(const std::string& a, const std::string& b);

// Where an output written at `path` goes. A symbolic link is followed to the file it names (the link itself
// stays); a device, a pipe or another non-regular file, and a link that leads nowhere, are written in place
// (`in_place`); a regular file or a new path may be replaced by a new file at `path`.
struct OutputTarget {
    std::string path;
    bool in_place = false;
};
OutputTarget resolve_output_target(const std::string& path);

// True when the path's metadata can be read (symbolic links followed).
bool path_exists(const std::string& path);
// True for an existing regular file (symbolic links followed).
bool is_regular_file(const std::string& path);
// Last-modification time in nanoseconds; none when the metadata cannot be read.
std::optional<int64_t> file_mtime_ns(const std::string& path);

// Writes a new file under a unique temporary name in the target's directory ("{target}.XXXXXX"); commit() flushes
// it to stable storage and renames it over the target. A writer destroyed before commit removes its file, so no
// partial file is ever left under either name. Errors carry the system's text.
class AtomicFileWriter {
public:
    AtomicFileWriter() = default;
    AtomicFileWriter(AtomicFileWriter&& o) noexcept;
    AtomicFileWriter& operator=(AtomicFileWriter&& o) noexcept;
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
    ~AtomicFileWriter() { discard(); }

    static Result<AtomicFileWriter> create(const std::string& target);

    Status write(const void* data, size_t n);
    Status flush();
    // Reads back n bytes at offset of what was written so far (after a flush).
    Status read_at(uint64_t offset, void* dst, size_t n) const;
    Status commit();
    // Closes and removes the temporary file (nothing once committed).
    void discard();

private:
    int fd_ = -1;
    std::string temp_path_;
    std::string target_;
    UninitVector<char> buf_;
    size_t used_ = 0;
};

}  // namespace tavrel
