"""The mixed-model null fits and scans by the column space of their covariates: the same variance ratio,
log-likelihoods and p-values for a shifted phenotype, a rescaled or shifted covariate and redundant columns as for
the plain design; no finding for a phenotype the covariates explain; a clear error for non-finite inputs and for
more covariate columns than samples."""
import math
import re

import numpy as np
import pytest

import tavrel
from conftest import pack_codes
from lmm_numpy import FAIL

N, M, K1 = 120, 40, 60  # samples, scanned variants, leading eigenpairs of the low-rank entries
X_FIX = 0.2  # log10 of the variance ratio of the fixed-ratio scans
SEARCH = dict(max_iter=100, tol=1e-7)  # a tight search: the optimum itself is compared, not the search's stop


@pytest.fixture(scope="module")
def panel():
    rng = np.random.default_rng(53)
    G = rng.binomial(2, rng.uniform(0.1, 0.5, 400), size=(N, 400)).astype(float)
    Z = (G - G.mean(0)) / G.std(0)
    K = Z @ Z.T / 400
    s, U = np.linalg.eigh(K)
    age, sex = rng.uniform(20, 80, N), rng.integers(0, 2, N).astype(float)
    g = np.linalg.cholesky(K + 1e-6 * np.eye(N)) @ rng.normal(size=N)
    y = 5 + 0.02 * age + 0.3 * sex + 0.6 * Z[:, 0] + 0.4 * Z[:, 1] + 0.7 * g + 0.7 * rng.normal(size=N)
    dosages = G[:, :M].T  # the scanned variants, m × n
    raw = (dosages - dosages.mean(1, keepdims=True)).astype(np.float32)
    top = np.argsort(s)[::-1][:K1]
    return dict(s=s, U=U, age=age, sex=sex, y=y, raw=raw, dosages=dosages.astype(np.float32),
                g_rot=np.ascontiguousarray((U.T @ raw.astype(float).T).T, dtype=np.float32),
                u_t=np.ascontiguousarray(U.T, dtype=np.float32), u32=U.astype(np.float32), s32=s.astype(np.float32),
                s1=s[top], U1=U[:, top], u1t=np.ascontiguousarray(U[:, top].T, dtype=np.float32),
                packed=pack_codes(np.choose(dosages.astype(int), [0, 2, 3])), flip=np.zeros(M, bool),
                maf=np.full(M, 0.3, np.float32))


# ---- the designs: covariates beside an intercept, and the phenotype ---------------------------------------------

def plain(P):
    return np.column_stack([np.ones(N), P["age"], P["sex"]]), P["y"]


def shifted_y(c):
    return lambda P: (plain(P)[0], P["y"] + c * P["y"].std())


def covariate(f):
    return lambda P: (np.column_stack([np.ones(N), f(P["age"]), P["sex"]]), P["y"])


def extra(f):
    return lambda P: (np.column_stack([plain(P)[0], f(P)]), P["y"])


DESIGNS = {
    "y + 1e3 SD": shifted_y(1e3),
    "y + 1e6 SD": shifted_y(1e6),
    "age x 365": covariate(lambda a: 365 * a),
    "age x 1e6": covariate(lambda a: 1e6 * a),
    "age + 1e4": covariate(lambda a: a + 1e4),
    "age repeated": extra(lambda P: P["age"]),
    "second constant": extra(lambda P: np.full(N, 2.0)),
    "age + sex": extra(lambda P: P["age"] + P["sex"]),
    "dummies": extra(lambda P: 1 - P["sex"]),
}


def log_det_kept(X):
    """log det(X_kᵀX_k) of the first three columns (every design above keeps them and drops a fourth)."""
    r = np.linalg.qr(X[:, :3], mode="r")
    return 2.0 * float(np.sum(np.log(np.abs(np.diag(r)))))


# ---- the entries, each on a design (X with its intercept, y) ---------------------------------------------------

def rotated(P, X, y):
    return P["s"], P["U"].T @ X, P["U"].T @ y


