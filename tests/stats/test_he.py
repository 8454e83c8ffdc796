import math
import os
import shutil
import subprocess

import numpy as np
import pytest

import tavrel
from conftest import write_plink
from gs_reference import random_payload

N, M = 260, 700


@pytest.fixture(scope="module")
def data():
    codes, packed, maf, flip = random_payload(N, M, seed=21, missing=0.03)
    rng = np.random.default_rng(22)
    train = rng.permutation(N)[:240].astype(np.int64)
    cov = np.column_stack([rng.normal(size=N), rng.integers(0, 2, N)]).astype(np.float64)
    X, _ = train_design_matrix(codes, maf, flip, train)
    g = X @ rng.normal(size=M) / np.sqrt(M)
    y = g * 1.2 + rng.normal(size=train.size) + cov[train] @ [0.5, -1.0] + 3
    keep = np.ones(M, dtype=bool)
    keep[5::11] = False
    return dict(codes=codes, packed=packed, maf=maf, flip=flip, train=train, cov=cov, y=y, keep=keep)


def train_design_matrix(codes, maf, flip, train, std_eps=1e-12):
    """W' (n_train, m): per-row frequency from the training genotypes (after the flip), mean 2p, inverse sd
    1/sqrt(2p(1-p)) in float32, missing 0."""
    c = codes[:, train]
    g = np.choose(c, [0, 0, 1, 2]).astype(np.float32)
    g[flip] = 2 - g[flip]
    called = c != 1
    h = called.sum(1)
    s = np.where(called, g, 0).sum(1)
    p0 = np.clip(maf, 0, 1)
    p0 = np.where((p0 > 0.5) & flip, 1 - p0, p0)
    p = np.where(h > 0, s.astype(np.float32) / (np.float32(2) * h.astype(np.float32)), p0).astype(np.float32)
    mu = (np.float32(2) * p).astype(np.float32)
    v = np.maximum(np.float32(2) * p * (np.float32(1) - p), 0).astype(np.float32)
    inv = np.where(v > np.float32(max(std_eps, 1e-12)), 1 / np.sqrt(np.where(v > 0, v, 1)), 0).astype(np.float32)
    W = ((g - mu[:, None]).astype(np.float32) * inv[:, None]).astype(np.float32)
    W[~called] = 0
    return W.T.astype(np.float64), int((inv != 0).sum())


def explicit_moments(d, cov_rows=None):
    W, m_eff = train_design_matrix(d["codes"][d["keep"]], d["maf"][d["keep"]], d["flip"][d["keep"]], d["train"])
    K = W @ W.T / m_eff
    n = K.shape[0]
    X = np.ones((n, 1)) if cov_rows is None else np.column_stack([np.ones(n), cov_rows])
    P = np.eye(n) - X @ np.linalg.solve(X.T @ X, X.T)
    PKP = P @ K @ P
    py = P @ d["y"]
    return dict(K=K, X=X, m_eff=m_eff, tr1=np.trace(PKP), tr2=(PKP ** 2).sum(), ypkpy=py @ K @ py, ypy=py @ py,
                df=n - X.shape[1])


def solve_moments(e):
    bound = 1e-6 * e["df"] + e["tr1"] ** 2 / e["df"]
    a = max(bound, e["tr2"])
    return np.linalg.solve([[a, e["tr1"]], [e["tr1"], e["df"]]], [e["ypkpy"], e["ypy"]])


def he(d, **kw):
    args = dict(packed=d["packed"], packed_n_samples=N, maf=d["maf"], row_flip=d["flip"], site_keep=d["keep"])
    args.update(kw)
    return tavrel.he_pcg_bed("", d["train"], d["y"], **args)


def test_exact_traces_equal_numpy(data):
    d = data
    r = he(d, exact_trace_debug=True, x_cov=d["cov"])
    e = explicit_moments(d, d["cov"][d["train"]])
    assert len(r) == 12 and r[4] == 1 and r[3] is True
    assert r[6] == e["m_eff"]
    assert r[7] == pytest.approx(e["tr2"], rel=1e-4)
    assert r[8] == pytest.approx(e["ypkpy"], rel=1e-4)
    assert r[9] == pytest.approx(e["ypy"], rel=1e-4)
    sg, se = solve_moments(e)
    assert sg > 0 and se > 0
    assert r[0] == pytest.approx(sg, rel=1e-4) and r[1] == pytest.approx(se, rel=1e-4)
    assert r[2] == pytest.approx(sg / (sg + se), rel=1e-4) and r[10] == pytest.approx(se / sg, rel=1e-4)
    assert r[11] >= r[7]
    # n_train rows of x_cov are used unchanged; a strided x_cov is copied
    r2 = he(d, exact_trace_debug=True, x_cov=np.asfortranarray(d["cov"][d["train"]]))
    assert r2[:10] == pytest.approx(r[:10], rel=1e-6)


