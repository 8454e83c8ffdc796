#include "io/gmerge/merge.hpp"

#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "base/env.hpp"
#include "io/gfreader/writers.hpp"
#include "io/gmerge/convert.hpp"
#include "io/gmerge/io.hpp"
#include "io/gmerge/order.hpp"

namespace tavrel {

namespace {

enum class Alignment : uint8_t { Same, Swapped, Complement, ComplementSwapped, Unaligned };

char complement_base(char c) {
    switch (c) {
        case 'A': return 'T';
        case 'T': return 'A';
        case 'C': return 'G';
        case 'G': return 'C';
        default: return c;
    }
}

Alignment align_alleles(char a, char b, char ref, char alt) {
    if (a == ref && b == alt) return Alignment::Same;
    if (a == alt && b == ref) return Alignment::Swapped;
    const char ca = complement_base(a), cb = complement_base(b);
    if (ca == ref && cb == alt) return Alignment::Complement;
    if (ca == alt && cb == ref) return Alignment::ComplementSwapped;
    return Alignment::Unaligned;
}

bool reads_swapped(Alignment al) { return al == Alignment::Swapped || al == Alignment::ComplementSwapped; }

bool has_comma(std::string_view s) { return s.find(',') != std::string_view::npos; }

// The merge codes of n dosages (tolerance 1e-6 in single precision): 0, 1, 2, or missing for a negative value and
// every other one (not-a-number included). Written as selects, without branches: the dosages of a row change at
// random, and the loop vectorises.
void dosage_codes(const float* d, size_t n, uint8_t* out) {
    for (size_t j = 0; j < n; ++j) {
        const float v = d[j];
        uint8_t c = kMissingCode;
        c = std::fabs(v - 2.0f) < 1e-6f ? uint8_t{2} : c;
        c = std::fabs(v - 1.0f) < 1e-6f ? uint8_t{1} : c;
        c = std::fabs(v) < 1e-6f ? uint8_t{0} : c;
        out[j] = v < 0.0f ? kMissingCode : c;
    }
}

// The four codes of each BED byte, sample 4j + k in byte k of the word.
struct BedCodeWords {
    uint32_t word[256];
};
constexpr BedCodeWords make_bed_code_words() {
    BedCodeWords t{};
    constexpr uint8_t code[4] = {0, kMissingCode, 1, 2};
    for (uint32_t b = 0; b < 256; ++b)
        for (uint32_t k = 0; k < 4; ++k) t.word[b] |= static_cast<uint32_t>(code[(b >> (2 * k)) & 3]) << (8 * k);
    return t;
}
constexpr BedCodeWords kBedCodeWords = make_bed_code_words();

// One input of the merge with its look-ahead row, held as merge codes: every input kind yields dosages 0, 1, 2 or
// missing, whose codes are the dosages read through the tolerance of the merge (exact integers from there on).
// Each row is checked against the previous one: the pass relies on every input being sorted by (rank, position).
struct MergeSource {
    MergeInput input;
    const std::string* path = nullptr;
    GenoRow row;                     // the text inputs' row
    const BimSite* site = nullptr;   // the current row's site
    std::vector<uint8_t> codes;      // one per dosage of the current row
    bool has_row = false;
    std::string key_chrom;           // the chromosome text of the current row
    uint32_t rank = 0;               // the rank of its chromosome in the merge's order
    uint64_t n_samples = 0;
    Alignment alignment = Alignment::Unaligned;