def low_rank(P, X, y):
    U1 = P["U1"]
    u1tx, u1ty = U1.T @ X, U1.T @ y
    return P["s1"], u1tx, X - U1 @ u1tx, u1ty, y - U1 @ u1ty


def null_ml(P, X, y):
    return tavrel.lmm_reml_null_f32(*rotated(P, X, y), -5.0, 5.0, **SEARCH)[1]


def fixed_null_ml(P, X, y):
    return tavrel.ml_loglike_null_f32(*rotated(P, X, y), X_FIX)


def fastlmm_fixed_null_ml(P, X, y):
    return tavrel.fastlmm_reml_null_f32(*low_rank(P, X, y), X_FIX - 1, X_FIX + 1, max_iter=0)[1]


def reml_null(P, X, y):
    lbd, ml, reml = tavrel.lmm_reml_null_f32(*rotated(P, X, y), -5.0, 5.0, **SEARCH)
    return dict(lbd=lbd, ml=ml, reml=reml)


def fastlmm_null(P, X, y):
    lbd, ml, reml = tavrel.fastlmm_reml_null_f32(*low_rank(P, X, y), -5.0, 5.0, **SEARCH)
    return dict(lbd=lbd, ml=ml, reml=reml)


def scan_p(res):
    return dict(p=res[:, 2:].copy())


ENTRIES = {
    "lmm_reml_null_f32": reml_null,
    "ml_loglike_null_f32": lambda P, X, y: dict(ml=fixed_null_ml(P, X, y)),
    "fastlmm_reml_null_f32": fastlmm_null,
    "lmm_reml_chunk_f32": lambda P, X, y: scan_p(tavrel.lmm_reml_chunk_f32(
        *rotated(P, X, y), -5.0, 5.0, P["g_rot"], nullml=null_ml(P, X, y), **SEARCH)),
    "lmm_assoc_chunk_f32": lambda P, X, y: scan_p(tavrel.lmm_assoc_chunk_f32(
        *rotated(P, X, y), X_FIX, P["g_rot"], nullml=fixed_null_ml(P, X, y))),
    "lmm_reml_chunk_from_snp_f32": lambda P, X, y: scan_p(tavrel.lmm_reml_chunk_from_snp_f32(
        *rotated(P, X, y), -5.0, 5.0, P["raw"], P["u_t"], nullml=null_ml(P, X, y), **SEARCH)),
    "lmm_assoc_chunk_from_snp_f32": lambda P, X, y: scan_p(tavrel.lmm_assoc_chunk_from_snp_f32(
        *rotated(P, X, y), X_FIX, P["raw"], P["u_t"], nullml=fixed_null_ml(P, X, y))),
    "fastlmm_assoc_chunk_f32": lambda P, X, y: scan_p(tavrel.fastlmm_assoc_chunk_f32(
        *low_rank(P, X, y), X_FIX, np.ascontiguousarray((P["u1t"] @ P["raw"].T).T),
        np.ascontiguousarray(P["raw"] - (P["U1"] @ (P["u1t"] @ P["raw"].T)).T.astype(np.float32)),
        nullml=fastlmm_fixed_null_ml(P, X, y))),
    "fastlmm_reml_chunk_f32": lambda P, X, y: scan_p(tavrel.fastlmm_reml_chunk_f32(
        *low_rank(P, X, y), P["dosages"], P["u1t"], -5.0, 5.0, nullml=fastlmm_null(P, X, y)["ml"], **SEARCH)),
    "fastlmm_assoc_packed_f32": lambda P, X, y: packed_fastlmm(P, X, y),
    "lmm_reml_assoc_packed_f32": lambda P, X, y: scan_p(tavrel.lmm_reml_assoc_packed_f32(
        P["packed"], N, P["flip"], P["maf"], *rotated(P, X, y), P["u_t"], nullml=null_ml(P, X, y), **SEARCH)),
    "gwas_lmm_lm_null_lrt_decision": lambda P, X, y: lm_null_decision(P, X, y),
}


