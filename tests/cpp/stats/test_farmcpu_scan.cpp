// The FarmCPU scan pieces that no Python entry reaches on their own: the design matrix, the X'X pseudo-inverse, the
// packed scan and the column decoders. Their check texts and orders are tested here; their numbers are compared with
// NumPy / statsmodels by tests/stats/test_farmcpu_scan.py through the bridge test below, which runs one operation on
// arrays that the Python test writes into a directory (and is skipped when no directory is named).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "math/farmcpu/decode.hpp"
#include "math/farmcpu/design.hpp"
#include "math/linalg/linalg.hpp"
#include "stats/assoc/scan.hpp"
#include "stats/assoc/write.hpp"
#include "testing.hpp"

using namespace tavrel;

namespace {

// Collapses a Result into "ok" or its error text, so each check compares a single string whatever
// the outcome.
template <class T>
std::string error_text(const Result<T>& r) {
    return r.ok() ? "ok" : r.error().text();
}

// Three markers of five samples: one packed byte pair per row.
struct Packed3 {
    // Two bytes per marker over six bytes make three packed rows, with one flip flag and one
    // frequency per row. The third frequency is NaN, so the design test can show how missing calls
    // meet an unknown frequency.
    std::vector<uint8_t> packed = {0x1B, 0x02, 0xE4, 0x01, 0x55, 0x00};
    std::vector<uint64_t> samples = {0, 1, 2, 3, 4};
    bool flip[3] = {false, true, false};
    float maf[3] = {0.25f, 0.5f, std::numeric_limits<float>::quiet_NaN()};
    // The returned source holds spans into this struct's arrays, so the Packed3 must outlive it.
    // Its row lookup starts as std::nullopt.
    PackedMarkerSource source() const {
        return PackedMarkerSource{packed, 2, std::nullopt, samples, std::span<const bool>(flip, 3),
                                  std::span<const float>(maf, 3)};
    }
};

}  // namespace

