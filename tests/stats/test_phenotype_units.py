"""Answers that do not move with a phenotype's units: every entry that takes a continuous phenotype, given y·c in
place of y, returns the same rule, weights, scores and ranking (and as many iterations), with effects scaled by c;
and a phenotype constant up to rounding is treated as an exactly constant one."""
import math

import numpy as np
import pytest

import tavrel

SCALES = [1e-6, 1e-3, 1e3, 1e6]


def write_bin(path, dense):
    """(rows, n) 0/1 as a TQBIN001 bin file."""
    rows, n = dense.shape
    with open(path, "wb") as f:
        f.write(b"TQBIN001" + np.array([rows, n, 0], "<u8").tobytes())
        f.write(np.packbits(dense.astype(np.uint8), axis=1, bitorder="little").tobytes())
    return str(path)


@pytest.fixture(scope="module")
def panel(tmp_path_factory):
    """300 samples, 10 binary features, y = 1.5·(X1 & X2 & !X6) + N(0, 1); three stacking traits (SDs 0.5, 2, 1) with
    their predictions; a bin file of the features."""
    rng = np.random.default_rng(11)
    x = (rng.random((300, 10)) < 0.5).astype(np.uint8)
    y = 1.5 * (x[:, 0] & x[:, 1] & (1 - x[:, 5])) + rng.normal(size=300)
    yt = rng.normal(size=(80, 3)) * [0.5, 2.0, 1.0] + [0.0, 3.0, -1.0]
    yp = yt + rng.normal(size=(80, 3)) * [0.3, 1.5, 0.5]
    return dict(x=x, y=y, yt=yt, yp=yp, bin=write_bin(tmp_path_factory.mktemp("units") / "x.bin", x.T))


def conjunction(score):
    def run(d, c):
        r = tavrel.fit_best_and_not(d["x"], (d["y"] * c).tolist(), response="continuous", score=score,
                                    max_literals=4)
        return (r["literals"], r["xcombine"]), [r["score"]]
    return run


def stacking(missing):
    """Trait a (values and predictions) times c; Newton without normalisation converges, a missing value runs the
    missing-aware Adam. Same: iterations, convergence, the ranking of candidates against a target. Numbers: the
    weights and distances (unchanged), trait a's mean, std and calibration intercept (times c)."""
    def run(d, c):
        s = np.array([c, 1.0, 1.0])
        yt, yp = d["yt"] * s, d["yp"] * s
        if missing:
            yt[3, 0] = np.nan
        ids = [f"s{i}" for i in range(len(yt))]
        m = tavrel.top_fit_model(ids, list("abc"), yt, yp, **({} if missing else dict(normalize_weights=False)))
        rank = tavrel.top_rank_to_target_values(m, list("abc"), ids[:20], yp[:20], yt[40].tolist())["records"]
        rep = m["report"]
        same = (rep["iterations"], rep["converged"], rep["optimizer"], [r["sample_id"] for r in rank])
        return same, np.r_[m["weights"], [r["distance"] for r in rank], m["standardizer"]["mean"][0],
                           m["standardizer"]["std"][0], m["calibrations"][0]["intercept"]]
    return run


def last_three_times(v, c):
    return np.r_[v[:-3], v[-3:] * c]


def feature_scores(method):
    def run(d, c):
        got = np.array(tavrel.rivuredo_ml_feature_scores(d["x"].T.astype(np.int8), d["y"] * c, method=method,
                                                         n_estimators=20))
        return np.argsort(-got, kind="stable").tolist(), got
    return run


