import math
import time

import numpy as np
import pytest

import tavrel
from conftest import ctrl_c_after, run_python, write_plink
from gs_reference import random_payload, standardized_matrix

N, M = 300, 1000


@pytest.fixture(scope="module")
def data():
    codes, packed, maf, flip = random_payload(N, M, seed=7)
    keep = np.ones(M, dtype=bool)
    keep[::9] = False
    train = np.concatenate([np.arange(0, 240), [3, 3, 17]]).astype(np.int64)
    test = np.array([250, 260, 3, 299, 250], dtype=np.int64)
    y = np.random.default_rng(8).normal(size=train.size) * 2 + 5
    return dict(codes=codes, packed=packed, maf=maf, flip=flip, keep=keep, train=train, test=test, y=y)


def payload(d, **kw):
    return dict(packed=d["packed"], packed_n_samples=N, maf=d["maf"], row_flip=d["flip"], **kw)


def call(d, **kw):
    args = dict(test_sample_indices=d["test"], site_keep=d["keep"], lambda_value=40.0, tol=1e-8, max_iter=1000)
    args.update(kw)
    if "packed" not in args and "prefix" not in args:
        args.update(payload(d))
    prefix = args.pop("prefix", "")
    return tavrel.rrblup_pcg_bed(prefix, d["train"], d["y"], **args)


def test_equals_dense_ridge(data):
    from sklearn.linear_model import Ridge

    d = data
    lam = 40.0
    r = call(d, compute_trainvar=True)
    X, inv = standardized_matrix(d["codes"][d["keep"]], d["maf"][d["keep"]], d["flip"][d["keep"]])
    Xt = X[d["train"]]
    yc = d["y"] - d["y"].mean()
    beta = np.linalg.solve(Xt.T @ Xt + lam * np.eye(X.shape[1]), Xt.T @ yc)
    scale = np.abs(beta).max()
    assert len(r) == 10 and r[3] is True and r[4] > 0 and r[5] <= 1e-8
    assert r[9].dtype == np.float32 and r[9].shape == (d["keep"].sum(),)
    np.testing.assert_allclose(r[9], beta, atol=1e-3 * scale)
    sk = Ridge(alpha=lam, fit_intercept=False).fit(Xt, yc).coef_
    np.testing.assert_allclose(r[9], sk, atol=1e-3 * scale)
    # predictions: X_train·β without the mean, X_test·β + ȳ
    b = r[9].astype(np.float64)
    np.testing.assert_allclose(r[0], Xt @ b, atol=1e-4)
    np.testing.assert_allclose(r[1], X[d["test"]] @ b + d["y"].mean(), atol=1e-4)
    # closed forms
    m_eff = int((inv != 0).sum())
    assert r[6] == m_eff and m_eff < d["keep"].sum()
    mean_diag = (Xt ** 2).sum() / (Xt.shape[0] * m_eff)
    assert r[8] == pytest.approx(mean_diag, rel=1e-6)
    assert r[7] == pytest.approx(mean_diag / (mean_diag + lam / m_eff), rel=1e-6)
    f = Xt @ b
    vf, ve = f.var(ddof=1), (d["y"] - f).var(ddof=1)
    assert r[2] == pytest.approx(vf / (vf + ve), rel=1e-5)


def test_prefix_equals_payload(tmp_path, data):
    d = data
    prefix = write_plink(tmp_path / "g", packed=d["packed"], n_samples=N)
    rp = call(d, prefix=prefix)
    loaded = tavrel.load_bed_2bit_packed(prefix)
    maf = loaded[2]
    flip = tavrel.bed_packed_row_flip_mask(d["packed"], N)
    ry = call(d, packed=d["packed"], packed_n_samples=N, maf=maf, row_flip=flip)
    for a, b in zip(rp, ry):
        if isinstance(a, np.ndarray):
            np.testing.assert_array_equal(a, b)
        elif isinstance(a, float) and math.isnan(a):
            assert math.isnan(b)
        else:
            assert a == b


