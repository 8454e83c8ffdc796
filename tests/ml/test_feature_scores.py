"""Feature scoring: the univariate scores against NumPy formulas, the tree ensemble against scikit-learn's single
trees, the ensemble's reproducibility (seeds, method names, pool sizes in fresh interpreters), top-k ranking and
the messages with their precedence."""
import math

import numpy as np
import pytest
from sklearn.metrics import matthews_corrcoef
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import tavrel
from conftest import run_python

scores = tavrel.rivuredo_ml_feature_scores
topk = tavrel.rivuredo_ml_select_topk


def int8_codes(p, n, seed):
    """int8 rows holding the codes -9, 0, 1, 2 and 127, plus the presence matrix they mean (x > 0)."""
    rng = np.random.default_rng(seed)
    x = rng.choice(np.array([-9, 0, 1, 2, 127], dtype=np.int8), size=(p, n))
    return x, (x > 0).astype(float)


def numpy_univariate(f, y, method, binary=False):
    out = []
    for row in f:
        one, zero = row == 1, row == 0
        if method == "corr":
            vx, vy = row.var(), y.var()
            out.append(0.0 if vx <= 0 or vy <= 0 else abs(np.mean((row - row.mean()) * (y - y.mean())) / math.sqrt(vx * vy)))
        elif method == "mcc":
            out.append(abs(matthews_corrcoef(y > 0.5, row == 1)))
        elif not one.any() or not zero.any():
            out.append(0.0)
        elif method == "meandiff" or binary:
            out.append(abs(y[one].mean() - y[zero].mean()))
        else:
            m1, m0 = y[one].mean(), y[zero].mean()
            out.append((m1 - m0) ** 2 / (y[one].var() + y[zero].var() + 1e-12 * y.var()))
    return np.array(out)


def nearest_power_of_two(x):
    """2^round(log2 x), the unit of y in which the Fisher score's variance floor is 1e-12."""
    m, e = math.frexp(x)
    return math.ldexp(1.0, e - 1 if m < 0.7071067811865476 else e)


@pytest.mark.parametrize("method", ["corr", "mcc", "meandiff", "fisher"])
def test_univariate_scores_match_numpy(method):
    x, f = int8_codes(40, 157, seed=1)
    f[3] = 0.0
    x[3] = np.where(x[3] > 0, -9, x[3])  # all absent
    x[4] = 2
    f[4] = 1.0  # all present
    rng = np.random.default_rng(2)
    y = rng.normal(size=157) + 0.8 * f[7]
    got = np.array(scores(x, y, method=method))
    want = numpy_univariate(f, y, method)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-14)
    if method != "mcc":
        assert got[3] == 0.0 and got[4] == 0.0
    # a strided (non-contiguous) x and y read in logical order give the same scores
    wide = np.zeros((80, 314), dtype=np.int8)
    wide[::2, ::2] = x
    yy = np.repeat(y, 2)
    assert scores(wide[::2, ::2], yy[::2], method=method) == got.tolist()
    # binary response: MCC counts y > 0.5, Fisher equals the mean difference
    yb = (rng.random(157) < 0.4).astype(float)
    got_b = np.array(scores(x, yb, response="binary", method=method))
    np.testing.assert_allclose(got_b, numpy_univariate(f, yb, method, binary=True), rtol=1e-12, atol=1e-14)
    if method == "fisher":
        np.testing.assert_allclose(got_b, scores(x, yb, response="binary", method="meandiff"), rtol=0, atol=1e-12)
    # a constant y scores 0 everywhere (for MCC only when y is on one side of 0.5)
    assert scores(x, np.full(157, 0.25), method=method) == [0.0] * 40


def response_origin(y):
    """The value of y nearest its mean, the first on ties (the origin of the correlation's sums)."""
    total = 0.0
    for v in y:
        total += v
    mean = total / len(y)
    return min(y, key=lambda v: abs(v - mean))


