// Gzip output framed as BGZF: the text is cut into blocks of at most kBgzfBlockInputBytes bytes, each compressed
// on its own (DEFLATE, level 6 or the backend's equivalent) into a gzip member whose header carries the extra
// subfield 'B' 'C' with the member's size - 1, and the file ends with the fixed 28-byte empty end-of-file member.
// Every gzip reader reads the members as one text, BGZF tools (bcftools index, tabix) index it, and our own gzip
// reader tells a file cut at a member boundary from a complete one by its missing end-of-file member.
//
// The members are independent, so a batch of blocks is compressed in parallel on a worker pool and written in
// order. The block boundaries depend only on the text and on the flush calls, never on the number of threads, and
// the encoder is deterministic: the file's bytes are the same for every pool size.
//
// The DEFLATE encoder is libdeflate when the build found it, else ISA-L's igzip, else zlib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/pool.hpp"

namespace tavrel {

// Text bytes per block: a block of incompressible text still fits the 64 KiB a member may take.
inline constexpr size_t kBgzfBlockInputBytes = 65280;
// The largest member: its size - 1 is stored in 16 bits.
inline constexpr size_t kBgzfMaxBlockBytes = 65536;
// Full blocks write() collects before it compresses them: about 4 MiB of text.
inline constexpr size_t kBgzfBatchBlocks = 64;

// One complete member holding `text` (at most kBgzfBlockInputBytes bytes) appended to out. Safe to call from
// several threads at once.
void append_bgzf_block(std::span<const uint8_t> text, std::vector<uint8_t>& out);

// Writes BGZF members into a staged file it does not own.
class BgzfWriter {
public:
    // Batches are compressed on `pool` (the default pool for a null reference), or on the calling thread when
    // `parallel` is false.
    explicit BgzfWriter(StagedOutputFile& file, PoolRef pool = PoolRef(), bool parallel = true);
    BgzfWriter(BgzfWriter&&) = delete;

    // Appends text; kBgzfBatchBlocks full blocks are compressed and written as soon as they are held, so the writer
    // keeps at most about that much text.
    Status write(const void* data, size_t n);
    // Where later batches are compressed, as for the constructor.
    void set_pool(PoolRef pool, bool parallel) {
        pool_ = std::move(pool);
        parallel_ = parallel;
    }
    // Appends the pieces (read in place during the call) and compresses and writes every full block at once.
    Status write_and_compress(std::span<const std::string_view> pieces);
    // Compresses and writes all the text held, the last block possibly short: everything written so far is in
    // complete members in the file, but without the end-of-file member, which a BGZF reader reports as a cut file.
    Status flush();
    // flush, then the end-of-file member. Later calls do nothing.
    Status finish();

private:
    Status compress_text(std::span<const std::string_view> pieces, bool all);
    StagedOutputFile& file_;
    PoolRef pool_;
    bool parallel_ = true;
    bool finished_ = false;
    std::vector<uint8_t> pending_;  // text not yet compressed
    std::vector<std::vector<uint8_t>> members_;  // one per block of a batch, reused
    std::vector<uint8_t> batch_out_;
};

}  // namespace tavrel