def test_defaults_options_and_local_indices(data):
    d = data
    full = call(d)
    assert math.isnan(full[2])
    local = call(d, train_pred_local_indices=np.array([2, 0], dtype=np.int64))
    np.testing.assert_allclose(local[0], full[0][[2, 0]], rtol=1e-6, atol=1e-6)
    both = call(d, train_pred_local_indices=np.array([2, 0], dtype=np.int64), compute_trainvar=True)
    np.testing.assert_array_equal(both[0], full[0][[2, 0]])
    assert not math.isnan(both[2])
    empty = call(d, train_pred_local_indices=np.array([], dtype=np.int64))
    assert empty[0].shape == (0,) and empty[0].dtype == np.float64
    no_test = call(d, test_sample_indices=None)
    assert no_test[1].shape == (0,) and no_test[1].dtype == np.float64
    # all flags true equals no mask; block_rows 0, 1 and huge give the same solution
    a = call(d, site_keep=np.ones(M, dtype=bool), block_rows=0, tol=1e-6)
    b = call(d, site_keep=None, block_rows=10 ** 9, tol=1e-6)
    np.testing.assert_allclose(a[9], b[9], atol=1e-4 * np.abs(b[9]).max())
    # lambda 0 acts as 1e-8 and still solves; strided y_train / maf / packed are copied
    z = call(d, lambda_value=-0.0, max_iter=3)
    assert z[4] == 3 and not z[3]
    d2 = dict(d, y=np.repeat(d["y"], 2)[::2])
    s = call(d2, packed=np.asfortranarray(d["packed"]), packed_n_samples=N, maf=np.repeat(d["maf"], 2)[::2],
             row_flip=d["flip"])
    np.testing.assert_array_equal(s[9], full[9])


def test_monomorphic_markers_give_nan_diag(data):
    d = data
    r = call(d, maf=np.zeros(M, dtype=np.float32), packed=d["packed"], packed_n_samples=N, row_flip=d["flip"])
    assert r[3] is True and r[4] == 0 and r[6] == 0
    assert math.isnan(r[7]) and math.isnan(r[8])
    assert not r[9].any() and not r[0].any()
    np.testing.assert_allclose(r[1], d["y"].mean())


def test_progress_reports_and_callback_errors(data):
    d = data
    seen = []
    call(d, tol=1e-30, max_iter=25, progress_every=10, progress_callback=lambda *a: seen.append(a))
    assert [s[0] for s in seen] == [0, 10, 20, 25]
    assert all(len(s) == 3 and s[1] == 25 and isinstance(s[2], float) for s in seen)
    two = []
    call(d, tol=1e-30, max_iter=3, progress_callback=lambda k, t: two.append((k, t)))
    assert two == [(0, 3), (1, 3), (2, 3), (3, 3)]

    def bad(*a):
        raise ValueError("x")

    with pytest.raises(ValueError, match="^x$"):
        call(d, progress_callback=bad)


def test_ctrl_c_interrupts_long_solve():
    codes, packed, maf, flip = random_payload(2000, 20000, seed=3)
    train = np.arange(2000, dtype=np.int64)
    y = np.random.default_rng(1).normal(size=2000)
    with ctrl_c_after(0.5, 30):
        with pytest.raises(KeyboardInterrupt, match=r"Interrupted by user \(Ctrl\+C\)\."):
            tavrel.rrblup_pcg_bed("", train, y, lambda_value=1e-3, tol=1e-30, max_iter=100000, packed=packed,
                                  packed_n_samples=2000, maf=maf, row_flip=flip)


def _err(exc, fn):
    with pytest.raises(exc) as e:
        fn()
    return str(e.value)