def sequential_scores(f, y):
    """corr, meandiff and fisher with every sum added in sample order (Python floats): the module's exact order.
    corr and fisher take y less the value of y nearest its mean; fisher's group variances are about the group means
    (a second pass)."""
    n = len(y)
    origin = response_origin(y)
    yc = [v - origin for v in y]
    sy = syy = 0.0
    for v in yc:
        sy += v
        syy += v * v
    mean = sy / n
    var_y = syy / n - mean * mean
    floor = 1e-12 * nearest_power_of_two(math.sqrt(var_y)) ** 2
    out = {"corr": [], "meandiff": [], "fisher": []}
    for row in f:
        s1 = s0 = s1c = 0.0
        n1 = 0
        for b, v, c in zip(row, y, yc):
            if b:
                s1 += v
                s1c += c
                n1 += 1
            else:
                s0 += v
        px = n1 / n
        vx = (1.0 - px) * px
        out["corr"].append(0.0 if vx <= 0 else abs((s1c / n - px * mean) / math.sqrt(vx * var_y)))
        if n1 == 0 or n1 == n:
            out["meandiff"].append(0.0)
            out["fisher"].append(0.0)
            continue
        out["meandiff"].append(abs(s1 / n1 - s0 / (n - n1)))
        s1 = s0 = 0.0
        for b, c in zip(row, yc):
            if b:
                s1 += c
            else:
                s0 += c
        m1, m0 = s1 / n1, s0 / (n - n1)
        q1 = q0 = 0.0
        for b, v in zip(row, yc):
            if b:
                q1 += (v - m1) * (v - m1)
            else:
                q0 += (v - m0) * (v - m0)
        v1, v0 = max(q1 / n1, 0.0), max(q0 / (n - n1), 0.0)
        out["fisher"].append((m1 - m0) ** 2 / (v1 + v0 + floor))
    return out


def test_univariate_sums_run_in_sample_order():
    # 19 rows (pairs and a lone row), 150 samples (two full 64-sample words and a partial one), values of mixed scale
    x, f = int8_codes(19, 150, seed=8)
    rng = np.random.default_rng(9)
    y = rng.normal(size=150) * 10.0 ** rng.integers(-8, 9, 150)
    want = sequential_scores(f.tolist(), y.tolist())
    for method in ("corr", "meandiff", "fisher"):
        assert scores(x, y, method=method) == want[method]


@pytest.mark.parametrize("offset", [1e8, -1e9, 1e12])
def test_corr_and_fisher_of_a_response_far_from_zero(offset):
    # about 0, Syy/n − mean² (and each group's mean square − M²) cancel to nothing: 1e8 + 0/1 scored 0
    y = np.array([0.0, 0.0, 1.0, 1.0]) + offset
    x = np.array([[0, 0, 1, 1], [0, 1, 1, 0]], dtype=np.int8)
    assert scores(x, y, method="corr") == [1.0, 0.0]
    assert scores(x, y, method="fisher") == [4e12, 0.0]  # both groups constant: 1 / (1e-12 · SD²), SD 0.5
    xs, f = int8_codes(37, 211, seed=3)
    rng = np.random.default_rng(4)
    y = offset + 5 * rng.normal(size=211) + 2.0 * f[5]
    for method in ("corr", "fisher"):
        np.testing.assert_allclose(scores(xs, y, method=method), numpy_univariate(f, y - offset, method),
                                   rtol=1e-9)


def test_mcc_threshold_is_strictly_above_one_half():
    x = np.array([[1, 1, 0, 0], [1, 0, 1, 0]], dtype=np.int8)
    y = np.array([0.5, 0.7, 0.5, 0.1])  # 0.5 is negative
    got = scores(x, y, method="mcc")
    want = [abs(matthews_corrcoef(y > 0.5, r == 1)) for r in x]
    assert got == pytest.approx(want, rel=1e-15)


def tree_data(n, p, seed):
    rng = np.random.default_rng(seed)
    f = rng.integers(0, 2, size=(p, n)).astype(np.int8)
    return f, rng


@pytest.mark.parametrize("seed", [3, 4, 5])
def test_single_tree_matches_sklearn_regressor_and_classifier(seed):
    f, rng = tree_data(300, 8, seed)
    y = rng.normal(size=300)
    kw = dict(n_estimators=3, max_depth=3, min_samples_leaf=5, bootstrap=False, feature_subsample=8.0, seed=seed)
    got = scores(f, y, **kw)
    ref = DecisionTreeRegressor(max_depth=3, min_samples_leaf=5, min_samples_split=10, random_state=0)
    np.testing.assert_allclose(got, ref.fit(f.T, y).feature_importances_, rtol=1e-9, atol=1e-15)
    # a binary y: Gini decrease (gains tied between features would be split at random by scikit-learn; these
    # seeds have none)
    yb = (f[1] + f[5] + rng.normal(size=300) > 1.2).astype(float)
    got = scores(f, yb, response="binary", **kw)
    ref = DecisionTreeClassifier(criterion="gini", max_depth=3, min_samples_leaf=5, min_samples_split=10,
                                 random_state=0)
    np.testing.assert_allclose(got, ref.fit(f.T, yb).feature_importances_, rtol=1e-9, atol=1e-15)
    # the same 0/1 y scored as continuous uses the squared-error decrease: other numbers
    assert scores(f, yb, response="continuous", **kw) != got


