#include "stats/bsa/tables.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "base/files.hpp"
#include "base/pool.hpp"

namespace tavrel {

namespace {

constexpr size_t kFlushBytes = size_t{1} << 20;
constexpr size_t kRawBlockSites = 8192;
constexpr size_t kRawBlocksPerBatch = 64;

// One output table behind a buffer, written under a temporary name until both tables are published.
class TableFile {
public:
    static Result<TableFile> create(const std::string& path) {
        auto f = StagedOutputFile::create(path);
        if (!f.ok()) return runtime_error("failed to create " + path + ": " + f.error().display_text());
        TableFile t;
        t.file = std::move(f).value();
        return t;
    }
    Status write(std::string_view s) {
        buf_.append(s);
        return buf_.size() >= kFlushBytes ? flush() : ok_status();
    }
    Status flush() {
        if (buf_.empty()) return ok_status();
        Status st = file.write_all(buf_.data(), buf_.size());
        buf_.clear();
        return st;
    }
    StagedOutputFile file;

private:
    std::string buf_;
};

Status with_prefix(Status st, const char* prefix) {
    if (st.ok()) return st;
    return runtime_error(prefix + st.error().display_text());
}

void append_raw_line(std::string& out, const std::string& name, const BsaSite& s, double offset) {
    out += name;
    out += '\t';
    append_fixed(out, s.pos + offset, 4);
    out += '\t';
    append_fixed(out, s.pos, 4);
    for (double v : {s.snp_index_1, s.snp_index_2, s.delta_snp_index, s.ed, s.g}) {
        out += '\t';
        append_fixed(out, v, 6);
    }
    out += '\n';
}

// First index whose position is not below bound / is above bound (false comparisons with a NaN bound give 0).
size_t first_not_below(const std::vector<double>& x, double bound) {
    return static_cast<size_t>(std::partition_point(x.begin(), x.end(), [&](double v) { return v < bound; }) - x.begin());
}
size_t first_above(const std::vector<double>& x, double bound) {
    return static_cast<size_t>(std::partition_point(x.begin(), x.end(), [&](double v) { return v <= bound; }) - x.begin());
}

// The walk of window centres is c, c ⊕ s, (c ⊕ s) ⊕ s, ... with ⊕ the rounded addition. Given that `same(c)`
// holds, returns the last centre of that walk from c for which `same` still holds; `same` must hold on a prefix of
// the walk and fail after it. The result is the centre the one-step-at-a-time walk would reach, bit for bit, but
// found in time logarithmic in the steps: inside one binade of doubles, once one step has been taken, every
// rounded addition of s adds the same exact increment (rounding to nearest on a fixed grid; after a tie the
// centre sits on an even grid point, so later ties round the same way), so c + j·increment is exact there.
template <class Same>
double last_centre_where(double c, double s, const Same& same) {
    while (true) {
        const double next = c + s;
        if (next == c || !same(next)) return c;
        c = next;
        const double after = c + s;
        const double inc = after - c;
        int ex = 0;
        (void)std::frexp(c, &ex);
        // Distance to the end of c's binade in the direction of the walk: |c| in [2^(ex−1), 2^ex).
        const double room = c > 0.0 ? std::ldexp(1.0, ex) - c : -std::ldexp(1.0, ex - 1) - c;
        if (!(inc > 0.0) || !(room > 0.0) || !std::isfinite(room / inc)) continue;
        // Two steps of margin keep every jumped centre and its successor inside the binade despite the rounded
        // quotient.
        const double fit = std::floor(room / inc);
        if (!(fit >= 4.0)) continue;
        if (after + s - after != inc) continue;
        uint64_t lo = 0, hi = static_cast<uint64_t>(fit) - 2;
        if (same(c + static_cast<double>(hi) * inc)) {
            c += static_cast<double>(hi) * inc;
            continue;
        }
        while (hi - lo > 1) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (same(c + static_cast<double>(mid) * inc)) lo = mid;
            else hi = mid;
        }
        return c + static_cast<double>(lo) * inc;
    }
}

}  // namespace

BsaWindowSettings bsa_window_settings(double window_mb, double step_mb, int32_t ed_power) {
    BsaWindowSettings w;
    w.window_bp = window_mb * 1e6;
    w.half_window_bp = 0.5 * w.window_bp;
    w.step_bp = 1e6 * step_mb;
    const double m = w.window_bp * 1e-4;
    uint64_t min_sites = 0;
    if (!(m > 0.0)) min_sites = 0;
    else if (m >= 18446744073709551616.0) min_sites = std::numeric_limits<uint64_t>::max();
    else min_sites = static_cast<uint64_t>(m);
    w.min_sites = std::max<uint64_t>(min_sites, 5);
    w.ed_power = ed_power;
    return w;
}