CHECKS = [
    # numeric arguments first, before the (missing) prefix is read
    (dict(max_iter=0, tol=-1.0), "max_iter must be > 0"),
    *[(dict(tol=t), "tol must be finite and > 0") for t in (0.0, -1.0, math.inf, math.nan)],
    (dict(std_eps=0.0), "std_eps must be finite and > 0"),
    *[(dict(lambda_value=v), "lambda_value must be finite and >= 0") for v in (-1e-300, math.inf, 3.5e38)],
    (dict(packed_n_samples=5), "rrblup_pcg_bed: packed payload path requires `packed` argument."),
    (dict(maf=np.zeros(2, np.float32)), "rrblup_pcg_bed: packed payload path requires `packed` argument."),
    (dict(packed=np.zeros((2, 2), np.uint8)), "rrblup_pcg_bed: packed payload path requires `maf` argument."),
    (dict(packed=np.zeros((2, 2), np.uint8), maf=np.zeros(2, np.float32)),
     "rrblup_pcg_bed: packed payload path requires `row_flip` argument."),
    (dict(packed=np.zeros((2, 2), np.uint8), maf=np.zeros(2, np.float32), row_flip=np.zeros(2, bool)),
     "rrblup_pcg_bed: packed payload path requires packed_n_samples > 0."),
]
PAYLOAD_CHECKS = [
    (dict(packed=np.zeros((0, 2), np.uint8), maf=np.zeros(0, np.float32), row_flip=np.zeros(0, bool)),
     "No SNP rows found in BED input."),
    (dict(packed=np.zeros((2, 3), np.uint8)), "packed second dimension mismatch: got 3, expected 2"),
    (dict(maf=np.zeros(3, np.float32)), "maf length mismatch: got 3, expected 2"),
    (dict(row_flip=np.zeros(1, bool)), "row_flip length mismatch: got 1, expected 2"),
    (dict(site_keep=np.ones(3, bool)), "site_keep length mismatch: got 3, expected 2"),
    (dict(site_keep=np.zeros(2, bool)), "No SNPs remained after applying site_keep mask."),
    (dict(train=[1, -1]), "train_sample_indices[1] must be >= 0, got -1"),
    (dict(train=[8]), "train_sample_indices[0] out of range: 8 >= 8"),
    (dict(train=[]), "train_sample_indices must not be empty."),
    (dict(y=[1.0, 2.0]), "y_train length mismatch: got 2, expected 3"),
    (dict(y=[1.0, math.nan, 2.0]), "y_train contains non-finite values."),
    (dict(test_sample_indices=np.array([8], np.int64)), "test_sample_indices[0] out of range: 8 >= 8"),
    (dict(train_pred_local_indices=np.array([3], np.int64)), "train_pred_local_indices[0] out of range: 3 >= 3"),
]


@pytest.mark.parametrize("kw,msg", CHECKS)
def test_argument_checks(kw, msg):
    train = np.array([0], np.int64)
    assert _err(RuntimeError, lambda: tavrel.rrblup_pcg_bed("/nonexistent/x", train, np.ones(1), **kw)) == msg


@pytest.mark.parametrize("kw,msg", PAYLOAD_CHECKS)
def test_input_stage_checks(kw, msg):
    kw = dict(kw)
    train = np.array(kw.pop("train", [0, 0, 1]), np.int64)
    y = np.array(kw.pop("y", [1.0, 2.0, 3.0]))
    args = dict(packed=np.zeros((2, 2), np.uint8), packed_n_samples=8, maf=np.full(2, 0.3, np.float32),
                row_flip=np.zeros(2, bool))
    args.update(kw)
    assert _err(RuntimeError, lambda: tavrel.rrblup_pcg_bed("", train, y, **args)) == msg


def test_binding_errors():
    train = np.arange(4, dtype=np.int64)
    assert _err(TypeError, lambda: tavrel.rrblup_pcg_bed("", train[::2], np.ones(2))) == \
        "The given array is not contiguous"
    assert "not contiguous" in _err(TypeError, lambda: tavrel.rrblup_pcg_bed(
        "", train, np.ones(4), test_sample_indices=train[::2]))
    with pytest.raises(OverflowError):
        tavrel.rrblup_pcg_bed("", train, np.ones(4), max_iter=-1)
    with pytest.raises(TypeError):
        tavrel.rrblup_pcg_bed("", train.astype(np.int32), np.ones(4))
    with pytest.raises(TypeError):
        tavrel.rrblup_pcg_bed("", train, np.ones(4, np.float32))


