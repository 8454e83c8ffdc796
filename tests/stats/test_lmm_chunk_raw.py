"""Chunk scans from raw variant rows: the block rotation by U' and the REML / fixed-ratio tests of the scans on
rotated rows, which they must reproduce."""
import re

import numpy as np
import pytest

import tavrel
from lmm_numpy import simulated_kinship_problem

LOW, HIGH = -3.0, 3.0
CONSTANT_ROW = 3


@pytest.fixture(scope="module")
def problem():
    P = simulated_kinship_problem(n=40, p=2, m=300, seed=4)
    rng = np.random.default_rng(5)
    n = len(P["s"])
    snp = rng.binomial(2, 0.3, size=(45, n)).astype(np.float32)
    snp[CONSTANT_ROW] = 1.0  # a constant row: its rotation lies almost in one eigenvector
    snp[7, :5] = -0.75  # raw values are used unchanged, whatever they are
    P.update(snp=snp, u_t=np.ascontiguousarray(P["U"].T, dtype=np.float32))
    # The twin's argument: the rows rotated by NumPy in float32.
    P["g_rot"] = snp @ P["u_t"].T
    P["nullml"] = tavrel.lmm_reml_null_f32(P["s"], P["xcov"], P["y_rot"], LOW, HIGH)[1]
    P["log10_lbd"] = float(np.log10(tavrel.lmm_reml_null_f32(P["s"], P["xcov"], P["y_rot"], LOW, HIGH)[0]))
    return P


def reml_raw(P, snp=None, u_t=None, xcov=None, **kw):
    return tavrel.lmm_reml_chunk_from_snp_f32(P["s"], P["xcov"] if xcov is None else xcov, P["y_rot"], LOW, HIGH,
                                              P["snp"] if snp is None else snp, P["u_t"] if u_t is None else u_t, **kw)


def assoc_raw(P, snp=None, u_t=None, **kw):
    return tavrel.lmm_assoc_chunk_from_snp_f32(P["s"], P["xcov"], P["y_rot"], P["log10_lbd"],
                                               P["snp"] if snp is None else snp, P["u_t"] if u_t is None else u_t,
                                               **kw)