@pytest.mark.skipif(shutil.which("gemma") is None, reason="gemma not installed")
def test_exact_traces_match_gemma_vc1(tmp_path, data):
    d = data
    covt = d["cov"][d["train"]]
    r = he(d, exact_trace_debug=True, x_cov=d["cov"])
    e = explicit_moments(d, covt)
    np.savetxt(tmp_path / "pheno.txt", d["y"], fmt="%.17g")
    np.savetxt(tmp_path / "K.txt", e["K"], fmt="%.17g", delimiter="\t")
    np.savetxt(tmp_path / "cov.txt", e["X"], fmt="%.17g", delimiter="\t")
    subprocess.run(["gemma", "-p", "pheno.txt", "-k", "K.txt", "-c", "cov.txt", "-vc", "1", "-o", "he"],
                   cwd=tmp_path, check=True, capture_output=True)
    log = (tmp_path / "output" / "he.log.txt").read_text()
    sigma = [float(v) for v in log.split("## sigma2 estimates =")[1].split("\n")[0].split()]
    assert r[0] == pytest.approx(sigma[0], rel=1e-3)
    assert r[1] == pytest.approx(sigma[1], rel=1e-3)


SINGULAR_DESIGNS = {
    "ones": lambda rng, n: np.ones((n, 1)),
    "constant": lambda rng, n: np.full((n, 1), 2.5),
    "scaled_copy": lambda rng, n: np.column_stack([a := rng.normal(size=n), 3.0 * a]),
    "sum_of_columns": lambda rng, n: np.column_stack([a := rng.normal(size=n), b := rng.normal(size=n), a - 2.0 * b]),
    "tiny_units_copy": lambda rng, n: np.column_stack([a := rng.normal(size=n) * 1e-9, a]),
}


@pytest.mark.parametrize("design", SINGULAR_DESIGNS)
def test_rank_deficient_covariates_are_refused_for_every_sample_count(data, design):
    # the rank of [1 | x_cov] decides the projection and the residual degrees of freedom, so a design of lower
    # rank is an error however the rounding leaves the pivot of its redundant column
    rng = np.random.default_rng(7)
    for n in range(5, 13):
        x = SINGULAR_DESIGNS[design](rng, n)
        if x.shape[1] + 1 >= n:
            continue
        with pytest.raises(RuntimeError) as e:
            tavrel.he_pcg_bed("", data["train"][:n], data["y"][:n], packed=data["packed"], packed_n_samples=N,
                              maf=data["maf"], row_flip=data["flip"], x_cov=x)
        assert str(e.value) == f"HE covariate projection failed: X'X is singular or ill-conditioned (p={x.shape[1] + 1})"
    # a covariate strongly but not exactly explained by the intercept and another one, in large units, is kept
    d = data
    n = d["train"].size
    rng = np.random.default_rng(8)
    a = rng.normal(size=n)
    x = np.column_stack([1e4 * a, 1e4 * (a + 1e-3 * rng.normal(size=n)) + 5e4])
    r = he(d, exact_trace_debug=True, x_cov=x)
    e = explicit_moments(d, x)
    assert r[9] == pytest.approx(e["ypy"], rel=1e-4) and r[8] == pytest.approx(e["ypkpy"], rel=1e-4)


def test_stochastic_traces_invariant_and_close(data):
    d = data
    base = he(d, x_cov=d["cov"], seed=5)
    for kw in (dict(trace_probe_batch=1), dict(trace_probe_batch=7), dict(trace_probe_batch=64, threads=4),
               dict(trace_probe_batch=7, threads=4, block_rows=50), dict(trace_probe_batch=10 ** 12)):
        r = he(d, x_cov=d["cov"], seed=5, **kw)
        for a, b in zip(r, base):
            assert a == pytest.approx(b, rel=1e-5)
    assert he(d, x_cov=d["cov"], seed=6)[7] != base[7]
    exact = he(d, x_cov=d["cov"], exact_trace_debug=True)[7]
    many = he(d, x_cov=d["cov"], trace_samples=256)[7]
    assert abs(many - exact) / exact < 0.03
    # max_iter has no effect; exact mode above exact_trace_max_n uses probes
    assert he(d, x_cov=d["cov"], seed=5, max_iter=1000) == he(d, x_cov=d["cov"], seed=5, max_iter=1)
    assert he(d, x_cov=d["cov"], seed=5, exact_trace_debug=True, exact_trace_max_n=100) == base


def test_zero_phenotype_and_threads_blas(data):
    d = dict(data, y=np.zeros(data["train"].size))
    before = tavrel.rust_blas_get_num_threads()
    r = he(d, threads=2)
    assert tavrel.rust_blas_get_num_threads() == before
    assert r[:3] == (0.0, 0.0, pytest.approx(float("nan"), nan_ok=True))
    assert r[3:6] == (True, 1, 0.0) and math.isinf(r[10]) and r[8] == 0.0 and r[9] == 0.0


def test_prefix_mode_equals_payload(tmp_path, data):
    d = data
    prefix = write_plink(tmp_path / "g", packed=d["packed"], n_samples=N)
    maf = tavrel.load_bed_2bit_packed(prefix)[2]
    flip = tavrel.bed_packed_row_flip_mask(d["packed"], N)
    a = tavrel.he_pcg_bed(prefix, d["train"], d["y"], site_keep=d["keep"])
    b = he(d, maf=maf, row_flip=flip)
    assert a == b


