"""Model stacking: the fit entry and its model dict, preparation, solvers, and ranking against a target."""
import math

import numpy as np
import pytest
import scipy.optimize

import tavrel
from top_reference import (exact_objective, missing_aware_mean_objective, minibatch_mean_objective,
                                       prepared, rank_distances, standardize_stats)


def make_data(n, k, noise=0.5, seed=0):
    rng = np.random.default_rng(seed)
    y_true = rng.normal(size=(n, k)) * np.arange(1, k + 1) + np.arange(k)
    y_pred = y_true + noise * rng.normal(size=(n, k))
    ids = [f"s{i}" for i in range(n)]
    traits = [f"t{j}" for j in range(k)]
    return ids, traits, y_true, y_pred


# ---- the model dict -------------------------------------------------------------------------------------------

def test_model_dict_layout_and_labels():
    ids, traits, yt, yp = make_data(30, 2)
    m = tavrel.top_fit_model(ids, traits, yt, yp, selected_models=["gblup", "bayesb"])
    assert list(m) == ["trait_names", "weights", "selected_gs_model", "train_loss", "n_train", "mode",
                       "standardizer", "calibrations", "report"]
    assert m["trait_names"] == traits and type(m["weights"]) is list
    assert all(type(v) is float for v in m["weights"]) and type(m["n_train"]) is int
    assert list(m["standardizer"]) == ["mean", "std"] and all(type(v) is float for v in m["standardizer"]["std"])
    assert [list(c) for c in m["calibrations"]] == [["trait_name", "selected_gs_model", "prediction_type",
                                                     "intercept", "slope"]] * 2
    assert [c["prediction_type"] for c in m["calibrations"]] == ["raw_oof"] * 2
    assert list(m["report"]) == ["mode", "optimizer", "loss", "grad_norm", "iterations", "converged"]
    assert type(m["report"]["converged"]) is bool and type(m["report"]["iterations"]) is int
    assert m["report"]["loss"] == m["train_loss"] and m["report"]["mode"] == m["mode"] == "exact-newton"
    assert m["selected_gs_model"] == ["gblup", "bayesb"]
    assert [c["selected_gs_model"] for c in m["calibrations"]] == ["gblup", "bayesb"]
    plain = tavrel.top_fit_model(ids, traits, yt, yp)
    assert plain["selected_gs_model"] == ["", ""] and [c["selected_gs_model"] for c in plain["calibrations"]] == ["", ""]
    assert math.isclose(sum(m["weights"]), 1.0, rel_tol=1e-12)


def test_any_layout_gives_the_same_dict():
    ids, traits, yt, yp = make_data(25, 3, seed=1)
    ref = tavrel.top_fit_model(ids, traits, yt, yp)
    assert tavrel.top_fit_model(ids, traits, np.asfortranarray(yt), np.asfortranarray(yp)) == ref
    big_t = np.zeros((50, 6))
    big_p = np.zeros((50, 6))
    big_t[::2, ::2] = yt
    big_p[::2, ::2] = yp
    assert tavrel.top_fit_model(ids, traits, big_t[::2, ::2], big_p[::2, ::2]) == ref


def test_mode_and_calibration_parsing():
    ids, traits, yt, yp = make_data(12, 2)
    assert tavrel.top_fit_model(ids, traits, yt, yp, mode="  Quasi_Newton ")["report"]["optimizer"] == "bfgs"
    assert tavrel.top_fit_model(ids, traits, yt, yp, mode="")["mode"] == "exact-newton"
    assert tavrel.top_fit_model(ids, traits, yt, yp, mode="Mini-Batch-Adam")["report"]["optimizer"] == "adam"
    with pytest.raises(ValueError, match=r"^invalid top mode 'sgd', expected one of: auto, exact-newton, "
                                         r"exact-bfgs\(quasi-newton\), minibatch-adam$"):
        tavrel.top_fit_model(ids, traits, yt, yp, mode="sgd", calibration_mode="bad")
    with pytest.raises(ValueError, match=r"^invalid calibration_mode ' x', expected one of: linear, none, addmean$"):
        tavrel.top_fit_model(ids, traits, yt, yp, calibration_mode=" x")
    addmean = tavrel.top_fit_model(ids, traits, yt, yp, calibration_mode="ADD-MEAN")
    assert [c["slope"] for c in addmean["calibrations"]] == [1.0, 1.0]


