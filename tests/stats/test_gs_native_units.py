"""The genomic-prediction fits (GBLUP on both paths, rrBLUP, Haseman-Elston) do not move with the phenotype's units:
y · c gives the h2, δ and λ of y, variances scaled by c², effects and predictions by c, the same convergence; and a
phenotype its intercept or covariates explain to rounding gets what an exactly constant one gets."""
import math

import numpy as np
import pytest

import tavrel
from conftest import PackedCodec, write_plink
from gs_reference import random_payload

N = 100


@pytest.fixture(scope="module")
def panel(tmp_path_factory):
    """60 SNPs over 100 samples, 80 of them trained (marker path unless forced); a packed payload for rrBLUP/HE."""
    rng = np.random.default_rng(3)
    p = rng.uniform(0.1, 0.9, 60)
    codes = np.where(rng.random((60, N)) < p[:, None] ** 2, 3,
                     np.where(rng.random((60, N)) < 0.5, 2, 0)).astype(np.uint8)
    prefix = write_plink(str(tmp_path_factory.mktemp("units") / "g"), packed=PackedCodec.pack(codes), n_samples=N)
    x = np.choose(codes, [0, 0, 1, 2]).astype(float)
    g = x[:, :80].T @ rng.normal(size=60)
    codes2, packed, maf, flip = random_payload(N, 400, seed=7)
    cov = np.column_stack([rng.normal(size=N), rng.integers(0, 2, N)]).astype(float)
    return dict(prefix=prefix, train=np.arange(80, dtype=np.int64), test=np.arange(80, N, dtype=np.int64),
                # REML h2 on its lower bound (δ̂ at 10^6), and an interior one
                boundary=np.random.default_rng(1).normal(size=80) * 1.3 + 4,
                interior=4 + (g - g.mean()) / g.std() + np.random.default_rng(2).normal(size=80),
                payload=dict(packed=packed, packed_n_samples=N, maf=maf, row_flip=flip), cov=cov)


def gblup(d, y, force, monkeypatch):
    monkeypatch.setenv("TQ_GBLUP_PACKED_FORCE_GRM_EIG", "1" if force else "0")
    r = tavrel.gblup_reml_packed_bed(d["prefix"], d["train"], y, test_sample_indices=d["test"],
                                     return_variance_components=True, return_effect=True)
    assert r[6].startswith("marker_fast:") != force
    n = len(y)
    return dict(invariant=dict(h2=r[2], delta=r[3]), scaled={1: [r[0], r[1], r[11]], 2: [r[9], r[10]]},
                loglik=[(r[4], n), (r[5], n - 1)], flags=[])


def rrblup(d, y, _force, _monkeypatch):
    r = tavrel.rrblup_pcg_bed("", d["train"], y, test_sample_indices=d["test"], lambda_value=40.0, tol=1e-6,
                              max_iter=200, compute_trainvar=True, **d["payload"])
    assert r[3]
    return dict(invariant=dict(trainvar=r[2], rel_residual=r[5], h2=r[7]),
                scaled={1: [r[0], r[1], r[9].astype(np.float64)]}, loglik=[], flags=[r[3], r[4]])


def he(d, y, _force, _monkeypatch):
    r = tavrel.he_pcg_bed("", d["train"], y, x_cov=d["cov"], **d["payload"])
    return dict(invariant=dict(h2=r[2], lam=r[10], rel_residual=r[5]), scaled={2: [r[0], r[1], r[8], r[9]]},
                loglik=[], flags=[r[3], r[4]])


FITS = {"gblup_marker": (gblup, False), "gblup_grm": (gblup, True), "rrblup": (rrblup, None), "he": (he, None)}


@pytest.mark.parametrize("trait", ["boundary", "interior"])
@pytest.mark.parametrize("fit", FITS)
def test_fits_do_not_move_with_the_units(panel, monkeypatch, fit, trait):
    # The solvers' floors (GBLUP's on the REML quadratic form, the PCG's on ‖b‖ and the curvatures, HE's on its
    # residual denominator) are met in y's own unit: 1e-6 once pulled the boundary trait's h2 to 0.01 and 1e-12
    # to 1.0, and made rrBLUP converge on zero predictions
    run, force = FITS[fit]
    y = panel[trait]
    base = run(panel, y, force, monkeypatch)
    if fit.startswith("gblup"):
        assert (base["invariant"]["h2"] < 1e-5) == (trait == "boundary")
    for c in (1e-6, 1e-3, 1e3, 1e6, 1e-30, 1e30):
        got = run(panel, y * c, force, monkeypatch)
        for key, v in base["invariant"].items():
            assert got["invariant"][key] == pytest.approx(v, rel=1e-6, abs=1e-12), (c, key)
        # Effects and predictions to 1e-6 of their array's scale: the GRM path forms each marker effect as a
        # difference of sums over the training samples (M'α − mean·Σα), so an element carries rounding of the
        # array's scale, not of its own size (the two paths agree to about 1e-7 of it)
        for power, arrays in base["scaled"].items():
            for a, b in zip(arrays, got["scaled"][power]):
                np.testing.assert_allclose(np.asarray(b) / c ** power, a, rtol=1e-6,
                                           atol=1e-6 * np.max(np.abs(a)), err_msg=f"c={c}")
        # the log-likelihoods move by the Jacobian of the change of units
        for (l0, dim), (l1, _) in zip(base["loglik"], got["loglik"]):
            assert l1 == pytest.approx(l0 - dim * math.log(c), rel=1e-10), c
        assert got["flags"] == base["flags"], c


CONSTANTS = [0.0, 1.0, 0.1, 1 / 3, 2e4 + 0.1]


def test_rrblup_constant_phenotype_is_one_case(panel):
    # Deviations from the mean at rounding level are no signal: every constant converges at once on β = 0 with
    # trainvar NaN, as y = 0 does (0.1 and 1/3 used to stop unconverged, 2e4 + 0.1 to fit its rounding)
    d = panel
    for v in CONSTANTS:
        y = np.full(80, v)
        r = tavrel.rrblup_pcg_bed("", d["train"], y, test_sample_indices=d["test"], compute_trainvar=True,
                                  **d["payload"])
        assert r[3] is True and r[4] == 0 and r[5] == 0.0 and math.isnan(r[2]), v
        assert not r[0].any() and not r[9].any(), v
        np.testing.assert_allclose(r[1], v, rtol=1e-13, atol=0)


@pytest.mark.parametrize("with_cov", [False, True])
def test_he_phenotype_explained_to_rounding_is_the_zero_phenotype(panel, with_cov):
    # y that the intercept (and the covariates) explain up to rounding is handled as y = 0: h2 NaN, λ = inf,
    # both components 0 (constants other than 0 used to give h2 0, converged, or not converged for 2e4 + 0.1)
    d = panel
    kw = dict(d["payload"], x_cov=d["cov"] if with_cov else None)
    zero = tavrel.he_pcg_bed("", d["train"], np.zeros(80), **kw)
    cov = d["cov"][d["train"]]
    for v in CONSTANTS:
        y = np.full(80, v) + (cov @ [0.25, -3.0] if with_cov else 0.0)
        r = tavrel.he_pcg_bed("", d["train"], y, **kw)
        assert r[:2] == (0.0, 0.0) and math.isnan(r[2]) and r[3:6] == (True, 1, 0.0) and math.isinf(r[10]), v
        assert r[8:10] == (0.0, 0.0) and r[7] == zero[7] and r[11] == zero[11], v