def packed_fastlmm(P, X, y):
    lbd, ml0, reml0, res = tavrel.fastlmm_assoc_packed_f32(P["packed"], N, P["flip"], P["maf"], P["u32"], P["s32"], y,
                                                           np.ascontiguousarray(X[:, 1:]), **SEARCH)
    return dict(lbd=lbd, ml=ml0, reml=reml0, p=res[:, 2:].copy())


def lm_null_decision(P, X, y):
    _, lrt, p, ll_lm = tavrel.gwas_lmm_lm_null_lrt_decision(y, np.ascontiguousarray(X[:, 1:]), null_ml(P, X, y))
    return dict(lrt=lrt, p=np.array([p]), ml=ll_lm)


@pytest.fixture(scope="module")
def plain_results(panel):
    return {name: run(panel, *plain(panel)) for name, run in ENTRIES.items()}


def assert_same_answers(got, want, X, X0):
    if "lbd" in want:
        assert got["lbd"] == pytest.approx(want["lbd"], rel=1e-4)
    if "lrt" in want:
        assert got["lrt"] == pytest.approx(want["lrt"], rel=1e-4)
    if "ml" in want:
        assert got["ml"] == pytest.approx(want["ml"], rel=1e-7)
    if "reml" in want:
        # REML on X carries -1/2 log det(X'X) of the kept columns; without it every design gives the same value
        assert got["reml"] + 0.5 * log_det_kept(X) == pytest.approx(want["reml"] + 0.5 * log_det_kept(X0), rel=1e-7)
    if "p" in want:
        assert np.array_equal(np.isnan(got["p"]), np.isnan(want["p"]))
        ok = ~np.isnan(want["p"])
        assert np.max(np.abs(np.log10(got["p"][ok]) - np.log10(want["p"][ok])), initial=0.0) <= 0.01


@pytest.mark.parametrize("design", DESIGNS)
@pytest.mark.parametrize("entry", ENTRIES)
def test_the_same_answers_for_the_same_model_written_another_way(panel, plain_results, entry, design):
    X, y = DESIGNS[design](panel)
    assert_same_answers(ENTRIES[entry](panel, X, y), plain_results[entry], X, plain(panel)[0])


def test_the_plain_design_has_findings(plain_results):
    # the comparisons above are made where they matter: the scans find the two causal variants
    for entry in ("lmm_assoc_chunk_f32", "lmm_reml_chunk_f32", "fastlmm_assoc_packed_f32"):
        assert np.nanmin(plain_results[entry]["p"]) < 1e-4


# ---- a phenotype the covariates explain ---------------------------------------------------------------------------

CONSTANTS = [1.0, 0.1, 1 / 3, 2e4 + 0.1]


def assert_no_finding(entry, res):
    if entry == "gwas_lmm_lm_null_lrt_decision":
        return
    if entry in ("lmm_reml_null_f32", "ml_loglike_null_f32"):
        assert res["ml"] == FAIL and res.get("reml", FAIL) == FAIL
    elif entry == "fastlmm_reml_null_f32":
        assert math.isnan(res["ml"]) and res["reml"] == -1e100
    if "p" in res:
        assert not np.any(res["p"] < 0.01)


@pytest.mark.parametrize("entry", ENTRIES)
def test_a_constant_phenotype_is_the_exact_fit_of_a_zero_phenotype(panel, entry):
    X = plain(panel)[0]
    if entry == "gwas_lmm_lm_null_lrt_decision":
        for c in [0.0] + CONSTANTS:
            with pytest.raises(RuntimeError, match="^failed to compute LM null log-likelihood$"):
                tavrel.gwas_lmm_lm_null_lrt_decision(np.full(N, c), np.ascontiguousarray(X[:, 1:]), -100.0)
        return
    zero = ENTRIES[entry](panel, X, np.zeros(N))
    assert_no_finding(entry, zero)
    for c in CONSTANTS:
        got = ENTRIES[entry](panel, X, np.full(N, c))
        assert got.keys() == zero.keys()
        for key in zero:
            assert np.array_equal(got[key], zero[key], equal_nan=True), (c, key)


