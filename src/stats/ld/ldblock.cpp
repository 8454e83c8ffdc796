// bed_ldblock_r2_rust's selection: BIM ranges per chromosome key, an optional set of (key, position) pairs, the
// FAM sample count and the selected BED rows (read up to the last one).
#include <cerrno>
#include <cstdio>
#include <unordered_set>

#include "base/checked.hpp"
#include "base/env.hpp"
#include "io/gfcore/plink.hpp"
#include "io/gfcore/text.hpp"
#include "io/gfreader/bed_load.hpp"
#include "stats/ld/prune.hpp"

namespace tavrel {

namespace {

// Mixes the chromosome key hash with the position hash scaled by a large odd constant, so equal
// positions on different chromosomes spread apart.
struct KeyPosHash {
    size_t operator()(const std::pair<std::string, int64_t>& k) const {
        return std::hash<std::string>()(k.first) ^ (std::hash<int64_t>()(k.second) * 0x9E3779B97F4A7C15ULL);
    }
};

// Case-insensitive test for a leading "chr", so "Chr", "CHR" and "chr" all match.
bool is_chr_prefix(std::string_view s) {
    return s.size() >= 3 && (s[0] == 'c' || s[0] == 'C') && (s[1] == 'h' || s[1] == 'H') &&
           (s[2] == 'r' || s[2] == 'R');
}

}  // namespace

// The result is a view into text. For example, " chr12 " becomes "12" and "12" stays "12", so both
// spellings share one key.
std::string_view ld_chrom_key_view(std::string_view text) {
    std::string_view t = trim_unicode_ws(text);
    if (is_chr_prefix(t)) t.remove_prefix(3);
    return t;
}

// Collects the BIM rows that fall inside the requested ranges, optionally narrowed to an explicit
// set of (key, position) pairs, together with the total BIM row count and the FAM sample count.
Result<LdBlockSelection> select_ldblock_rows(const BedLdblockR2Args& a) {
    LdBlockSelection sel;
    sel.prefix = normalize_plink_prefix(a.bfile);
    if (sel.prefix.empty()) return runtime_error("bfile must not be empty");
    const size_t nr = a.chrom_ranges.size();
    if (a.start_bp.size() != nr || a.end_bp.size() != nr)
        return runtime_error("bimrange length mismatch: chrom_ranges=" + std::to_string(nr) +
                             ", start_bp=" + std::to_string(a.start_bp.size()) +
                             ", end_bp=" + std::to_string(a.end_bp.size()));
    if (nr == 0) return runtime_error("bimrange list must not be empty");
    TextMap<std::vector<std::pair<int64_t, int64_t>>> ranges;
    for (size_t i = 0; i < nr; ++i) {
        int64_t s = a.start_bp[i], e = a.end_bp[i];
        if (s < 0 || e < 0)
            return runtime_error("bimrange[" + std::to_string(i) + "] start/end must be >= 0, got (" +
                                 std::to_string(s) + ", " + std::to_string(e) + ")");
        // Reversed bounds are swapped, so (500, 100) means 100..500. Both ends are inclusive.
        if (e < s) std::swap(s, e);
        ranges[ld_chrom_key(a.chrom_ranges[i])].emplace_back(s, e);
    }
    std::optional<std::unordered_set<std::pair<std::string, int64_t>, KeyPosHash>> chosen;
    // The two selection lists must be given together and with equal lengths. Duplicate pairs
    // simply collapse in the set.
    if (a.selected_chrom.has_value() != a.selected_pos.has_value())
        return runtime_error("selected_chrom and selected_pos must be provided together");
    if (a.selected_chrom) {
        if (a.selected_chrom->size() != a.selected_pos->size())
            return runtime_error("selected_chrom/selected_pos length mismatch: " +
                                 std::to_string(a.selected_chrom->size()) + " vs " +
                                 std::to_string(a.selected_pos->size()));
        chosen.emplace();
        for (size_t j = 0; j < a.selected_chrom->size(); ++j)
            chosen->emplace(ld_chrom_key((*a.selected_chrom)[j]), (*a.selected_pos)[j]);
    }
    const std::string path = sel.prefix + ".bim";
    auto reader = TextLineReader::open_plain(path);
    if (!reader.ok()) return runtime_error(path + ": " + reader.error().display_text());
    std::string_view line;
    uint64_t row = 0;
    // row counts every BIM line, selected or not, so sel.rows holds absolute BED row numbers in
    // ascending order.
    for (uint64_t k = 1;; ++k) {
        TV_ASSIGN(const bool more, next_utf8_line(*reader, line, path, k));
        if (!more) break;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        TV_ASSIGN(const BimChromPosView cp, parse_bim_chrom_pos_view(line, k, path));
        const std::string_view key = ld_chrom_key_view(cp.chrom);
        if (auto it = ranges.find(key); it != ranges.end()) {
            for (const auto& [s, e] : it->second) {
                if (s <= cp.pos && cp.pos <= e) {
                    if (!chosen || chosen->count({std::string(key), cp.pos})) {
                        sel.rows.push_back(row);
                        sel.keys.emplace_back(key);
                        sel.positions.push_back(cp.pos);
                    }
                    // The first matching range ends the search, so a row covered by overlapping
                    // ranges is added only once.
                    break;
                }
            }
        }
        ++row;
    }
    if (row == 0) return runtime_error("no variant rows in " + path);
    sel.n_bim_rows = row;
    // With nothing selected, the FAM is not read and n_samples keeps its default.
    if (sel.rows.empty()) return sel;
    TV_ASSIGN(const std::vector<std::string> ids, read_fam_sample_ids(sel.prefix));
    if (ids.empty()) return runtime_error("empty PLINK input (no samples in .fam)");
    sel.n_samples = ids.size();
    return sel;
}

// Reads the listed BED rows into one contiguous block, in the order they are listed. wanted is
// matched while reading forward, so it must be ascending without repeats; otherwise later entries
// are never reached.
Result<std::vector<uint8_t>> read_selected_bed_rows(const std::string& prefix, uint64_t n_samples, uint64_t n_rows,
                                                    std::span<const uint64_t> wanted) {
    if (wanted.empty()) return std::vector<uint8_t>{};
    const std::string path = prefix + ".bed";
    TV_ASSIGN(const InputFile file, open_input_file(path));
    std::FILE* const f = file.get();
    auto read_error = [&]() -> std::string {
        return std::ferror(f) ? io_error_to_text(errno) : std::string("failed to fill whole buffer");
    };
    uint8_t header[3];
    if (std::fread(header, 1, 3, f) != 3) return runtime_error(path + ": " + read_error());
    if (header[0] != 0x6C || header[1] != 0x1B || header[2] != 0x01)
        return runtime_error(path + ": unsupported BED header (expect SNP-major 0x6C 0x1B 0x01)");
    // Each row holds four samples per byte, rounded up. For example, 10 samples take 3 bytes.
    const uint64_t b = n_samples / 4 + (n_samples % 4 != 0 ? 1 : 0);
    // The fileset size rule of the BED loaders: the payload is whole rows of the FAM's sample count, one per BIM
    // line. A FAM or BIM that does not fit the BED would otherwise slice its rows at the wrong places.
    if (std::fseek(f, 0, SEEK_END) != 0) return runtime_error(path + ": " + io_error_to_text(errno));
    const long end = std::ftell(f);
    if (end < 0) return runtime_error(path + ": " + io_error_to_text(errno));
    const uint64_t payload = static_cast<uint64_t>(end) - 3;
    if (payload % b != 0) return runtime_error(path + ": " + bed_payload_mismatch_text(payload, b));
    if (payload / b != n_rows) return runtime_error(path + ": " + bed_bim_count_mismatch_text(payload / b, n_rows));
    if (std::fseek(f, 3, SEEK_SET) != 0) return runtime_error(path + ": " + io_error_to_text(errno));
    TV_ASSIGN(const size_t len, buffer_elems(wanted.size(), b, "LD block rows"));
    TV_ASSIGN(std::vector<uint8_t> block, try_alloc_vector<uint8_t>(len, "LD block rows"));
    std::vector<uint8_t> row(b);
    size_t j = 0;
    // Reading stops after the last wanted row instead of scanning to the end of the file.
    for (uint64_t i = 0; i < n_rows && j < wanted.size(); ++i) {
        if (std::fread(row.data(), 1, b, f) != b)
            return runtime_error(path + ": row " + std::to_string(i + 1) + ": " + read_error());
        if (i == wanted[j]) {
            std::copy(row.begin(), row.end(), block.begin() + static_cast<ptrdiff_t>(j * b));
            ++j;
        }
    }
    return block;
}

// block lives in an inner scope, so the raw rows are released before the r² matrix is returned.
Result<UninitVector<float>> compute_ldblock_r2(const LdBlockSelection& sel, uint64_t threads) {
    const uint64_t b = sel.n_samples / 4 + (sel.n_samples % 4 != 0 ? 1 : 0);
    UninitVector<float> out;
    {
        TV_ASSIGN(const std::vector<uint8_t> block,
                  read_selected_bed_rows(sel.prefix, sel.n_samples, sel.n_bim_rows, sel.rows));
        TV_ASSIGN(out, ldblock_r2_matrix(block, sel.rows.size(), b, sel.n_samples, threads));
    }
    return out;
}

}  // namespace tavrel