def test_tree_settings_edge_cases():
    f, rng = tree_data(200, 6, 11)
    y = rng.normal(size=200) + f[2]
    kw = dict(bootstrap=False, feature_subsample=6.0)
    # max_depth=0 behaves as 1: each tree credits one feature, the best root split
    root = scores(f, y, max_depth=0, **kw)
    assert root == scores(f, y, max_depth=1, **kw) and sorted(root)[-1] == 1.0 and root[2] == 1.0
    # 0 trees behave as one; min_samples_leaf=0 as 1
    assert scores(f, y, n_estimators=0, **kw) == scores(f, y, n_estimators=1, **kw)
    assert scores(f, y, min_samples_leaf=0, **kw) == scores(f, y, min_samples_leaf=1, **kw)
    # constant features never split; all constant rows give zeros, unscaled
    g = f.copy()
    g[0] = 0
    g[4] = 1
    got = scores(g, y, **kw)
    assert got[0] == 0.0 and got[4] == 0.0 and sum(got) == pytest.approx(1.0, rel=1e-12)
    assert scores(np.ones((3, 50), dtype=np.int8), y[:50]) == [0.0, 0.0, 0.0]
    # a single sample: no split, zeros
    assert scores(f[:, :1], y[:1]) == [0.0] * 6
    # min_samples_leaf larger than half the samples: nothing can split
    assert scores(f, y, min_samples_leaf=101, **kw) == [0.0] * 6


def test_ensemble_reproducible_and_normalised():
    f, rng = tree_data(240, 30, 21)
    y = rng.normal(size=240) + 1.5 * f[17]
    a = scores(f, y, n_estimators=40, seed=9)
    assert min(a) >= 0.0 and sum(a) == pytest.approx(1.0, rel=1e-12)
    assert int(np.argmax(a)) == 17
    assert scores(f, y, n_estimators=40, seed=9) == a
    assert scores(f, y, n_estimators=40, seed=10) != a
    for m in ("et", "rf", "gbdt", " ET ", "", "   ", "Extra_Trees", "random_forest", "gradient_boosting"):
        assert scores(f, y, method=m, n_estimators=40, seed=9) == a
    yb = (y > 0.8).astype(float)
    ab = scores(f, yb, response="binary", n_estimators=40, seed=9)
    assert int(np.argmax(ab)) == 17 and sum(ab) == pytest.approx(1.0, rel=1e-12)
    # the top-k entry ranks the same scores
    idx, sc = topk(f, y, topk=3, n_estimators=40, seed=9)
    assert idx[0] == 17 and sc == [a[i] for i in idx]


@pytest.mark.parametrize("offset", [1e9, -1e12])
def test_ensemble_of_a_response_far_from_zero(offset):
    # each node's squared-error sums about 0 cancel to noise at 1e9: the features were ranked at random
    f, rng = tree_data(400, 20, 23)
    y = offset + rng.normal(size=400) + 0.8 * f[7] - 0.6 * f[12]
    kw = dict(n_estimators=20, max_depth=4, seed=2)
    got = scores(f, y, **kw)
    np.testing.assert_allclose(got, scores(f, y - offset, **kw), rtol=1e-9, atol=1e-15)
    assert np.argsort(got)[::-1][:2].tolist() == [7, 12]


def test_ensemble_bit_identical_for_every_pool_size():
    code = """
        import numpy as np, tavrel
        rng = np.random.default_rng(5)
        f = rng.integers(0, 2, size=(50, 400)).astype(np.int8)
        y = rng.normal(size=400) + f[3]
        for resp, yy in (("continuous", y), ("binary", (y > 0.5).astype(float))):
            s = tavrel.rivuredo_ml_feature_scores(f, yy, response=resp, n_estimators=37, seed=123)
            print([v.hex() for v in s])
    """
    outs = [run_python(code, env={"TAVREL_NUM_THREADS": t}).stdout for t in ("1", "8")]
    assert outs[0] == outs[1] and outs[0].count("\n") == 2


