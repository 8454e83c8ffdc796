// Python entries of the feature scoring: rivuredo_ml_feature_scores and rivuredo_ml_select_topk. Both keep the
// interpreter lock for the whole call; the univariate scorers run on the calling thread, the tree ensemble on the
// default pool (no task touches Python objects). Every failure after binding is RuntimeError with the message alone.
#include <tuple>
#include <vector>

#include "base/pool.hpp"
#include "frame/binder.hpp"
#include "ml/common.hpp"

namespace tavrel {
namespace {

using py::arg;
using py::required;

struct MlFeatureScoresArgs : FeatureScoringSettings {
    py::ArrayRO<int8_t, 2> x;
    py::ArrayRO<double, 1> y;
};

struct MlSelectTopkArgs : MlFeatureScoresArgs {
    uint64_t topk = 20;
};

Result<std::vector<double>> scores_of(const MlFeatureScoresArgs& a) {
    const FeatureMatrixView x{reinterpret_cast<const char*>(a.x.data()), a.x.dim(0), a.x.dim(1), a.x.stride_bytes(0),
                           a.x.stride_bytes(1)};
    const std::vector<double> y = a.y.to_vector();
    return run_in_pool(PoolRef(), [&] { return run_feature_scoring(x, y, a); });
}

Result<py::PyList<double>> rivuredo_ml_feature_scores(const MlFeatureScoresArgs& a) {
    TV_ASSIGN(std::vector<double> scores, scores_of(a));
    return py::PyList<double>{std::move(scores)};
}

Result<std::tuple<py::PyList<uint64_t>, py::PyList<double>>> rivuredo_ml_select_topk(const MlSelectTopkArgs& a) {
    TV_ASSIGN(const std::vector<double> scores, scores_of(a));
    std::vector<uint64_t> idx = rank_top_k(scores, a.topk);
    std::vector<double> kept = gather_selected_scores(scores, idx);
    return std::tuple{py::PyList<uint64_t>{std::move(idx)}, py::PyList<double>{std::move(kept)}};
}

template <class A>
constexpr auto tree_params() {
    return py::params(arg(&A::n_estimators, "n_estimators"), arg(&A::max_depth, "max_depth"),
                      arg(&A::min_samples_leaf, "min_samples_leaf"), arg(&A::bootstrap, "bootstrap"),
                      arg(&A::seed, "seed"), arg(&A::feature_subsample, "feature_subsample"));
}

using Scores = MlFeatureScoresArgs;
using Topk = MlSelectTopkArgs;

const py::Function rivuredo_ml_feature_scores_fn = py::function<&rivuredo_ml_feature_scores>(
    "rivuredo_ml_feature_scores",
    py::params(required(&Scores::x, "x"), required(&Scores::y, "y"), arg(&Scores::response, "response"),
               arg(&Scores::method, "method"), tree_params<Scores>()));

const py::Function rivuredo_ml_select_topk_fn = py::function<&rivuredo_ml_select_topk>(
    "rivuredo_ml_select_topk",
    py::params(required(&Topk::x, "x"), required(&Topk::y, "y"), arg(&Topk::topk, "topk"),
               arg(&Topk::response, "response"), arg(&Topk::method, "method"), tree_params<Topk>()));

}  // namespace
}  // namespace tavrel
