// The gzip decoder behind TextLineReader (internal to the text readers and their tests).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "io/gfcore/text.hpp"

namespace tavrel {

// The end-of-file block of a BGZF file: an empty member with the BC field, its data an empty fixed-Huffman block.
// Readers compare the last 28 bytes of a BGZF file with it byte for byte.
inline constexpr std::array<uint8_t, 28> kBgzfEofBlock = {0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
                                                          0x06, 0x00, 0x42, 0x43, 0x02, 0x00, 0x1b, 0x00, 0x03, 0x00,
                                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// A decoder reading the compressed bytes from fd (owned by the caller, read sequentially from its position, which
// is the start of the first member); `path` names the file in messages.
Result<std::unique_ptr<GzipStream, GzipStreamDeleter>> make_gzip_stream(int fd, InflateBackend backend,
                                                                        std::string_view path);

// Up to cap decompressed bytes into out; 0 only after the last member ended cleanly at the end of the file, which
// for BGZF input (a first member with the "BC" extra field) must end with the end-of-file block.
// Errors (IOError): the system's read error, "invalid gzip header", "corrupt deflate stream",
// "gzip checksum mismatch", "unexpected end of gzip stream", "BGZF file truncated (no end-of-file block): <path>".
Result<size_t> gzip_stream_read(GzipStream& g, uint8_t* out, size_t cap);

}  // namespace tavrel