KERNEL_RUN = """
import sys, numpy as np, tavrel
sys.path[:0] = [{tests!r}, {tests!r} + '/..']
from gs_reference import random_payload
n, m = 1200, 2000
codes, packed, maf, flip = random_payload(n, m, seed=11)
train = np.arange(n, dtype=np.int64)
y = np.random.default_rng(2).normal(size=n)
before = tavrel.rust_blas_get_num_threads()
kw = dict(lambda_value=1e4, tol=1e-7, max_iter=100, block_rows=1000, threads=4, blas_threads=2,
          packed=packed, packed_n_samples=n, maf=maf, row_flip=flip, test_sample_indices=train[:50])
a = tavrel.rrblup_pcg_bed("", train, y, **kw)
b = tavrel.rrblup_pcg_bed("", train, y, **kw)
assert tavrel.rust_blas_get_num_threads() == before
try:
    tavrel.rrblup_pcg_bed("", train, y, progress_callback=lambda *a: 1 / 0, **kw)
except ZeroDivisionError:
    pass
assert tavrel.rust_blas_get_num_threads() == before
assert all(np.array_equal(x, z) if isinstance(x, np.ndarray) else (x == z or x != x and z != z)
           for x, z in zip(a, b))
np.save(sys.argv[1] if len(sys.argv) > 1 else {out!r}, a[9])
"""


def test_xmul_kernels_agree_and_repeat_bit_identical(tmp_path):
    import os
    tests = os.path.dirname(os.path.abspath(__file__))
    betas = {}
    for kernel in ("rows", " COLS ", "blas"):
        out = str(tmp_path / f"{kernel.strip()}.npy")
        run_python(KERNEL_RUN.format(tests=tests, out=out), env={"TQ_GS_PCG_XTMUL_KERNEL": kernel})
        betas[kernel] = np.load(out)
    ref = betas["blas"]
    for k, b in betas.items():
        np.testing.assert_allclose(b, ref, atol=1e-5 * np.abs(ref).max())


def test_stage_timing_lines_in_order(data):
    import os
    tests = os.path.dirname(os.path.abspath(__file__))
    code = f"""
import sys, numpy as np, tavrel
sys.path[:0] = [{tests!r}, {tests!r} + '/..']
from gs_reference import random_payload
codes, packed, maf, flip = random_payload(100, 300, seed=1)
tavrel.rrblup_pcg_bed("", np.arange(100, dtype=np.int64), np.arange(100.0), lambda_value=1.0, tol=1e-30,
                      max_iter=7, packed=packed, packed_n_samples=100, maf=maf, row_flip=flip)
"""
    for env, every in (({"TQ_GS_PCG_STAGE_LOG_EVERY": " +3 "}, 3), ({"TQ_GS_PCG_STAGE_LOG_EVERY": "-5"}, 100)):
        proc = run_python(code, env={"TQ_GS_PCG_STAGE_TIMING": " Yes", **env})
        lines = proc.stderr.strip().splitlines()
        assert lines[0].startswith("rrBLUP-PCG pre-pass timing decode=") and " rhs=" in lines[0]
        assert lines[-1].startswith("rrBLUP-PCG stage timing final iter=7/7 decode=")
        iters = [int(l.split("iter=")[1].split("/")[0]) for l in lines[1:-1]]
        assert iters == sorted({k for k in range(8) if k % every == 0} | {7})
        assert all(" update=" in l and " callback=" in l and l.endswith("s") for l in lines[1:])
    assert run_python(code, env={"TQ_GS_PCG_STAGE_TIMING": "2"}).stderr == ""
