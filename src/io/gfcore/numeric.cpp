/*
 * Turns a matrix path into a plan of related files (text, .npy cache, .bin, sample IDs, sites,
 * BIM), opens the matrix as a memory-mapped binary, and reads rows by index. Cache files take the
 * data's file name with '~' in front. open_numeric_matrix works in a fixed order: resolve the
 * plan, read the IDs, decide whether a caller-named .npy can stand as the cache, remove stale '~'
 * caches, get the shape from a .bin/.npy header or from ensure_text_matrix_cache, load the sites
 * (refreshing the cached BIM), and finally map the data file and check its shape. Rows decode
 * either as float32 values or as one bit per sample.
 */
#include "io/gfcore/numeric.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_set>

#include <unistd.h>

#include "base/checked.hpp"
#include "base/env.hpp"
#include "io/gfcore/bin.hpp"
#include "io/gfcore/npy.hpp"
#include "base/files.hpp"
#include "io/gfcore/sites.hpp"
#include "io/gfcore/text.hpp"

namespace tavrel {

// ---- path helpers -----------------------------------------------------------------------------------------------

namespace {

// The directory part (with its final '/') and the file name.
std::pair<std::string_view, std::string_view> split_dir(std::string_view path) {
    // For example, "d/x.txt" gives {"d/", "x.txt"}, and a path without a slash gives {"", path}.
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The extension of the file name (after its last dot; none without a dot or with only a leading one).
std::optional<std::string_view> extension(std::string_view path) {
    const auto name = split_dir(path).second;
    // Only the file name is searched, so "d.x/f" has no extension. "a.b.txt" gives "txt", and
    // ".rc" gives none.
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// For example, "d/a.b.txt" gives "d/a.b".
std::string stem(std::string_view path) {
    const auto ext = extension(path);
    if (!ext) return std::string(path);
    return std::string(path.substr(0, path.size() - ext->size() - 1));
}

using Suffixes = std::initializer_list<const char*>;

// A candidate is the stem's text with the suffix appended (the stem keeps its own dots).
std::string append_path_suffix(const std::string& stem_path, const char* suffix) { return stem_path + suffix; }

// The first candidate that exists (any entry whose metadata can be read), or nothing.
std::optional<std::string> first_existing(const std::string& stem_path, Suffixes suffixes) {
    // The order of the suffixes is the order of preference.
    for (const char* s : suffixes) {
        std::string candidate = append_path_suffix(stem_path, s);
        if (path_exists(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> find_sample_id_sidecar(const std::string& stem_path) {
    return first_existing(stem_path, {".bin.id", ".id", ".fam"});
}
std::optional<std::string> find_bim_sidecar(const std::string& stem_path) { return first_existing(stem_path, {".bim"}); }
std::optional<std::string> find_bin_file(const std::string& stem_path) { return first_existing(stem_path, {".bin"}); }
std::optional<std::string> find_text_matrix_file(const std::string& stem_path) {
    return first_existing(stem_path, {".txt", ".tsv", ".csv"});
}
std::optional<std::string> find_site_sidecar(const std::string& stem_path) {
    return first_existing(stem_path, {".bsite", ".bin.site", ".site", ".site.tsv", ".site.txt", ".site.csv",
                                      ".sites.tsv", ".sites.txt", ".sites.csv"});
}

using Lookup = std::optional<std::string> (*)(const std::string&);

// The lookup on each stem in turn, until one finds a file.
std::optional<std::string> find_first(Lookup lookup, std::initializer_list<const std::string*> stems) {
    // Stems are tried in the order given, so the stem without the cache prefix wins over the
    // cached one.
    for (const std::string* s : stems)
        if (auto f = lookup(*s)) return f;
    return std::nullopt;
}

// Two paths name the same file when their components agree ("a//b" and "a/./b" are "a/b").
std::vector<std::string_view> path_components(std::string_view p) {
    // ".." is kept as a component, so "a/../b" does not match "b". A trailing slash adds nothing,
    // because the empty last component is dropped.
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at <= p.size()) {
        size_t slash = p.find('/', at);
        if (slash == std::string_view::npos) slash = p.size();
        const std::string_view c = p.substr(at, slash - at);
        if (!c.empty() && c != ".") out.push_back(c);
        at = slash + 1;
    }
    return out;
}
bool same_path(std::string_view a, std::string_view b) {
    // Both paths must be absolute, or both relative, before their components are compared.
    return (!a.empty() && a.front() == '/') == (!b.empty() && b.front() == '/') &&
           path_components(a) == path_components(b);
}

}  // namespace

bool has_cache_prefix(std::string_view path) {
    const auto name = split_dir(path).second;
    return !name.empty() && name.front() == '~';
}

// For example, "d/~x" gives "d/x". The prefix is looked for only at the start of the file name.
std::string strip_cache_prefix(std::string_view path) {
    const auto [dir, name] = split_dir(path);
    if (!name.empty() && name.front() == '~') return std::string(dir) + std::string(name.substr(1));
    return std::string(path);
}

// For example, "d/x" gives "d/~x". A name that already starts with '~' is returned unchanged, so
// the prefix is never doubled.
std::string cache_stem(std::string_view path) {
    const auto [dir, name] = split_dir(path);
    if (!name.empty() && name.front() == '~') return std::string(path);
    return std::string(dir) + "~" + std::string(name);
}

// There are four cases: a text extension; .npy or .bin; another existing regular file, read as
// text; and anything else, read as a stem. For example, "d/~g.txt" gives the name "d/g", the cache
// "d/~g.npy", and sidecars searched beside "d/g" and then "d/~g". The sample-ID path falls back to
// name + ".id" even when that file does not exist.
Result<MatrixPathPlan> resolve_matrix_paths(const std::string& path) {
    const auto ext = extension(path);
    const std::string e = ext ? ascii_lower(*ext) : std::string();
    MatrixPathPlan plan;
    const std::string st = stem(path);
    if (ext && (e == "txt" || e == "tsv" || e == "csv")) {
        if (!path_exists(path)) return runtime_error("text matrix file not found: " + path_text(path));
        const std::string b = strip_cache_prefix(st), c = cache_stem(b);
        plan.name = b;
        plan.text_path = path;
        plan.npy_path = c + ".npy";
        plan.sample_id_path = find_first(find_sample_id_sidecar, {&b, &c}).value_or(b + ".id");
        // In the text-extension case, the site sidecar is looked for only beside the name without
        // the cache prefix.
        plan.site_path = find_first(find_site_sidecar, {&b});
        plan.bim_path = find_first(find_bim_sidecar, {&b, &c});
    } else if (ext && (e == "npy" || e == "bin")) {
        if (!path_exists(path))
            return runtime_error((e == "npy" ? "NPY file not found: " : "BIN file not found: ") + path_text(path));
        const std::string b = strip_cache_prefix(st);
        plan.name = b;
        // For .npy or .bin input, the text matrix and the sidecars are searched beside both the
        // plain name and the path's own stem.
        plan.text_path = find_first(find_text_matrix_file, {&b, &st});
        if (e == "npy") {
            plan.npy_path = path;
        } else {
            plan.npy_path = cache_stem(b) + ".npy";
            plan.bin_path = path;
        }
        plan.sample_id_path = find_first(find_sample_id_sidecar, {&b, &st}).value_or(b + ".id");
        plan.site_path = find_first(find_site_sidecar, {&b, &st});
        plan.bim_path = find_first(find_bim_sidecar, {&b, &st});
    } else if (is_regular_file(path)) {
        const std::string b = strip_cache_prefix(path), c = cache_stem(b);
        plan.name = b;
        plan.text_path = path;
        plan.npy_path = c + ".npy";
        plan.sample_id_path = find_first(find_sample_id_sidecar, {&b, &c}).value_or(b + ".id");
        plan.site_path = find_first(find_site_sidecar, {&b, &c});
        plan.bim_path = find_first(find_bim_sidecar, {&b, &c});
    } else {
        const std::string b = strip_cache_prefix(path), c = cache_stem(b);
        plan.name = b;
        plan.text_path = find_first(find_text_matrix_file, {&b, &path});
        plan.npy_path = c + ".npy";
        plan.bin_path = find_first(find_bin_file, {&b, &path, &c});
        plan.sample_id_path = find_first(find_sample_id_sidecar, {&b, &path, &c}).value_or(b + ".id");
        plan.site_path = find_first(find_site_sidecar, {&b, &path, &c});
        plan.bim_path = find_first(find_bim_sidecar, {&b, &path, &c});
        // A bare stem fails only when there is no .npy cache, no text and no .bin for it.
        if (!path_exists(plan.npy_path) && !plan.text_path && !plan.bin_path)
            return runtime_error("text matrix not found: " + path_text(path));
    }
    // The cached BIM is always '~'-prefixed, because it is derived from the prefix-free name:
    // "d/g" gives "d/~g.bim".
    plan.cached_bim_path = cache_stem(plan.name) + ".bim";
    return plan;
}

// Sites come from the site sidecar first, then the BIM sidecar, then the cached BIM. With none of
// these the result is empty, not an error.
Result<std::vector<BimSite>> read_matrix_site_list(const std::string& path) {
    TV_ASSIGN(const MatrixPathPlan plan, resolve_matrix_paths(path));
    if (plan.site_path) return read_binary_site_file(*plan.site_path);
    if (plan.bim_path) return read_bim_sites(*plan.bim_path);
    if (path_exists(plan.cached_bim_path)) return read_bim_sites(plan.cached_bim_path);
    return std::vector<BimSite>{};
}

// A missing or blank delimiter gives an empty string. The two characters backslash-t give a tab.
// Anything else must be a single UTF-8 character, with its length taken from the lead byte, so "é"
// (2 bytes) is accepted and "ab" is rejected.
Result<std::string> parse_matrix_delimiter(const std::optional<std::string>& delimiter) {
    if (!delimiter) return std::string();
    const std::string_view t = trim_unicode_ws(*delimiter);
    if (t.empty()) return std::string();
    if (t == "\\t") return std::string("\t");
    // Exactly one character (one UTF-8 sequence).
    const auto lead = static_cast<unsigned char>(t[0]);
    const size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (t.size() == len) return std::string(t);
    return runtime_error("delimiter must be a single character or \"\\\\t\", got: " + std::string(t));
}

// ---- sample identifiers -----------------------------------------------------------------------------------------

namespace {

// In a .fam file the ID is the second whitespace column. In any other file each non-blank line
// must hold exactly one field. The file's order is kept, and a duplicate or an empty list is an
// error.
Result<std::vector<std::string>> read_matrix_sample_ids(const std::string& path) {
    const std::string pt = path_text(path);
    TV_ASSIGN(TextLineReader lines, TextLineReader::open_plain(path));
    const auto ext = extension(path);
    const bool fam = ext && ascii_lower(*ext) == "fam";
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    std::vector<std::string_view> fields;
    std::string_view raw;
    for (uint64_t line_no = 1;; ++line_no) {
        TV_ASSIGN(const bool more, next_utf8_line(lines, raw, pt, line_no));
        if (!more) break;
        const std::string_view line = trim_unicode_ws(raw);
        if (line.empty()) continue;
        std::string_view id;
        if (fam) {
            split_unicode_ws(line, fields);
            if (fields.size() < 2)
                return runtime_error(pt + ":" + std::to_string(line_no) +
                                     ": expected PLINK FAM line with >=2 columns (FID IID ...)");
            id = fields[1];
        } else {
            split_matrix_line(line, "", fields);
            if (fields.size() != 1)
                return runtime_error(pt + ":" + std::to_string(line_no) + ": expected 1 sample ID per line");
            id = fields[0];
        }
        // The set detects a repeated ID as soon as its second occurrence is read.
        if (!seen.emplace(id).second) return runtime_error("duplicate sample ID in " + pt + ": " + std::string(id));
        ids.emplace_back(id);
    }
    if (ids.empty()) return runtime_error("no sample IDs found in " + pt);
    return ids;
}

// ---- the stale rule ---------------------------------------------------------------------------------------------

std::optional<int64_t> newest(std::initializer_list<const std::optional<std::string>*> paths) {
    // Paths that are absent, or whose modification time cannot be read, are skipped. The result is
    // empty only if no time was found.
    std::optional<int64_t> t;
    for (const auto* p : paths) {
        if (!*p) continue;
        if (auto m = file_mtime_ns(**p)) t = t ? std::max(*t, *m) : *m;
    }
    return t;
}

// The inputs a text cache depends on: the text, the identifiers, the site sidecar and a BIM sidecar other than the
// cached BIM.
std::optional<int64_t> newest_input(const MatrixPathPlan& plan) {
    const std::optional<std::string> ids = plan.sample_id_path;
    std::optional<std::string> bim;
    // A BIM sidecar that is the cached BIM itself is a cache output, so it must not count as an
    // input it is compared against.
    if (plan.bim_path && !same_path(*plan.bim_path, plan.cached_bim_path)) bim = plan.bim_path;
    return newest({&plan.text_path, &ids, &plan.site_path, &bim});
}

Status remove_stale(const std::string& path) {
    // A file that does not exist counts as already removed.
    if (!path_exists(path)) return ok_status();
    if (::unlink(path.c_str()) != 0)
        return runtime_error("failed to remove stale cache file " + path_text(path) + ": " + io_error_to_text(errno));
    return ok_status();
}

// True when a file the caller named as x.npy beside x.txt can serve as the text's cache as it is: not older than
// any input and with a valid header. Otherwise the cache ~x.npy is used and x.npy is left alone.
bool named_npy_is_fresh_cache(const MatrixPathPlan& plan) {
    // For example, with text at 100, IDs at 120 and the .npy at 110, the .npy is not fresh,
    // because 110 < 120. Even a file that is new enough must also have a valid header and an
    // intact mapping.
    const auto npy_time = file_mtime_ns(plan.npy_path);
    const auto text_time = plan.text_path ? file_mtime_ns(*plan.text_path) : std::nullopt;
    const auto inputs = newest_input(plan);
    if (!npy_time || !text_time || *npy_time < *text_time || (inputs && *npy_time < *inputs)) return false;
    auto f = ReadOnlyFile::open(plan.npy_path);
    if (!f.ok()) return false;
    auto map = map_whole_file(*f);
    return map.ok() && parse_npy_f32_header(map->bytes()).ok() && map->check_intact().ok();
}

// Removes a stale text cache (only files with the cache prefix), with the warning line. Returns whether the cached
// BIM was removed.
Result<bool> apply_stale_rule(const MatrixPathPlan& plan) {
    // The older of the existing cache files is compared with the newest input. For example, with
    // inputs at 150, a .npy at 200 and a BIM at 100, the oldest cache is 100, which is below 150,
    // so both are stale. With no input time, or no cache file at all, nothing happens.
    const auto input_time = newest_input(plan);
    const auto npy_time = file_mtime_ns(plan.npy_path);
    const auto bim_time = file_mtime_ns(plan.cached_bim_path);
    if (!input_time || (!npy_time && !bim_time)) return false;
    const int64_t oldest_cache = std::min(npy_time.value_or(std::numeric_limits<int64_t>::max()),
                                          bim_time.value_or(std::numeric_limits<int64_t>::max()));
    if (oldest_cache >= *input_time) return false;
    const std::string line = "warning: detected stale TXT cache for " + path_text(plan.name) +
                             " (cache older than genotype files); removing and rebuilding.\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    // A .npy without the cache prefix was named by the caller and is never deleted. The cached BIM
    // always carries the prefix.
    if (has_cache_prefix(plan.npy_path)) TV_TRY(remove_stale(plan.npy_path));
    TV_TRY(remove_stale(plan.cached_bim_path));
    // The result tells whether a cached BIM existed before removal; remove_stale succeeded if
    // control reached here.
    return bim_time.has_value();
}

// ---- sites ------------------------------------------------------------------------------------------------------

std::string row_count_mismatch(const char* what, const std::string& path, size_t got, uint64_t rows) {
    return std::string(what) + " row count mismatch: " + path_text(path) + " has " + std::to_string(got) +
           " rows, expected " + std::to_string(rows);
}

// Sites are chosen in this order. A site sidecar is read, checked against rows and copied into the
// cached BIM. With no BIM anywhere, placeholder sites are made and written. With only the cached
// BIM, it is read and checked. Otherwise the BIM sidecar is read, checked and copied.
Result<std::vector<BimSite>> load_matrix_sites(const MatrixPathPlan& plan, uint64_t rows) {
    std::vector<BimSite> sites;
    if (plan.site_path) {
        TV_ASSIGN(sites, read_binary_site_file(*plan.site_path));
        if (sites.size() != rows) return runtime_error(row_count_mismatch("site", *plan.site_path, sites.size(), rows));
        TV_TRY(write_bim_lines(plan.cached_bim_path, sites));
    } else if (!plan.bim_path && !path_exists(plan.cached_bim_path)) {
        TV_ASSIGN(sites, try_alloc_vector<BimSite>(static_cast<size_t>(rows), "matrix sites"));
        for (uint64_t i = 0; i < rows; ++i) {
            BimSite& s = sites[i];
            s.chrom = "N";
            s.allele0 = "N";
            s.allele1 = "N";
            // Positions run 1, 2, 3 and so on, and from row 2^31 onward stay at the int32 maximum.
            s.pos = static_cast<int32_t>(std::min<uint64_t>(i + 1, std::numeric_limits<int32_t>::max()));
        }
        TV_TRY(write_bim_lines(plan.cached_bim_path, sites));
    } else if (!plan.bim_path) {
        TV_ASSIGN(sites, read_bim_sites(plan.cached_bim_path));
        if (sites.size() != rows)
            return runtime_error(row_count_mismatch("cached bim", plan.cached_bim_path, sites.size(), rows));
    } else {
        TV_ASSIGN(sites, read_bim_sites(*plan.bim_path));
        if (sites.size() != rows) return runtime_error(row_count_mismatch("bim", *plan.bim_path, sites.size(), rows));
        // The cached BIM read as the BIM sidecar is its own source and stays as it is.
        if (!same_path(*plan.bim_path, plan.cached_bim_path)) TV_TRY(write_bim_lines(plan.cached_bim_path, sites));
    }
    return sites;
}

struct DataHeader {
    uint64_t rows = 0, cols = 0, data_offset = 0;
};

Result<std::pair<ReadOnlyFile, MappedView>> map_data_file(const std::string& path) {
    auto f = ReadOnlyFile::open(path);
    if (!f.ok()) return runtime_error(f.error().display_text());
    auto map = map_whole_file(*f, MapAccess::Normal);
    if (!map.ok()) return runtime_error(map.error().display_text());
    // The file handle and its mapping are returned together, so the caller holds both for as long
    // as the view is used.
    return std::pair<ReadOnlyFile, MappedView>(std::move(f).value(), std::move(map).value());
}

Result<DataHeader> read_data_header(std::span<const uint8_t> bytes, bool bin) {
    if (bin) {
        TV_ASSIGN(const BinHeader h, read_bin_header(bytes));
        // A .bin header's sample count serves as the column count.
        return DataHeader{h.n_rows, h.n_samples, h.payload_offset};
    }
    TV_ASSIGN(const NpyF32Layout l, parse_npy_f32_header(bytes));
    return DataHeader{l.rows, l.cols, l.data_offset};
}

}  // namespace

// ---- opening ----------------------------------------------------------------------------------------------------

Result<NumericMatrixSource> open_numeric_matrix(const std::string& path, const std::optional<std::string>& delimiter) {
    TV_ASSIGN(MatrixPathPlan plan, resolve_matrix_paths(path));
    TV_ASSIGN(const std::string delim, parse_matrix_delimiter(delimiter));
    NumericMatrixSource src;
    TV_ASSIGN(src.sample_ids, read_matrix_sample_ids(plan.sample_id_path));

    // A .bin takes precedence over text, so a text cache is in play only when there is text and no
    // .bin.
    const bool text_cache = plan.text_path && !plan.bin_path;
    bool reuse_named_npy = false;
    // In the text case npy_path always has the prefix. It lacks it only when the caller named a
    // .npy; if that file is not fresh, the '~' cache takes its place.
    if (text_cache && !has_cache_prefix(plan.npy_path)) {
        // A named .npy beside the text: used as the cache while it is fresh, never rebuilt or removed.
        reuse_named_npy = named_npy_is_fresh_cache(plan);
        if (!reuse_named_npy) plan.npy_path = cache_stem(plan.name) + ".npy";
    }
    if (text_cache) {
        TV_ASSIGN(const bool bim_removed, apply_stale_rule(plan));
        // The cached BIM found as the BIM sidecar is gone now: the sites step rebuilds it.
        if (bim_removed && plan.bim_path && same_path(*plan.bim_path, plan.cached_bim_path)) plan.bim_path.reset();
    }

    uint64_t rows = 0, cols = 0;
    // The shape is read from an existing binary header. Otherwise ensure_text_matrix_cache
    // provides it, which is expected to leave a matching .npy at npy_path.
    if (plan.bin_path || !plan.text_path || reuse_named_npy) {
        TV_ASSIGN(auto mapped, map_data_file(plan.bin_path ? *plan.bin_path : plan.npy_path));
        TV_ASSIGN(const DataHeader h, read_data_header(mapped.second.bytes(), plan.bin_path.has_value()));
        rows = h.rows;
        cols = h.cols;
    } else {
        TV_ASSIGN(const auto shape,
                  ensure_text_matrix_cache(*plan.text_path, plan.npy_path, delim, src.sample_ids.size()));
        rows = shape.first;
        cols = shape.second;
    }
    if (cols != src.sample_ids.size())
        return runtime_error("sample ID count mismatch: ids=" + std::to_string(src.sample_ids.size()) +
                             ", matrix columns=" + std::to_string(cols));
    // Sites are loaded only after the ID count and column count agree, so a bad matrix writes no
    // cached BIM.
    TV_ASSIGN(src.sites, load_matrix_sites(plan, rows));

    const std::string data_path = plan.bin_path ? *plan.bin_path : plan.npy_path;
    // The data file is mapped again here, so its header is read from the file as it exists after
    // the cache step, and the mapping is checked for intactness.
    TV_ASSIGN(auto mapped, map_data_file(data_path));
    TV_ASSIGN(const DataHeader h, read_data_header(mapped.second.bytes(), plan.bin_path.has_value()));
    TV_TRY(mapped.second.check_intact());
    if (h.rows != rows || h.cols != src.sample_ids.size())
        return runtime_error("cached matrix shape mismatch for " + path_text(data_path) + ": expected (" +
                             std::to_string(rows) + ", " + std::to_string(src.sample_ids.size()) + "), got (" +
                             std::to_string(h.rows) + ", " + std::to_string(h.cols) + ")");
    if (plan.bin_path) {
        src.row_bytes = bin_row_bytes(h.cols);
    } else {
        // Requiring cols < 2^62 keeps 4 * cols from overflowing.
        if (h.cols >= (uint64_t{1} << 62)) return runtime_error("row byte size overflow");
        src.row_bytes = 4 * h.cols;
    }
    src.map = std::move(mapped.second);
    src.data_offset = h.data_offset;
    src.n_cols = h.cols;
    src.n_rows = h.rows;
    src.bit_rows = plan.bin_path.has_value();
    src.name = path_text(plan.name);
    src.data_path = path_text(data_path);
    return src;
}

// ---- rows -------------------------------------------------------------------------------------------------------

bool read_matrix_row_f32(const NumericMatrixSource& src, uint64_t index, float* out) {
    // The offset is data_offset + index * row_bytes, and either operation overflowing ends the
    // read with false. A null from map.at also gives false.
    if (index >= src.n_rows) return false;
    uint64_t offset = 0;
    if (__builtin_mul_overflow(index, src.row_bytes, &offset) || __builtin_add_overflow(offset, src.data_offset, &offset))
        return false;
    const uint8_t* row = src.map.at(offset, src.row_bytes);
    if (row == nullptr) return false;
    if (!src.bit_rows) {
        std::memcpy(out, row, src.n_cols * sizeof(float));
        return true;
    }
    // Sample i is bit i % 8 of byte i / 8, counted from the low bit. For example, sample 10 is bit
    // 2 of byte 1, giving 0.0 or 1.0.
    for (uint64_t i = 0; i < src.n_cols; ++i) out[i] = static_cast<float>((row[i >> 3] >> (i & 7)) & 1);
    return true;
}

// Returns nothing for an index past the last row or for a failed read. sites holds one entry per
// row, as load_matrix_sites checks.
std::optional<GenoRow> next_matrix_row_f32(const NumericMatrixSource& src, uint64_t index) {
    if (index >= src.n_rows) return std::nullopt;
    GenoRow row;
    row.values.resize(src.n_cols);
    if (!read_matrix_row_f32(src, index, row.values.data())) return std::nullopt;
    row.site = src.sites[index];
    return row;
}

// ---- cached BIM -------------------------------------------------------------------------------------------------

Status write_bim_lines(const std::string& path, std::span<const BimSite> sites) {
    // Each line reads chrom, chrom_pos as the ID, 0, pos, allele0 and allele1, separated by tabs.
    // For example, "N", 3 gives "N\tN_3\t0\t3\tN\tN". The file is committed only after every line
    // has been written, and a write error returns before the commit.
    TV_ASSIGN(AtomicFileWriter w, AtomicFileWriter::create(path));
    std::string line;
    for (const BimSite& s : sites) {
        const std::string pos = std::to_string(s.pos);
        line.clear();
        line.append(s.chrom).append("\t").append(s.chrom).append("_").append(pos).append("\t0\t").append(pos);
        line.append("\t").append(s.allele0).append("\t").append(s.allele1).append("\n");
        TV_TRY(w.write(line.data(), line.size()));
    }
    return w.commit();
}

}  // namespace tavrel
