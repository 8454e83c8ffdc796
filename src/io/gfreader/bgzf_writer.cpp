#include "io/gfreader/bgzf_writer.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "io/gfcore/gzip.hpp"

#if defined(TAVREL_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#elif defined(TAVREL_HAVE_ISAL)
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#else
#include <zlib.h>
#endif

namespace tavrel {

namespace {

// The member header: gzip magic, DEFLATE, FLG.FEXTRA, MTIME 0, XFL 0, OS 255, XLEN 6, then the subfield 'B' 'C'
// of length 2 whose value (the member's size - 1) is filled in per member.
constexpr uint8_t kMemberHeader[18] = {0x1F, 0x8B, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0xFF, 0x06, 0x00, 0x42, 0x43, 0x02, 0x00, 0x00, 0x00};
constexpr size_t kMemberTrailer = 8;  // CRC-32 and input size, little-endian
constexpr size_t kMaxDeflateBytes = kBgzfMaxBlockBytes - sizeof kMemberHeader - kMemberTrailer;
constexpr int kDeflateLevel = 6;

static_assert(kBgzfBlockInputBytes + 5 <= kMaxDeflateBytes, "a stored block must fit a member");

void put_le16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One final stored DEFLATE block (BFINAL 1, BTYPE 00), for text the encoder cannot shrink into a member.
size_t store_block(std::span<const uint8_t> text, uint8_t* out) {
    const auto n = static_cast<uint32_t>(text.size());
    out[0] = 0x01;
    put_le16(out + 1, n);
    put_le16(out + 3, ~n & 0xFFFFu);
    if (n > 0) std::memcpy(out + 5, text.data(), n);
    return 5 + n;
}

#if defined(TAVREL_HAVE_LIBDEFLATE)

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Raw DEFLATE of text into out (capacity cap); 0 when it does not fit.
size_t deflate_into(std::span<const uint8_t> text, uint8_t* out, size_t cap) {
    thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(
        libdeflate_alloc_compressor(kDeflateLevel));
    if (!c) throw std::bad_alloc();
    return libdeflate_deflate_compress(c.get(), text.data(), text.size(), out, cap);
}

uint32_t crc32_of(std::span<const uint8_t> text) { return libdeflate_crc32(0, text.data(), text.size()); }

#elif defined(TAVREL_HAVE_ISAL)

// ISA-L's strongest level, the nearest it has to zlib's level 6.
size_t deflate_into(std::span<const uint8_t> text, uint8_t* out, size_t cap) {
    thread_local std::vector<uint8_t> level_buf(ISAL_DEF_LVL3_DEFAULT);
    isal_zstream s;
    isal_deflate_stateless_init(&s);
    s.level = 3;
    s.level_buf = level_buf.data();
    s.level_buf_size = static_cast<uint32_t>(level_buf.size());
    s.gzip_flag = IGZIP_DEFLATE;
    s.flush = NO_FLUSH;
    s.end_of_stream = 1;
    s.next_in = const_cast<uint8_t*>(text.data());
    s.avail_in = static_cast<uint32_t>(text.size());
    s.next_out = out;
    s.avail_out = static_cast<uint32_t>(cap);
    if (isal_deflate_stateless(&s) != COMP_OK) return 0;
    return s.total_out;
}

uint32_t crc32_of(std::span<const uint8_t> text) { return crc32_gzip_refl(0, text.data(), text.size()); }

#else

struct ZlibDeflater {
    z_stream z{};
    ZlibDeflater() {
        if (deflateInit2(&z, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            internal_failure("zlib deflateInit2 failed");
    }
    ~ZlibDeflater() { deflateEnd(&z); }
};

size_t deflate_into(std::span<const uint8_t> text, uint8_t* out, size_t cap) {
    thread_local ZlibDeflater d;
    z_stream& z = d.z;
    if (deflateReset(&z) != Z_OK) internal_failure("zlib deflateReset failed");
    z.next_in = const_cast<Bytef*>(text.data());
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = out;
    z.avail_out = static_cast<uInt>(cap);
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) return 0;
    return cap - z.avail_out;
}

uint32_t crc32_of(std::span<const uint8_t> text) {
    return static_cast<uint32_t>(crc32(0L, text.data(), static_cast<uInt>(text.size())));
}

#endif

}  // namespace

void append_bgzf_block(std::span<const uint8_t> text, std::vector<uint8_t>& out) {
    if (text.size() > kBgzfBlockInputBytes) internal_failure("BGZF block of more than 65280 bytes");
    // Built in a scratch buffer of the largest member size, so that out grows by the member's own size only.
    thread_local std::vector<uint8_t> scratch(kBgzfMaxBlockBytes);
    uint8_t* m = scratch.data();
    std::memcpy(m, kMemberHeader, sizeof kMemberHeader);
    uint8_t* body = m + sizeof kMemberHeader;
    size_t n = deflate_into(text, body, kMaxDeflateBytes);
    if (n == 0) n = store_block(text, body);
    uint8_t* trailer = body + n;
    put_le32(trailer, crc32_of(text));
    put_le32(trailer + 4, static_cast<uint32_t>(text.size()));
    const size_t size = sizeof kMemberHeader + n + kMemberTrailer;
    put_le16(m + 16, static_cast<uint32_t>(size - 1));
    out.insert(out.end(), m, m + size);
}

BgzfWriter::BgzfWriter(StagedOutputFile& file, PoolRef pool, bool parallel)
    : file_(file), pool_(std::move(pool)), parallel_(parallel) {}

Status BgzfWriter::write(const void* data, size_t n) {
    if (n == 0) return ok_status();
    const auto* p = static_cast<const uint8_t*>(data);
    pending_.insert(pending_.end(), p, p + n);
    if (pending_.size() >= kBgzfBatchBlocks * kBgzfBlockInputBytes) return compress_text({}, false);
    return ok_status();
}

Status BgzfWriter::write_and_compress(std::span<const std::string_view> pieces) {
    return compress_text(pieces, false);
}

Status BgzfWriter::flush() { return compress_text({}, true); }

Status BgzfWriter::finish() {
    if (finished_) return ok_status();
    finished_ = true;
    TV_TRY(flush());
    return file_.write_all(kBgzfEofBlock.data(), kBgzfEofBlock.size());
}

// The text is the pending text followed by the pieces. Its full blocks (with `all`, also the short last one) are
// compressed in one parallel loop, each read in place when it lies within one piece, and written in order with one
// write; the rest becomes the pending text.
Status BgzfWriter::compress_text(std::span<const std::string_view> pieces, bool all) {
    std::vector<std::span<const uint8_t>> parts;
    if (!pending_.empty()) parts.emplace_back(pending_.data(), pending_.size());
    for (const std::string_view p : pieces)
        if (!p.empty()) parts.emplace_back(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    std::vector<size_t> starts(parts.size() + 1, 0);  // offset of each part in the text, then the text's length
    for (size_t k = 0; k < parts.size(); ++k) starts[k + 1] = starts[k] + parts[k].size();
    const size_t total = starts.back();
    const size_t n_bytes = all ? total : total / kBgzfBlockInputBytes * kBgzfBlockInputBytes;
    const size_t n_blocks = (n_bytes + kBgzfBlockInputBytes - 1) / kBgzfBlockInputBytes;

    // Copies the text [lo, hi) into dst.
    auto gather = [&](size_t lo, size_t hi, uint8_t* dst) {
        size_t k = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), lo) - starts.begin()) - 1;
        while (lo < hi) {
            const size_t take = std::min(hi, starts[k + 1]) - lo;
            std::memcpy(dst, parts[k].data() + (lo - starts[k]), take);
            dst += take;
            lo += take;
            ++k;
        }
    };
    if (members_.size() < n_blocks) members_.resize(n_blocks);
    auto one = [&](size_t i) {
        const size_t lo = i * kBgzfBlockInputBytes;
        const size_t hi = std::min(n_bytes, lo + kBgzfBlockInputBytes);
        const size_t k = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), lo) - starts.begin()) - 1;
        members_[i].clear();
        if (hi <= starts[k + 1]) {
            append_bgzf_block(parts[k].subspan(lo - starts[k], hi - lo), members_[i]);
        } else {
            thread_local std::vector<uint8_t> block(kBgzfBlockInputBytes);
            gather(lo, hi, block.data());
            append_bgzf_block(std::span<const uint8_t>(block.data(), hi - lo), members_[i]);
        }
    };
    if (parallel_ && n_blocks > 1) {
        run_in_pool(pool_, [&] { parallel_tasks(n_blocks, one); });
    } else {
        for (size_t i = 0; i < n_blocks; ++i) one(i);
    }
    batch_out_.clear();
    for (size_t i = 0; i < n_blocks; ++i) batch_out_.insert(batch_out_.end(), members_[i].begin(), members_[i].end());
    // The text is consumed whether or not the write succeeds: a failed write is not repeated by a later call.
    if (pieces.empty()) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n_bytes));
    } else {
        std::vector<uint8_t> rest(total - n_bytes);
        gather(n_bytes, total, rest.data());
        pending_.swap(rest);
    }
    return file_.write_all(batch_out_.data(), batch_out_.size());
}

}  // namespace tavrel
