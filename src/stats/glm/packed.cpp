// Linear-model scans over the packed genotype matrix: to an array (variant or coefficient form) and to an
// association table through the writer thread.
#include <algorithm>
#include <limits>
#include <memory>


#include "base/progress.hpp"
#include "stats/glm/scan.hpp"
#include "stats/pipeline.hpp"

namespace tavrel {

namespace {

// Rows per formatting piece of a table chunk: fixed, so the text does not depend on the pool.
constexpr size_t kFormatPieceRows = 256;

// The reports of the packed scans: with a callback, after each chunk whose end is a multiple of the interval and
// after the last; Ctrl+C is checked only there.
ProgressRules packed_scan_progress(size_t interval) {
    return {ProgressCadence::Multiple, InterruptRule::Unchanged, false, interval};
}

// The value of each code of selection position p: [0, fill, 1, 2] with 0 and 2 exchanged when flipped, the fill
// max(2·maf, 0) formed in double precision (a NaN maf gives 0). False when the fill has no float value (beyond the
// float range), in which case the row is tested from double values.
bool packed_value_table(const PackedLmRows& rows, size_t p, float* table) {
    const bool flip = rows.row_flip[p];
    const double two_f = 2.0 * static_cast<double>(rows.row_maf[p]);
    const double fill = two_f > 0.0 ? two_f : 0.0;
    if (fill > static_cast<double>(std::numeric_limits<float>::max())) return false;
    table[0] = flip ? 2.0f : 0.0f;
    table[1] = static_cast<float>(fill);
    table[2] = 1.0f;
    table[3] = flip ? 0.0f : 2.0f;
    return true;
}

const uint8_t* packed_row_of(const PackedLmRows& rows, size_t p) {
    const size_t r = rows.row_indices != nullptr ? rows.row_indices[p] : p;
    return rows.packed + r * rows.bytes_per_row;
}

// Tests selection positions [lo, hi) in groups of kLmGroup; emit(p, solved) in ascending p, with s.ws holding the
// fit of p.
template <class Emit>
void test_packed_range(const LmFixed& f, const PackedLmRows& rows, size_t lo, size_t hi, LmScratch& s, Emit&& emit) {
    size_t group[kLmGroup];
    const float* ptrs[kLmGroup];
    size_t k = 0;
    auto flush = [&] {
        lm_test_rows(f, ptrs, k, s, [&](size_t v, const LmSolved& solved) { emit(group[v], solved); });
        k = 0;
    };
    for (size_t p = lo; p < hi; ++p) {
        float table[4];
        if (!packed_value_table(rows, p, table)) {
            flush();
            emit(p, packed_lm_row(f, rows, p, s));
            continue;
        }
        decode_selected_f32(packed_row_of(rows, p), rows.n_samples, rows.all_samples, rows.positions, table,
                            s.row(k));
        ptrs[k] = s.row(k);
        group[k++] = p;
        if (k == kLmGroup) flush();
    }
    flush();
}

// Tests selection positions [start, end) in parallel, one scratch per worker piece.
template <class Emit>
void test_packed_parallel(const LmFixed& f, const PackedLmRows& rows, const PoolRef& pool, size_t start, size_t end,
                          Emit&& emit) {
    run_in_pool(pool, [&] {
        parallel_ranges(start, end, [&](size_t lo, size_t hi) {
            LmScratch s(f, f.n);
            test_packed_range(f, rows, lo, hi, s, [&](size_t p, const LmSolved& solved) {
                emit(p, solved, s);
            });
        });
    });
}

}  // namespace

void decode_selected_f32(const uint8_t* row, uint64_t n_samples, bool all_samples, const SamplePositions& positions,
                         const float* table, float* out) {
    if (all_samples) decode_packed_row_f32(row, n_samples, bed_byte_lut().codes, table, out, WholeRowVector::Always);
    else decode_packed_row_subset_f32(row, positions, table, out);
}

LmSolved packed_lm_row(const LmFixed& f, const PackedLmRows& rows, size_t p, LmScratch& s) {
    const uint8_t* row = packed_row_of(rows, p);
    const bool flip = rows.row_flip[p];
    const double two_f = 2.0 * static_cast<double>(rows.row_maf[p]);
    const double table[4] = {flip ? 2.0 : 0.0, two_f > 0.0 ? two_f : 0.0, 1.0, flip ? 0.0 : 2.0};
    LmSums sums;
    if (rows.all_samples) {
        sums = lm_accumulate(f, [&](size_t i) { return table[packed_code(row, i)]; }, s.ws.xtg.data());
    } else {
        const uint64_t* byte_index = rows.positions.byte_index.data();
        const uint8_t* shift = rows.positions.shift.data();
        sums = lm_accumulate(f, [&](size_t i) { return table[(row[byte_index[i]] >> shift[i]) & 3]; },
                             s.ws.xtg.data());
    }
    return lm_solve(f, s.ws, sums);
}

Status run_packed_assoc_scan(const LmFixed& f, const PackedLmRows& rows, const PackedScanControl& ctl, double* out,
                             const PoolRef& pool, Interaction& inter) {
    const size_t m = rows.rows;
    const size_t step = std::max<size_t>(ctl.step, 1);
    ProgressGate progress(inter, m, packed_scan_progress(ctl.report_every > 0 ? ctl.report_every : step));
    for (size_t start = 0; start < m;) {
        const size_t len = std::min(m - start, step);
        test_packed_parallel(f, rows, pool, start, start + len, [&](size_t p, const LmSolved& solved, LmScratch& s) {
            lm_variant_form(f, s.ws, solved, out + p * 4);
        });
        start += len;
        TV_TRY(progress.report(start));
    }
    return {};
}

void run_packed_glm_scan(const LmFixed& f, const PackedLmRows& rows, const PackedScanControl& ctl, double* out,
                         const PoolRef& pool) {
    const size_t m = rows.rows;
    const size_t step = std::max<size_t>(ctl.step, 1);
    const size_t cols = glm_result_columns(GlmLayout::Compact, lm_reported_covariates(f));
    for (size_t start = 0; start < m;) {
        const size_t len = std::min(m - start, step);
        test_packed_parallel(f, rows, pool, start, start + len, [&](size_t p, const LmSolved& solved, LmScratch& s) {
            write_glm_row(f, s, solved, GlmLayout::Compact, out + p * cols);
        });
        start += len;
    }
}

Result<uint64_t> run_packed_assoc_tsv_scan(const LmFixed& f, const PackedLmRows& rows, const AssocTsvMeta& meta,
                                           const std::string& out_path, const PackedScanControl& ctl,
                                           const PoolRef& pool, Interaction& inter) {
    const size_t total = rows.rows;
    const size_t step = std::max<size_t>(ctl.step, 1);
    ProgressGate progress(inter, total, packed_scan_progress(ctl.report_every > 0 ? ctl.report_every : step));
    AssocTableSink table(out_path, std::min(step, total), kFormatPieceRows);
    Status loop = [&]() -> Status {
        for (size_t start = 0; start < total;) {
            const size_t len = std::min(total - start, step);
            table.format(pool, len, [&](size_t lo, size_t hi, std::string& text) -> uint64_t {
                LmScratch s(f, f.n);
                test_packed_range(f, rows, start + lo, start + hi, s, [&](size_t p, const LmSolved& solved) {
                    double v[4];
                    lm_variant_form(f, s.ws, solved, v);
                    append_assoc_tsv_row(text, meta.chrom[p], meta.pos[p], meta.allele0[p], meta.allele1[p],
                                         AssocTsvStats{rows.row_maf[p], v[0], v[1], v[2], v[3]}, true);
                });
                return hi - lo;
            });
            TV_TRY(table.send());
            start += len;
            TV_TRY(progress.report(start));
        }
        return {};
    }();
    TV_TRY(table.finish(std::move(loop)));
    return static_cast<uint64_t>(total);
}

}  // namespace tavrel
