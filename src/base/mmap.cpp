/*
 * Read-only file access, and memory-mapped views that stay readable when the file shrinks under
 * them. ReadOnlyFile opens a non-directory file and reads at offsets. map_file_range maps a
 * page-aligned range, duplicates the descriptor so the view can outlive the file object, and
 * registers the view's address range in a lock-free slot list. A process-wide SIGBUS handler,
 * installed on the first map, finds the slot covering a faulting address, replaces the rest of
 * that view with zero pages and marks it lost. check_intact and check_intact_below then turn that
 * loss, or a smaller file, into a RuntimeError.
 */
#include "base/mmap.hpp"

#include "base/files.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel {

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& o) noexcept {
    if (this != &o) {
        // Closing first keeps the target's own descriptor from leaking when it is overwritten.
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
    // Opening a directory read-only succeeds, so directories are refused here with the system's
    // EISDIR text.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return io_error(io_error_to_text(EISDIR));
    }
    ReadOnlyFile f;
    f.fd_ = fd;
    f.path_ = path;
    return f;
}

// Asked of fstat at each call, so it gives the current size, not the size at open.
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

// ---- the fault guard ---------------------------------------------------------------------------------------------

// One live view in the list the SIGBUS handler walks: its page range [begin, end), begin 0 when the slot is free.
// Slots are reused and never freed, so the handler can walk the list at any moment without a lock; `next` is set
// before a slot is published and never changes.
struct MapGuardSlot {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    // Set by the handler, by mark_lost, or at claim time when the mapped range already extends
    // past the file's end.
    std::atomic<bool> lost{false};
    std::atomic<bool> used{false};
    MapGuardSlot* next = nullptr;
};

namespace {

// Head of the slot list; slots are only ever pushed at the head.
std::atomic<MapGuardSlot*> g_guard_slots{nullptr};
std::once_flag g_guard_installed;
struct sigaction g_previous_sigbus;  // written once, before the handler is installed
// Replaced by the real page size when the guard is installed; the handler rounds fault addresses
// with it.
uintptr_t g_page_size = 4096;

uintptr_t system_page_size() {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<uintptr_t>(p) : uintptr_t{4096};
}

// Only async-signal-safe calls here: atomic loads and stores, mmap (a plain system call), sigaction, raise.
void on_sigbus(int sig, siginfo_t* info, void* context) {
    // mmap in the handler may change errno, and the interrupted code may be reading it, so errno
    // is restored on every return.
    const int saved_errno = errno;
    const uintptr_t addr = reinterpret_cast<uintptr_t>(info->si_addr);
    for (MapGuardSlot* s = g_guard_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
        const uintptr_t begin = s->begin.load(std::memory_order_acquire);
        const uintptr_t end = s->end.load(std::memory_order_acquire);
        // A begin of 0 marks a free slot; other slots match only addresses inside [begin, end).
        if (begin == 0 || addr < begin || addr >= end) continue;
        // The file ends before this page, so every later page of the view is gone too: one mapping replaces them
        // all and the faulting read runs again on zeros.
        const uintptr_t from = addr - addr % g_page_size;
        // Example: with 4096-byte pages, a fault at 0x10123 maps zeros from 0x10000 to the view's
        // end, replacing the file pages there.
        void* zero = ::mmap(reinterpret_cast<void*>(from), end - from, PROT_READ,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        // Without the zero mapping the fault cannot be absorbed, so it goes on to the handler that
        // was there before.
        if (zero == MAP_FAILED) break;
        s->lost.store(true, std::memory_order_release);
        errno = saved_errno;
        return;
    }
    errno = saved_errno;
    const struct sigaction& prev = g_previous_sigbus;
    // Chains to the earlier handler in whichever form it was registered (three-argument or
    // one-argument).
    if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
        prev.sa_sigaction(sig, info, context);
    } else if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
    } else {
        // No handler before this one: the signal ends the process as it would have without the guard.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(sig, &dfl, nullptr);
        ::raise(sig);
    }
}

