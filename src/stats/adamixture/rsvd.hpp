// Randomized SVD of a genotype file: the shared pieces (the Gaussian test matrix, the thin SVD through the Gram
// matrix, the sample-tile setting and the "[RSVD-DEBUG]" checkpoint lines), the two genotype back ends with their
// products (a packed memory map of a PLINK fileset, or a row stream of any format re-read every pass) and the two
// drivers behind admx_rsvd_stream and admx_rsvd_stream_sample.
//
// The drivers keep the interpreter lock (their callers hold it) and never poll for Ctrl+C. The packed back end's
// products run on the default pool with fixed chunk boundaries merged in chunk order (the tiled folds), so a call
// gives the same bits for every pool size; the stream back end multiplies on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/mmap.hpp"

namespace tavrel::admx {

// ---- messages ---------------------------------------------------------------------------------------------------

inline constexpr const char* kRsvdKZeroText = "k must be > 0";
inline constexpr const char* kRsvdMafText = "maf must be within [0, 0.5]";
inline constexpr const char* kRsvdMissingText = "missing_rate must be within [0, 1]";
inline constexpr const char* kRsvdTolText = "tol must be positive and finite";
inline constexpr const char* kRsvdNoSnpsText = "no SNPs passed filtering in streaming RSVD";
inline constexpr const char* kRsvdNoSamplesText = "no samples available for streaming RSVD";
inline constexpr const char* kRsvdVarsumText = "invalid scaling denominator in streaming RSVD (varsum <= 0)";
inline constexpr const char* kThinSvdShapeText = "invalid matrix shape for thin SVD";
inline constexpr const char* kNoPlinkSamplesText = "no samples found in PLINK input";
inline constexpr const char* kNoGenoSamplesText = "no samples found in genotype input";
inline constexpr const char* kBedPayloadOverflowText = "BED payload size overflow";
inline constexpr const char* kBedFileOverflowText = "BED file size overflow";

// ---- settings ---------------------------------------------------------------------------------------------------

inline constexpr const char* kRsvdTileEnv = "TAVREL_ADMX_RSVD_TILE";
inline constexpr const char* kRsvdBedPackedEnv = "TAVREL_RSVD_BED_PACKED";
inline constexpr const char* kRsvdDebugEnv = "TQ_RSVD_RSS_DEBUG";
inline constexpr const char* kPcaDebugEnv = "TQ_PCA_RSS_DEBUG";
inline constexpr size_t kRsvdDefaultTile = 1024;

// The sample-tile width of the packed transposed products: TAVREL_ADMX_RSVD_TILE read now (unset, invalid or
// out of range: 1024; 0: 1).
size_t rsvd_tile_width();

// The checkpoint switches and TAVREL_RSVD_BED_PACKED: on for every value but "", "0", "no", "off", "false"
// (trimmed, ASCII lower-cased); unset or not UTF-8: off. Not the readers' switch of the same kind (that one is on
// only for 1/on/yes/true).
bool rsvd_switch_on(const char* name);

// "[RSVD-DEBUG] {label} rss=NA rss_kind=unavailable {detail}" on standard error when either checkpoint switch is on.
void rsvd_debug_line(const std::string& label, const std::string& detail);
// The size of a float32 buffer of n elements ("400 B", "1.2 KiB", "1.00 GiB").
std::string format_f32_buffer_size(uint64_t n);

// ---- dense pieces -----------------------------------------------------------------------------------------------

// rows × cols standard normal draws (ChaCha12 seeded from `seed`), row-major, element [r][c] draw r·cols + c.
Result<std::vector<float>> gaussian_test_matrix(size_t rows, size_t cols, uint64_t seed);

// The unit roundoff of float32 (2^-24): every value of a float32 sketch carries a relative rounding error up to this.
inline constexpr double kF32UnitRoundoff = 0x1p-24;

struct ThinSvd {
    std::vector<float> u;  // rows × cols (empty when not asked for)
    std::vector<float> s;  // cols, descending
    std::vector<float> v;  // cols × cols
};
// Polled on the calling thread before Gram rows 0, 1024, 2048, ... (empty: no polling).
using RowPoll = std::function<Status()>;
// The thin SVD of the rows × cols float32 matrix m through its double-precision Gram matrix. A direction whose
// singular value is at most 2^-24·‖m‖_F (the float32 rounding level of m) is no direction of m: its singular value is
// 0 and its U column 0. The other U columns are orthonormal to float32 rounding.
Result<ThinSvd> thin_svd_gram(std::span<const float> m, size_t rows, size_t cols, bool want_u = true,
                              const RowPoll& poll = {});

// ---- genotype sources -------------------------------------------------------------------------------------------

struct RsvdSourceSettings {
    std::string genotype_path;
    std::optional<std::string> delimiter;
    uint64_t mmap_window_mb = 0;
    float maf = 0.02f;
    float missing_rate = 0.05f;
    bool snps_only = true;
};

// A PLINK prefix for the path ("x.bed"/"x.BIM"/"x.fam" lose the extension) when its three files exist.
std::optional<std::string> resolve_plink_prefix(const std::string& path);
// Both alleles, trimmed and upper-cased, are each one of A, C, G, T.
bool is_acgt_snp(std::string_view allele0, std::string_view allele1);

// The packed back end: the whole BED file mapped, every variant filtered once.
struct PackedBackend {
    MappedView map;
    std::string prefix;
    uint64_t bytes_per_snp = 0;
    uint64_t n_samples = 0;
    uint64_t n_total_sites = 0;
    std::vector<uint64_t> active_row_idx;
    std::vector<float> row_freq;   // minor-allele frequency of each kept row
    std::vector<uint8_t> row_flip;  // the BED codes count the major allele
    size_t active_rows() const { return active_row_idx.size(); }
};
// nullopt: not applicable (switched off, or not a PLINK fileset).
Result<std::optional<PackedBackend>> open_packed_backend(const RsvdSourceSettings& s);
// A·M (M n_samples × k) into m × k; Aᵀ·M (M m × k) into n × k, samples in tiles of `tile`.
Result<std::vector<float>> packed_a_omega(const PackedBackend& b, std::span<const float> m, size_t k);
Result<std::vector<float>> packed_at_omega(const PackedBackend& b, std::span<const float> m, size_t k, size_t tile);

struct StreamShape {
    size_t m = 0;  // kept rows
    size_t n = 0;  // samples
};
// The pre-pass: the kept rows' folded frequencies; with varsum, also adds Σ 2p(1 − p).
Result<StreamShape> stream_freq_pass(const RsvdSourceSettings& s, std::vector<float>& row_freq,
                                     double* varsum = nullptr);
Result<std::vector<float>> stream_a_omega(const RsvdSourceSettings& s, std::span<const float> m,
                                          std::span<const float> row_freq, size_t rows, size_t n, size_t k);
Result<std::vector<float>> stream_at_omega(const RsvdSourceSettings& s, std::span<const float> m,
                                           std::span<const float> row_freq, size_t rows, size_t n, size_t k);

// ---- drivers ----------------------------------------------------------------------------------------------------

struct RsvdStreamArgs {
    std::string genotype_path;
    uint64_t k = 0;
    uint64_t seed = 42;
    uint64_t power = 5;
    float tol = 0.1f;
    bool snps_only = true;
    float maf = 0.02f;
    float missing_rate = 0.05f;
    std::optional<std::string> delimiter;
    uint64_t mmap_window_mb = 0;
};

struct RsvdStreamResult {
    std::vector<float> eigvals;  // k′
    std::vector<float> eigvecs;  // rows × k′, row-major
    size_t rows = 0;             // SNPs (admx_rsvd_stream) or samples (admx_rsvd_stream_sample)
    size_t k = 0;                // k′
};
// sample_space false: admx_rsvd_stream (SNP vectors, eigenvalues of AAᵀ); true: admx_rsvd_stream_sample (sample
// vectors, eigenvalues of AᵀA / varsum).
Result<RsvdStreamResult> run_admx_rsvd_stream(const RsvdStreamArgs& a, bool sample_space);
// The "final_ready" checkpoint, written once the result arrays exist.
void rsvd_final_line(bool sample_space, size_t rows, size_t k);

}  // namespace tavrel::admx
