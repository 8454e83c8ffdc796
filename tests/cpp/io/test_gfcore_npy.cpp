// The .npy writer (its Python face is the GRM's .npy output): header layout and a round trip through the reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "io/gfcore/npy.hpp"

using namespace tavrel;
namespace fs = std::filesystem;

namespace {

// Writes float32 .npy headers with write_npy_f32 and checks their bytes. The helper creates a
// unique temporary file and lets the writer fill it. It then reads the whole file back, removes
// it, and passes the returned data offset to the caller. The main test checks the version bytes,
// the little-endian header length and the dictionary text. That text is padded with spaces to a
// 16-byte boundary and ends in a newline; the header is then parsed back. A second test makes the
// write fail on a descriptor opened read-only.
std::vector<uint8_t> write_and_read(uint64_t rows, uint64_t cols, uint64_t* offset) {
    std::string tmpl = (fs::temp_directory_path() / "tavrel_npy_XXXXXX").string();
    const int fd = mkstemp(tmpl.data());
    EXPECT_GE(fd, 0);
    auto r = write_npy_f32(fd, rows, cols);
    ::close(fd);
    EXPECT_TRUE(r.ok());
    *offset = r.ok() ? *r : 0;
    std::ifstream in(tmpl, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(tmpl);
    return bytes;
}

}  // namespace

TEST(NpyWriter, HeaderLayoutAndRoundTrip) {
    struct Case {
        uint64_t rows, cols;
    };
    for (const Case c : {Case{2, 3}, Case{0, 0}, Case{12345, 1}, Case{18446744073709551615ull, 7}}) {
        uint64_t offset = 0;
        std::vector<uint8_t> bytes = write_and_read(c.rows, c.cols, &offset);
        ASSERT_EQ(bytes.size(), offset);
        // The data must start on a 16-byte boundary, so the spaces before the newline vary with
        // the shape text.
        EXPECT_EQ(offset % 16, 0u);
        EXPECT_EQ(bytes[offset - 1], '\n');
        EXPECT_EQ(bytes[6], 1);
        EXPECT_EQ(bytes[7], 0);
        // Bytes 8 and 9 hold the header length after the first ten bytes, low byte first: 80 - 10
        // = 70 for the 2 by 3 case.
        EXPECT_EQ(bytes[8] | (bytes[9] << 8), static_cast<int>(offset - 10));
        const std::string text(bytes.begin() + 10, bytes.end());
        const std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(c.rows) +
                                 ", " + std::to_string(c.cols) + "), }";
        EXPECT_EQ(text.substr(0, dict.size()), dict);
        EXPECT_EQ(text.find_first_not_of(' ', dict.size()), text.size() - 1);
        if (c.rows * c.cols == 0 || c.rows == 12345) {
            // append the values and read the file back
            bytes.resize(offset + 4 * c.rows * c.cols);
            auto layout = parse_npy_f32_header(bytes);
            ASSERT_TRUE(layout.ok()) << layout.error().text();
            EXPECT_EQ(layout->rows, c.rows);
            EXPECT_EQ(layout->cols, c.cols);
            EXPECT_EQ(layout->data_offset, offset);
        }
    }
    uint64_t offset = 0;
    write_and_read(2, 3, &offset);
    EXPECT_EQ(offset, 80u);  // a 59-character dictionary, 10 spaces and the newline
}

TEST(NpyWriter, WriteFailureCarriesTheSystemText) {
    // A descriptor opened read-only on /dev/null makes the write call fail, and the error carries
    // the system's text.
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    auto r = write_npy_f32(fd, 1, 1);
    ::close(fd);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("os error"), std::string::npos) << r.error().text();
}