# ---- errors ---------------------------------------------------------------------------------------------------

def test_input_errors():
    ids, traits, yt, yp = make_data(4, 3)
    bad = yp.copy()
    bad[2, 1] = np.nan
    with pytest.raises(ValueError, match=r"^y_pred_oof_raw\[7\] is not finite\.$"):
        tavrel.top_fit_model(ids, traits, yt, bad)
    bad[2, 1] = -np.inf
    with pytest.raises(ValueError, match=r"^y_pred_oof_raw\[7\] is not finite\.$"):
        tavrel.top_fit_model(ids, traits, yt, bad)
    with pytest.raises(ValueError, match=r"^matrix shape mismatch: y_true=\(3,2\) vs y_pred_oof=\(3,3\)$"):
        tavrel.top_fit_model(ids[:3], traits, yt[:3, :2], yp[:3])
    with pytest.raises(ValueError, match=r"^sample_ids length mismatch: 3 vs matrix rows=4$"):
        tavrel.top_fit_model(ids[:3], traits, yt, yp)
    with pytest.raises(ValueError, match=r"^trait_names length mismatch: 2 vs matrix cols=3$"):
        tavrel.top_fit_model(ids, traits[:2], yt, yp)
    with pytest.raises(ValueError, match=r"^selected_models length mismatch: 1 vs traits=3$"):
        tavrel.top_fit_model(ids, traits, yt, yp, selected_models=["a"])
    with pytest.raises(ValueError, match=r"^TopData requires non-empty sample_ids and trait_names\.$"):
        tavrel.top_fit_model([], traits, np.zeros((0, 3)), np.zeros((0, 3)))
    with pytest.raises(ValueError, match=r"^TopData requires non-empty sample_ids and trait_names\.$"):
        tavrel.top_fit_model(ids, [], np.zeros((4, 0)), np.zeros((4, 0)))
    with pytest.raises(TypeError, match=r"^argument 'sample_ids': a str is not accepted as a sequence$"):
        tavrel.top_fit_model("abcd", traits, yt, yp)
    with pytest.raises(OverflowError):
        tavrel.top_fit_model(ids, traits, yt, yp, max_iter=-1)


# ---- exact solvers --------------------------------------------------------------------------------------------

def test_exact_newton_reaches_the_scipy_optimum():
    ids, traits, yt, yp = make_data(60, 3, noise=0.6, seed=3)
    m = tavrel.top_fit_model(ids, traits, yt, yp, mode="newton", normalize_weights=False, tol=1e-10, max_iter=200)
    p, t = prepared(yt, yp, m)
    w = np.asarray(m["weights"])
    l2 = 1e-4
    loss, _ = exact_objective(w, p, t, l2)
    np.testing.assert_allclose(loss, m["train_loss"], rtol=1e-9)
    opt = scipy.optimize.minimize(lambda v: exact_objective(v, p, t, l2), np.full(3, 1 / 3), jac=True,
                                  method="L-BFGS-B", bounds=[(1e-12, None)] * 3, options={"ftol": 1e-15, "gtol": 1e-12})
    assert m["train_loss"] <= opt.fun * (1 + 1e-6)
    assert m["report"]["converged"] and m["report"]["optimizer"] == "newton"
    bfgs = tavrel.top_fit_model(ids, traits, yt, yp, mode="bfgs", normalize_weights=False, tol=1e-8, max_iter=500)
    assert bfgs["report"]["optimizer"] == "bfgs" and bfgs["mode"] == "exact-bfgs"
    np.testing.assert_allclose(bfgs["train_loss"], m["train_loss"], rtol=1e-6)


