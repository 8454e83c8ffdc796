// Decompression of gzip files made of one or more concatenated members (BGZF files are many small members), with
// ISA-L's igzip (several times faster than zlib's inflate) when the build found it, else zlib.
//
// Every member is checked to its end (header, deflate data, CRC and length trailer). The input ending inside a
// member, or before any member, is an error, never an early end of the text; so is anything after the last member
// that is not a further gzip member. A cut between two members leaves only whole members, which a plain gzip file
// cannot tell from a shorter file; a BGZF file can, since it ends with a fixed empty member (the end-of-file block).
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <span>
#include <string>

#include <unistd.h>
#include <zlib.h>

#ifdef TAVREL_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include "io/gfcore/gzip.hpp"
#include "io/gfcore/sites.hpp"

namespace tavrel {

namespace {

constexpr size_t kCompressedBufferBytes = 256 * 1024;

// The gzip header's fixed part (10 bytes) and the extra field's length (2 bytes) come before its subfields.
constexpr size_t kGzipExtraStart = 12;
constexpr uint8_t kGzipFlagExtra = 0x04;

enum class BgzfProbe { NeedMore, Bgzf, NotBgzf };

// Whether the bytes of a file start with a member whose extra field holds the BGZF subfield (SI1 'B', SI2 'C',
// SLEN 2).
BgzfProbe probe_bgzf(std::span<const uint8_t> head) {
    if (head.size() < kGzipExtraStart) return BgzfProbe::NeedMore;
    if (head[0] != 0x1f || head[1] != 0x8b || head[2] != 8 || (head[3] & kGzipFlagExtra) == 0)
        return BgzfProbe::NotBgzf;
    const size_t xlen = head[10] | (size_t{head[11]} << 8);
    if (head.size() < kGzipExtraStart + xlen) return BgzfProbe::NeedMore;
    const size_t end = kGzipExtraStart + xlen;
    for (size_t at = kGzipExtraStart; at + 4 <= end;) {
        const size_t slen = head[at + 2] | (size_t{head[at + 3]} << 8);
        if (head[at] == 'B' && head[at + 1] == 'C' && slen == 2) return BgzfProbe::Bgzf;
        at += 4 + slen;
    }
    return BgzfProbe::NotBgzf;
}

Error gzip_error(std::string_view text) { return io_error(std::string(text)); }

}  // namespace

class GzipStream {
public:
    GzipStream(int fd, InflateBackend backend, std::string_view path)
        : fd_(fd), path_(path), in_(kCompressedBufferBytes) {
#ifdef TAVREL_HAVE_ISAL
        use_isal_ = backend == InflateBackend::Fastest;
#else
        (void)backend;
#endif
    }
    ~GzipStream() {
        if (zlib_ready_) inflateEnd(&zs_);
    }
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    Status init() {
#ifdef TAVREL_HAVE_ISAL
        if (use_isal_) {
            try {
                isal_ = std::make_unique<inflate_state>();
            } catch (const std::bad_alloc&) {
                return memory_error("gzip reader: out of memory");
            }
            isal_inflate_init(isal_.get());
            return ok_status();
        }
#endif
        std::memset(&zs_, 0, sizeof(zs_));
        if (inflateInit2(&zs_, 15 + 16) != Z_OK) return memory_error("gzip reader: out of memory");
        zlib_ready_ = true;
        return ok_status();
    }

    // Up to cap decompressed bytes into out; 0 only at the end of the last member.
    Result<size_t> read(uint8_t* out, size_t cap) {
        cap = std::min<size_t>(cap, UINT32_MAX);
#ifdef TAVREL_HAVE_ISAL
        if (use_isal_) return read_isal(out, cap);
#endif
        return read_zlib(out, cap);
    }

private:
    // Refills the compressed buffer once the decoder has taken all of it; sets in_eof_ at the end of the file.
    Status refill(uint8_t*& next_in, uint32_t& avail_in) {
        for (;;) {
            const ssize_t got = ::read(fd_, in_.data(), in_.size());
            if (got < 0) {
                if (errno == EINTR) continue;
                return io_error(io_error_to_text(errno));
            }
            if (got == 0) in_eof_ = true;
            next_in = in_.data();
            avail_in = static_cast<uint32_t>(got);
            note_input(std::span<const uint8_t>(in_.data(), static_cast<size_t>(got)));
            return ok_status();
        }
    }

    // Keeps what the BGZF test needs from the compressed bytes as they pass: the file's first bytes until its first
    // header is classified, and its last 28 bytes.
    void note_input(std::span<const uint8_t> bytes) {
        if (bgzf_ == BgzfProbe::NeedMore) {
            head_.insert(head_.end(), bytes.begin(), bytes.end());
            bgzf_ = probe_bgzf(head_);
            if (bgzf_ != BgzfProbe::NeedMore) head_ = {};
        }
        const size_t take = std::min(bytes.size(), tail_.size());
        const size_t keep = std::min(tail_len_, tail_.size() - take);
        std::memmove(tail_.data(), tail_.data() + tail_len_ - keep, keep);
        std::memcpy(tail_.data() + keep, bytes.data() + bytes.size() - take, take);
        tail_len_ = keep + take;
    }

