/*
 * Decides and applies the quality filter of float dosage rows, and holds the helpers the row
 * bodies use: the SNP allele test and the parsing and coding of genetic models. qc_dosage_row_f32
 * counts a row, hands the counts to qc_row_decision, then folds, imputes or rejects the row in
 * place from that decision. filter_bed_row_at and read_filter_bed_rows_par read a row by index
 * through read_selected_row and filter it, and the second then codes and centres it. Both take the
 * reader through a const pointer, so they use only the indexed reads, which leave the cursor
 * alone.
 */
#include "io/gfcore/qc.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/env.hpp"

namespace tavrel {

QcRowDecision qc_row_decision(uint64_t n, uint64_t nm, uint64_t n_het, double sum, float maf, float max_missing,
                              bool het_enabled, float het) {
    // A row without values is rejected here, before the missing rate would divide by zero.
    if (n == 0) return {};
    const double missing_rate = 1.0 - static_cast<double>(nm) / static_cast<double>(n);
    // Example: n = 10 and nm = 8 give a missing rate of 0.2, which is rejected when max_missing is
    // 0.1.
    if (missing_rate > static_cast<double>(max_missing)) return {};
    // With nothing observed there is no frequency: only a maf threshold that is not above zero
    // keeps the row, and such a row is never folded.
    if (nm == 0) return {!(maf > 0.0f), false};
    const double dnm = static_cast<double>(nm);
    if (het_enabled) {
        const double r = static_cast<double>(n_het) / dnm;
        const double h = static_cast<double>(het);
        // The heterozygous share must lie inside [het, 1 - het]; with het = 0.02, 1 heterozygous
        // call among 200 observed (0.005) fails.
        if (h > r || r > 1.0 - h) return {};
    }
    double p = sum / (2.0 * dnm);
    // fold is decided before the maf test, so a row that maf then rejects still reports it.
    // Example: nm = 10 and sum = 16 give p = 0.8, which folds to 4 / 20 = 0.2.
    const bool fold = p > 0.5;
    if (fold) p = (2.0 * dnm - sum) / (2.0 * dnm);
    // A NaN sum leaves p as NaN; q is then NaN, maf > q is false and the row is kept.
    const double q = std::isnan(p) ? 1.0 - p : std::min(p, 1.0 - p);
    return {!(static_cast<double>(maf) > q), fold};
}

bool qc_dosage_row_f32(std::span<float> values, std::string& allele0, std::string& allele1, float maf,
                       float max_missing, bool fill_missing, bool het_enabled, float het) {
    const size_t n = values.size();
    if (n == 0) return false;
    uint64_t nm = 0, n_het = 0;
    double sum = 0.0;
    for (const float v : values) {
        // NaN fails this test as well, so it counts as missing along with every negative value.
        if (v >= 0.0f) {
            ++nm;
            sum += static_cast<double>(v);
            if (het_enabled && std::fabs(v - 1.0f) < 1e-6f) ++n_het;
        }
    }
    const QcRowDecision d = qc_row_decision(n, nm, n_het, sum, maf, max_missing, het_enabled, het);
    // An all-missing row has no mean to impute from, so a kept one is filled with zeros instead.
    if (nm == 0) {
        if (d.keep && fill_missing) std::fill(values.begin(), values.end(), 0.0f);
        return d.keep;
    }
    const double dnm = static_cast<double>(nm);
    // Only the observed values are mapped (v becomes 2 - v), and the sum is mapped with them, so
    // the imputed mean below is the folded mean; this runs before the keep test, so a rejected row
    // returns already folded.
    if (d.fold) {
        for (float& v : values)
            if (v >= 0.0f) v = 2.0f - v;
        std::swap(allele0, allele1);
        sum = 2.0 * dnm - sum;
    }
    if (!d.keep) return false;
    if (fill_missing) {
        // Example: observed values 0, 1, 1 after folding give sum 2 and nm 3, so each missing
        // value becomes about 0.667.
        const float mean = static_cast<float>(sum / dnm);
        for (float& v : values)
            if (v < 0.0f) v = mean;
    }
    return true;
}

bool is_snp_allele(std::string_view allele) {
    const std::string_view t = trim_unicode_ws(allele);
    if (t.size() != 1) return false;
    // Only ASCII a to z are upper-cased; size() counts bytes, so any multi-byte character has
    // already failed the size test.
    const char c = static_cast<char>(t[0] >= 'a' && t[0] <= 'z' ? t[0] - 'a' + 'A' : t[0]);
    return c == 'A' || c == 'C' || c == 'G' || c == 'T';
}

std::optional<GeneticModel> parse_genetic_model(std::string_view raw) {
    const std::string text = ascii_lower(raw);
    if (text == "add") return GeneticModel::Add;
    if (text == "dom") return GeneticModel::Dom;
    if (text == "rec") return GeneticModel::Rec;
    if (text == "het") return GeneticModel::Het;
    return std::nullopt;
}

// Unlike parse_genetic_model, nothing is lower-cased: any text other than exactly dom, rec or het,
// an unknown one included, codes additively.
GeneticModel genetic_model_from_text(std::string_view model) {
    if (model == "dom") return GeneticModel::Dom;
    if (model == "rec") return GeneticModel::Rec;
    if (model == "het") return GeneticModel::Het;
    return GeneticModel::Add;
}

float code_genetic_model(GeneticModel model, float v) {
    switch (model) {
        case GeneticModel::Add:
            return v;
        case GeneticModel::Dom:
            return (std::fabs(v - 1.0f) <= 1e-6f || std::fabs(v - 2.0f) <= 1e-6f) ? 1.0f : 0.0f;
        case GeneticModel::Rec:
            return std::fabs(v - 2.0f) <= 1e-6f ? 1.0f : 0.0f;
        case GeneticModel::Het:
            return std::fabs(v - 1.0f) <= 1e-6f ? 1.0f : 0.0f;
    }
    // Reached only for a value outside the four enumerators, which then codes like Add.
    return v;
}

namespace {

std::optional<GenoRow> read_selected_row(const GenoStreamReader& reader, bool full_selection,
                                         std::span<const uint64_t> sample_indices, uint64_t r) {
    // The full read is chosen when the selection is every sample in file order; the reader is
    // const here, so neither read moves the cursor.
    return full_selection ? read_bed_row_f32_at(reader, r) : read_bed_row_f32_at_subset(reader, r, sample_indices);
}

bool apply_qc(const RowQcSettings& qc, GenoRow& row) {
    return qc_dosage_row_f32(row.values, row.site.allele0, row.site.allele1, qc.maf, qc.max_missing, qc.fill_missing,
                             qc.het_enabled, qc.het);
}

}  // namespace

std::optional<GenoRow> filter_bed_row_at(const BedRowFilterShared& shared, uint64_t r) {
    auto row = read_selected_row(*shared.reader, shared.full_selection, shared.sample_indices, r);
    if (!row || !apply_qc(shared.qc, *row)) return std::nullopt;
    return row;
}

std::optional<GenoRow> filter_decoded_row(const RowQcSettings& qc, GenoRow row) {
    if (!apply_qc(qc, row)) return std::nullopt;
    return row;
}

std::optional<PreparedLmRow> read_filter_bed_rows_par(const LmRowPrepShared& shared, uint64_t r) {
    auto row = read_selected_row(*shared.reader, shared.full_selection, shared.sample_indices, r);
    if (!row) return std::nullopt;
    // The heterozygosity test runs for every model except exactly "add". Missing values are always
    // imputed by the row mean, so the coding below applies to the imputed values too.
    const bool additive = shared.model == "add";
    if (!qc_dosage_row_f32(row->values, row->site.allele0, row->site.allele1, shared.maf, shared.max_missing, true,
                           !additive, shared.het))
        return std::nullopt;
    // This runs after the filter, whose possible allele swap cannot change the outcome of this
    // test.
    if (shared.snps_only && !(is_snp_allele(row->site.allele0) && is_snp_allele(row->site.allele1)))
        return std::nullopt;
    const GeneticModel model = genetic_model_from_text(shared.model);
    double sum = 0.0;
    for (float& v : row->values) {
        v = code_genetic_model(model, v);
        sum += static_cast<double>(v);
    }
    // Centring divides by shared.n, the selected sample count, not by the length of the row.
    const double dn = static_cast<double>(shared.n);
    const float mean = static_cast<float>(sum / dn);
    for (float& v : row->values) v -= mean;
    PreparedLmRow out;
    // Example for "add": ten values summing to 6 give mean 0.6 and a maf column of 0.3; other
    // models report the mean coded value, such as the share of carriers under dom.
    out.maf = static_cast<float>(additive ? sum / dn / 2.0 : sum / dn);
    out.row = std::move(*row);
    return out;
}

Result<SiteHetTest> resolve_site_het_test(const SiteModelArgs& a) {
    SiteHetTest t;
    if (a.model) {
        const std::optional<GeneticModel> m = parse_genetic_model(*a.model);
        if (!m) return value_error(std::string(kMsgGeneticModel));
        t.enabled = *m != GeneticModel::Add;
    }
    t.het = a.het_threshold.value_or(0.02f);
    // The range is written negated so that a NaN threshold fails as well.
    if (!(t.het >= 0.0f && t.het <= 0.5f)) return value_error(std::string(kMsgHetThreshold));
    return t;
}

}  // namespace tavrel