# ---- non-finite inputs and too many covariate columns ----------------------------------------------------------

def exactly(text):
    return "^" + re.escape(text) + "$"


def spoil(a, value, at):
    a = np.array(a, dtype=float)
    a.flat[at] = value
    return a


def rotated_args(P, y_value=None, x_value=None):
    s, xcov, y_rot = rotated(P, *plain(P))
    if y_value is not None:
        y_rot = spoil(y_rot, y_value, 7)
    if x_value is not None:
        xcov = spoil(xcov, x_value, 11)
    return s, xcov, y_rot


def low_rank_args(P, which, value):
    args = list(low_rank(P, *plain(P)))
    index = ["s", "u1tx", "u2tx", "u1ty", "u2ty"].index(which)
    args[index] = spoil(args[index], value, 5)
    return args


def tsv_meta():
    return [str(1 + k % 2) for k in range(M)], [100 * (k + 1) for k in range(M)], ["A"] * M, ["G"] * M


def packed_fastlmm_call(P, y, x, out=None):
    if out is None:
        return tavrel.fastlmm_assoc_packed_f32(P["packed"], N, P["flip"], P["maf"], P["u32"], P["s32"], y, x)
    return tavrel.fastlmm_assoc_packed_f32_to_tsv(P["packed"], N, P["flip"], P["maf"], P["u32"], P["s32"], y, x, None,
                                                  -5.0, 5.0, 50, 0.01, 0.0, 0, "add", *tsv_meta(), str(out), None, 0,
                                                  None, None, None)


def runner(P, job, out):
    return tavrel.gwas_packed_unified_to_tsv([dict(job, trait="t", out_tsv=str(out))], P["packed"], N, P["flip"],
                                             P["maf"], *tsv_meta())


