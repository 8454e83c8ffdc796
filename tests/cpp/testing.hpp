// Helpers shared by the C++ tests: a temporary directory removed at the end of the test, a file writer and reader,
// seeded random bytes, words, floats and normal matrices, and the sanitizer build's flag.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrel::testing {

// True in a build instrumented by AddressSanitizer (tools/sanitize). Its operator new ends the process instead of
// throwing std::bad_alloc, so tests that provoke a failed operator new skip there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
inline constexpr const char* kSkipFailedAllocation = "a failed operator new ends an AddressSanitizer process";

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tavrel_test_XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// n bytes from std::mt19937 seeded with `seed` (one byte per draw).
inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(g());
    return v;
}

// n words from std::mt19937_64 seeded with `seed`.
inline std::vector<uint64_t> random_words(size_t n, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::vector<uint64_t> v(n);
    for (auto& w : v) w = g();
    return v;
}

// n floats uniform in [-1, 1) from std::mt19937 seeded with `seed`.
inline std::vector<float> random_floats(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(g);
    return v;
}

// An r×c row-major matrix of standard normal draws from std::mt19937 seeded with `seed`.
inline std::vector<double> random_matrix(size_t r, size_t c, uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> d;
    std::vector<double> a(r * c);
    for (double& v : a) v = d(g);
    return a;
}

}  // namespace tavrel::testing