void install_fault_guard() {
    // call_once keeps the earlier disposition recorded once; a second install would record this
    // handler as its own predecessor.
    std::call_once(g_guard_installed, [] {
        g_page_size = system_page_size();
        struct sigaction sa {};
        sa.sa_sigaction = on_sigbus;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGBUS, &sa, &g_previous_sigbus);
    });
}

// Reuses the first free slot, else pushes a new one; the range is stored last so the handler never
// sees a half-filled slot.
MapGuardSlot* claim_guard_slot(uintptr_t begin, uintptr_t end, bool lost) {
    install_fault_guard();
    MapGuardSlot* slot = nullptr;
    for (MapGuardSlot* s = g_guard_slots.load(std::memory_order_acquire); s != nullptr && slot == nullptr;
         s = s->next) {
        bool free = false;
        // The compare-exchange on `used` keeps two threads from claiming the same slot.
        if (s->used.compare_exchange_strong(free, true, std::memory_order_acq_rel)) slot = s;
    }
    if (slot == nullptr) {
        slot = new MapGuardSlot;
        slot->used.store(true, std::memory_order_relaxed);
        MapGuardSlot* head = g_guard_slots.load(std::memory_order_relaxed);
        do {
            slot->next = head;
        } while (!g_guard_slots.compare_exchange_weak(head, slot, std::memory_order_release,
                                                      std::memory_order_relaxed));
    }
    // `end` is stored before `begin` is released, so a handler that reads a nonzero begin also
    // sees its matching end.
    slot->lost.store(lost, std::memory_order_relaxed);
    slot->end.store(end, std::memory_order_relaxed);
    slot->begin.store(begin, std::memory_order_release);
    return slot;
}

void release_guard_slot(MapGuardSlot* slot) {
    // Clearing begin first makes the handler skip the slot before end changes; `used` is cleared
    // last so reuse comes only after.
    slot->begin.store(0, std::memory_order_release);
    slot->end.store(0, std::memory_order_relaxed);
    slot->used.store(false, std::memory_order_release);
}

}  // namespace

// ---- views ---------------------------------------------------------------------------------------------------------

const uint8_t* MappedView::empty_byte() {
    // Empty views point data_ at this byte, so data_ is never null.
    static const uint8_t zero = 0;
    return &zero;
}

MappedView::MappedView(MappedView&& o) noexcept
    : base_(std::exchange(o.base_, nullptr)),
      map_len_(std::exchange(o.map_len_, 0)),
      slot_(std::exchange(o.slot_, nullptr)),
      fd_(std::exchange(o.fd_, -1)),
      path_(std::move(o.path_)),
      data_(std::exchange(o.data_, empty_byte())),
      size_(std::exchange(o.size_, 0)),
      file_offset_(std::exchange(o.file_offset_, 0)) {}

MappedView& MappedView::operator=(MappedView&& o) noexcept {
    if (this != &o) {
        reset();
        base_ = std::exchange(o.base_, nullptr);
        map_len_ = std::exchange(o.map_len_, 0);
        slot_ = std::exchange(o.slot_, nullptr);
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::move(o.path_);
        data_ = std::exchange(o.data_, empty_byte());
        size_ = std::exchange(o.size_, 0);
        file_offset_ = std::exchange(o.file_offset_, 0);
    }
    return *this;
}

void MappedView::reset() {
    // The slot is released before munmap: otherwise another mapping could take those addresses and
    // the handler would overwrite it with zeros.
    if (slot_ != nullptr) release_guard_slot(slot_);
    if (base_ != nullptr) ::munmap(base_, map_len_);
    if (fd_ >= 0) ::close(fd_);
    base_ = nullptr;
    map_len_ = 0;
    slot_ = nullptr;
    fd_ = -1;
    path_.clear();
    data_ = empty_byte();
    size_ = 0;
    file_offset_ = 0;
}

bool MappedView::lost() const { return slot_ != nullptr && slot_->lost.load(std::memory_order_acquire); }

void MappedView::mark_lost() {
    if (slot_ != nullptr) slot_->lost.store(true, std::memory_order_release);
}