TEST(FarmcpuDecode, ChecksComeInTheirOrderPerMarker) {
    Packed3 p;
    PackedMarkerSource s = p.source();
    // The lookup maps position 1 to packed row 3, which lies past the three packed rows.
    const std::vector<uint64_t> lookup = {0, 3};
    s.row_lookup = std::span<const uint64_t>(lookup);
    // The metadata bound comes first, even where the lookup would not reach.
    EXPECT_EQ(error_text(decode_packed_columns_f64(s, std::vector<uint64_t>{3})),
              "row metadata index out of bounds in packed decode: idx=3, row_flip=3, row_maf=3");
    // Index 2 passes the metadata bound of three entries but is past the two-entry lookup.
    EXPECT_EQ(error_text(decode_packed_columns_f64(s, std::vector<uint64_t>{0, 2})),
              "packed row lookup index out of bounds in packed decode: idx=2, lookup_len=2");
    // The looked-up row is named, not the position.
    EXPECT_EQ(error_text(decode_packed_columns_f64(s, std::vector<uint64_t>{1})),
              "packed row index out of bounds in packed decode: idx=3, packed_rows=3");
    // With no sample the marker checks still run.
    s.sample_idx = {};
    // Clearing sample_idx leaves the marker index checks in force.
    EXPECT_EQ(error_text(decode_packed_columns_f64(s, std::vector<uint64_t>{1})),
              "packed row index out of bounds in packed decode: idx=3, packed_rows=3");
    // A width of zero is refused before any length check; with a width of 4, the six bytes are not
    // a multiple.
    s.bytes_per_snp = 0;
    EXPECT_EQ(error_text(decode_packed_columns_f64(s, {})), "invalid bytes_per_snp=0 in packed decode");
    s.bytes_per_snp = 4;
    EXPECT_EQ(error_text(decode_packed_columns_f64(s, {})),
              "packed length is not divisible by bytes_per_snp in packed decode");
    // A width of 3 divides six bytes into two rows, and a request for no markers succeeds with an
    // empty result.
    s.bytes_per_snp = 3;
    const auto empty = decode_packed_columns_f64(s, {});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST(FarmcpuDesign, BaseShapeAndDecoderErrorsPassThrough) {
    Packed3 p;
    const std::vector<double> x0(9, 1.0);
    // Nine values cannot form a 5 × 2 base matrix.
    EXPECT_EQ(error_text(build_design_matrix(x0, 5, 2, {}, p.source())), "base X shape mismatch");
    EXPECT_EQ(error_text(build_design_matrix(std::vector<double>(5, 1.0), 5, 1, std::vector<uint64_t>{7},
                                             p.source())),
              "row metadata index out of bounds in packed decode: idx=7, row_flip=3, row_maf=3");
    // Row r of the result is [base column, marker 2, marker 0] at stride 3. The base columns come
    // first and the requested markers follow in the order given.
    const auto x = build_design_matrix(std::vector<double>(5, 1.0), 5, 1, std::vector<uint64_t>{2, 0}, p.source());
    ASSERT_TRUE(x.ok());
    // Marker 2 is missing in samples 0 to 3 and its frequency is NaN: those calls give 0, not NaN.
    for (size_t r = 0; r < 5; ++r) {
        EXPECT_EQ((*x)[r * 3], 1.0);
        EXPECT_EQ((*x)[r * 3 + 1], 0.0);
    }
    // Marker 0, sample 2: missing, 2·0.25.
    EXPECT_EQ((*x)[2 * 3 + 2], 0.5);
}

TEST(FarmcpuDesign, PseudoInverseOfEmptyAndNonFiniteMatrices) {
    // A q of 0 yields an empty inverse rather than an error.
    const auto empty = xtx_pseudo_inverse({}, 0);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    // A NaN in X'X reaches no LAPACK routine and ends as NaN in the result.
    const std::vector<double> a = {1.0, std::nan(""), std::nan(""), 1.0};
    // The 2 × 2 input holds NaN off the diagonal.
    const auto inv = xtx_pseudo_inverse(a, 2);
    ASSERT_TRUE(inv.ok());
    EXPECT_TRUE(std::isnan((*inv)[0]));
}

// Each step changes one argument from a passing call and expects the message of the first failing
// check, so these expectations pin down the order of the scan's checks.
TEST(FarmcpuScan, ArgumentChecksInOrder) {
    Packed3 p;
    const std::vector<double> y = {1, 2, 3, 4, 5};
    const std::vector<double> x(5, 1.0), ixx = {0.2};
    PackedMarkerSource s = p.source();
    EXPECT_EQ(error_text(packed_assoc_scan({}, x, ixx, s, 5, 0)), "empty y");
    // Four sample indices do not match five phenotype values.
    s.sample_idx = std::span<const uint64_t>(p.samples).first(4);
    EXPECT_EQ(error_text(packed_assoc_scan(y, x, ixx, s, 5, 0)), "sample_idx length mismatch");
    s = p.source();
    EXPECT_EQ(error_text(packed_assoc_scan(y, x, ixx, s, 0, 0)), "n_samples must be > 0");
    s.bytes_per_snp = 0;
    EXPECT_EQ(error_text(packed_assoc_scan(y, x, ixx, s, 5, 0)), "invalid packed shape");
    s.bytes_per_snp = 4;
    EXPECT_EQ(error_text(packed_assoc_scan(y, x, ixx, s, 5, 0)), "packed length is not divisible by bytes_per_snp");
    s = p.source();
    const std::vector<uint64_t> lookup = {0, 1};
    // With a two-entry lookup, the three-entry flip and frequency arrays no longer agree in
    // length, and the scan reports it.
    s.row_lookup = std::span<const uint64_t>(lookup);
    EXPECT_EQ(error_text(packed_assoc_scan(y, x, ixx, s, 5, 0)), "row_flip/row_maf length mismatch");
    s = p.source();
    // X must be n × q; seven values are not a multiple of n = 5.
    EXPECT_EQ(error_text(packed_assoc_scan(y, std::vector<double>(7, 1.0), ixx, s, 5, 0)), "X shape mismatch");
    // With q = 1, ixx must hold exactly one value.
    EXPECT_EQ(error_text(packed_assoc_scan(y, x, std::vector<double>(2, 0.0), s, 5, 0)), "ixx shape mismatch");
    // Twenty values give q = 4 and a 4 × 4 ixx, and n = 5 is too small for that.
    EXPECT_EQ(error_text(packed_assoc_scan(y, std::vector<double>(20, 1.0), std::vector<double>(16, 0.0), s, 5, 0)),
              "n too small for LM core: n=5, q=4");
    // n = q + 2 runs, on one degree of freedom.
    const auto ok = packed_assoc_scan(y, std::vector<double>(15, 1.0), std::vector<double>(9, 0.0), s, 5, 0);
    ASSERT_TRUE(ok.ok()) << error_text(ok);
    EXPECT_EQ(ok->cols, 6u);
}

// Zero, negative, NaN and infinite statistics all yield a p-value of 1. 3.8414588… is the 95%
// quantile of chi-square with one degree of freedom, so its tail is 0.05. An enormous statistic is
// floored at kMinPValue instead of 0.
TEST(FarmcpuScan, Chi2UpperTail) {
    EXPECT_EQ(chi2_1df_sf(0.0), 1.0);
    EXPECT_EQ(chi2_1df_sf(-1.0), 1.0);
    EXPECT_EQ(chi2_1df_sf(std::nan("")), 1.0);
    EXPECT_EQ(chi2_1df_sf(INFINITY), 1.0);
    EXPECT_NEAR(chi2_1df_sf(3.841458820694124), 0.05, 1e-15);
    EXPECT_EQ(chi2_1df_sf(1e300), kMinPValue);
}

// ---- bridge to the Python reference tests ------------------------------------------------------------------------

namespace {

// The file bytes are reinterpreted in host byte order, and the count rounds down. For example, 10
// bytes read as double give one element, and the last two bytes are dropped.
template <class T>
std::vector<T> read_array(const std::string& dir, const std::string& name) {
    const std::string bytes = tavrel::testing::read_file(dir + "/" + name);
    std::vector<T> v(bytes.size() / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));  // an empty vector's data() is null
    return v;
}

// Writes the raw element bytes in host order, the counterpart of read_array.
template <class T>
void write_array(const std::string& dir, const std::string& name, const std::vector<T>& v) {
    tavrel::testing::write_file(dir + "/" + name,
                        std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T)));
}