    // The result of reaching the end of the input between two members.
    Result<size_t> at_end_of_input() {
        if (!seen_member_) return gzip_error(kMsgGzipTruncated);
        if (bgzf_ == BgzfProbe::Bgzf &&
            (tail_len_ != tail_.size() || std::memcmp(tail_.data(), kBgzfEofBlock.data(), tail_.size()) != 0))
            return io_error(std::string(kMsgBgzfTruncated) + path_text(path_));
        return size_t{0};
    }

#ifdef TAVREL_HAVE_ISAL
    Result<size_t> read_isal(uint8_t* out, size_t cap) {
        inflate_state& st = *isal_;
        for (;;) {
            if (st.avail_in == 0 && !in_eof_) TV_TRY(refill(st.next_in, st.avail_in));
            if (between_members_) {
                if (st.avail_in == 0) return at_end_of_input();
                // A reset clears the input fields; the bytes after the previous member are the next one's.
                uint8_t* next_in = st.next_in;
                const uint32_t avail_in = st.avail_in;
                isal_inflate_reset(&st);
                st.next_in = next_in;
                st.avail_in = avail_in;
                st.crc_flag = ISAL_GZIP;
                between_members_ = false;
                seen_member_ = true;
            }
            st.next_out = out;
            st.avail_out = static_cast<uint32_t>(cap);
            const int rc = isal_inflate(&st);
            const size_t produced = static_cast<size_t>(st.next_out - out);
            if (rc != ISAL_DECOMP_OK) {
                if (rc == ISAL_INVALID_WRAPPER || rc == ISAL_UNSUPPORTED_METHOD) return gzip_error(kMsgGzipBadHeader);
                if (rc == ISAL_INCORRECT_CHECKSUM) return gzip_error(kMsgGzipChecksum);
                return gzip_error(kMsgGzipCorrupt);
            }
            if (st.block_state == ISAL_BLOCK_FINISH) between_members_ = true;
            if (produced > 0) return produced;
            if (between_members_) continue;
            if (st.avail_in == 0 && in_eof_) return gzip_error(kMsgGzipTruncated);
        }
    }
#endif

    Result<size_t> read_zlib(uint8_t* out, size_t cap) {
        for (;;) {
            if (zs_.avail_in == 0 && !in_eof_) {
                uint8_t* next_in = nullptr;
                uint32_t avail_in = 0;
                TV_TRY(refill(next_in, avail_in));
                zs_.next_in = next_in;
                zs_.avail_in = avail_in;
            }
            if (between_members_) {
                if (zs_.avail_in == 0) return at_end_of_input();
                if (inflateReset(&zs_) != Z_OK) return gzip_error(kMsgGzipCorrupt);
                between_members_ = false;
                seen_member_ = true;
            }
            zs_.next_out = out;
            zs_.avail_out = static_cast<uInt>(cap);
            const int rc = inflate(&zs_, Z_NO_FLUSH);
            const size_t produced = static_cast<size_t>(zs_.next_out - out);
            if (rc == Z_STREAM_END) {
                between_members_ = true;
            } else if (rc == Z_DATA_ERROR) {
                const char* m = zs_.msg != nullptr ? zs_.msg : "";
                if (std::strstr(m, "header") != nullptr || std::strstr(m, "method") != nullptr ||
                    std::strstr(m, "flags") != nullptr)
                    return gzip_error(kMsgGzipBadHeader);
                if (std::strstr(m, "check") != nullptr) return gzip_error(kMsgGzipChecksum);
                return gzip_error(kMsgGzipCorrupt);
            } else if (rc == Z_MEM_ERROR) {
                return memory_error("gzip reader: out of memory");
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return gzip_error(kMsgGzipCorrupt);
            }
            if (produced > 0) return produced;
            if (between_members_) continue;
            if (zs_.avail_in == 0 && in_eof_) return gzip_error(kMsgGzipTruncated);
        }
    }

    int fd_;
    std::string path_;
    std::vector<uint8_t> in_;
    BgzfProbe bgzf_ = BgzfProbe::NeedMore;
    std::vector<uint8_t> head_;  // the file's first bytes while bgzf_ is NeedMore
    std::array<uint8_t, kBgzfEofBlock.size()> tail_{};
    size_t tail_len_ = 0;  // bytes of tail_ in use: the last ones read, at most 28
    bool in_eof_ = false;
    bool between_members_ = true;  // before the first member and after each finished one
    bool seen_member_ = false;
    bool use_isal_ = false;
#ifdef TAVREL_HAVE_ISAL
    std::unique_ptr<inflate_state> isal_;
#endif
    z_stream zs_{};
    bool zlib_ready_ = false;
};

void GzipStreamDeleter::operator()(GzipStream* g) const { delete g; }

Result<std::unique_ptr<GzipStream, GzipStreamDeleter>> make_gzip_stream(int fd, InflateBackend backend,
                                                                        std::string_view path) {
    std::unique_ptr<GzipStream, GzipStreamDeleter> g;
    try {
        g.reset(new GzipStream(fd, backend, path));
    } catch (const std::bad_alloc&) {
        return memory_error("gzip reader: out of memory");
    }
    TV_TRY(g->init());
    return g;
}

Result<size_t> gzip_stream_read(GzipStream& g, uint8_t* out, size_t cap) { return g.read(out, cap); }

}  // namespace tavrel