def test_select_topk_order_ties_and_non_finite():
    h = 1e308
    # mean differences whose group sums overflow: row 0 gives NaN (both means +inf), row 2 +inf; rows 1 and 5 tie
    y = np.array([h, h, -h, h, -h, h, -h, -h, 2.0, 5.0])
    x = np.array([[0, 0, 0, 1, 0, 1, 0, 0, 0, 0],
                  [0, 1, 0, 0, 0, 0, 0, 1, 0, 0],
                  [0, 0, 0, 0, 0, 0, 0, 0, 0, 1],
                  [0, 1, 0, 0, 0, 0, 0, 1, 0, 1],
                  [0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
                  [0, 1, 0, 0, 0, 0, 1, 0, 0, 0],
                  [0, 1, 0, 0, 0, 0, 0, 1, 1, 0]], dtype=np.int8)
    s = scores(x, y, method="meandiff")
    assert math.isnan(s[0]) and s[2] == math.inf and s[1] == s[5] == 0.875 and s[4] == 0.0
    want = [3, 1, 5, 6, 4, 0, 2]
    for k in (1, 3, 7, 50):
        idx, sc = topk(x, y, topk=k, method="meandiff")
        assert idx == want[:k]
        assert [v.hex() for v in sc] == [s[i].hex() for i in idx]
    assert topk(x, y, topk=0, method="corr") == ([], [])


ENGINE = "unsupported ML engine: {}. supported: auto, et, rf, gbdt, corr, mcc, mean_diff, fisher, lightgbm"
LIGHTGBM = "lightgbm engine is not yet implemented; please use: et/rf/gbdt/corr/mcc/mean_diff/fisher"
X = np.array([[1, 0, 1], [0, 1, 1]], dtype=np.int8)
Y = np.array([0.0, 1.0, 2.0])


@pytest.mark.parametrize("x, y, kw, message", [
    (X, Y, dict(response=""), "response must be 'binary' or 'continuous'"),
    (X, Y, dict(response="binaryy"), "response must be 'binary' or 'continuous'"),
    (X, Y, dict(method="XGB "), ENGINE.format("XGB ")),
    (X, Y, dict(method="Lasso"), ENGINE.format("Lasso")),
    (X, Y, dict(method="extra-trees"), ENGINE.format("extra-trees")),
    (X, Y, dict(method="mean diff"), ENGINE.format("mean diff")),
    (X[:, :0], Y[:0], dict(method="XGB"), ENGINE.format("XGB")),  # bad method before bad x
    (X[:, :0], Y[:0], dict(method="lightgbm"), "x must be non-empty in both dimensions"),  # bad x before lightgbm
    (X[:0], Y, dict(), "x must be non-empty in both dimensions"),
    (X, Y[:2], dict(method="LightGBM"), "y length (2) must match x n_samples (3)"),
    (X, np.array([0.0, np.inf, np.nan]), dict(), "y contains non-finite value at index 1"),
    (X, Y, dict(response=" Binary "), "binary response requires y in {0,1}; got y[2]=2"),
    (X, np.array([0.0, 0.5, 1.0]), dict(response="b"), "binary response requires y in {0,1}; got y[1]=0.5"),
    (X, np.array([0.0, 1.0, -3e-7]), dict(response="bin"), "binary response requires y in {0,1}; got y[2]=-0.0000003"),
    (X, Y, dict(method=" lgbm"), LIGHTGBM),
    (X, Y, dict(method="LightGBM", response="c"), LIGHTGBM),
])
def test_messages_and_their_order(x, y, kw, message):
    for fn in (scores, topk):
        with pytest.raises(RuntimeError) as e:
            fn(x, y, **kw)
        assert str(e.value) == message


@pytest.mark.parametrize("method", ["Corr", "PEARSON", "mcc", "MeanDiff", "mean-diff", "mean_diff", " fisher",
                                    "FisherScore", "fisher_score", "auto", "rf", "RandomForest", "GBDT"])
def test_accepted_method_spellings(method):
    assert len(scores(X, Y, response="cont", method=method)) == 2


def test_binding_errors():
    with pytest.raises(TypeError, match="argument 'x'"):
        scores(X.astype(np.int16), Y)
    with pytest.raises(TypeError, match="argument 'y'"):
        scores(X, Y.astype(np.float32))
    with pytest.raises(OverflowError):
        scores(X, Y, n_estimators=-1)
    with pytest.raises(OverflowError):
        scores(X, Y, seed=2**64)
    assert len(scores(X, Y, seed=2**64 - 1, n_estimators=2)) == 2