NON_FINITE = {
    "lmm_reml_null_f32": lambda P, yv, xv, out: tavrel.lmm_reml_null_f32(*rotated_args(P, yv, xv), -5.0, 5.0),
    "ml_loglike_null_f32": lambda P, yv, xv, out: tavrel.ml_loglike_null_f32(*rotated_args(P, yv, xv), 0.0),
    "lmm_reml_chunk_f32": lambda P, yv, xv, out: tavrel.lmm_reml_chunk_f32(
        *rotated_args(P, yv, xv), -5.0, 5.0, P["g_rot"]),
    "lmm_assoc_chunk_f32": lambda P, yv, xv, out: tavrel.lmm_assoc_chunk_f32(
        *rotated_args(P, yv, xv), 0.0, P["g_rot"]),
    "lmm_reml_chunk_from_snp_f32": lambda P, yv, xv, out: tavrel.lmm_reml_chunk_from_snp_f32(
        *rotated_args(P, yv, xv), -5.0, 5.0, P["raw"], P["u_t"]),
    "lmm_assoc_chunk_from_snp_f32": lambda P, yv, xv, out: tavrel.lmm_assoc_chunk_from_snp_f32(
        *rotated_args(P, yv, xv), 0.0, P["raw"], P["u_t"]),
    "lmm_reml_assoc_packed_f32": lambda P, yv, xv, out: tavrel.lmm_reml_assoc_packed_f32(
        P["packed"], N, P["flip"], P["maf"], *rotated_args(P, yv, xv), P["u_t"]),
    "lmm_reml_assoc_packed_f32_to_tsv": lambda P, yv, xv, out: tavrel.lmm_reml_assoc_packed_f32_to_tsv(
        P["packed"], N, P["flip"], P["maf"], *rotated_args(P, yv, xv), P["u_t"], *tsv_meta(), str(out)),
    "gwas_packed_unified_to_tsv lmm": lambda P, yv, xv, out: runner(
        P, dict(zip(("model", "s", "xcov", "y_rot", "u_t"), ("lmm", *rotated_args(P, yv, xv), P["u_t"]))), out),
}
FASTLMM_NON_FINITE = {
    "fastlmm_reml_null_f32": lambda P, args, out: tavrel.fastlmm_reml_null_f32(*args, -5.0, 5.0),
    "fastlmm_assoc_chunk_f32": lambda P, args, out: tavrel.fastlmm_assoc_chunk_f32(
        *args, 0.0, np.zeros((M, K1), np.float32), np.zeros((M, N), np.float32)),
    "fastlmm_reml_chunk_f32": lambda P, args, out: tavrel.fastlmm_reml_chunk_f32(
        *args, P["dosages"], P["u1t"], -5.0, 5.0),
}
PACKED_FASTLMM_NON_FINITE = {
    "fastlmm_assoc_packed_f32": lambda P, y, x, out: packed_fastlmm_call(P, y, x),
    "fastlmm_assoc_packed_f32_to_tsv": lambda P, y, x, out: packed_fastlmm_call(P, y, x, out),
    "gwas_packed_unified_to_tsv fastlmm": lambda P, y, x, out: runner(
        P, dict(model="fastlmm", y=y, x=x, u=P["u32"], s=P["s32"]), out),
}


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("entry", list(NON_FINITE) + list(FASTLMM_NON_FINITE) + list(PACKED_FASTLMM_NON_FINITE))
def test_non_finite_inputs_are_refused_before_any_output(panel, tmp_path, entry, value):
    out = tmp_path / "out.tsv"
    out.write_text("kept\n")
    if entry in NON_FINITE:
        cases = [((value, None), "y_rot"), ((None, value), "xcov")]
        calls = [(lambda a=a: NON_FINITE[entry](panel, *a, out), name) for a, name in cases]
    elif entry in FASTLMM_NON_FINITE:
        calls = [(lambda w=w: FASTLMM_NON_FINITE[entry](panel, low_rank_args(panel, w, value), out), w)
                 for w in ("u1tx", "u2tx", "u1ty", "u2ty")]
    else:
        X, y = plain(panel)
        x = np.ascontiguousarray(X[:, 1:])
        calls = [(lambda: PACKED_FASTLMM_NON_FINITE[entry](panel, spoil(y, value, 3), x, out), "y"),
                 (lambda: PACKED_FASTLMM_NON_FINITE[entry](panel, y, spoil(x, value, 9), out), "x")]
    for call, name in calls:
        with pytest.raises(ValueError, match=exactly(f"{name} contains non-finite values")):
            call()
        assert out.read_text() == "kept\n"


@pytest.mark.parametrize("value", [np.nan, np.inf])
def test_the_lm_null_decision_keeps_its_error_for_non_finite_inputs(panel, value):
    X, y = plain(panel)
    x = np.ascontiguousarray(X[:, 1:])
    for args in ((spoil(y, value, 2), x), (y, spoil(x, value, 4))):
        with pytest.raises(RuntimeError, match="^failed to compute LM null log-likelihood$"):
            tavrel.gwas_lmm_lm_null_lrt_decision(*args, -100.0)


@pytest.mark.parametrize("p", [N, N + 10])
def test_the_reml_chunk_scans_refuse_as_many_covariate_columns_as_samples(panel, p):
    xcov = np.random.default_rng(p).normal(size=(N, p))
    s, y_rot = panel["s"], panel["U"].T @ panel["y"]
    message = exactly(f"xcov has {p} columns for {N} samples: a fit needs more samples than covariate columns")
    with pytest.raises(ValueError, match=message):
        tavrel.lmm_reml_chunk_f32(s, xcov, y_rot, -5.0, 5.0, panel["g_rot"])
    with pytest.raises(ValueError, match=message):
        tavrel.lmm_reml_chunk_from_snp_f32(s, xcov, y_rot, -5.0, 5.0, panel["raw"], panel["u_t"])
    # one column fewer is still a fit, whose variants cannot be tested
    res = tavrel.lmm_reml_chunk_f32(s, xcov[:, :N - 1], y_rot, -5.0, 5.0, panel["g_rot"][:3])
    assert np.all(np.isnan(res[:, :2])) and np.all(res[:, 2] == 1.0)
