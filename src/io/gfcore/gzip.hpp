// The gzip decoder behind TextLineReader (internal to the text readers and their tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "io/gfcore/text.hpp"

namespace tavrel {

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