// The dims file holds whitespace-separated key and value pairs. Reading stops at the first pair
// that does not parse, and a repeated key keeps its last value.
std::map<std::string, uint64_t> read_dims(const std::string& dir) {
    std::istringstream in(tavrel::testing::read_file(dir + "/dims"));
    std::map<std::string, uint64_t> dims;
    std::string key;
    uint64_t value;
    while (in >> key >> value) dims[key] = value;
    return dims;
}

// Only tests that the file can be opened for reading.
bool has_file(const std::string& dir, const std::string& name) { return std::ifstream(dir + "/" + name).good(); }

// Runs the operation named in <dir>/op; its result goes to out files, or its error text to <dir>/error.
Status run_bridge(const std::string& dir) {
    // Only the first word of the op file names the operation.
    std::istringstream op_in(tavrel::testing::read_file(dir + "/op"));
    std::string op;
    op_in >> op;
    auto dims = read_dims(dir);
    if (op == "pinv") {
        // dims["q"] yields 0 when the key is absent, because operator[] inserts a default.
        TV_ASSIGN(const std::vector<double> inv, xtx_pseudo_inverse(read_array<double>(dir, "a.f64"), dims["q"]));
        write_array(dir, "out.f64", inv);
        return {};
    }
    if (op == "gather") {
        const std::vector<float> g = read_array<float>(dir, "g.f32");
        // The dims file gives strides in floats, which are converted to bytes here. A nonzero
        // contiguous entry also passes the float pointer; otherwise null is passed.
        DenseF32Rows view{reinterpret_cast<const char*>(g.data()), dims["rows"], dims["cols"],
                          static_cast<int64_t>(dims["row_stride"] * sizeof(float)),
                          static_cast<int64_t>(dims["col_stride"] * sizeof(float)),
                          dims["contiguous"] ? g.data() : nullptr};
        TV_ASSIGN(const std::vector<double> out,
                  gather_dense_columns_f64(view, dims["n"], read_array<uint64_t>(dir, "markers.u64")));
        write_array(dir, "out.f64", out);
        return {};
    }
    // decode and scan share this packed source, read from fixed file names.
    const std::vector<uint8_t> packed = read_array<uint8_t>(dir, "packed.u8");
    const std::vector<uint8_t> flip_bytes = read_array<uint8_t>(dir, "row_flip.u8");
    // Nonzero bytes become true in a separate bool array, because the source wants a span of bool
    // rather than of bytes.
    std::unique_ptr<bool[]> flip(new bool[flip_bytes.size() + 1]);
    for (size_t i = 0; i < flip_bytes.size(); ++i) flip[i] = flip_bytes[i] != 0;
    const std::vector<float> maf = read_array<float>(dir, "row_maf.f32");
    const std::vector<uint64_t> samples = read_array<uint64_t>(dir, "sample_idx.u64");
    std::vector<uint64_t> lookup;
    PackedMarkerSource src{packed, dims["bytes_per_snp"], std::nullopt, samples,
                           std::span<const bool>(flip.get(), flip_bytes.size()), maf};
    // Without row_indices.u64, row_lookup stays std::nullopt.
    if (has_file(dir, "row_indices.u64")) {
        lookup = read_array<uint64_t>(dir, "row_indices.u64");
        src.row_lookup = std::span<const uint64_t>(lookup);
    }
    if (op == "decode") {
        TV_ASSIGN(const std::vector<double> out,
                  decode_packed_columns_f64(src, read_array<uint64_t>(dir, "markers.u64")));
        write_array(dir, "out.f64", out);
        return {};
    }
    if (op == "scan") {
        // The scan step of the driver: design, X'X in row order, pseudo-inverse, scan.
        const std::vector<double> y = read_array<double>(dir, "y.f64");
        const std::vector<uint64_t> qtns = read_array<uint64_t>(dir, "qtns.u64");
        // n comes from the length of y, and q0 is the number of base columns in x0.
        const size_t n = y.size(), q0 = dims["q0"];
        TV_ASSIGN(const std::vector<double> x, build_design_matrix(read_array<double>(dir, "x0.f64"), n, q0, qtns, src));
        // Each QTN adds one design column after the q0 base columns.
        const size_t q = q0 + qtns.size();
        TV_ASSIGN(const std::vector<double> ixx, xtx_pseudo_inverse(design_xtx(x, n, q), q));
        TV_ASSIGN(const ScanMatrix s, packed_assoc_scan(y, x, ixx, src, dims["n_samples"], dims["threads"]));
        write_array(dir, "x.f64", x);
        write_array(dir, "out.f64", s.values);
        std::vector<double> plrt(s.rows);
        // df = n − q − 1. For each row, t is the ratio of the first two result columns, and
        // n·log(1 + t²/df) goes to the one-degree-of-freedom tail. For example, n = 100, q = 3 and
        // t = 2 give df = 96, a statistic of 100·log(1.0417) ≈ 4.08 and a p-value of about 0.043.
        const double df = static_cast<double>(n) - static_cast<double>(q) - 1.0;
        for (size_t i = 0; i < s.rows; ++i) {
            const double t = s.at(i, 0) / s.at(i, 1);
            plrt[i] = chi2_1df_sf(static_cast<double>(n) * std::log(1.0 + t * t / df));
        }
        write_array(dir, "plrt.f64", plrt);
        return {};
    }
    // An unknown operation also ends up in the error file.
    return runtime_error("unknown bridge operation " + op);
}

}  // namespace