    Status advance(const MergeChromOrder& order) {
        const bool had_row = has_row;
        const int32_t prev_pos = had_row ? site->pos : 0;
        if (input.kind == MergeInputKind::Plink) {
            GenoStreamReader& g = input.plink;
            has_row = g.cursor < g.n_snps;
            if (!has_row) return ok_status();
            const uint64_t r = g.cursor++;
            site = &g.sites[r];
            const uint8_t* bytes = g.row_bytes(r);
            if (bytes == nullptr) internal_failure("BED row " + std::to_string(r) + " lies outside the mapped file");
            codes.resize(g.bytes_per_snp * 4);
            for (uint64_t j = 0; j < g.bytes_per_snp; ++j)
                std::memcpy(codes.data() + 4 * j, &kBedCodeWords.word[bytes[j]], 4);
            codes.resize(g.n_samples);
        } else {
            TV_ASSIGN(has_row, next_merge_row(input, row));
            if (!has_row) return ok_status();
            site = &row.site;
            codes.resize(row.values.size());
            dosage_codes(row.values.data(), codes.size(), codes.data());
        }
        if (had_row && site->chrom == key_chrom) {
            if (site->pos < prev_pos)
                return row_order_error(RowOrderFault::PositionBelow, *path, site->chrom, site->pos, key_chrom,
                                       prev_pos);
            return ok_status();
        }
        const std::optional<uint32_t> r = order.rank(normalize_chrom_name(site->chrom));
        if (had_row) {
            if (!r || *r < rank)
                return row_order_error(RowOrderFault::Changed, *path, site->chrom, site->pos, key_chrom, prev_pos);
            if (*r == rank && site->pos <= prev_pos)
                return row_order_error(site->pos < prev_pos ? RowOrderFault::PositionBelow : RowOrderFault::NameForms,
                                       *path, site->chrom, site->pos, key_chrom, prev_pos);
        } else if (!r) {
            return row_order_error(RowOrderFault::Changed, *path, site->chrom, site->pos, {}, 0);
        }
        rank = *r;
        key_chrom.assign(site->chrom);
        return ok_status();
    }
};

// Site order: the chromosome's rank in the merge's order, then position.
bool site_less(const MergeSource& x, const MergeSource& y) {
    if (x.rank != y.rank) return x.rank < y.rank;
    return x.site->pos < y.site->pos;
}

// The written-site set: (chromosome text, position) pairs, the chromosome texts numbered as they first occur.
class WrittenSites {
public:
    // The site's key (a chromosome text seen first gets the next number).
    uint64_t key(std::string_view chrom, int32_t pos) {
        if (chrom != last_chrom_ || last_id_ == kNone) {
            auto it = ids_.find(std::string(chrom));
            if (it == ids_.end()) it = ids_.emplace(std::string(chrom), ids_.size()).first;
            last_id_ = it->second;
            last_chrom_.assign(chrom);
        }
        return last_id_ << 32 | static_cast<uint32_t>(pos);
    }
    bool contains(uint64_t key) const { return sites_.contains(key); }
    void insert(uint64_t key) { sites_.insert(key); }

private:
    static constexpr uint64_t kNone = ~uint64_t{0};
    std::unordered_map<std::string, uint64_t> ids_;
    std::unordered_set<uint64_t> sites_;
    std::string last_chrom_;
    uint64_t last_id_ = kNone;
};

// code -> merged code for a dosage read as it is and for one read as 2 - d (missing stays missing).
uint8_t swapped_code(uint8_t c) { return c <= 2 ? static_cast<uint8_t>(2 - c) : kMissingCode; }

Status check_merge_args(const MergeGenotypesArgs& a, OutputFormat& fmt) {
    if (a.inputs.size() < 2) return value_error(std::string(kMsgMergeTooFewInputs));
    TV_ASSIGN(fmt, parse_out_fmt(a.out, a.out_fmt ? *a.out_fmt : std::string("auto")));
    if (!(a.maf >= 0.0 && a.maf <= 0.5)) return value_error(std::string(kMsgMergeMafRange));
    if (!(a.geno >= 0.0 && a.geno <= 1.0)) return value_error(std::string(kMsgGenoRange));
    return ok_status();
}

}  // namespace

ChromKey normalize_chrom_name(std::string_view name) {
    const std::string_view trimmed = trim_unicode_ws(name);
    std::string_view rest = trimmed;
    while (rest.starts_with("chr")) rest.remove_prefix(3);
    while (rest.starts_with("Chr")) rest.remove_prefix(3);
    ChromKey k;
    if (const std::optional<int32_t> v = parse_decimal_i32(rest)) {
        k.numeric = true;
        k.value = *v;
    } else {
        k.text.assign(trimmed);
    }
    return k;
}

std::optional<std::pair<char, char>> snp_allele_pair(std::string_view allele0, std::string_view allele1) {
    if (has_comma(allele0) || allele1.empty() || has_comma(allele1)) return std::nullopt;
    if (allele0.size() != 1 || allele1.size() != 1) return std::nullopt;
    auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    const char a = up(allele0[0]), b = up(allele1[0]);
    auto base = [](char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; };
    if (!base(a) || !base(b) || a == b) return std::nullopt;
    return std::make_pair(a, b);
}

std::string merged_sample_name(std::string_view id, uint64_t k, bool sample_prefix) {
    if (!sample_prefix) return std::string(id);
    // Already "D{digits}_...": kept as it is.
    if (id.size() >= 3 && id[0] == 'D') {
        size_t i = 1;
        while (i < id.size() && id[i] >= '0' && id[i] <= '9') ++i;
        if (i > 1 && i < id.size() && id[i] == '_') return std::string(id);
    }
    return "D" + std::to_string(k) + "_" + std::string(id);
}

std::string UniqueSampleNames::add(std::string name) {
    if (used_.insert(name).second) return name;
    uint64_t& k = next_suffix_.try_emplace(name, 2).first->second;
    for (;; ++k) {
        std::string dup = name + "__dup" + std::to_string(k);
        if (used_.insert(dup).second) {
            ++k;
            return dup;
        }
    }
}

Result<MergeStats> run_merge_genotypes(const MergeGenotypesArgs& a) {
    OutputFormat fmt = OutputFormat::Vcf;
    TV_TRY(check_merge_args(a, fmt));
    std::vector<std::string> inputs;
    for (const std::string& p : a.inputs)
        for (std::string& f : input_files(p)) inputs.push_back(std::move(f));
    TV_TRY(check_outputs_distinct(inputs, output_files(fmt, a.out)));

    const size_t n_in = a.inputs.size();
    std::vector<MergeSource> src(n_in);
    for (size_t i = 0; i < n_in; ++i) {
        TV_ASSIGN(src[i].input, open_merge_input(a.inputs[i]));
        src[i].path = &a.inputs[i];
        src[i].n_samples = src[i].input.sample_ids().size();
    }

    MergeStats st;
    st.n_inputs = n_in;
    st.out_fmt = std::string(output_format_text(fmt));
    st.out = a.out;
    st.per_input_present_sites.assign(n_in, 0);
    st.per_input_unaligned_sites.assign(n_in, 0);
    st.per_input_absent_sites.assign(n_in, 0);

    std::vector<std::string> names;
    {
        UniqueSampleNames unique;
        for (size_t i = 0; i < n_in; ++i) {
            st.sample_counts.push_back(src[i].n_samples);
            for (const std::string& id : src[i].input.sample_ids())
                names.push_back(unique.add(merged_sample_name(id, i + 1, a.sample_prefix)));
        }
    }
    st.n_samples_total = names.size();
    const std::optional<std::string> family_id = std::string("0");
    TV_TRY(check_output_sample_names(fmt, names, family_id));

    // The chromosome order, read from every input before the output exists.
    std::vector<const MergeInput*> opened;
    for (const MergeSource& s : src) opened.push_back(&s.input);
    TV_ASSIGN(const MergeChromOrder order, MergeChromOrder::read(a.inputs, opened));

    TV_ASSIGN(GenoOutput out, create_geno_output(fmt, a.out, names, family_id));
    for (MergeSource& s : src) TV_TRY(s.advance(order));

    std::vector<size_t> present;
    std::vector<uint8_t> merged;
    merged.reserve(names.size());
    WrittenSites written;
    for (;;) {
        size_t best = n_in;
        for (size_t i = 0; i < n_in; ++i)
            if (src[i].has_row && (best == n_in || site_less(src[i], src[best]))) best = i;
        if (best == n_in) break;
        ++st.n_sites_union_seen;
        // Valid until the present inputs advance, at the end of the step.
        const std::string_view chrom = src[best].site->chrom;
        const int32_t pos = src[best].site->pos;
        present.clear();
        for (size_t i = 0; i < n_in; ++i)
            if (src[i].has_row && src[i].site->pos == pos && src[i].site->chrom == chrom) present.push_back(i);
        auto advance_present = [&]() -> Status {
            for (const size_t i : present) TV_TRY(src[i].advance(order));
            return ok_status();
        };

        // The reference alleles: the first present input whose alleles are a SNP pair.
        std::optional<std::pair<char, char>> ref;
        for (const size_t i : present) {
            const BimSite& s = *src[i].site;
            ref = snp_allele_pair(s.allele0, s.allele1);
            if (ref) break;
            if (has_comma(s.allele0) || has_comma(s.allele1)) ++st.n_sites_dropped_multiallelic;
            else ++st.n_sites_dropped_non_snp;
        }
        if (!ref) {
            TV_TRY(advance_present());
            continue;
        }
        char ref_a = ref->first, alt_a = ref->second;

        for (MergeSource& s : src) s.alignment = Alignment::Unaligned;
        for (const size_t i : present) {
            const BimSite& s = *src[i].site;
            if (const auto p = snp_allele_pair(s.allele0, s.allele1))
                src[i].alignment = align_alleles(p->first, p->second, ref_a, alt_a);
        }

        // Orientation: ALT becomes the allele of frequency at most 0.5 among the aligned present samples.
        uint64_t sum = 0, count = 0;
        for (const size_t i : present) {
            const MergeSource& s = src[i];
            if (s.alignment == Alignment::Unaligned) continue;
            uint64_t c_sum = 0, c_count = 0;
            for (const uint8_t c : s.codes)
                if (c <= 2) {
                    c_sum += c;
                    ++c_count;
                }
            sum += reads_swapped(s.alignment) ? 2 * c_count - c_sum : c_sum;
            count += c_count;
        }
        // The frequency test in exact integers: sum / (2 count) > 0.5.
        const bool flip = count > 0 && sum > count;
        if (flip) std::swap(ref_a, alt_a);

        merged.clear();
        size_t next_present = 0;
        for (size_t i = 0; i < n_in; ++i) {
            MergeSource& s = src[i];
            const bool is_present = next_present < present.size() && present[next_present] == i;
            if (is_present) ++next_present;
            if (is_present && s.alignment != Alignment::Unaligned) {
                ++st.per_input_present_sites[i];
                const size_t at = merged.size();
                merged.resize(at + s.codes.size());
                if (reads_swapped(s.alignment) != flip) {
                    for (size_t j = 0; j < s.codes.size(); ++j) merged[at + j] = swapped_code(s.codes[j]);
                } else {
                    std::memcpy(merged.data() + at, s.codes.data(), s.codes.size());
                }
                continue;
            }
            if (is_present) {
                ++st.per_input_present_sites[i];
                ++st.per_input_unaligned_sites[i];
            } else {
                ++st.per_input_absent_sites[i];
            }
            merged.insert(merged.end(), s.n_samples, kMissingCode);
        }

        uint64_t m = 0, code_sum = 0;
        for (const uint8_t c : merged)
            if (c <= 2) {
                ++m;
                code_sum += c;
            }
        const double k = static_cast<double>(merged.size());
        const double missing = merged.empty() ? 1.0 : 1.0 - static_cast<double>(m) / k;
        if (missing > a.geno) {
            ++st.n_sites_dropped_geno;
            TV_TRY(advance_present());
            continue;
        }
        if (a.maf > 0.0) {
            double f = m == 0 ? 0.0 : static_cast<double>(code_sum) / (2.0 * static_cast<double>(m));
            if (!(f <= 0.5)) f = 1.0 - f;
            if (a.maf > f) {
                ++st.n_sites_dropped_maf;
                TV_TRY(advance_present());
                continue;
            }
        }
        const uint64_t site_key = written.key(chrom, pos);
        if (written.contains(site_key)) {
            TV_TRY(advance_present());
            continue;
        }
        // A present, aligned input whose row is not as long as its sample list would shift every later column.
        for (const size_t i : present)
            if (src[i].alignment != Alignment::Unaligned && src[i].codes.size() != src[i].n_samples)
                return runtime_error(std::string(out.row_length_text()));
        const char ref_s[1] = {ref_a}, alt_s[1] = {alt_a};
        TV_TRY(out.write_row(chrom, pos, std::string_view(ref_s, 1), std::string_view(alt_s, 1), merged));
        written.insert(site_key);
        ++st.n_sites_written;
        TV_TRY(advance_present());
    }
    // A line an input's reader skipped as unreadable counts as a step of its own whose only row fails the SNP test.
    for (const MergeSource& s : src) {
        st.n_sites_union_seen += s.input.unreadable_rows();
        st.n_sites_dropped_non_snp += s.input.unreadable_rows();
    }
    for (const MergeSource& s : src) TV_TRY(check_input_intact(s.input));
    TV_TRY(out.finish());
    return st;
}

}  // namespace tavrel
