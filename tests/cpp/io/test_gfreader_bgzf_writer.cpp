// The BGZF writer: members that fit their 16-bit size field also for text the encoder cannot shrink, and files
// whose bytes do not depend on where or on how many threads the blocks were compressed.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/pool.hpp"
#include "io/gfcore/gzip.hpp"
#include "io/gfreader/bgzf_writer.hpp"
#include "testing.hpp"

namespace tavrel {
namespace {

using tavrel::testing::random_bytes;
using tavrel::testing::read_file;
using tavrel::testing::TempDir;

// The texts of the members of a BGZF file, each inflated on its own (zlib checks its CRC and length); the member
// size field must match. The last text is the end-of-file member's.
std::vector<std::string> member_texts(const std::string& file) {
    std::vector<std::string> texts;
    size_t at = 0;
    while (at < file.size()) {
        EXPECT_GE(file.size() - at, 18u);
        EXPECT_EQ(file.compare(at + 12, 2, "BC"), 0) << at;
        const size_t size = 1 + (static_cast<uint8_t>(file[at + 16]) | static_cast<uint8_t>(file[at + 17]) << 8);
        EXPECT_LE(at + size, file.size());
        z_stream z{};
        EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
        std::string out(kBgzfBlockInputBytes + 1, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data() + at));
        z.avail_in = static_cast<uInt>(size);
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << "member at " << at;
        EXPECT_EQ(z.avail_in, 0u);  // the member ends where its size field says
        out.resize(z.total_out);
        inflateEnd(&z);
        texts.push_back(out);
        at += size;
    }
    return texts;
}

std::string text_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(BgzfWriter, IncompressibleBlockFitsItsMember) {
    const std::vector<uint8_t> text = random_bytes(kBgzfBlockInputBytes, 3);
    std::vector<uint8_t> member;
    append_bgzf_block(text, member);
    ASSERT_LE(member.size(), kBgzfMaxBlockBytes);
    const auto texts = member_texts(text_of(member));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], text_of(text));
}

// The same text (with a flush in the middle) through serial compression, pools of 1 and 3 workers and the default
// pool, written in pieces or handed over in place, gives the same file: full blocks, a short block at the flush, the
// end-of-file member.
TEST(BgzfWriter, FileBytesDoNotDependOnThePool) {
    TempDir dir;
    // Compressible text with incompressible stretches, over several batches.
    std::string text;
    for (int k = 0; text.size() < 9 * kBgzfBatchBlocks * kBgzfBlockInputBytes / 4; ++k) {
        text += "1\t" + std::to_string(1000 + k) + "\t.\tA\tG\t.\tPASS\t.\tGT\t0/1\t1/1\t./.\t0/0\n";
        if (k % 5000 == 0) text += text_of(random_bytes(70000, static_cast<uint32_t>(k)));
    }
    const size_t flush_at = 1234567;
    struct Setup {
        PoolRef pool;
        bool parallel;
        bool in_place;
    };
    std::vector<Setup> setups = {{PoolRef(), false, false}, {PoolRef(), true, false}, {PoolRef(), true, true},
                                 {PoolRef(), false, true}};
    for (const uint64_t n : {1u, 3u}) {
        auto pool = fresh_thread_pool(n);
        ASSERT_TRUE(pool.ok());
        setups.push_back({*pool, true, false});
    }
    std::string first;
    for (size_t s = 0; s < setups.size(); ++s) {
        const std::string path = dir.file("x" + std::to_string(s) + ".gz");
        auto file = StagedOutputFile::create(path);
        ASSERT_TRUE(file.ok());
        {
            BgzfWriter w(*file, setups[s].pool, setups[s].parallel);
            // Uneven pieces, so that blocks are filled across writes; in place, seven pieces at a time and an empty
            // one.
            std::vector<std::string_view> pieces;
            for (size_t at = 0; at < text.size();) {
                const size_t rest = at < flush_at ? flush_at - at : text.size() - at;
                const size_t piece = std::min<size_t>(rest, 40000 + at % 977);
                if (setups[s].in_place) {
                    pieces.emplace_back(text.data() + at, piece);
                    if (pieces.size() == 7) {
                        pieces.emplace_back();
                        ASSERT_TRUE(w.write_and_compress(pieces).ok());
                        pieces.clear();
                    }
                } else {
                    ASSERT_TRUE(w.write(text.data() + at, piece).ok());
                }
                at += piece;
                if (at == flush_at || at == text.size()) {
                    ASSERT_TRUE(w.write_and_compress(pieces).ok());
                    pieces.clear();
                }
                if (at == flush_at) ASSERT_TRUE(w.flush().ok());
            }
            ASSERT_TRUE(w.finish().ok());
            ASSERT_TRUE(w.finish().ok());  // a second finish writes nothing
        }
        ASSERT_TRUE(file->commit().ok());
        const std::string bytes = read_file(path);
        if (s == 0) {
            first = bytes;
            const auto texts = member_texts(bytes);
            std::string joined;
            size_t short_blocks = 0;
            for (size_t i = 0; i + 1 < texts.size(); ++i) {
                joined += texts[i];
                short_blocks += texts[i].size() < kBgzfBlockInputBytes;
            }
            EXPECT_EQ(joined, text);
            EXPECT_EQ(short_blocks, 2u);  // the flush and the end
            EXPECT_EQ(bytes.substr(bytes.size() - kBgzfEofBlock.size()),
                      std::string(kBgzfEofBlock.begin(), kBgzfEofBlock.end()));
        } else {
            EXPECT_EQ(bytes, first) << "setup " << s;
        }
    }
}

}  // namespace
}  // namespace tavrel