TEST(FarmcpuBridge, RunsTheNamedOperation) {
    const char* dir = std::getenv("TAVREL_FARMCPU_BRIDGE_DIR");
    // The directory comes from TAVREL_FARMCPU_BRIDGE_DIR; without it the test is skipped.
    if (dir == nullptr) GTEST_SKIP() << "run by tests/stats/test_farmcpu_scan.py";
    const Status s = run_bridge(dir);
    // The test itself never fails on a bridge error. It only writes the error text to <dir>/error.
    if (!s.ok()) tavrel::testing::write_file(std::string(dir) + "/error", s.error().text());
}

// ---- the tables of the final output ------------------------------------------------------------------------------

namespace {

// The names are sorted because directory_iterator gives no fixed order.
std::vector<std::string> dir_entries(const tavrel::testing::TempDir& d) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(d.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Every committed table is expected to begin with this header.
const std::string kHeader(kAssocTsvHeader);

}  // namespace

// send takes a chunk for the main table and a chunk for the pseudo-QTN table, and an empty second
// chunk adds nothing to the pseudo table. finish with an ok status commits both tables.
TEST(FarmcpuTables, PseudoQtnTableFollowsTheCommittedMainTable) {
    tavrel::testing::TempDir d;
    const std::string out = d.file("t.tsv"), pseudo = d.file("q.tsv");
    {
        FarmcpuTableWriters w(out, pseudo, true);
        ASSERT_TRUE(w.writes_pseudo_table());
        ASSERT_TRUE(w.send("a\nb\n", "b\n").ok());
        ASSERT_TRUE(w.send("c\n", "").ok());
        ASSERT_TRUE(w.send("d\n", "d\n").ok());
        ASSERT_TRUE(w.finish({}).ok());
    }
    EXPECT_EQ(tavrel::testing::read_file(out), kHeader + "a\nb\nc\nd\n");
    EXPECT_EQ(tavrel::testing::read_file(pseudo), kHeader + "b\nd\n");
    // No pseudo-QTN: no second file, even with its path.
    FarmcpuTableWriters none(d.file("t2.tsv"), d.file("q2.tsv"), false);
    ASSERT_TRUE(none.send("x\n", "x\n").ok());
    ASSERT_TRUE(none.finish({}).ok());
    // Only the committed tables remain, with no leftover temporary file.
    EXPECT_EQ(dir_entries(d), (std::vector<std::string>{"q.tsv", "t.tsv", "t2.tsv"}));
}

TEST(FarmcpuTables, FailuresJoinBothWritersAndKeepEarlierTables) {
    tavrel::testing::TempDir d;
    const std::string out = d.file("t.tsv"), pseudo = d.file("q.tsv");
    // The earlier contents show whether a failed run replaced the tables.
    tavrel::testing::write_file(out, "earlier main");
    tavrel::testing::write_file(pseudo, "earlier qtn");
    const std::string missing = d.file("none/t.tsv");
    {
        // The main table cannot be created: no pseudo-QTN table is started.
        FarmcpuTableWriters w(missing, pseudo, true);
        // The failed send status is handed to finish, which reports the creation error with the
        // path.
        Status s = w.send("a\n", "a\n");
        const Status f = w.finish(std::move(s));
        ASSERT_FALSE(f.ok());
        EXPECT_NE(f.error().text().find("create " + missing + ": "), std::string::npos) << f.error().text();
    }
    {
        // The pseudo-QTN table cannot be created: the main table is committed all the same.
        FarmcpuTableWriters w(out, d.file("none/q.tsv"), true);
        ASSERT_TRUE(w.send("a\n", "a\n").ok());
        const Status f = w.finish({});
        ASSERT_FALSE(f.ok());
        // rfind at position 0 checks that the error text starts with this prefix.
        EXPECT_EQ(f.error().text().rfind("create " + d.file("none/q.tsv") + ": ", 0), 0u) << f.error().text();
        // The main table is committed in full even though the pseudo-QTN table failed.
        EXPECT_EQ(tavrel::testing::read_file(out), kHeader + "a\n");
    }
    // The previous block replaced the main table, so its earlier contents are written back.
    tavrel::testing::write_file(out, "earlier main");
    {
        // A failed scan publishes nothing; a writer set dropped without finish neither.
        FarmcpuTableWriters w(out, pseudo, true);
        ASSERT_TRUE(w.send("a\n", "a\n").ok());
        // finish given a failed status returns that same status and commits neither table.
        const Status f = w.finish(runtime_error("scan failed"));
        EXPECT_EQ(f.error().text(), "scan failed");
        // This writer set is destroyed at the end of the block without finish being called.
        FarmcpuTableWriters dropped(out, pseudo, true);
        ASSERT_TRUE(dropped.send("b\n", "b\n").ok());
    }
    EXPECT_EQ(tavrel::testing::read_file(out), "earlier main");
    EXPECT_EQ(tavrel::testing::read_file(pseudo), "earlier qtn");
    // Neither the failed writer set nor the dropped one leaves any file behind.
    EXPECT_EQ(dir_entries(d), (std::vector<std::string>{"q.tsv", "t.tsv"}));
}