// Views without a slot (empty ones) always pass. Otherwise the file must still reach the view's
// end: offset 100 and size 50 need at least 150 bytes.
Status MappedView::check_intact() const {
    if (slot_ == nullptr) return ok_status();
    if (!lost()) {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return runtime_error(path_ + ": " + io_error_to_text(errno));
        if (static_cast<uint64_t>(st.st_size) >= file_offset_ + size_) return ok_status();
    }
    return runtime_error(path_ + std::string(kMsgChangedSize));
}

Status MappedView::check_intact_below(uint64_t end) const {
    if (slot_ == nullptr) return ok_status();
    // Mappings start at a page-aligned file offset, so file pages and memory pages share their boundaries.
    const uint64_t last_page = (file_offset_ + size_ - 1) / g_page_size * g_page_size;
    // The probe runs only when the last page begins inside the view. Reading one byte there makes
    // a shrink visible: if the file no longer reaches that page, the handler zeroes it and sets
    // lost.
    if (end <= last_page && last_page >= file_offset_ && !lost()) {
        (void)*static_cast<const volatile uint8_t*>(data_ + (last_page - file_offset_));
        if (!lost()) return ok_status();
    }
    // Otherwise, or after a loss, the fstat size test decides.
    return check_intact();
}

Result<MappedView> map_file_range(const ReadOnlyFile& file, uint64_t offset, uint64_t length, MapAccess access,
                                  MapPastEnd past_end) {
    MappedView v;
    v.file_offset_ = offset;
    // A zero length maps nothing and claims no slot, so the view is always intact.
    if (length == 0) return v;
    TV_ASSIGN(const uint64_t file_len, file.length());
    uint64_t end;
    const bool overflow = __builtin_add_overflow(offset, length, &end);
    // Under MapPastEnd::Refuse, a range past the end is an IO error. Otherwise it is mapped, and
    // its pages beyond the end read as zeros once touched.
    if (overflow || (end > file_len && past_end == MapPastEnd::Refuse))
        return io_error("mapped range end " + (overflow ? std::string("(overflow)") : std::to_string(end)) +
                        " exceeds the file length " + std::to_string(file_len));
    static const uint64_t page = system_page_size();
    // Example: 4096-byte pages and offset 10000 give aligned 8192 and lead 1808, so 1808 extra
    // bytes are mapped before the data.
    const uint64_t aligned = offset - offset % page;
    const uint64_t lead = offset - aligned;
    // length + lead must fit in size_t for mmap.
    if (length > SIZE_MAX - lead) return io_error(io_error_to_text(ENOMEM));
    const size_t map_len = static_cast<size_t>(length + lead);
    void* base = ::mmap(nullptr, map_len, PROT_READ, MAP_PRIVATE, file.fd(), static_cast<off_t>(aligned));
    if (base == MAP_FAILED) return io_error(io_error_to_text(errno));
    // The duplicate descriptor lets check_intact call fstat after the ReadOnlyFile has been
    // closed.
    const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        const int e = errno;
        ::munmap(base, map_len);
        return io_error(io_error_to_text(e));
    }
    // The access hint is only advice; its result is ignored.
    if (access == MapAccess::Sequential) (void)::madvise(base, map_len, MADV_SEQUENTIAL);
    else if (access == MapAccess::Random) (void)::madvise(base, map_len, MADV_RANDOM);
    v.base_ = base;
    v.map_len_ = map_len;
    v.fd_ = fd;
    v.path_ = file.path();
    const uintptr_t first = reinterpret_cast<uintptr_t>(base);
    // The guarded range is rounded up to whole pages, as faults in the tail of the last page
    // belong to this mapping. The view starts out lost when it already reaches past the file's
    // end.
    v.slot_ = claim_guard_slot(first, first + (map_len + page - 1) / page * page, end > file_len);
    v.data_ = static_cast<const uint8_t*>(base) + lead;
    v.size_ = static_cast<size_t>(length);
    return v;
}

// An empty file gives an empty view, with no mapping.
Result<MappedView> map_whole_file(const ReadOnlyFile& file, MapAccess access) {
    TV_ASSIGN(const uint64_t len, file.length());
    return map_file_range(file, 0, len, access);
}

}  // namespace tavrel
