// Decompression of gzip files made of one or more concatenated members (BGZF files are many small members), with
// ISA-L's igzip (several times faster than zlib's inflate) when the build found it, else zlib.
//
// Every member is checked to its end (header, deflate data, CRC and length trailer). The input ending inside a
// member, or before any member, is an error, never an early end of the text; so is anything after the last member
// that is not a further gzip member.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <unistd.h>
#include <zlib.h>

#ifdef TAVREL_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include "io/gfcore/gzip.hpp"

namespace tavrel {

namespace {

constexpr size_t kCompressedBufferBytes = 256 * 1024;

Error gzip_error(std::string_view text) { return io_error(std::string(text)); }

}  // namespace

class GzipStream {
public:
    explicit GzipStream(int fd, InflateBackend backend) : fd_(fd), in_(kCompressedBufferBytes) {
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
            return ok_status();
        }
    }

#ifdef TAVREL_HAVE_ISAL
    Result<size_t> read_isal(uint8_t* out, size_t cap) {
        inflate_state& st = *isal_;
        for (;;) {
            if (st.avail_in == 0 && !in_eof_) TV_TRY(refill(st.next_in, st.avail_in));
            if (between_members_) {
                if (st.avail_in == 0) {
                    if (!seen_member_) return gzip_error(kMsgGzipTruncated);
                    return size_t{0};
                }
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
                if (zs_.avail_in == 0) {
                    if (!seen_member_) return gzip_error(kMsgGzipTruncated);
                    return size_t{0};
                }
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
    std::vector<uint8_t> in_;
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

Result<std::unique_ptr<GzipStream, GzipStreamDeleter>> make_gzip_stream(int fd, InflateBackend backend) {
    std::unique_ptr<GzipStream, GzipStreamDeleter> g;
    try {
        g.reset(new GzipStream(fd, backend));
    } catch (const std::bad_alloc&) {
        return memory_error("gzip reader: out of memory");
    }
    TV_TRY(g->init());
    return g;
}

Result<size_t> gzip_stream_read(GzipStream& g, uint8_t* out, size_t cap) { return g.read(out, cap); }

}  // namespace tavrel