def same_bits(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def assert_like_the_twin(out, twin):
    """The scan on its own float32 rotation against the twin on NumPy's: the two products differ in the last bits
    (different summation orders and kernels), so the well-conditioned rows agree to a tolerance far above that noise
    and far below any real fault (beta on the scale of its se). The constant row is collinear with the intercept:
    only the 1e-6 ridge keeps its fit alive and its beta is the rotation's rounding noise divided by the ridge, so
    it differs between any two rotations; it gets what the fit promises for it, finite estimates and p-values in
    [0, 1]."""
    assert out.shape == twin.shape and out.flags.c_contiguous
    keep = np.arange(len(out)) != CONSTANT_ROW
    a, b = out[keep], twin[keep]
    np.testing.assert_array_less(np.abs(a[:, 0] - b[:, 0]), 1e-4 * b[:, 1])
    np.testing.assert_allclose(a[:, 1:], b[:, 1:], rtol=1e-4, atol=0)
    c = out[CONSTANT_ROW]
    assert np.isfinite(c).all() and c[1] > 0 and np.all((c[2:] >= 0) & (c[2:] <= 1)), c


@pytest.mark.parametrize("nullml", [None, "null"])
def test_equal_to_the_twins_on_numpy_rotated_rows(problem, nullml):
    P = problem
    ml = P["nullml"] if nullml else None
    reml = reml_raw(P, nullml=ml)
    twin = tavrel.lmm_reml_chunk_f32(P["s"], P["xcov"], P["y_rot"], LOW, HIGH, P["g_rot"], nullml=ml)
    assert reml.shape == (45, 4 if ml else 3)
    assert_like_the_twin(reml, twin)
    assoc = assoc_raw(P, nullml=ml)
    twin = tavrel.lmm_assoc_chunk_f32(P["s"], P["xcov"], P["y_rot"], P["log10_lbd"], P["g_rot"], nullml=ml)
    assert assoc.shape == reml.shape
    assert_like_the_twin(assoc, twin)
    assert np.all(np.isfinite(reml)) and np.all(reml[:, 2:] <= 1)


def test_exact_rotation_gives_the_twins_bits(problem):
    """With U' on a grid of 2**-8 and integer rows every partial sum is exact in float32, so NumPy's product is
    the scans' rotation to the bit and the results equal the twins' exactly."""
    P = problem
    u_t = (np.round(P["u_t"] * 256) / 256).astype(np.float32)
    snp = np.rint(P["snp"]).astype(np.float32)
    g_rot = snp @ u_t.T
    ml = P["nullml"]
    assert same_bits(reml_raw(P, snp=snp, u_t=u_t, nullml=ml),
                     tavrel.lmm_reml_chunk_f32(P["s"], P["xcov"], P["y_rot"], LOW, HIGH, g_rot, nullml=ml))
    assert same_bits(assoc_raw(P, snp=snp, u_t=u_t, nullml=ml),
                     tavrel.lmm_assoc_chunk_f32(P["s"], P["xcov"], P["y_rot"], P["log10_lbd"], g_rot, nullml=ml))


@pytest.mark.parametrize("scan", ["reml", "assoc"])
def test_same_bits_for_every_block_size_thread_count_and_layout(problem, scan):
    P = problem
    run = reml_raw if scan == "reml" else assoc_raw
    ref = run(P, nullml=P["nullml"])
    m = P["snp"].shape[0]
    for block in (0, 1, 7, 256, m, m + 1, 2**40):
        for threads in (0, 1, 2, 8):
            out = run(P, nullml=P["nullml"], rotate_block_rows=block, threads=threads)
            assert same_bits(out, ref), (block, threads)
    layouts = dict(snp=np.asfortranarray(P["snp"]), u_t=np.asfortranarray(P["u_t"]))
    if scan == "reml":
        layouts["xcov"] = np.asfortranarray(P["xcov"])
    for name, arr in layouts.items():
        assert not arr.flags.c_contiguous
        assert same_bits(run(P, nullml=P["nullml"], rotate_block_rows=5, threads=2, **{name: arr}), ref), name
    # rows taken with a stride: the copy in row order is what is rotated
    wide = np.zeros((m, 2 * P["snp"].shape[1]), np.float32)
    wide[:, ::2] = P["snp"]
    assert same_bits(run(P, snp=wide[:, ::2], nullml=P["nullml"]), ref)


def test_defaults_and_keywords(problem):
    P = problem
    assert tavrel.lmm_reml_chunk_from_snp_f32.__text_signature__ == (
        "(s, xcov, y_rot, low, high, snp_chunk, u_t, max_iter=50, tol=0.01, threads=0, nullml=None, "
        "rotate_block_rows=256)")
    assert tavrel.lmm_assoc_chunk_from_snp_f32.__text_signature__ == (
        "(s, xcov, y_rot, log10_lbd, snp_chunk, u_t, threads=0, nullml=None, rotate_block_rows=512)")
    assert same_bits(reml_raw(P, max_iter=50, tol=1e-2, threads=0, nullml=None, rotate_block_rows=256),
                     reml_raw(P))
    # max_iter=0: every variant at the midpoint, as its twin
    twin = tavrel.lmm_reml_chunk_f32(P["s"], P["xcov"], P["y_rot"], LOW, HIGH, P["g_rot"], max_iter=0)
    assert_like_the_twin(reml_raw(P, max_iter=0), twin)


def test_a_nan_in_a_raw_row_fails_that_variant_only(problem):
    P = problem
    snp = P["snp"].copy()
    snp[4, 10] = np.nan
    ml = P["nullml"]
    reml, ref = reml_raw(P, snp=snp, nullml=ml), reml_raw(P, nullml=ml)
    assert np.isnan(reml[4, :2]).all() and list(reml[4, 2:]) == [1.0, 1.0]
    assoc, ref_a = assoc_raw(P, snp=snp, nullml=ml), assoc_raw(P, nullml=ml)
    assert np.isnan(assoc[4, :3]).all() and assoc[4, 3] == 1.0
    keep = np.arange(len(snp)) != 4
    assert same_bits(reml[keep], ref[keep]) and same_bits(assoc[keep], ref_a[keep])


def test_empty_chunk_after_the_checks(problem):
    P = problem
    n = len(P["s"])
    empty = np.zeros((0, n), np.float32)
    assert reml_raw(P, snp=empty).shape == (0, 3)
    assert reml_raw(P, snp=empty, nullml=-1.0, threads=2).shape == (0, 4)
    assert assoc_raw(P, snp=empty, nullml=-1.0).shape == (0, 4)
    assert assoc_raw(P, snp=empty, rotate_block_rows=2**40).shape == (0, 3)
    with pytest.raises(RuntimeError, match=re.escape("u_t must be (n, n) and row-major U^T")):
        assoc_raw(P, snp=empty, u_t=P["u_t"][:, :-1])


def test_reml_scan_without_room_for_the_variant_gives_failure_rows():
    """n = p + 1 is refused by the fixed-ratio scan but passes the REML scan, whose every fit then fails."""
    rng = np.random.default_rng(2)
    n = 4
    s, xcov, y = np.abs(rng.normal(size=n)) + 0.1, rng.normal(size=(n, n - 1)), rng.normal(size=n)
    u_t, snp = np.eye(n, dtype=np.float32), rng.normal(size=(3, n)).astype(np.float32)
    out = tavrel.lmm_reml_chunk_from_snp_f32(s, xcov, y, -1.0, 1.0, snp, u_t, nullml=0.0)
    assert np.isnan(out[:, :2]).all() and (out[:, 2:] == 1.0).all()
    with pytest.raises(RuntimeError, match=re.escape("n must be > p_cov+1")):
        tavrel.lmm_assoc_chunk_from_snp_f32(s, xcov, y, 0.0, snp, u_t)


def _strided(v):
    out = np.zeros(2 * len(v), v.dtype)
    out[::2] = v
    return out[::2]


# The failure tables, one per scan, in the order the checks run (the two scans share their first six). Each case
# breaks its own check and every check after it, so the message shows that the earlier check runs first.
BINDING_AND_SHAPE_CASES = [
    ("snp_dtype", TypeError, "argument 'snp_chunk'"),
    ("threads_negative", OverflowError, None),
    ("strided_s", TypeError, "The given array is not contiguous"),
    ("strided_y", TypeError, "The given array is not contiguous"),
    ("xcov_rows", RuntimeError, "Xcov.n_rows must equal len(y_rot)"),
    ("len_s", RuntimeError, "len(S) must equal len(y_rot)"),
]
REML_CASES = BINDING_AND_SHAPE_CASES + [
    ("snp_cols", RuntimeError, "snp_chunk must be (m_chunk, n)"),
    ("u_t_shape", RuntimeError, "u_t must be (n, n) and row-major U^T"),
    ("bounds_equal", RuntimeError, "low must be < high"),
    ("bounds_reversed", RuntimeError, "low must be < high"),
    ("bound_nan", RuntimeError, "low must be < high"),
    ("pool", RuntimeError, "tbb pool: "),
]
ASSOC_CASES = BINDING_AND_SHAPE_CASES + [
    ("snp_cols", RuntimeError, "snp_chunk must be (m, n)"),
    ("u_t_shape", RuntimeError, "u_t must be (n, n) and row-major U^T"),
    ("few_samples", RuntimeError, "n must be > p_cov+1"),
    ("lbd_overflow", RuntimeError, "invalid log10_lbd"),
    ("lbd_underflow", RuntimeError, "invalid log10_lbd"),
    ("lbd_nan", RuntimeError, "invalid log10_lbd"),
    ("xcov_fortran", RuntimeError, "xcov must be contiguous (C-order)"),
    ("weight", RuntimeError, "non-positive s[i]+lbd"),
    ("pool", RuntimeError, "tbb pool: "),
]


def _break(case, a):
    n = 6
    if case == "snp_dtype":
        a["snp"] = a["snp"].astype(np.float64)
    elif case == "threads_negative":
        a["threads"] = -1
    elif case == "strided_s":
        a["s"] = _strided(a["s"])
    elif case == "strided_y":
        a["y"] = _strided(a["y"])
    elif case == "xcov_rows":
        a["xcov"] = np.ones((a["xcov"].shape[0] + 1, a["xcov"].shape[1]))
    elif case == "len_s":
        a["s"] = np.append(a["s"], 1.0)
    elif case == "snp_cols":
        a["snp"] = np.ones((2, n + 1), np.float32)
    elif case == "u_t_shape":
        a["u_t"] = np.eye(n, n + 1, dtype=np.float32)
    elif case in ("bounds_equal", "bounds_reversed", "bound_nan"):
        a["low"], a["high"] = {"bounds_equal": (0.5, 0.5), "bounds_reversed": (1.0, -1.0),
                               "bound_nan": (np.nan, 1.0)}[case]
    elif case == "few_samples":
        a["xcov"] = np.ones((a["xcov"].shape[0], n - 1))
    elif case in ("lbd_overflow", "lbd_underflow", "lbd_nan"):
        a["log10_lbd"] = {"lbd_overflow": 400.0, "lbd_underflow": -400.0, "lbd_nan": np.nan}[case]
    elif case == "xcov_fortran":
        a["xcov"] = np.asfortranarray(a["xcov"])
    elif case == "weight":
        a["s"][0] = -2.0
    elif case == "pool":
        a["threads"] = 2**40


def _failing_call(cases, case):
    """Arguments with `case` and every later case broken (applied from the last one back)."""
    rng = np.random.default_rng(1)
    n = 6
    a = dict(s=np.abs(rng.normal(size=n)) + 0.5, xcov=rng.normal(size=(n, 2)), y=rng.normal(size=n), low=-1.0,
             high=1.0, log10_lbd=0.0, snp=rng.normal(size=(2, n)).astype(np.float32),
             u_t=np.eye(n, dtype=np.float32), threads=0)
    names = [c[0] for c in cases]
    for later in reversed(names[names.index(case):]):
        if later == "xcov_rows" and "few_samples" in names[names.index(case):]:
            a["xcov"] = np.ones((n + 1, n - 1))  # both broken: too many rows and too many columns
            continue
        _break(later, a)
    return a


@pytest.mark.parametrize("scan, case, exc, message",
                         [("reml",) + c for c in REML_CASES] + [("assoc",) + c for c in ASSOC_CASES])
def test_failures_in_check_order(scan, case, exc, message):
    a = _failing_call(REML_CASES if scan == "reml" else ASSOC_CASES, case)
    if scan == "reml":
        call = lambda: tavrel.lmm_reml_chunk_from_snp_f32(a["s"], a["xcov"], a["y"], a["low"], a["high"], a["snp"],
                                                          a["u_t"], threads=a["threads"])
    else:
        call = lambda: tavrel.lmm_assoc_chunk_from_snp_f32(a["s"], a["xcov"], a["y"], a["log10_lbd"], a["snp"],
                                                           a["u_t"], threads=a["threads"])
    if message is None:
        with pytest.raises(exc):
            call()
    else:
        anchor = "" if message.startswith("argument") or message.endswith(": ") else "$"
        with pytest.raises(exc, match="^" + re.escape(message) + anchor):
            call()


@pytest.mark.skipif(__import__("shutil").which("gemma") is None, reason="gemma is not installed")
def test_reml_scan_from_raw_rows_matches_gemma():
    from lmm_reference import gemma_panel, rotated
    panel = gemma_panel()
    rot = rotated(panel)
    # GEMMA fits the intercept and tests the raw dosage; centring the row changes only the intercept's estimate
    rows = (panel.dosage - panel.dosage.mean(axis=1, keepdims=True)).astype(np.float32)
    u_t = np.ascontiguousarray(rot.u.T, dtype=np.float32)
    out = tavrel.lmm_reml_chunk_from_snp_f32(rot.s, rot.xcov, rot.y_rot, -5.0, 5.0, rows, u_t, max_iter=200,
                                             tol=1e-8)
    beta, se = out[:, 0], out[:, 1]
    ref = panel.assoc
    assert np.all(np.isfinite(beta)) and np.all(np.sign(beta) == np.sign(ref.beta))
    # GEMMA prints beta and se to about six significant digits; a flat REML surface lets it stop elsewhere on a
    # few variants, hence the two bounds
    gap = np.abs(beta - ref.beta) / ref.se
    assert np.quantile(gap, 0.99) <= 1e-5 and gap.max() <= 1e-3
    np.testing.assert_allclose(se, ref.se, rtol=1e-4)
