// The implementations behind the six Bayes entries: the setting checks, the shape checks of the dense matrix or
// of the packed matrix with its row arrays and sample selection, the covariates, the pool, then the sampler.
// Every failure but a refused allocation reaches Python as ValueError.
#include <string>

#include "math/bedmath/bedmath.hpp"
#include "stats/bayes/bayes.hpp"

namespace tavrel {
namespace {

Error fail(std::string_view text) { return value_error(std::string(text)); }

// Sampler texts (the generator's included) become ValueError; MemoryError stays.
Result<BayesPosterior> as_entry_result(Result<BayesPosterior> r) {
    if (r.ok() || r.error().kind() == ErrorKind::Memory) return r;
    return value_error(r.error().display_text());
}

// X in row-major order, or n ones (the intercept) kept in `ones`.
std::span<const double> covariates(const std::optional<BayesMatrix>& x, size_t n, std::vector<double>& ones,
                                   size_t& q) {
    if (x) {
        q = x->cols;
        return x->values;
    }
    ones.assign(n, 1.0);
    q = 1;
    return ones;
}

}  // namespace

Result<BayesPosterior> run_bayes_dense(BayesModel model, std::span<const double> y, const BayesMatrix& m,
                                       const std::optional<BayesMatrix>& x, const BayesParams& p) {
    TV_TRY(check_bayes_params(model, p));
    const size_t n = y.size();
    if (m.cols != n) return fail(kBayesMColsText);
    if (x && x->rows != n) return fail(kBayesXRowsText);
    std::vector<double> ones;
    size_t q = 0;
    const std::span<const double> X = covariates(x, n, ones, q);
    return as_entry_result(bayes_dense_core(model, y, m.values, X, n, m.rows, q, p));
}

Result<BayesPosterior> run_bayes_packed(BayesModel model, const BayesPackedInput& in, const BayesParams& p) {
    TV_TRY(check_bayes_params(model, p));
    if (in.n_samples == 0) return fail(kNSamplesZeroText);
    const uint64_t expected_width = packed_bytes_per_row(in.n_samples);
    if (in.width != expected_width)
        return fail("packed second dimension mismatch: got " + std::to_string(in.width) + ", expected " +
                    std::to_string(expected_width) + " for n_samples=" + std::to_string(in.n_samples));
    const size_t rows = in.rows;
    if (in.row_flip.size() != rows || in.row_maf.size() != rows || in.row_mean.size() != rows ||
        in.row_inv_sd.size() != rows)
        return fail(kBayesRowArraysText);
    if (!in.sample_indices) return type_error(std::string(kNotContiguousText));
    TV_ASSIGN(const std::vector<uint64_t> samples, convert_sample_indices(*in.sample_indices, in.n_samples));
    const size_t n = in.y.size();
    if (samples.size() != n)
        return fail("sample_indices length mismatch: got " + std::to_string(samples.size()) +
                    ", expected len(y)=" + std::to_string(n));
    if (in.x && in.x->rows != n) return fail(kBayesXRowsText);
    std::vector<double> ones;
    size_t q = 0;
    const std::span<const double> X = covariates(in.x, n, ones, q);
    TV_ASSIGN(const PoolRef pool, pool_for_threads(p.threads));

    BayesPackedCoreInput core;
    core.y = in.y;
    core.packed = in.packed.data();
    core.bytes_per_row = in.width;
    core.n_samples = in.n_samples;
    core.row_flip = in.row_flip;
    core.row_maf = in.row_maf;
    core.row_mean = in.row_mean;
    core.row_inv_sd = in.row_inv_sd;
    core.sample_indices = samples;
    core.X = X;
    core.n = n;
    core.m = rows;
    core.q = q;
    return as_entry_result(bayes_packed_core(model, core, p, pool));
}

}  // namespace tavrel
