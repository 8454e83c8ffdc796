// Read-only files and read-only memory-mapped views of them (whole files or windows).
//
// A view maps a byte range of a file that must lie inside the file's current length: mapping past the end of a
// file would turn a later read into a bus error, so a file shorter than the asked range is an error when the view
// is made, never a short view. Views stay valid after their file is closed and are unmapped when destroyed. Errors
// carry the system's text (io_error_to_text) unless they say otherwise.
//
// A file can still shrink after its view is made (another program truncates it). The system then ends every read
// of the lost pages with SIGBUS, on whatever thread reads them. A process-wide SIGBUS handler, installed with the
// first view, turns such a fault inside a live view into zero bytes: it maps zero pages over the rest of the view
// and marks the view lost; faults anywhere else go to the handler that was there before. So a read through a view
// never ends the process, but what it read may be zeros: every call that reads a view checks it after reading (and
// fails at once when it is lost already; see read_intact), and a lost view or a file now shorter than the view is
// the error "{path} changed size while being read", whatever the call computed in between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavrel {

struct MapGuardSlot;

// The error text of a view whose file lost bytes while it was mapped (the view's path first).
inline constexpr std::string_view kMsgChangedSize = " changed size while being read";

// A file opened for reading; closed when destroyed.
class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    ReadOnlyFile(ReadOnlyFile&& o) noexcept;
    ReadOnlyFile& operator=(ReadOnlyFile&& o) noexcept;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile() { close(); }

    // Opens path read-only; the error is the system's text.
    static Result<ReadOnlyFile> open(const std::string& path);

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // The file's current length in bytes.
    Result<uint64_t> length() const;
    // Reads exactly n bytes at offset (reads interrupted by a signal are repeated); a file that ends first is the
    // error "failed to fill whole buffer".
    Status read_exact_at(uint64_t offset, void* dst, size_t n) const;
    void close();

private:
    int fd_ = -1;
    std::string path_;
};

// How a view will be read, passed on to the kernel as a hint.
enum class MapAccess { Normal, Sequential, Random };

// What a range past the file's current end gives: an error (the rule when a view is first made), or a view that is
// lost from the start (a reader moving forward through a file that shrank under it: its reads see zeros and its
// next check reports the change).
enum class MapPastEnd { Refuse, MarkLost };

// A read-only mapping of the bytes [file_offset, file_offset + size) of a file.
class MappedView {
public:
    MappedView() = default;
    MappedView(MappedView&& o) noexcept;
    MappedView& operator=(MappedView&& o) noexcept;
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;
    ~MappedView() { reset(); }

    // The first mapped byte (a valid pointer also for an empty view).
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The file offset of data()[0].
    uint64_t file_offset() const { return file_offset_; }
    std::span<const uint8_t> bytes() const { return {data_, size_}; }
    // The path of the mapped file.
    const std::string& path() const { return path_; }

    // Ok while no read of the view met a lost page and the file still holds every mapped byte; otherwise the
    // RuntimeError "{path} changed size while being read". An empty view is always intact. Cheap (one fstat) and
    // safe from any thread.
    Status check_intact() const;
    // The same for a read of view bytes that all lie before file position `end`. When they lie before the view's
    // last page it needs no system call: a cut below that page unmaps it, so one read of it (a probe) either
    // faults, which marks the view lost, or shows that every byte before it is still there.
    Status check_intact_below(uint64_t end) const;
    // Marks the view lost, as a fault in it would (a reader moving to a new window keeps the loss of the old one).
    void mark_lost();
    bool lost() const;

    // The file bytes [file_pos, file_pos + len) when the view holds all of them; nullptr otherwise. Every read of
    // a view through a file position goes through this test, so no read leaves the mapping.
    const uint8_t* at(uint64_t file_pos, uint64_t len) const {
        if (file_pos < file_offset_) return nullptr;
        const uint64_t rel = file_pos - file_offset_;
        if (rel > size_ || len > size_ - rel) return nullptr;
        return data_ + rel;
    }

    // Unmaps the view; it becomes empty.
    void reset();

private:
    friend Result<MappedView> map_file_range(const ReadOnlyFile&, uint64_t, uint64_t, MapAccess, MapPastEnd);
    void* base_ = nullptr;     // the mapping as the system returned it (page-aligned)
    size_t map_len_ = 0;       // its length
    MapGuardSlot* slot_ = nullptr;  // the view's entry in the fault handler's list; set with base_
    int fd_ = -1;                   // a duplicate of the file's descriptor, for the size checks
    std::string path_;
    const uint8_t* data_ = empty_byte();
    size_t size_ = 0;
    uint64_t file_offset_ = 0;
    static const uint8_t* empty_byte();
};

// Maps the bytes [offset, offset + length) of the file read-only. The offset need not be page-aligned. An empty
// range gives an empty view without a mapping. A range reaching past the file's current length is the error
// "mapped range end {} exceeds the file length {}" (MapPastEnd::Refuse) or a lost view (MarkLost).
Result<MappedView> map_file_range(const ReadOnlyFile& file, uint64_t offset, uint64_t length,
                                  MapAccess access = MapAccess::Normal, MapPastEnd past_end = MapPastEnd::Refuse);

// Runs read() (which returns a Result or Status) between two checks of the view: a view already lost fails at once
// (no system call), and the full check after the read decides whether what it read can be trusted (a cut inside a
// page leaves that page mapped, zeros past the cut, with no fault). The check after runs whatever read() returned:
// a view that lost bytes explains a failure better than the failure itself.
template <class Read>
auto read_intact(const MappedView& view, Read&& read) -> decltype(read()) {
    if (view.lost()) return view.check_intact().error();
    auto r = read();
    TV_TRY(view.check_intact());
    return r;
}

// read_intact for a read of view bytes that all lie before file position `end` (see check_intact_below).
template <class Read>
auto read_intact_below(const MappedView& view, uint64_t end, Read&& read) -> decltype(read()) {
    if (view.lost()) return view.check_intact().error();
    auto r = read();
    TV_TRY(view.check_intact_below(end));
    return r;
}

// Maps the whole file (its current length).
Result<MappedView> map_whole_file(const ReadOnlyFile& file, MapAccess access = MapAccess::Normal);

}  // namespace tavrel