std::string smooth_bsa_windows(const BsaChromosome& chrom, double offset, const BsaWindowSettings& w) {
    std::string out;
    const auto& s = chrom.sites;
    const size_t e = s.size();
    if (e == 0 || w.window_bp > s[e - 1].pos - s[0].pos) return out;
    const double half = w.half_window_bp;
    // A NaN width gives every window an empty interval.
    if (std::isnan(half)) return out;
    std::vector<double> x(e), s1(e), s2(e), d(e), edp(e), g(e);
    const double power = static_cast<double>(w.ed_power);
    for (size_t i = 0; i < e; ++i) {
        x[i] = s[i].pos;
        s1[i] = s[i].snp_index_1;
        s2[i] = s[i].snp_index_2;
        d[i] = s[i].delta_snp_index;
        edp[i] = std::pow(s[i].ed, power);
        g[i] = s[i].g;
    }
    const double last = x[e - 1];
    double c = x[0];
    while (true) {
        const double next = c + w.step_bp;
        // A step below the positions' resolution would never move the centre.
        if (next == c) break;
        c = next;
        if (!(c < last)) break;
        const size_t lo = first_not_below(x, c - half);
        const size_t hi = first_above(x, c + half);
        const size_t n = hi > lo ? hi - lo : 0;
        if (n < w.min_sites) {
            // The centres after this one whose window holds the same sites write no row either: step over them
            // at once, so that a gap of any length between positions costs no more than a few windows.
            c = last_centre_where(c, w.step_bp, [&](double t) {
                return t < last && (lo == e || x[lo] >= t - half) && (hi == e || x[hi] > t + half);
            });
            continue;
        }
        const double fn = static_cast<double>(n);
        // Every mean sums its own window's sites: an infinite or huge value of one site (a negative power of a
        // zero ED) then stays in the windows that hold it.
        double sum1 = 0.0, sum2 = 0.0, sumd = 0.0, sume = 0.0, sw = 0.0, swg = 0.0;
        for (size_t t = lo; t < hi; ++t) {
            sum1 = sum1 + s1[t];
            sum2 = sum2 + s2[t];
            sumd = sumd + d[t];
            sume = sume + edp[t];
            const double dist = std::fabs(x[t] - c) / half;
            if (dist > 1.0) continue;
            const double one_minus = 1.0 - dist * dist * dist;
            const double wt = one_minus * one_minus * one_minus;
            sw = sw + wt;
            swg = swg + wt * g[t];
        }
        const double gprime = sw > 0.0 ? swg / sw : std::numeric_limits<double>::quiet_NaN();
        out += chrom.name;
        out += '\t';
        append_fixed(out, c + offset, 4);
        out += '\t';
        append_fixed(out, c, 4);
        for (double v : {sum1 / fn, sum2 / fn, sumd / fn, sume / fn, gprime}) {
            out += '\t';
            append_fixed(out, v, 6);
        }
        out += '\n';
    }
    return out;
}

Status write_bsa_tables(const BsaTablesInput& in) {
    const PreprocessBsaArgs& a = in.args;
    TV_ASSIGN(TableFile raw, TableFile::create(in.raw_path));
    TV_ASSIGN(TableFile smooth, TableFile::create(in.smooth_path));
    const std::string delta = "Delta.SNPindex(" + a.bulk2 + "-" + a.bulk1 + ")";
    const std::string head = "chr\tpos\tpos_raw\t" + a.bulk1 + ".SNPindex\t" + a.bulk2 + ".SNPindex\t" + delta;
    TV_TRY(with_prefix(raw.write(head + "\tED\tG\n"), "failed to write raw header: "));
    TV_TRY(with_prefix(raw.flush(), "failed to write raw header: "));
    TV_TRY(with_prefix(smooth.write(head + "\tED_power\tGprime\n"), "failed to write smooth header: "));
    TV_TRY(with_prefix(smooth.flush(), "failed to write smooth header: "));
    const BsaWindowSettings w = bsa_window_settings(a.window_mb, a.step_mb, a.ed_power);

    // Raw lines: blocks of sites formatted in parallel, written in order.
    struct Block {
        size_t chrom, begin, end;
    };
    std::vector<Block> blocks;
    for (size_t k : in.order)
        for (size_t b = 0; b < in.chroms[k].sites.size(); b += kRawBlockSites)
            blocks.push_back({k, b, std::min(in.chroms[k].sites.size(), b + kRawBlockSites)});
    std::vector<std::string> texts;
    for (size_t first = 0; first < blocks.size(); first += kRawBlocksPerBatch) {
        const size_t count = std::min(kRawBlocksPerBatch, blocks.size() - first);
        texts.assign(count, std::string());
        run_in_pool(PoolRef{}, [&] {
            parallel_for_each_index(0, count, [&](size_t t) {
                const Block& b = blocks[first + t];
                const BsaChromosome& c = in.chroms[b.chrom];
                std::string& out = texts[t];
                out.reserve((b.end - b.begin) * 96);
                for (size_t i = b.begin; i < b.end; ++i) append_raw_line(out, c.name, c.sites[i], in.offsets[b.chrom]);
            });
        });
        for (const std::string& t : texts) TV_TRY(with_prefix(raw.write(t), "failed to write raw data: "));
    }
    TV_TRY(with_prefix(raw.flush(), "failed to write raw data: "));

    // Smoothed lines: one task per chromosome, results in chromosome order.
    std::vector<std::string> smoothed(in.order.size());
    run_in_pool(PoolRef{}, [&] {
        parallel_for_each_index(0, in.order.size(), [&](size_t k) {
            const size_t c = in.order[k];
            smoothed[k] = smooth_bsa_windows(in.chroms[c], in.offsets[c], w);
        });
    });
    for (const std::string& t : smoothed) TV_TRY(with_prefix(smooth.write(t), "failed to write smooth data: "));
    TV_TRY(with_prefix(smooth.flush(), "failed to write smooth data: "));

    // Both tables appear under their names only together, complete.
    StagedOutputFile* files[2] = {&raw.file, &smooth.file};
    size_t failed = 0;
    Status st = publish_fileset(files, &failed);
    if (!st.ok())
        return runtime_error((failed == 0 ? "failed to flush raw writer: " : "failed to flush smooth writer: ") +
                             st.error().display_text());
    return ok_status();
}

}  // namespace tavrel