def test_exact_solver_edges():
    ids, traits, yt, yp = make_data(20, 3, seed=4)
    one = tavrel.top_fit_model(ids, traits, yt, yp, max_iter=0)
    assert one["report"]["iterations"] == 1 and not one["report"]["converged"]
    start = tavrel.top_fit_model(ids, traits, yt, yp, tol=1e9)
    assert start["report"]["iterations"] == 1 and start["report"]["converged"]
    assert start["weights"] == [1 / 3] * 3
    nan_tol = tavrel.top_fit_model(ids, traits, yt, yp, tol=float("nan"), max_iter=7)
    assert not nan_tol["report"]["converged"] and nan_tol["report"]["iterations"] <= 7
    single = tavrel.top_fit_model(ids, traits[:1], yt[:, :1], yp[:, :1])
    assert single["weights"] == [1.0]
    free = tavrel.top_fit_model(ids, traits, yt, yp, normalize_weights=False, l2=0.0)
    assert min(free["weights"]) >= 1e-12
    p, t = prepared(yt, yp, free)
    np.testing.assert_allclose(exact_objective(np.asarray(free["weights"]), p, t, 0.0)[0], free["train_loss"],
                               rtol=1e-9)


# ---- preparation ----------------------------------------------------------------------------------------------

def test_preparation_matches_numpy():
    rng = np.random.default_rng(5)
    n = 40
    yt = np.column_stack([rng.normal(3, 2, n), np.ones(n), rng.normal(size=n), rng.normal(size=n)])
    yp = np.column_stack([yt[:, 0] * 0.5 + rng.normal(size=n), rng.normal(size=n), np.full(n, 4.0),
                          rng.normal(size=n)])
    ids, traits = [f"s{i}" for i in range(n)], list("abcd")
    m = tavrel.top_fit_model(ids, traits, yt, yp)
    mean, std = standardize_stats(yt)
    np.testing.assert_allclose(m["standardizer"]["mean"], mean, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(m["standardizer"]["std"], std, rtol=1e-12)
    assert m["standardizer"]["std"][1] == 1.0
    for j in (0, 1, 3):
        slope, icpt = np.polyfit(yp[:, j], yt[:, j], 1)
        np.testing.assert_allclose([m["calibrations"][j]["slope"], m["calibrations"][j]["intercept"]],
                                   [slope, icpt], rtol=1e-8, atol=1e-10)
    # constant predictions: slope 0, intercept the mean of the true values
    assert m["calibrations"][2]["slope"] == 0.0
    np.testing.assert_allclose(m["calibrations"][2]["intercept"], yt[:, 2].mean(), rtol=1e-12)
    none = tavrel.top_fit_model(ids, traits, yt, yp, calibration_mode="none")
    assert [(c["intercept"], c["slope"]) for c in none["calibrations"]] == [(0.0, 1.0)] * 4
    addmean = tavrel.top_fit_model(ids, traits, yt, yp, calibration_mode="addmean")
    assert [c["intercept"] for c in addmean["calibrations"]] == addmean["standardizer"]["mean"]
    assert [c["slope"] for c in addmean["calibrations"]] == [1.0] * 4


def test_preparation_with_missing_values():
    rng = np.random.default_rng(6)
    n = 10
    yt = rng.normal(size=(n, 3))
    yp = rng.normal(size=(n, 3))
    yt[:, 0] = np.nan                 # all missing
    yt[2:, 1] = np.nan                # two pairs: addmean
    yt[3:, 2] = np.inf                # three pairs: least squares
    m = tavrel.top_fit_model([f"s{i}" for i in range(n)], list("abc"), yt, yp)
    assert m["standardizer"]["mean"][0] == 0.0 and m["standardizer"]["std"][0] == 1.0
    assert (m["calibrations"][0]["intercept"], m["calibrations"][0]["slope"]) == (0.0, 1.0)
    mean, std = standardize_stats(yt)
    np.testing.assert_allclose(m["standardizer"]["mean"], mean, rtol=1e-12)
    np.testing.assert_allclose(m["standardizer"]["std"], std, rtol=1e-12)
    assert m["calibrations"][1]["slope"] == 1.0 and m["calibrations"][1]["intercept"] == m["standardizer"]["mean"][1]
    slope, icpt = np.polyfit(yp[:3, 2], yt[:3, 2], 1)
    np.testing.assert_allclose([m["calibrations"][2]["slope"], m["calibrations"][2]["intercept"]], [slope, icpt],
                               rtol=1e-8)
    assert m["report"]["optimizer"] == "adam-missing-aware" and m["n_train"] == 3


@pytest.mark.parametrize("missing", [False, True])
def test_preparation_of_traits_far_from_zero(missing):
    # Σv²/n − mean² about 0 cancels for a trait at 1e9: std 11.3 instead of 4.56, and a slope of 0
    rng = np.random.default_rng(8)
    n = 200
    dev = np.column_stack([5 * rng.normal(size=n), rng.normal(size=n)])
    yt = dev + [1e9, -3e8]
    yp = yt + rng.normal(size=(n, 2))
    if missing:  # the masked statistics (and the calibration pairs) skip the row
        yt[7, 0] = np.nan
    m = tavrel.top_fit_model([f"s{i}" for i in range(n)], ["a", "b"], yt, yp)
    obs = np.isfinite(yt[:, 0])
    np.testing.assert_allclose(m["standardizer"]["std"], [np.std(yt[obs, 0] - 1e9), np.std(yt[:, 1] + 3e8)],
                               rtol=1e-10)
    for j, off in enumerate((1e9, -3e8)):
        keep = np.isfinite(yt[:, j])
        slope, _ = np.polyfit(yp[keep, j] - off, yt[keep, j] - off, 1)
        assert m["calibrations"][j]["slope"] == pytest.approx(slope, rel=1e-8)


# ---- solver choice and Adam -----------------------------------------------------------------------------------

def test_solver_table():
    ids, traits, yt, yp = make_data(51, 2, seed=7)
    yt_nan = yt.copy()
    yt_nan[0, 0] = np.nan
    yt_nan[5, :] = np.nan
    for mode in ("auto", "newton", "bfgs", "adam"):
        m = tavrel.top_fit_model(ids, traits, yt_nan, yp, mode=mode, epochs=2)
        assert (m["report"]["optimizer"], m["mode"], m["n_train"]) == ("adam-missing-aware", "minibatch-adam", 50)
    assert tavrel.top_fit_model(ids[:50], traits, yt[:50], yp[:50], exact_threshold=50)["report"]["optimizer"] == \
        "newton"
    adam = tavrel.top_fit_model(ids, traits, yt, yp, exact_threshold=50, epochs=2)
    assert (adam["report"]["optimizer"], adam["mode"], adam["n_train"]) == ("adam", "minibatch-adam", 51)
    assert adam["report"]["iterations"] == 2


def test_single_adam_step_loss_matches_numpy():
    ids, traits, yt, yp = make_data(40, 3, seed=8)
    m = tavrel.top_fit_model(ids, traits, yt, yp, mode="adam", epochs=1, l2=0.0)
    assert m["report"]["iterations"] == 1
    p, t = prepared(yt, yp, m)
    np.testing.assert_allclose(m["train_loss"], minibatch_mean_objective(np.full(3, 1 / 3), p, t), rtol=1e-12)
    yt_nan = yt.copy()
    yt_nan[::3, 1] = np.nan
    yt_nan[1, :] = np.nan
    mm = tavrel.top_fit_model(ids, traits, yt_nan, yp, mode="adam", epochs=1, l2=0.0)
    assert mm["report"]["iterations"] == 1 and mm["n_train"] == 39
    p, t = prepared(yt_nan, yp, mm)
    keep = np.isfinite(t).any(axis=1)
    np.testing.assert_allclose(mm["train_loss"], missing_aware_mean_objective(np.full(3, 1 / 3), p[keep], t[keep]),
                               rtol=1e-12)


def test_adam_seeds():
    ids, traits, yt, yp = make_data(60, 3, seed=9)
    a = tavrel.top_fit_model(ids, traits, yt, yp, mode="adam", batch_size=16, epochs=3, seed=1)
    assert tavrel.top_fit_model(ids, traits, yt, yp, mode="adam", batch_size=16, epochs=3, seed=1) == a
    b = tavrel.top_fit_model(ids, traits, yt, yp, mode="adam", batch_size=16, epochs=3, seed=2)
    assert b["weights"] != a["weights"]
    assert a["report"]["iterations"] == 3 * 4
    small = [tavrel.top_fit_model(ids, traits, yt, yp, mode="adam", epochs=2, seed=s) for s in (1, 2)]
    assert small[0] == small[1]
    tiny = tavrel.top_fit_model(ids, traits, yt, yp, mode="adam", batch_size=0, epochs=1)
    assert tiny["report"]["iterations"] == 30


def test_missing_aware_needs_two_observed_rows():
    ids, traits, yt, yp = make_data(5, 2)
    yt[1:, :] = np.nan
    with pytest.raises(ValueError, match=r"^missing-aware mini-batch TOP requires >=2 observed samples\.$"):
        tavrel.top_fit_model(ids, traits, yt, yp)


# ---- ranking --------------------------------------------------------------------------------------------------

def simple_model(**extra):
    m = {"trait_names": ["a", "b"], "weights": [0.5, 0.5], "standardizer": {"mean": [0.0, 0.0], "std": [1.0, 1.0]},
         "calibrations": [{"trait_name": "a", "intercept": 0.0, "slope": 1.0},
                          {"trait": "b", "model": "m", "intercept": 0, "slope": 1}]}
    m.update(extra)
    return m


def test_worked_example_and_order():
    cand = np.array([[2.0, 5.0], [1.0, -7.0], [2.0, 9.0], [np.nan, 0.0], [0.0, np.nan]])
    r = tavrel.top_rank_to_target_values(simple_model(), ["x", "y"], list("ABCDE"), cand, [1.0, float("nan")])
    assert list(r) == ["target_values", "records"]
    assert r["target_values"][0] == 1.0 and math.isnan(r["target_values"][1])
    recs = r["records"]
    assert list(recs[0]) == ["sample_id", "distance", "similarity", "rank", "pred_traits_raw",
                             "pred_traits_calibrated"]
    assert [x["sample_id"] for x in recs] == ["B", "A", "C", "E", "D"]
    assert [x["rank"] for x in recs] == [1, 2, 3, 4, 5]
    assert recs[0]["distance"] == 0.0 and recs[0]["similarity"] == 1.0
    assert recs[1]["distance"] == 0.999999999998 and recs[1]["similarity"] == 0.3678794411721781
    assert recs[2]["distance"] == recs[1]["distance"]
    assert math.isnan(recs[4]["distance"]) and math.isnan(recs[4]["similarity"])


def test_nan_distances_go_last():
    cand = np.array([[np.nan, 0.0], [3.0, 0.0], [np.nan, 1.0], [1.0, 0.0], [2.0, 0.0]])
    recs = tavrel.top_rank_to_target_values(simple_model(), ["x", "y"], list("ABCDE"), cand, [0.0, 0.0])["records"]
    assert [x["sample_id"] for x in recs] == ["D", "E", "B", "A", "C"]


def test_ranking_a_fitted_model_round_trip():
    ids, traits, yt, yp = make_data(30, 3, seed=10)
    m = tavrel.top_fit_model(ids, traits, yt, yp)
    rng = np.random.default_rng(11)
    cand = rng.normal(size=(12, 3)) * 2
    cids = [f"c{i}" for i in range(12)]
    r = tavrel.top_rank_to_target_sample(m, ids, traits, yt, yp, cids, cand, "s4")
    assert r["target_sample_id"] == "s4"
    expect = rank_distances(m, cand, yt[4])
    got = {x["sample_id"]: x["distance"] for x in r["records"]}
    np.testing.assert_allclose([got[c] for c in cids], expect, rtol=1e-12)
    assert [x["distance"] for x in r["records"]] == sorted(got.values())
    by_values = tavrel.top_rank_to_target_values(m, traits[::-1], cids, np.asfortranarray(cand), list(yt[4]))
    assert by_values["records"] == r["records"]
    x = r["records"][0]
    i = cids.index(x["sample_id"])
    assert x["pred_traits_raw"] == list(cand[i])
    slopes = [c["slope"] for c in m["calibrations"]]
    icpts = [c["intercept"] for c in m["calibrations"]]
    assert x["pred_traits_calibrated"] == [cand[i, j] * slopes[j] + icpts[j] for j in range(3)]


def test_target_sample_lookup():
    ids, traits, yt, yp = make_data(6, 2, seed=12)
    ids[3] = "s1"
    m = tavrel.top_fit_model(ids, traits, yt, yp)
    cand = yp[:3]
    r = tavrel.top_rank_to_target_sample(m, ids, traits, yt, yp, ["a", "b", "c"], cand, "s1")
    np.testing.assert_allclose(sorted(x["distance"] for x in r["records"]), sorted(rank_distances(m, cand, yt[1])),
                               rtol=1e-12)
    for bad in ("S1", " s1"):
        with pytest.raises(ValueError, match=f"^target sample not found: {bad}$"):
            tavrel.top_rank_to_target_sample(m, ids, traits, yt, yp, ["a", "b", "c"], cand, bad)
    empty = tavrel.top_rank_to_target_sample(m, ids, traits, yt, yp, [], np.zeros((0, 2)), "s0")
    assert empty["records"] == []
    nan_yp = yp.copy()
    nan_yp[0, 1] = np.inf
    with pytest.raises(ValueError, match=r"^y_pred_oof_raw\[1\] is not finite\.$"):
        tavrel.top_rank_to_target_sample(m, ids, traits, yt, nan_yp, ["a", "b", "c"], cand, "s1")
    with pytest.raises(ValueError, match=r"^training matrix shape mismatch: y_true=\(6,1\) vs y_pred_oof=\(6,2\)$"):
        tavrel.top_rank_to_target_sample(m, ids, traits, yt[:, :1], yp, ["a"], cand[:1], "s1")
    with pytest.raises(ValueError, match=r"^candidate matrix trait count mismatch: 1 vs training traits=2$"):
        tavrel.top_rank_to_target_sample(m, ids, traits, yt, yp, ["a"], cand[:1, :1], "s1")
    with pytest.raises(ValueError, match=r"^candidate_ids length mismatch: 2 vs candidate rows=3$"):
        tavrel.top_rank_to_target_sample(m, ids, traits, yt, yp, ["a", "b"], cand, "s1")
    with pytest.raises(ValueError, match=r"^train_sample_ids length mismatch: 5 vs matrix rows=6$"):
        tavrel.top_rank_to_target_sample(m, ids[:5], traits, yt, yp, ["a"], cand[:1], "s1")


MISSING = object()


@pytest.mark.parametrize("change, kind, message", [
    ({"trait_names": MISSING}, ValueError, r"^top model missing 'trait_names'$"),
    ({"weights": MISSING}, ValueError, r"^top model missing 'weights'$"),
    ({"standardizer": MISSING}, ValueError, r"^top model missing 'standardizer'$"),
    ({"calibrations": MISSING}, ValueError, r"^top model missing 'calibrations'$"),
    ({"trait_names": "ab"}, TypeError, r"^a str is not accepted as a sequence$"),
    ({"weights": None}, TypeError, r"cannot be converted"),
    ({"mode": "sgd"}, ValueError, r"^invalid mode: invalid top mode 'sgd', expected one of: auto, exact-newton, "
                                  r"exact-bfgs\(quasi-newton\), minibatch-adam$"),
    ({"standardizer": [[0.0, 0.0], [1.0, 1.0]]}, ValueError, r"^top model field 'standardizer' must be dict$"),
    ({"standardizer": {"std": [1.0, 1.0]}}, ValueError, r"^top model standardizer missing 'mean'$"),
    ({"standardizer": {"mean": [1.0, 1.0]}}, ValueError, r"^top model standardizer missing 'std'$"),
    ({"standardizer": {"mean": [0.0], "std": [1.0, 1.0]}}, ValueError, r"^TopModel standardizer dimension mismatch\.$"),
    ({"calibrations": ({"trait_name": "a", "intercept": 0, "slope": 1},) * 2}, ValueError,
     r"^top model field 'calibrations' must be list$"),
    ({"calibrations": [1, 2]}, ValueError, r"^calibrations\[0\] must be dict$"),
    ({"calibrations": [{"trait_name": "a", "intercept": 0, "slope": 1}, {"intercept": 0, "slope": 1}]}, ValueError,
     r"^calibrations\[1\] missing trait_name$"),
    ({"calibrations": [{"trait_name": "a", "slope": 1}] * 2}, ValueError, r"^calibrations\[0\] missing intercept$"),
    ({"calibrations": [{"trait_name": "a", "intercept": 1}] * 2}, ValueError, r"^calibrations\[0\] missing slope$"),
    ({"calibrations": [{"trait_name": "a", "intercept": "1", "slope": 1}] * 2}, TypeError, r"^must be real number, not str$"),
    ({"calibrations": [{"trait_name": 3, "intercept": 1, "slope": 1}] * 2}, TypeError,
     r"^'int' object cannot be converted to 'str'$"),
    ({"calibrations": [{"trait_name": "a", "intercept": 0, "slope": 1}]}, ValueError, r"^TopModel dimension mismatch\.$"),
    ({"trait_names": []}, ValueError, r"^TopModel requires at least one trait\.$"),
    ({"weights": [1.0, 1.0, 1.0]}, ValueError, r"^TopModel dimension mismatch\.$"),
])
def test_model_dict_reader_messages(change, kind, message):
    m = simple_model()
    for key, value in change.items():
        if value is MISSING:
            del m[key]
        else:
            m[key] = value
    with pytest.raises(kind, match=message):
        tavrel.top_rank_to_target_values(m, ["x", "y"], ["A"], np.zeros((1, 2)), [0.0, 0.0])


def test_model_dict_reader_leniency():
    cand = np.array([[1.0, 2.0]])
    lenient = simple_model(mode=3, train_loss="x", n_train=-1, report=None, selected_gs_model=5)
    r = tavrel.top_rank_to_target_values(lenient, ["x", "y"], ["A"], cand, [0.0, 0.0])
    assert r["records"][0]["distance"] == pytest.approx(1.5)

    class D(dict):
        pass

    assert tavrel.top_rank_to_target_values(D(simple_model()), ["x", "y"], ["A"], cand, [0.0, 0.0]) == r
    with pytest.raises(ValueError, match=r"^target values are all missing/non-finite after standardization\.$"):
        tavrel.top_rank_to_target_values(simple_model(), ["x", "y"], ["A"], cand, [float("nan"), float("inf")])
    with pytest.raises(ValueError, match=r"^TopModel weight dimension mismatch\.$"):
        tavrel.top_rank_to_target_values(simple_model(), ["x"], ["A"], cand[:, :1], [0.0])
    with pytest.raises(ValueError, match=r"^target_values length mismatch: 1 vs traits=2$"):
        tavrel.top_rank_to_target_values(simple_model(), ["x", "y"], ["A"], cand, [0.0])
    with pytest.raises(ValueError, match=r"^trait_names length mismatch: 1 vs candidate cols=2$"):
        tavrel.top_rank_to_target_values(simple_model(), ["x"], ["A"], cand, [0.0, 0.0])
    with pytest.raises(TypeError, match=r"^argument 'model': "):
        tavrel.top_rank_to_target_values([simple_model()], ["x", "y"], ["A"], cand, [0.0, 0.0])
    with pytest.raises(TypeError, match=r"^argument 'target_values': a str is not accepted as a sequence$"):
        tavrel.top_rank_to_target_values(simple_model(), ["x", "y"], ["A"], cand, "00")
    zero_weight = simple_model(weights=[1.0, 0.0])
    r0 = tavrel.top_rank_to_target_values(zero_weight, ["x", "y"], ["A"], cand, [0.0, 0.0])
    np.testing.assert_allclose(r0["records"][0]["distance"], 1.0 / (1.0 + 1e-12), rtol=1e-15)
