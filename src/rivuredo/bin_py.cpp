// Python entries of bin preparation, sample subsetting and rule evaluation. They keep the interpreter lock for the
// whole call. Refused arguments and responses are ValueError, failures of files, formats and pools RuntimeError.
#include <string>
#include <tuple>
#include <vector>

#include "frame/binder.hpp"
#include "rivuredo/bin_eval.hpp"
#include "rivuredo/bin_prepare.hpp"
#include "rivuredo/inputs.hpp"

namespace tavrel {
namespace {

using rivuredo::PrepareBinArgs;

// Flattens the counts into the tuple order given by the docstring: sites read, sites kept, rows
// written, samples.
Result<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> rivuredo_prepare_input_bin(const PrepareBinArgs& a) {
    TV_ASSIGN(const rivuredo::PrepareBinCounts c, rivuredo::prepare_input_bin(a));
    return std::tuple{c.sites_read, c.sites_kept, c.rows_written, c.n_samples};
}

// Filled by the binder from the three required keyword parameters of rivuredo_subset_bin_samples.
struct SubsetBinArgs {
    std::string bin_path;
    std::string out_bin_path;
    std::vector<uint64_t> sample_indices;
};

// Gives None on success; any error from subset_bin_samples is returned unchanged.
Result<py::None> rivuredo_subset_bin_samples(const SubsetBinArgs& a) {
    TV_TRY(rivuredo::subset_bin_samples(a.bin_path, a.out_bin_path, a.sample_indices));
    return py::None{};
}

struct EvalRuleBinArgs {
    std::string bin_path;
    py::ArrayRO<double, 1> y;
    std::vector<uint64_t> snp_indices;
    // Parsed before y is read or the file is opened, so an unknown response fails first.
    std::string response = "continuous";
};

// y is taken through row_major() so the evaluator gets a plain span, and the mask string is moved
// into the returned bytes.
Result<std::tuple<double, uint64_t, py::Bytes>> rivuredo_eval_rule_bin(const EvalRuleBinArgs& a) {
    TV_ASSIGN(const rivuredo::ResponseKind kind, rivuredo::parse_response_kind(a.response));
    const auto y = a.y.row_major();
    TV_ASSIGN(rivuredo::RuleEvaluation e, rivuredo::eval_rule_bin(a.bin_path, y.span(), a.snp_indices, kind));
    return std::tuple{e.score, e.support, py::Bytes{std::move(e.mask)}};
}

using py::arg;
using py::required;

// Only input_path and out_bin_path are required. The other parameters take the defaults set in
// PrepareBinArgs, and threads goes through the binder's shared threads parameter.
const py::Function rivuredo_prepare_input_bin_fn = py::function<&rivuredo_prepare_input_bin>(
    "rivuredo_prepare_input_bin",
    py::params(required(&PrepareBinArgs::input_path, "input_path"),
               required(&PrepareBinArgs::out_bin_path, "out_bin_path"),
               arg(&PrepareBinArgs::input_kind, "input_kind"), arg(&PrepareBinArgs::mode, "mode"),
               py::threads(&PrepareBinArgs::threads), arg(&PrepareBinArgs::maf, "maf"),
               arg(&PrepareBinArgs::geno, "geno"), arg(&PrepareBinArgs::impute, "impute"),
               arg(&PrepareBinArgs::het, "het"), arg(&PrepareBinArgs::sample_ids, "sample_ids"),
               arg(&PrepareBinArgs::sample_indices, "sample_indices")),
    "Prepare a TQBIN001 bin file set (.bin, .bin.site, .bin.id) from a PLINK fileset, VCF, HapMap file or "
    "numeric genotype matrix.\n\n"
    "Sites are filtered by missing rate (geno), minor-allele frequency (maf, after folding to the minor allele) "
    "and, with mode='bin', heterozygote share (het); mode='mbin' writes DOM, REC and HET rows.\n\n"
    "Returns `(sites_read, sites_kept, rows_written, n_samples)`.");

const py::Function rivuredo_subset_bin_samples_fn = py::function<&rivuredo_subset_bin_samples>(
    "rivuredo_subset_bin_samples",
    py::params(required(&SubsetBinArgs::bin_path, "bin_path"), required(&SubsetBinArgs::out_bin_path, "out_bin_path"),
               required(&SubsetBinArgs::sample_indices, "sample_indices")),
    "Write a bin file holding every row of `bin_path` for the listed samples, in list order, with its site "
    "sidecar copied and a .bin.id of the chosen sample IDs.");

// snp_indices are passed straight through as bin row indices. An empty list returns (-inf, 0, b"")
// without checking y or opening the file.
const py::Function rivuredo_eval_rule_bin_fn = py::function<&rivuredo_eval_rule_bin>(
    "rivuredo_eval_rule_bin",
    py::params(required(&EvalRuleBinArgs::bin_path, "bin_path"), required(&EvalRuleBinArgs::y, "y"),
               required(&EvalRuleBinArgs::snp_indices, "snp_indices"),
               arg(&EvalRuleBinArgs::response, "response")),
    "Score the AND of the given bin rows against y (|Pearson r| for a continuous response, signed MCC for a "
    "binary one).\n\n"
    "Returns `(score, support, mask)`, mask holding one byte 0/1 per sample.");

}  // namespace
}  // namespace tavrel
