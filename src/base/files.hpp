// File helpers: existence and modification times, and a buffered writer whose file appears under its final
// name only when it is complete (outputs and caches never show a half-written file or truncate an old one).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/uninit.hpp"

namespace tavrel {

// The RuntimeError of every Python writer class used after its close.
inline constexpr std::string_view kMsgWriterClosed = "writer is closed";

// Reads exactly n bytes at offset (retrying short reads and EINTR); an IOError with the system's text, or
// "failed to fill whole buffer" when the file ends first.
Status pread_exact(int fd, uint64_t offset, void* dst, size_t n);

// True when both paths exist and name the same file (same device and inode: hard links, symbolic links and
// different spellings of one path included).
bool same_existing_file(const std::string& a, const std::string& b);

// True when two paths name one file: the same path once symbolic links and "." / ".." are resolved (links followed
// even where what they name does not exist yet; past the existing components, lexically), or the same existing
// file. The one test of every check that an output names an input or another output.
bool names_same_file(const std::string& a, const std::string& b);

// The index of the first input that `output` names: the same path once symbolic links and "." / ".." are resolved
// (as far as the path exists, the rest lexically), or the same existing file. None when it names no input. Every
// output that could name an input is refused with this test before anything is written (a ValueError in the
// caller's own words).
std::optional<size_t> output_naming_input(const std::string& output, std::span<const std::string> inputs);

// One output file of a call and the role that names it in messages ("out_tsv", "output .bim").
struct LabelledOutput {
    std::string label;
    std::string path;
};

// The ValueError of two outputs of one call that name one file: the later output's label, the earlier one's, and
// the later output's path.
inline constexpr std::string_view kMsgOutputsNameOneFile = "{} names the same file as {}: {}";
std::string outputs_name_one_file_text(std::string_view later_label, std::string_view earlier_label,
                                       std::string_view later_path);

// The first pair (earlier, later) of outputs that name one file (names_same_file), by the later output's index and
// then the earlier's; none when every output names a file of its own.
std::optional<std::pair<size_t, size_t>> outputs_naming_one_file(std::span<const LabelledOutput> outputs);

// Refuses (ValueError, kMsgOutputsNameOneFile) a call two of whose outputs name one file: one would replace the
// other. Every call that writes several files runs it before it creates any of them.
Status check_outputs_name_distinct_files(std::span<const LabelledOutput> outputs);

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

// One output file under the one output-target rule. The target is resolved by resolve_output_target. A regular
// file or a new path is written under a unique temporary name in the target's directory ("{target}.XXXXXX", with
// the permissions of an ordinary new file) and appears under its name only when publish renames it there, complete:
// an earlier file of that name stays untouched until then, and a reader holding a map of it keeps valid pages. A
// device, a pipe or a link that leads nowhere is opened and written in place (truncated as opened); publishing it
// does nothing. An existing file we may not write is refused, as truncating it would be.
//
// Destroyed or discarded before it is published, the temporary file is removed. A write that fails is remembered:
// such a file is never published (write_status and publish give the first failure again, and the temporary is
// removed). Errors are IO errors with the system's text ("... (os error N)") or "failed to write whole buffer";
// callers that name the path add it themselves.
class StagedOutputFile {
public:
    StagedOutputFile() = default;
    StagedOutputFile(StagedOutputFile&& o) noexcept;
    StagedOutputFile& operator=(StagedOutputFile&& o) noexcept;
    StagedOutputFile(const StagedOutputFile&) = delete;
    StagedOutputFile& operator=(const StagedOutputFile&) = delete;
    ~StagedOutputFile();

    static Result<StagedOutputFile> create(const std::string& path);

    bool is_open() const { return fd_ >= 0; }
    bool in_place() const { return in_place_; }
    bool published() const { return published_; }
    // Writes all n bytes (interrupted writes are resumed).
    Status write_all(const void* data, size_t n);
    // Overwrites n bytes at offset of what was written (a header completed at the end), the position unchanged.
    Status write_at(uint64_t offset, const void* data, size_t n);
    // Reads back n bytes at offset of what was written.
    Status read_at(uint64_t offset, void* dst, size_t n) const;
    // The first failure of a write to this file, if any (a file written in place or published has none to give).
    Status write_status() const;
    // Renames the temporary file over the target (nothing in place or once published); the descriptor stays open,
    // so later writes reach the published file. A file whose write failed is refused and removed.
    Status publish();
    // write_status, close and publish; the temporary file is removed on failure. Nothing is flushed to stable
    // storage: the rename protects against failures of the process (an exception, Ctrl+C, a full disk, a crash),
    // not against a power loss, as for any program writing through the page cache.
    Status commit();
    // Closes the descriptor, reporting the system's close error (a temporary file stays until published or
    // discarded).
    Status close();
    // Closes the descriptor and removes a temporary file not yet published.
    void discard();

private:
    Status fail(Error e);
    int fd_ = -1;
    bool in_place_ = false;
    bool published_ = false;
    std::string temp_path_;  // empty in place and once published or removed
    std::string target_;
    std::optional<Error> failure_;
};

// Publishes the files of one fileset together: every file's writes are checked first, and only when all are
// complete is each renamed into place (descriptors stay open). On a failure no file not yet renamed is published:
// all of them are discarded, and `failed` (when given) receives the index of the file that failed.
Status publish_fileset(std::span<StagedOutputFile* const> files, size_t* failed = nullptr);

// A StagedOutputFile behind a 1 MiB buffer: commit() writes out the buffer and renames the file over the target. A
// writer destroyed before commit removes its temporary file, so no partial file is ever left under either name.
// Errors are RuntimeErrors with the system's text.
class AtomicFileWriter {
public:
    AtomicFileWriter() = default;
    AtomicFileWriter(AtomicFileWriter&& o) noexcept = default;
    AtomicFileWriter& operator=(AtomicFileWriter&& o) noexcept = default;
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    static Result<AtomicFileWriter> create(const std::string& path);

    Status write(const void* data, size_t n);
    Status flush();
    // Reads back n bytes at offset of what was written so far (after a flush).
    Status read_at(uint64_t offset, void* dst, size_t n) const;
    Status commit();
    // Overwrites n bytes at offset of what was written (after writing out the buffer).
    Status write_at(uint64_t offset, const void* data, size_t n);
    // Writes out the buffer and gives the file, for publishing several files together (publish_fileset).
    Result<StagedOutputFile*> flushed_file();
    // Closes and removes the temporary file (nothing once committed).
    void discard() { file_.discard(); }

private:
    StagedOutputFile file_;
    UninitVector<char> buf_;
    size_t used_ = 0;
};

}  // namespace tavrel