CHECKS = [
    (dict(trace_samples=0, max_iter=0), "trace_samples must be > 0"),
    (dict(trace_probe_batch=0), "trace_probe_batch must be > 0"),
    (dict(max_iter=0), "max_iter must be > 0"),
    *[(dict(tol=t), "tol must be finite and > 0") for t in (math.nan, math.inf, 0.0, -1.0)],
    (dict(std_eps=0.0), "std_eps must be finite and > 0"),
    (dict(packed_n_samples=4), "he_pcg_bed: packed payload path requires `packed` argument."),
    (dict(packed=np.zeros((1, 1), np.uint8)), "he_pcg_bed: packed payload path requires `maf` argument."),
]
PAYLOAD_CHECKS = [
    (dict(packed=np.zeros((0, 1), np.uint8), maf=np.zeros(0, np.float32), row_flip=np.zeros(0, bool)),
     "No SNP rows found in BED input."),
    (dict(site_keep=np.zeros(2, bool)), "No SNPs remained after applying site_keep mask."),
    (dict(train=[4]), "train_sample_indices[0] out of range: 4 >= 4"),
    (dict(y=[1.0, math.inf, 0.0], x_cov=np.ones((5, 1))), "y_train contains non-finite values."),
    (dict(x_cov=np.ones((4, 0))), "x_cov must have at least one column"),
    (dict(x_cov=np.ones((5, 1))), "x_cov rows mismatch: got 5, expected either n_samples=4 or n_train=3"),
    (dict(train=[0, 1], y=[1.0, 2.0], x_cov=np.ones((2, 1))), "HE projection requires n > rank(X): n=2, "
     "p(with intercept)=2"),
    (dict(train=[0, 1, 2, 3], y=[1.0, 2.0, 3.0, 4.0], x_cov=np.ones((4, 1))),
     "HE covariate projection failed: X'X is singular or ill-conditioned (p=2)"),
    (dict(x_cov=np.full((4, 1), math.nan)), "x_cov contains non-finite values"),
    (dict(maf=np.full(2, math.nan, np.float32)), "row_maf contains non-finite values"),
    (dict(maf=np.zeros(2, np.float32), use_train_maf=False), "No effective SNPs after std_eps filtering"),
]


@pytest.mark.parametrize("kw,msg", CHECKS)
def test_argument_checks(kw, msg):
    with pytest.raises(RuntimeError) as e:
        tavrel.he_pcg_bed("/nonexistent/x", np.array([0], np.int64), np.ones(1), **kw)
    assert str(e.value) == msg


@pytest.mark.parametrize("kw,msg", PAYLOAD_CHECKS)
def test_input_and_core_checks(kw, msg):
    kw = dict(kw)
    train = np.array(kw.pop("train", [0, 1, 2]), np.int64)
    y = np.array(kw.pop("y", [1.0, 2.0, 4.0]))
    args = dict(packed=np.array([[0b11100100], [0b00101110]], np.uint8), packed_n_samples=4,
                maf=np.full(2, 0.3, np.float32), row_flip=np.zeros(2, bool))
    args.update(kw)
    with pytest.raises(RuntimeError) as e:
        tavrel.he_pcg_bed("", train, y, **args)
    assert str(e.value) == msg


def test_binding_errors():
    train = np.arange(4, dtype=np.int64)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        tavrel.he_pcg_bed("", train[::2], np.ones(2))
    with pytest.raises(OverflowError):
        tavrel.he_pcg_bed("", train, np.ones(4), seed=-1)
    with pytest.raises(TypeError):
        tavrel.he_pcg_bed("", train, np.ones(4), x_cov=np.ones((4, 1), np.float32))


def test_stage_timing_lines(data):
    from conftest import run_python
    tests = os.path.dirname(os.path.abspath(__file__))
    code = f"""
import sys, numpy as np, tavrel
sys.path[:0] = [{tests!r}, {tests!r} + '/..']
from gs_reference import random_payload
codes, packed, maf, flip = random_payload(60, 200, seed=1)
tavrel.he_pcg_bed("", np.arange(60, dtype=np.int64), np.arange(60.0), trace_samples=20, trace_probe_batch=1,
                  packed=packed, packed_n_samples=60, maf=maf, row_flip=flip)
"""
    lines = run_python(code, env={"TQ_GS_HE_STAGE_TIMING": "on"}).stderr.strip().splitlines()
    heads = [l.split(" train_maf=")[0] for l in lines]
    assert heads == ["HE stage timing stage=train_maf batch=0/0", "HE stage timing stage=trace batch=8/20",
                     "HE stage timing stage=trace batch=16/20", "HE stage timing stage=trace batch=20/20",
                     "HE stage timing final batch=20/20"]
    assert all(" trace=" in l and " other=" in l and " total=" in l for l in lines)
