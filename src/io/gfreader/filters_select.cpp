// The selection filter: sample and site selection, then the packed-row filter over the selected samples.
//
// Three strategies, chosen once per call from the sample positions, give the same bytes:
// - prefix: the positions are 0 .. n_sel - 1 (all samples in file order included); the first ceil(n_sel / 4)
//   bytes of a source row are its output row;
// - ordered subset: strictly increasing positions; runs of up to 32 consecutive codes are moved per word into a
//   collapsed row (collapse_subset_row_verdict);
// - reordered: any other order; the row is split into a low-bit and a high-bit plane of 64-bit words, counted with
//   population counts under a sample mask, and the output bytes are gathered from the planes.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "base/checked.hpp"
#include "base/mmap.hpp"
#include "io/gfreader/filters.hpp"
#include "io/gfreader/writers.hpp"
#include "math/bitwise/bitwise.hpp"
#include "base/pool.hpp"

namespace tavrel {

namespace {

// Block height is min(4096, max(64, 8 MiB / b_src)) rows: b_src 2500 (10000 samples) gives 3355
// rows, b_src 250000 gives 33, raised to 64, so a block may exceed 8 MiB.
constexpr uint64_t kBlockRowsMax = 4096;
constexpr uint64_t kBlockRowsMin = 64;
constexpr uint64_t kBlockBytes = 8 * 1024 * 1024;
// Rows judged per task of the parallel verdicts.
constexpr size_t kVerdictGrain = 16;

// Nibble tables of the planes: for a packed byte, the low bits (bit 2j) and the high bits (bit 2j + 1) of its four
// pairs, each gathered into bit j of a nibble.
struct PlaneTables {
    std::array<uint8_t, 256> lo{}, hi{};
    // Computed at compile time. Example 0xE4 (pairs 00, 01, 10, 11 from bit 0): lo = 0b1010, hi =
    // 0b1100.
    constexpr PlaneTables() {
        for (unsigned b = 0; b < 256; ++b)
            for (unsigned j = 0; j < 4; ++j) {
                lo[b] = static_cast<uint8_t>(lo[b] | (((b >> (2 * j)) & 1u) << j));
                hi[b] = static_cast<uint8_t>(hi[b] | (((b >> (2 * j + 1)) & 1u) << j));
            }
    }
};
constexpr PlaneTables kPlaneTables;
// Nibble bit j placed at byte bit 2j.
constexpr uint8_t kSpread[16] = {0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15,
                                 0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55};

// Swaps codes 00 and 11 in each pair and keeps 01 and 10: the 0x55 mask marks pairs whose two bits
// agree, and 3 * mask covers both bits of each such pair. Example 0xE4 becomes 0x27.
inline uint8_t flip_byte(uint8_t x) { return static_cast<uint8_t>(x ^ (3 * ((~x ^ (x >> 1)) & 0x55))); }

// Every wrapped error becomes a runtime_error, whatever its original kind.
Error with_path(const std::string& path, const Error& e) { return runtime_error(path + ": " + e.display_text()); }

// An overflowing product yields the largest uint64_t instead of a small wrapped value, so the size
// compare and the allocations below see an oversized value.
uint64_t sat_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// Reads the source rows of candidates [first, first + rows) into buf (rows * row_bytes bytes); runs of consecutive
// indices are read with one positioned read.
Status read_candidate_rows(const ReadOnlyFile& file, const std::string& path, std::span<const uint64_t> candidates,
                           size_t first, size_t rows, uint64_t row_bytes, uint8_t* buf) {
    // Buffer row i always holds candidate first + i, whatever the grouping. Example candidates 5,
    // 6, 7, 10: one read of 3 rows at 3 + 5 * row_bytes, then one read of row 10.
    size_t i = 0;
    while (i < rows) {
        size_t j = i + 1;
        while (j < rows && candidates[first + j] == candidates[first + j - 1] + 1) ++j;
        const auto offset = checked_mul(candidates[first + i], row_bytes);
        // The offset must leave room for the 3 header bytes added below.
        if (!offset || *offset > std::numeric_limits<uint64_t>::max() - 4)
            return runtime_error("BED row offset overflow");
        // Read failures come back with the path prefixed.
        Status s = file.read_exact_at(*offset + 3, buf + i * row_bytes, (j - i) * row_bytes);
        if (!s.ok()) return with_path(path, s.error());
        i = j;
    }
    return ok_status();
}

enum class Strategy { Prefix, OrderedSubset, Reordered };

// Example: positions 0, 1, 2 are Prefix; 0, 2, 5 are OrderedSubset; 2, 0 or a repeated position
// are Reordered, whose gather places each entry on its own.
Strategy choose_strategy(std::span<const uint64_t> positions) {
    bool prefix = true;
    for (size_t i = 0; i < positions.size() && prefix; ++i) prefix = positions[i] == i;
    if (prefix) return Strategy::Prefix;
    return indices_strictly_increasing(positions) ? Strategy::OrderedSubset : Strategy::Reordered;
}

}  // namespace

// ---- helpers ----------------------------------------------------------------------------------------------

uint64_t and3_popcount(std::span<const uint64_t> a, std::span<const uint64_t> b, std::span<const uint64_t> c) {
    // Only the first n words count, n being the shortest span's length.
    const size_t n = std::min({a.size(), b.size(), c.size()});
    uint64_t total = 0;
    for (size_t i = 0; i < n; ++i) total += static_cast<uint64_t>(__builtin_popcountll(a[i] & b[i] & c[i]));
    return total;
}

// Each 64-bit mask word is split into two 32-bit halves, so a run never crosses half-word index 2w
// + half and is at most 32 long. Example: half 0 with bits 1, 2, 4, 5, 6 gives runs (0, 1, 2) and
// (0, 4, 3).
std::vector<SubsetRun> build_subset_runs(std::span<const uint64_t> sample_mask) {
    std::vector<SubsetRun> runs;
    for (size_t w = 0; w < sample_mask.size(); ++w) {
        for (unsigned half = 0; half < 2; ++half) {
            uint64_t bits = (sample_mask[w] >> (32 * half)) & 0xFFFFFFFFULL;
            while (bits != 0) {
                const unsigned first = static_cast<unsigned>(__builtin_ctzll(bits));
                // ~(bits >> first) has a zero for every set bit of the run and ones above bit 31 - first.
                const unsigned len = static_cast<unsigned>(__builtin_ctzll(~(bits >> first)));
                runs.push_back(SubsetRun{static_cast<uint32_t>(2 * w + half), static_cast<uint8_t>(first),
                                         static_cast<uint8_t>(len)});
                // Clears the run just recorded so the next trailing-zero count finds the following
                // run; for len 3, first 4 the cleared bits are 0x70.
                bits &= ~(((len == 64 ? 0 : (uint64_t{1} << len)) - 1) << first);
            }
        }
    }
    return runs;
}

// mask_ has one bit per selected file position, while entries_ keep the selection order, one per
// position, for gather; one plane word covers 64 samples.
PlaneGather::PlaneGather(std::span<const uint64_t> positions, uint64_t n_src)
    : n_src_(n_src), n_sel_(positions.size()), src_bytes_((n_src + 3) / 4) {
    const size_t words = (n_src + 63) / 64;
    mask_.assign(words, 0);
    lo_.assign(words, 0);
    hi_.assign(words, 0);
    entries_.reserve(positions.size());
    for (const uint64_t p : positions) {
        mask_[p / 64] |= uint64_t{1} << (p % 64);
        entries_.push_back(Entry{static_cast<uint32_t>(p / 64), static_cast<uint8_t>(p % 64)});
    }
}

// Sample 64w + 4k + j sits in pair j of byte 16w + k and lands at bit 4k + j of word w; count is
// clipped so the last group reads only the bytes the row has.
void PlaneGather::load_row(const uint8_t* row) {
    const size_t words = lo_.size();
    for (size_t w = 0; w < words; ++w) {
        // Byte k of the 16-byte group gives bits 4k .. 4k + 3 of both words.
        const size_t base = 16 * w;
        const size_t count = std::min<size_t>(16, src_bytes_ - base);
        uint64_t lo = 0, hi = 0;
        for (size_t k = 0; k < count; ++k) {
            const uint8_t b = row[base + k];
            lo |= uint64_t{kPlaneTables.lo[b]} << (4 * k);
            hi |= uint64_t{kPlaneTables.hi[b]} << (4 * k);
        }
        lo_[w] = lo;
        hi_[w] = hi;
    }
    // Clears the bits of the last byte's pad pairs. Example n_src 70: two words, and keep = 0x3F
    // retains samples 64 to 69 in the last word.
    if (n_src_ % 64 != 0 && words > 0) {
        const uint64_t keep = (uint64_t{1} << (n_src_ % 64)) - 1;
        lo_[words - 1] &= keep;
        hi_[words - 1] &= keep;
    }
}

// c_lo counts codes 01 and 11, c_hi codes 10 and 11, c11 only 11, so subtraction separates them.
// Example selected codes 01, 10, 11, 11, 00: c_lo 3, c_hi 3, c11 2 give missing 1, het 1, hom2 2;
// code 00 is not counted.
RowCodeCounts PlaneGather::counts() const {
    const uint64_t c_lo = and_popcount(lo_, mask_);
    const uint64_t c_hi = and_popcount(hi_, mask_);
    const uint64_t c11 = and3_popcount(lo_, hi_, mask_);
    RowCodeCounts c;
    c.missing = c_lo > c11 ? c_lo - c11 : 0;  // code 01
    c.het = c_hi > c11 ? c_hi - c11 : 0;      // code 10
    c.hom2 = c11;                             // code 11
    return c;
}

// Output byte j collects samples 4j to 4j + 3 of the selection as two nibbles; kSpread puts nibble
// bit j at bit 2j, and the high nibble is shifted one place further.
void PlaneGather::gather(bool flip, uint8_t* out) const {
    const size_t out_bytes = (n_sel_ + 3) / 4;
    for (size_t j = 0; j < out_bytes; ++j) {
        unsigned lo = 0, hi = 0;
        const size_t end = std::min<size_t>(4 * j + 4, n_sel_);
        for (size_t s = 4 * j; s < end; ++s) {
            const Entry e = entries_[s];
            lo |= static_cast<unsigned>((lo_[e.word] >> e.bit) & 1u) << (s - 4 * j);
            hi |= static_cast<unsigned>((hi_[e.word] >> e.bit) & 1u) << (s - 4 * j);
        }
        const uint8_t byte = static_cast<uint8_t>(kSpread[lo] | (kSpread[hi] << 1));
        out[j] = flip ? flip_byte(byte) : byte;
    }
    // The tail mask comes after the flip, which turns the empty pairs past n_sel from 00 into 11.
    if (out_bytes > 0) out[out_bytes - 1] &= last_byte_sample_mask(n_sel_);
}

// ---- the writing body -------------------------------------------------------------------------------------

Result<uint64_t> write_selected_bed_fileset(const std::string& src_prefix, const std::string& out_prefix,
                                            std::span<const std::string> ids, std::span<const uint64_t> positions,
                                            std::span<const BimSite> sites, std::span<const uint64_t> candidates,
                                            uint64_t n_src, const BedFilterSettings& settings) {
    // These checks run before any output exists; the FAM and output directories are written next,
    // before the source BED is even opened.
    if (ids.empty() || positions.empty()) return runtime_error(std::string(kMsgNoSamplesSelected));
    if (ids.size() != positions.size()) return runtime_error("sample id/index size mismatch");
    if (n_src == 0) return runtime_error(std::string(kMsgSourceNoSamples));
    const uint64_t n_sel = positions.size();
    const uint64_t n_sites = sites.size();
    // Example n_src 10, n_sel 5: b_src 3, b_out 2, and the last output byte keeps one sample.
    const uint64_t b_src = (n_src + 3) / 4;
    const uint64_t b_out = (n_sel + 3) / 4;
    const uint8_t tail = last_byte_sample_mask(n_sel);

    const std::string src_bed = src_prefix + ".bed";
    FilterOutputFiles out(out_prefix);
    TV_TRY(out.write_dirs_and_fam(ids));

    auto opened = ReadOnlyFile::open(src_bed);
    if (!opened.ok()) return with_path(src_bed, opened.error());
    const ReadOnlyFile src = std::move(*opened);
    uint8_t header[3];
    // Only the SNP-major magic in kBedMagic is accepted; the same 3 bytes become the output
    // header.
    if (Status s = src.read_exact_at(0, header, 3); !s.ok()) return with_path(src_bed, s.error());
    if (std::memcmp(header, kBedMagic, 3) != 0)
        return runtime_error(src_bed + ": unsupported BED header (expect SNP-major 0x6C 0x1B 0x01)");
    auto len = src.length();
    if (!len.ok()) return with_path(src_bed, len.error());
    // Guards the subtraction below from wrapping.
    if (*len < 3) return runtime_error(src_bed + ": invalid BED header");
    // Example: 1000 sites of 10 samples take 3 bytes each, so the file must be 3003 bytes long.
    const uint64_t expected = sat_mul(n_sites, b_src);
    if (*len - 3 != expected)
        return runtime_error(src_bed + ": payload size mismatch, got " + std::to_string(*len - 3) + ", expected " +
                             std::to_string(expected) + " (n_snps=" + std::to_string(n_sites) +
                             ", n_samples=" + std::to_string(n_src) + ")");
    TV_TRY(out.create_bed_bim(header));

    // Candidate and sample indices are checked after the output files are created; candidates must
    // rise strictly, while positions need only be in range.
    for (const uint64_t c : candidates)
        if (c >= n_sites) return runtime_error("selected SNP index out of range");
    if (!indices_strictly_increasing(candidates))
        return runtime_error("selected SNP indices must be strictly increasing");
    for (const uint64_t p : positions)
        if (p >= n_src) return runtime_error("sample index out of range");

    const Strategy strategy = choose_strategy(positions);
    const RowVerdictParams params{n_sel, settings.maf_threshold, settings.max_missing_rate, settings.het_threshold,
                                  settings.het_filter};

    // Per-strategy state is built once per call: subset runs from a file-position mask, or the
    // plane gatherer; Prefix needs neither.
    std::vector<SubsetRun> runs;
    std::optional<PlaneGather> planes;
    if (strategy == Strategy::OrderedSubset) {
        std::vector<uint64_t> mask((n_src + 63) / 64, 0);
        for (const uint64_t p : positions) mask[p / 64] |= uint64_t{1} << (p % 64);
        runs = build_subset_runs(mask);
    } else if (strategy == Strategy::Reordered) {
        planes.emplace(positions, n_src);
    }

    const uint64_t block_cap = std::min<uint64_t>(
        kBlockRowsMax, std::max<uint64_t>(kBlockRowsMin, kBlockBytes / std::max<uint64_t>(b_src, 1)));
    TV_ASSIGN(std::vector<uint8_t> in_block, try_alloc_vector<uint8_t>(sat_mul(block_cap, b_src), "BED filter block"));
    TV_ASSIGN(std::vector<uint8_t> out_block, try_alloc_vector<uint8_t>(sat_mul(block_cap, b_out), "BED filter block"));
    // Reused for every block; only the first rows entries of a block are read.
    std::vector<RowVerdict> verdicts(block_cap);
    // One slot per row of a block, filled in parallel and consumed in order; used only by
    // OrderedSubset.
    std::vector<std::optional<Result<CollapsedRowVerdict>>> collapsed;
    if (strategy == Strategy::OrderedSubset) collapsed.resize(block_cap);

    uint64_t written = 0;
    // Candidates go in blocks: read, judged, emitted into out_block, then written with one
    // write_bed call.
    for (size_t first = 0; first < candidates.size();) {
        const size_t rows = std::min<uint64_t>(block_cap, candidates.size() - first);
        TV_TRY(read_candidate_rows(src, src_bed, candidates, first, rows, b_src, in_block.data()));
        const uint8_t* in = in_block.data();
        // Kept rows of this block so far, which is also the next free slot in out_block.
        size_t out_rows = 0;
        // Writes the BIM line, then puts the row at its slot, copying or flipping from its source
        // bytes, or flipping in place when it is already there. The tail mask clears the last
        // byte's unselected codes, which for Prefix are real samples of the source row.
        auto emit = [&](size_t i, bool flip, const uint8_t* row_out_bytes) -> Status {
            TV_TRY(out.write_bim(sites[candidates[first + i]], flip));
            uint8_t* dst = out_block.data() + out_rows * b_out;
            if (row_out_bytes != dst) {
                if (flip) flip_codes_into(row_out_bytes, dst, b_out);
                else std::memcpy(dst, row_out_bytes, b_out);
            } else if (flip) {
                flip_codes_in_place(dst, b_out);
            }
            dst[b_out - 1] &= tail;
            ++out_rows;
            return ok_status();
        };

        // Prefix: a row's output is the first b_out bytes of its source row, so verdicts are
        // computed in parallel in tasks of 16 rows and rows are emitted from in_block directly.
        if (strategy == Strategy::Prefix) {
            run_in_pool(PoolRef{}, [&] {
                parallel_chunks(0, rows, kVerdictGrain, [&](size_t lo, size_t hi) {
                    for (size_t i = lo; i < hi; ++i)
                        verdicts[i] = row_verdict_for_filter(in + i * b_src, b_out, params);
                });
            });
            // Emission stays serial and in row order so that BIM lines and BED rows stay aligned.
            for (size_t i = 0; i < rows; ++i)
                if (verdicts[i].keep) TV_TRY(emit(i, verdicts[i].flip, in + i * b_src));
        } else if (strategy == Strategy::OrderedSubset) {
            // OrderedSubset: each row is collapsed through the runs into its own byte vector in
            // parallel; errors are looked at only afterwards, in row order.
            run_in_pool(PoolRef{}, [&] {
                parallel_chunks(0, rows, kVerdictGrain, [&](size_t lo, size_t hi) {
                    for (size_t i = lo; i < hi; ++i)
                        collapsed[i] = collapse_subset_row_verdict({in + i * b_src, b_src}, b_out, runs, params);
                });
            });
            for (size_t i = 0; i < rows; ++i) {
                Result<CollapsedRowVerdict>& r = *collapsed[i];
                // The first failing row ends the call as a runtime_error carrying its text.
                if (!r.ok()) return runtime_error(r.error().display_text());
                if (r->keep) TV_TRY(emit(i, r->flip, r->row.data()));
            }
        } else {
            // Reordered runs serially because the one PlaneGather holds the planes of a single
            // row; gather writes the output, flip and tail mask included, straight into the slot,
            // so emit is not used.
            for (size_t i = 0; i < rows; ++i) {
                planes->load_row(in + i * b_src);
                const RowVerdict v = row_verdict(planes->counts(), params);
                if (!v.keep) continue;
                uint8_t* dst = out_block.data() + out_rows * b_out;
                planes->gather(v.flip, dst);
                TV_TRY(out.write_bim(sites[candidates[first + i]], v.flip));
                ++out_rows;
            }
        }
        TV_TRY(out.write_bed(out_block.data(), out_rows * b_out));
        written += out_rows;
        first += rows;
    }
    TV_TRY(out.finish());
    return written;
}

// ---- the engine -------------------------------------------------------------------------------------------

Result<std::tuple<uint64_t, uint64_t, uint64_t>> filter_bed_selection_to_plink(const std::string& src_prefix,
                                                                                const std::string& out_prefix,
                                                                                const BedFilterSettings& settings,
                                                                                const BedSelectionArgs& args) {
    // The stream reader serves only for the sites, sample ids and sample count; the braces end its
    // life before the source BED is reopened for writing.
    std::vector<BimSite> sites;
    std::vector<std::string> file_ids;
    uint64_t n_src = 0;
    {
        TV_ASSIGN(GenoStreamReader reader, open_bed_stream(src_prefix));
        sites = std::move(reader.sites);
        file_ids = std::move(reader.sample_ids);
        n_src = reader.n_samples;
    }
    TV_ASSIGN(SampleSelection sel, resolve_sample_selection(file_ids, args.sample_ids, std::nullopt));
    if (sel.indices.empty()) return runtime_error(std::string(kMsgNoSamplesSelected));
    TV_ASSIGN(const RegionFilter region, build_region_filter(args.snp_sites, args.bim_range, args.chr_keys,
                                                             args.bp_min, args.bp_max, args.ranges));
    std::vector<uint64_t> candidates;
    candidates.reserve(sites.size());
    // Candidates rise by construction, as the writer's strictly increasing check requires; with no
    // region every site is a candidate.
    for (uint64_t i = 0; i < sites.size(); ++i)
        if (region.empty() || region_filter_accepts(region, sites[i])) candidates.push_back(i);
    TV_ASSIGN(const uint64_t written, write_selected_bed_fileset(src_prefix, out_prefix, sel.ids, sel.indices, sites,
                                                                 candidates, n_src, settings));
    // (rows kept, candidate sites, selected samples).
    return std::make_tuple(written, static_cast<uint64_t>(candidates.size()), static_cast<uint64_t>(sel.ids.size()));
}

}  // namespace tavrel