def bit_words(x):
    """The (features, words) bit matrix of the columns of x."""
    bits = np.packbits(x.T, axis=1, bitorder="little")
    words = np.zeros((bits.shape[0], 8 * ((bits.shape[1] + 7) // 8)), np.uint8)
    words[:, :bits.shape[1]] = bits
    return words.view("<u8")


def bit_scores(d, c):
    mean_diff, corr = tavrel.score_cont_mean_diff_corr_batch(d["y"] * c, bit_words(d["x"]))
    return None, np.r_[corr, mean_diff]


def beam_search(d, c):
    rows, score = tavrel.beam_search_and_continuous_corr_bin(d["bin"], d["y"] * c, 3, 64)
    return rows, [score]


def unchanged(v, c):
    return v


# name: (run(data, c) -> (what must be equal, numbers), the numbers expected at y·c from those at y)
CASES = {
    "fit_best_and_not mse": (conjunction("mse"), lambda v, c: v * c * c),
    "fit_best_and_not loglik": (conjunction("loglik"), lambda v, c: v + 300 * math.log(c)),
    "top_fit_model newton": (stacking(False), last_three_times),
    "top_fit_model missing-aware": (stacking(True), last_three_times),
    "feature scores corr": (feature_scores("corr"), unchanged),
    "feature scores fisher": (feature_scores("fisher"), unchanged),
    "feature scores meandiff": (feature_scores("meandiff"), lambda v, c: v * c),
    "feature scores ensemble": (feature_scores("auto"), unchanged),
    "bit-set batch scores": (bit_scores, lambda v, c: np.r_[v[:10], v[10:] * c]),
    "continuous beam search": (beam_search, unchanged),
}


@pytest.mark.parametrize("c", SCALES)
@pytest.mark.parametrize("name", CASES)
def test_answers_do_not_depend_on_units(panel, name, c):
    run, scaled = CASES[name]
    same, numbers = run(panel, 1.0)
    same_c, numbers_c = run(panel, c)
    assert same_c == same
    np.testing.assert_allclose(numbers_c, scaled(np.asarray(numbers, float), c), rtol=1e-9, atol=1e-300)


def test_stacking_converges_at_unit_scale(panel):
    # the table compares iteration counts and convergence: they describe a converged fit
    (iterations, converged, optimizer, _), _ = stacking(False)(panel, 1.0)
    assert converged and iterations > 1 and optimizer == "newton"


def ulp_jitter(v, n):
    """n values v, every other one a unit in the last place higher: constant up to rounding."""
    y = np.full(n, v)
    y[1::2] = np.nextafter(v, math.inf)
    return y


CONSTANTS = [np.zeros(300), np.ones(300), np.full(300, 0.1), np.full(300, 1 / 3), np.full(300, 2e4 + 0.1),
             ulp_jitter(0.1, 300), ulp_jitter(2e4 + 0.1, 300)]


@pytest.mark.parametrize("k", range(len(CONSTANTS)))
def test_constant_phenotype_to_rounding_is_exactly_constant(panel, k):
    y = CONSTANTS[k]
    x = panel["x"]
    for score, want in (("mse", 0.0), ("loglik", 0.5 * 300 * (math.log(1e-12 * 6.283185307179586) + 1))):
        r = tavrel.fit_best_and_not(x, y.tolist(), response="c", score=score, max_literals=2)
        assert (r["expression"], r["score"]) == ("1", want)
        r = tavrel.fit_best_and_not(x, y.tolist(), response="c", score=score, max_literals=2, allow_empty=False)
        assert (r["expression"], r["score"]) == ("X10", want)  # the first single literal: every set ties
    for method in ("auto", "corr", "mcc", "meandiff", "fisher"):
        assert tavrel.rivuredo_ml_feature_scores(x.T.astype(np.int8), y, method=method, n_estimators=5) == [0.0] * 10
    words = bit_words(x)
    mean_diff, corr = tavrel.score_cont_mean_diff_corr_batch(y, words)
    assert corr.tolist() == [0.0] * 10 and mean_diff.tolist() == [0.0] * 10
    assert tavrel.score_cont_corr(y, words[0]) == tavrel.score_cont_mean_diff(y, words[0]) == 0.0
    assert tavrel.beam_search_and_continuous_corr_bin(panel["bin"], y, 3, 16) == ([0], 0.0)
    yt = panel["yt"].copy()
    yt[:, 1] = y[:80]
    m = tavrel.top_fit_model([f"s{i}" for i in range(80)], list("abc"), yt, panel["yp"])
    assert m["standardizer"]["std"][1] == 1.0


def test_stacking_trait_in_small_units_keeps_its_own_std(panel):
    # a variance of 1e-12 and below is a trait in small units, not a constant one
    yt = panel["yt"] * [1e-8, 1.0, 1.0]
    m = tavrel.top_fit_model([f"s{i}" for i in range(80)], list("abc"), yt, panel["yp"] * [1e-8, 1.0, 1.0])
    np.testing.assert_allclose(m["standardizer"]["std"][0], np.std(yt[:, 0]), rtol=1e-12)
    assert m["calibrations"][0]["slope"] != 0.0
