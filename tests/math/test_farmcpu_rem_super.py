"""The stand-alone REM and SUPER steps of FarmCPU (farmcpu_rem_dense / _packed, farmcpu_super_dense / _packed):
lead picks against the worked examples and a NumPy re-implementation, the REM score against a dense NumPy grid
that forms H = K + δI, the SUPER pruning rule, the packed and dense entries against each other, and the check
texts in their order."""

import math

import numpy as np
import pytest

import tavrel
from conftest import PackedCodec
from stats.farmcpu_numpy import select_bin_leads, super_prune

LN2PI = math.log(2 * math.pi)


# ---- NumPy references -----------------------------------------------------------------------------------------


def grid_points(start, end, step):
    v, out = start, []
    while v <= end + 1e-12:
        out.append(v)
        v += step
    return out


def ref_score(y, x, pool, start=-5.0, end=5.0, step=0.1, eps=1e-8):
    """-2·max LL over the grid, with H = K + δI formed and inverted densely."""
    n = len(y)
    k_mat = np.zeros((n, n))
    if pool.shape[1]:
        u, s, _ = np.linalg.svd(pool, full_matrices=False)
        keep = s > eps
        k_mat = (u[:, keep] * s[keep] ** 2) @ u[:, keep].T
    best = -np.inf
    for v in grid_points(start, end, step):
        h = k_mat + math.exp(v) * np.eye(n)
        hi = np.linalg.inv(h)
        beta = np.linalg.solve(x.T @ hi @ x, x.T @ hi @ y)
        r = y - x @ beta
        s_val = r @ hi @ r
        logdet = np.linalg.slogdet(h)[1]
        best = max(best, -0.5 * (n * LN2PI + logdet) - 0.5 * (n + n * math.log(s_val / n)))
    return -2.0 * best


# ---- data -----------------------------------------------------------------------------------------------------


def make_data(m=30, n=40, seed=0):
    rng = np.random.default_rng(seed)
    g = rng.integers(0, 3, size=(m, n)).astype(np.float32)
    pos = np.sort(rng.integers(0, 1000, size=m)).astype(np.int64)
    p = rng.random(m)
    x = np.column_stack([np.ones(n), rng.normal(size=n)])
    y = x @ [1.0, 0.5] + 0.8 * g[3].astype(np.float64) + rng.normal(size=n)
    return dict(p=p, pos=pos, g=g, y=y, x=x)


@pytest.fixture(scope="module")
def data():
    return make_data()


def rem_dense(d, sz, n_lead, **kw):
    return tavrel.farmcpu_rem_dense(sz, n_lead, d["p"], d["pos"], d["g"], d["y"], d["x"], **kw)


# ---- lead selection -------------------------------------------------------------------------------------------

WORKED_POS = np.array([5, 12, 15, 25, 27], dtype=np.int64)
WORKED_P = np.array([0.3, 0.01, 0.01, 0.2, 0.05])


@pytest.mark.parametrize("n_lead, leads", [(2, [1, 4]), (5, [0, 1, 4]), (0, [])])
def test_worked_lead_example(n_lead, leads):
    rng = np.random.default_rng(1)
    g = rng.integers(0, 3, size=(5, 30)).astype(np.float32)
    y = rng.normal(size=30)
    x = np.ones((30, 1))
    score, got = tavrel.farmcpu_rem_dense(10, n_lead, WORKED_P, WORKED_POS, g, y, x)
    assert got == leads and all(type(i) is int for i in got)
    assert score == pytest.approx(ref_score(y, x, g[leads].T.astype(np.float64)), rel=1e-8)


def test_negative_positions_and_bin_size_one():
    pos = np.array([-1, -10, -11, 0, 9, 10], dtype=np.int64)
    p = np.array([0.5, 0.4, 0.3, 0.2, 0.1, 0.6])
    g = np.random.default_rng(2).integers(0, 3, size=(6, 12)).astype(np.float32)
    y, x = np.arange(12.0) ** 1.5, np.ones((12, 1))
    # bins of 10: -1 and -10 share bin -1 (0.4 wins), -11 is bin -2, 0 and 9 bin 0, 10 bin 1.
    assert tavrel.farmcpu_rem_dense(10, 9, p, pos, g, y, x)[1] == [1, 2, 4, 5]
    # bin size 1: every distinct position is its own bin.
    assert tavrel.farmcpu_rem_dense(1, 9, p, pos, g, y, x)[1] == [0, 1, 2, 3, 4, 5]
    assert tavrel.farmcpu_rem_dense(1, 2, p, pos, g, y, x)[1] == [3, 4]


def test_nan_pvalues_and_ties_follow_the_total_order():
    nan, neg_nan = float("nan"), -float("nan")
    assert math.copysign(1.0, neg_nan) < 0
    pos = np.array([0, 1, 10, 20, 21, 30, 40], dtype=np.int64)
    p = np.array([nan, 0.9, nan, 0.05, 0.05, neg_nan, 0.05])
    g = np.random.default_rng(3).integers(0, 3, size=(7, 15)).astype(np.float32)
    y, x = np.random.default_rng(4).normal(size=15), np.ones((15, 1))
    # Bin 0: 0.9 beats NaN; bin 1: NaN alone; bin 2: 0.05 tie, lower index; bin 3: -NaN sorts before everything.
    assert tavrel.farmcpu_rem_dense(10, 1, p, pos, g, y, x)[1] == [5]
    # Equal p-values in different bins compete in ascending bin order; the NaN bin comes last.
    assert tavrel.farmcpu_rem_dense(10, 3, p, pos, g, y, x)[1] == [3, 5, 6]
    assert tavrel.farmcpu_rem_dense(10, 5, p, pos, g, y, x)[1] == [1, 2, 3, 5, 6]


@pytest.mark.parametrize("seed", range(4))
def test_leads_match_numpy_reference(seed):
    rng = np.random.default_rng(seed)
    m = 200
    pos = rng.integers(-500, 500, size=m).astype(np.int64)
    # Few distinct values, so that ties within and across bins are common; NaN of both signs among them.
    p = rng.choice([0.01, 0.02, 0.5, np.nan, -np.nan, 1e-8, -0.0, 0.0], size=m)
    g = rng.integers(0, 3, size=(m, 20)).astype(np.float32)
    y, x = rng.normal(size=20), np.ones((20, 1))
    for sz in (1, 7, 50, 10**6):
        for n_lead in (1, 4, 9):
            assert tavrel.farmcpu_rem_dense(sz, n_lead, p, pos, g, y, x)[1] == select_bin_leads(sz, n_lead, p, pos)


# ---- REM score ------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("sz, n_lead", [(50, 1), (50, 3), (100, 5), (10, 8), (1, 25)])
def test_rem_score_matches_dense_grid(data, sz, n_lead):
    score, leads = rem_dense(data, sz, n_lead)
    assert len(leads) == min(n_lead, len(np.unique(data["pos"] // sz)))
    pool = data["g"][leads].T.astype(np.float64)
    assert score == pytest.approx(ref_score(data["y"], data["x"], pool), rel=1e-8)


def test_rem_score_custom_grid_and_cutoff(data):
    kw = dict(delta_exp_start=-2.0, delta_exp_end=3.0, delta_step=0.7, svd_eps=5.0)
    score, leads = rem_dense(data, 10, 6, **kw)
    pool = data["g"][leads].T.astype(np.float64)
    assert score == pytest.approx(ref_score(data["y"], data["x"], pool, -2.0, 3.0, 0.7, 5.0), rel=1e-8)


def test_more_leads_than_samples(data):
    # 25 leads over 12 samples: only 12 components can be kept.
    d = dict(data, g=data["g"][:, :12], y=data["y"][:12], x=data["x"][:12])
    score, leads = rem_dense(d, 1, 25)
    assert len(leads) == 25
    pool = d["g"][leads].T.astype(np.float64)
    assert score == pytest.approx(ref_score(d["y"], d["x"], pool), rel=1e-8)


def test_no_leads_is_the_least_squares_likelihood(data):
    y, x = data["y"], data["x"]
    n = len(y)
    rss = np.sum((y - x @ np.linalg.lstsq(x, y, rcond=None)[0]) ** 2)
    expected = n * LN2PI + n + n * math.log(rss / n)
    for kw in ({}, dict(delta_exp_start=7.0, delta_exp_end=7.0)):
        score, leads = rem_dense(data, 10, 0, **kw)
        assert leads == [] and score == pytest.approx(expected, rel=1e-10)
    # All singular values at or below the cut-off: the same as no leads.
    assert rem_dense(data, 10, 3, svd_eps=1e6)[0] == pytest.approx(expected, rel=1e-10)


@pytest.mark.parametrize("bad", [0.0, np.inf, np.nan])
def test_constant_or_nonfinite_lead_uses_the_single_point_100(data, bad):
    g = data["g"].copy()
    lead = int(np.argmin(data["p"]))
    g[lead] = 1.0
    if bad != 0.0:
        g[lead, 5] = bad
    d = dict(data, g=g)
    score, leads = rem_dense(d, 10**6, 1)
    assert leads == [lead]
    if bad == 0.0:
        assert score == pytest.approx(ref_score(d["y"], d["x"], g[leads].T.astype(np.float64), 100, 100), rel=1e-8)
    else:
        # The SVD of a non-finite pool keeps no component: no leads at δ = e^100.
        assert score == pytest.approx(ref_score(d["y"], d["x"], np.zeros((40, 0)), 100, 100), rel=1e-8)
    # The override comes before the grid size test.
    assert rem_dense(d, 10**6, 1, delta_step=1e-9)[0] == score


def test_grid_that_cannot_advance_or_is_huge(data):
    pool = data["g"][rem_dense(data, 50, 3)[1]].T.astype(np.float64)
    # -5 + 1e-300 == -5: one point, at once.
    score, leads = rem_dense(data, 50, 3, delta_step=1e-300)
    assert score == pytest.approx(ref_score(data["y"], data["x"], pool, -5.0, -5.0), rel=1e-8)
    # From 0 the same step moves v, 1e300 times: refused, as is an ordinary grid of 1e8 points.
    for kw in (dict(delta_exp_start=0.0, delta_step=1e-300), dict(delta_step=1e-7)):
        with pytest.raises(RuntimeError, match=r"^delta grid too large: more than 10000000 points$"):
            rem_dense(data, 50, 3, **kw)
    # An infinite start visits one point whose δ = 0 is skipped.
    with pytest.raises(RuntimeError, match="^failed to evaluate valid LL in farmcpu ll scorer$"):
        rem_dense(data, 50, 3, delta_exp_start=-np.inf)


def test_collinear_design_scores_like_the_reduced_one(data):
    # A repeated or proportional column makes X'H⁻¹X singular: the ridge ladder / LU still give the same fit.
    x = data["x"]
    for wide in (np.column_stack([x[:, 0], x]), np.column_stack([x, 2 * x[:, 1]])):
        for n_lead in (0, 3, 8):
            assert rem_dense(dict(data, x=wide), 50, n_lead)[0] == pytest.approx(rem_dense(data, 50, n_lead)[0],
                                                                              rel=1e-12)


def test_layouts_give_the_same_result(data):
    expected = rem_dense(data, 50, 4)
    g_f = np.asfortranarray(data["g"])
    x_f = np.asfortranarray(data["x"])
    g_t = np.ascontiguousarray(data["g"].T).T
    for g, x in ((g_f, x_f), (g_t, data["x"])):
        assert tavrel.farmcpu_rem_dense(50, 4, data["p"], data["pos"], g, data["y"], x) == expected


# ---- SUPER ----------------------------------------------------------------------------------------------------


def test_super_worked_example():
    rng = np.random.default_rng(5)
    a = rng.normal(size=200)
    b = rng.normal(size=200)
    b -= a * (a @ b) / (a @ a)
    a -= a.mean()
    b -= b.mean()
    b *= np.linalg.norm(a) / np.linalg.norm(b)
    # r(0,1) = r(0,2) = 1/√2 >= 0.7, r(1,2) = 0.
    g = np.vstack([a + b, a, b]).astype(np.float32)
    p = np.array([0.01, 0.001, 0.1])
    keep = tavrel.farmcpu_super_dense(np.arange(3), p, g)
    assert keep.dtype == np.bool_ and keep.tolist() == [False, True, False]


def test_super_exact_threshold_and_pvalue_rules():
    # Centred columns (0, -1, 1) and (-1, 0, 1) have sd 1 and r = 0.5 exactly; (0, 1, -1) gives r = -0.5.
    g = np.array([[0, 1, 2], [1, 0, 2], [1, 2, 0]], dtype=np.float32)
    for row in (1, 2):
        rows = np.array([0, row])
        assert tavrel.farmcpu_super_dense(rows, np.array([0.1, 0.2]), g, 0.5).tolist() == [True, False]
        assert tavrel.farmcpu_super_dense(rows, np.array([0.1, 0.2]), g, 0.5000001).tolist() == [True, True]
    rows = np.array([0, 1])
    # Equal p-values: the earlier one goes; a NaN on either side: the later one goes.
    assert tavrel.farmcpu_super_dense(rows, np.array([0.2, 0.2]), g, 0.5).tolist() == [False, True]
    assert tavrel.farmcpu_super_dense(rows, np.array([0.5, np.nan]), g, 0.5).tolist() == [True, False]
    assert tavrel.farmcpu_super_dense(rows, np.array([np.nan, 0.1]), g, 0.5).tolist() == [True, False]
    # A row listed twice is compared with itself (r = 1); a constant row never correlates; thr 0 takes all pairs.
    const = np.array([[0, 1, 2], [1, 1, 1]], dtype=np.float32)
    assert tavrel.farmcpu_super_dense(np.array([0, 0, 1]), np.array([0.3, 0.2, 0.1]), const).tolist() == [
        False, True, True]
    assert tavrel.farmcpu_super_dense(np.array([0, 1]), np.array([0.3, 0.2]), g, 0.0).tolist() == [False, True]


@pytest.mark.parametrize("seed", range(3))
def test_super_matches_reference(seed):
    rng = np.random.default_rng(seed)
    base = rng.normal(size=(4, 50))
    g = (rng.normal(size=(25, 4)) @ base + 0.6 * rng.normal(size=(25, 50))).astype(np.float32)
    rows = rng.integers(0, 25, size=18)
    p = rng.random(18)
    p[rng.random(18) < 0.15] = np.nan
    for thr in (0.3, 0.7):
        keep = tavrel.farmcpu_super_dense(rows, p, g, thr)
        assert keep.tolist() == super_prune(g[rows].T.astype(np.float64), p, thr).tolist()


def test_super_without_samples_or_rows():
    assert tavrel.farmcpu_super_dense(np.array([0, 1]), np.array([0.1, 0.2]), np.zeros((2, 0), np.float32)).tolist() == [True, True]
    assert tavrel.farmcpu_super_dense(np.array([0, 1]), np.array([0.1, 0.2]), np.ones((2, 1), np.float32)).tolist() == [True, True]
    assert tavrel.farmcpu_super_dense(np.zeros(0, np.int64), np.zeros(0), np.ones((2, 3), np.float32)).shape == (0,)


# ---- packed entries -------------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def packed_data():
    rng = np.random.default_rng(11)
    m, n_samples = 40, 57
    codes = PackedCodec.random_codes(m, n_samples, seed=12, missing_rate=0.0)
    flip = rng.random(m) < 0.3
    maf = rng.random(m).astype(np.float32) * 0.5
    dense = PackedCodec.dosages(codes, flip, 2.0 * maf.astype(np.float64), np.float32)
    samples = rng.permutation(n_samples)[:45].astype(np.int64)
    y = rng.normal(size=45) + dense[7, samples]
    x = np.column_stack([np.ones(45), rng.normal(size=45)])
    return dict(codes=codes, packed=PackedCodec.pack(codes, garbage_seed=3), n=n_samples, flip=flip, maf=maf,
                dense=dense, samples=samples, y=y, x=x, p=rng.random(m), pos=np.arange(m, dtype=np.int64) * 37)


def test_packed_and_dense_agree(packed_data):
    d = packed_data
    g_sel = np.ascontiguousarray(d["dense"][:, d["samples"]])
    for sz, n_lead in ((100, 3), (40, 7), (10**6, 1)):
        packed = tavrel.farmcpu_rem_packed(sz, n_lead, d["p"], d["pos"], d["packed"], d["n"], d["flip"], d["maf"],
                                           d["y"], d["x"], d["samples"])
        dense = tavrel.farmcpu_rem_dense(sz, n_lead, d["p"], d["pos"], g_sel, d["y"], d["x"])
        assert packed == dense
    rows = np.array([3, 7, 7, 20, 39, 0], dtype=np.int64)
    p = np.array([0.2, 0.01, 0.3, 0.04, 0.5, 0.9])
    for thr in (0.1, 0.7):
        flags = tavrel.farmcpu_super_packed(rows, p, d["packed"], d["n"], d["flip"], d["maf"], d["samples"], thr)
        assert flags.tolist() == tavrel.farmcpu_super_dense(rows, p, g_sel, thr).tolist()
    # Without sample_indices every sample is used in order; a Fortran-ordered packed matrix reads the same.
    y_all = np.random.default_rng(3).normal(size=d["n"])
    x_all = np.ones((d["n"], 1))
    whole = tavrel.farmcpu_rem_dense(40, 5, d["p"], d["pos"], d["dense"], y_all, x_all)
    assert tavrel.farmcpu_rem_packed(40, 5, d["p"], d["pos"], np.asfortranarray(d["packed"]), d["n"], d["flip"],
                                     d["maf"], y_all, x_all) == whole


def test_nan_frequency_decodes_missing_calls_as_zero(packed_data):
    d = packed_data
    codes = d["codes"].copy()
    codes[[2, 5], ::3] = 1
    maf = d["maf"].copy()
    maf[2], maf[5] = np.nan, -0.25
    packed = PackedCodec.pack(codes)
    dense = PackedCodec.dosages(codes, d["flip"], np.nan_to_num(2.0 * maf.astype(np.float64), nan=0.0), np.float32)
    assert dense[2, 0] == 0.0 and dense[5, 0] == -0.5  # a negative frequency stays 2·maf
    p = np.ones(40)
    p[[2, 5]] = 1e-6
    y, x = np.random.default_rng(8).normal(size=d["n"]), np.ones((d["n"], 1))
    got = tavrel.farmcpu_rem_packed(10**6, 1, p, d["pos"], packed, d["n"], d["flip"], maf, y, x)
    assert np.isfinite(got[0])
    assert got == tavrel.farmcpu_rem_dense(10**6, 1, p, d["pos"], dense, y, x)
    got = tavrel.farmcpu_rem_packed(100, 2, p, d["pos"], packed, d["n"], d["flip"], maf, y, x)
    assert got[1] == [2, 5] and got == tavrel.farmcpu_rem_dense(100, 2, p, d["pos"], dense, y, x)
    rows = np.array([2, 5, 2], dtype=np.int64)
    assert (tavrel.farmcpu_super_packed(rows, p[rows], packed, d["n"], d["flip"], maf).tolist()
            == tavrel.farmcpu_super_dense(rows, p[rows], dense).tolist())


# ---- check texts in order -------------------------------------------------------------------------------------


def strided(a):
    b = np.repeat(a, 2)
    return b[::2]


def rem_dense_case(**over):
    d = make_data(m=6, n=8, seed=1)
    args = dict(sz=10, n_lead=2, pvalue=d["p"], pos=d["pos"], g=d["g"], y=d["y"], x=d["x"])
    args.update(over)
    return args


REM_DENSE_ERRORS = [
    (dict(sz=0, pvalue=strided(np.ones(6))), RuntimeError, "sz must be > 0"),
    (dict(sz=-3, pos=np.zeros(2, np.int64)), RuntimeError, "sz must be > 0"),
    (dict(pvalue=strided(np.ones(6)), pos=np.zeros(2, np.int64)), TypeError, "The given array is not contiguous"),
    (dict(pos=strided(np.zeros(6, np.int64)), g=np.ones((2, 8), np.float32)), TypeError,
     "The given array is not contiguous"),
    (dict(pos=np.zeros(5, np.int64), g=np.ones((2, 8), np.float32)), RuntimeError,
     "pvalue and pos length mismatch in farmcpu_rem_dense"),
    (dict(g=np.ones((7, 8), np.float32), y=np.ones(3)), RuntimeError, "g row count mismatch: g m=7, pvalue len=6"),
    (dict(y=strided(np.ones(8)), x=np.ones((3, 1))), TypeError, "The given array is not contiguous"),
    (dict(y=np.ones(7), x=np.ones((3, 1))), RuntimeError, "y length mismatch: got 7, expected n=8"),
    (dict(x=np.ones((7, 2)), delta_step=0.0), RuntimeError, "X.n_rows must equal len(y)"),
    (dict(x=np.ones((8, 0)), delta_step=0.0), RuntimeError, "invalid shape in ll score: empty y/X"),
    (dict(g=np.ones((6, 0), np.float32), y=np.ones(0), x=np.ones((0, 2))), RuntimeError,
     "invalid shape in ll score: empty y/X"),
    (dict(delta_step=0.0), RuntimeError, "delta_step must be positive and finite"),
    (dict(delta_step=-0.1), RuntimeError, "delta_step must be positive and finite"),
    (dict(delta_step=np.inf), RuntimeError, "delta_step must be positive and finite"),
    (dict(delta_step=np.nan), RuntimeError, "delta_step must be positive and finite"),
    (dict(delta_exp_start=np.nan), RuntimeError, "failed to evaluate valid LL in farmcpu ll scorer"),
    (dict(delta_exp_start=6.0), RuntimeError, "failed to evaluate valid LL in farmcpu ll scorer"),
    (dict(y=np.zeros(8)), RuntimeError, "failed to evaluate valid LL in farmcpu ll scorer"),
    (dict(pvalue=np.ones(6, np.float32)), TypeError, "pvalue"),
    (dict(n_lead=-1), OverflowError, ""),
]


@pytest.mark.parametrize("over, exc, text", REM_DENSE_ERRORS)
def test_rem_dense_errors_in_order(over, exc, text):
    args = rem_dense_case(**over)
    with pytest.raises(exc) as info:
        tavrel.farmcpu_rem_dense(**args)
    if exc is TypeError and text == "pvalue":
        assert "pvalue" in str(info.value)
    elif text:
        assert str(info.value) == text


def rem_packed_case(**over):
    rng = np.random.default_rng(2)
    codes = rng.integers(0, 4, size=(6, 9))
    args = dict(sz=10, n_lead=2, pvalue=rng.random(6), pos=np.arange(6, dtype=np.int64) * 10,
                packed=PackedCodec.pack(codes), n_samples=9, row_flip=np.zeros(6, bool),
                row_maf=np.full(6, 0.3, np.float32), y=rng.normal(size=9), x=np.ones((9, 1)))
    args.update(over)
    return args


REM_PACKED_ERRORS = [
    (dict(sz=0, pvalue=strided(np.ones(6)), n_samples=99), RuntimeError, "sz must be > 0"),
    (dict(pvalue=strided(np.ones(6)), pos=np.zeros(1, np.int64)), TypeError, "The given array is not contiguous"),
    (dict(pos=strided(np.zeros(6, np.int64))), TypeError, "The given array is not contiguous"),
    (dict(pos=np.zeros(5, np.int64), n_samples=99), RuntimeError,
     "pvalue and pos length mismatch in farmcpu_rem_packed"),
    (dict(n_samples=13, row_flip=np.zeros(1, bool)), RuntimeError, "packed second dimension mismatch: got 3, expected 4"),
    (dict(pvalue=np.ones(5), pos=np.zeros(5, np.int64), row_flip=np.zeros(1, bool)), RuntimeError,
     "packed row count mismatch: packed m=6, pvalue len=5"),
    (dict(row_flip=strided(np.zeros(6, bool)), row_maf=np.ones(1, np.float32)), TypeError,
     "The given array is not contiguous"),
    (dict(row_maf=strided(np.ones(6, np.float32)), y=strided(np.ones(9))), TypeError,
     "The given array is not contiguous"),
    (dict(row_maf=np.ones(5, np.float32), y=strided(np.ones(9))), RuntimeError,
     "row_flip/row_maf length mismatch with packed rows"),
    (dict(row_flip=np.zeros(7, bool)), RuntimeError, "row_flip/row_maf length mismatch with packed rows"),
    (dict(y=strided(np.ones(9)), x=np.ones((2, 1))), TypeError, "The given array is not contiguous"),
    (dict(x=np.ones((8, 1)), sample_indices=np.array([-1])), RuntimeError, "X.n_rows must equal len(y)"),
    (dict(sample_indices=strided(np.arange(9, dtype=np.int64))), TypeError, "The given array is not contiguous"),
    (dict(sample_indices=np.array([0, 4, -1, 2], np.int64)), RuntimeError, "sample_indices[2] must be >= 0, got -1"),
    (dict(sample_indices=np.array([0, 9], np.int64)), RuntimeError, "sample_indices[1] out of range: 9 >= 9"),
    (dict(sample_indices=np.array([0, 8, 8], np.int64)), RuntimeError,
     "sample_indices length mismatch: got 3, expected len(y)=9"),
    (dict(y=np.ones(8), x=np.ones((8, 1))), RuntimeError, "sample_indices length mismatch: got 9, expected len(y)=8"),
    (dict(packed=np.zeros((6, 0), np.uint8), n_samples=0, y=np.ones(0), x=np.ones((0, 1)), n_lead=0), RuntimeError,
     "invalid bytes_per_snp=0 in packed decode"),
    (dict(x=np.ones((9, 0))), RuntimeError, "invalid shape in ll score: empty y/X"),
    (dict(delta_step=0.0), RuntimeError, "delta_step must be positive and finite"),
    (dict(delta_exp_end=-6.0), RuntimeError, "failed to evaluate valid LL in farmcpu ll scorer"),
]


@pytest.mark.parametrize("over, exc, text", REM_PACKED_ERRORS)
def test_rem_packed_errors_in_order(over, exc, text):
    with pytest.raises(exc) as info:
        tavrel.farmcpu_rem_packed(**rem_packed_case(**over))
    assert str(info.value) == text


def super_dense_case(**over):
    args = dict(row_indices=np.array([0, 2], np.int64), pvalue=np.array([0.1, 0.2]),
                g=np.arange(12, dtype=np.float32).reshape(3, 4))
    args.update(over)
    return args


SUPER_DENSE_ERRORS = [
    (dict(row_indices=strided(np.zeros(2, np.int64)), pvalue=np.ones(1)), TypeError,
     "The given array is not contiguous"),
    (dict(pvalue=strided(np.ones(2))), TypeError, "The given array is not contiguous"),
    (dict(pvalue=np.ones(3), row_indices=np.array([5, 0], np.int64)), RuntimeError,
     "row_indices and pvalue length mismatch in farmcpu_super_dense"),
    (dict(row_indices=np.array([0, 3], np.int64)), RuntimeError, "row_indices[1] out of range: 3 >= 3"),
    (dict(row_indices=np.array([-2, 3], np.int64)), RuntimeError, "row_indices[0] must be >= 0, got -2"),
]


@pytest.mark.parametrize("over, exc, text", SUPER_DENSE_ERRORS)
def test_super_dense_errors_in_order(over, exc, text):
    with pytest.raises(exc) as info:
        tavrel.farmcpu_super_dense(**super_dense_case(**over))
    assert str(info.value) == text


def super_packed_case(**over):
    args = dict(row_indices=np.array([0, 2], np.int64), pvalue=np.array([0.1, 0.2]),
                packed=PackedCodec.pack(np.random.default_rng(0).integers(0, 4, size=(3, 6))), n_samples=6,
                row_flip=np.zeros(3, bool), row_maf=np.full(3, 0.2, np.float32))
    args.update(over)
    return args


SUPER_PACKED_ERRORS = [
    (dict(row_indices=strided(np.zeros(2, np.int64)), pvalue=np.ones(1)), TypeError,
     "The given array is not contiguous"),
    (dict(pvalue=strided(np.ones(2)), n_samples=99), TypeError, "The given array is not contiguous"),
    (dict(pvalue=np.ones(3), n_samples=99), RuntimeError,
     "row_indices and pvalue length mismatch in farmcpu_super_packed"),
    (dict(n_samples=9, row_flip=np.zeros(1, bool)), RuntimeError, "packed second dimension mismatch: got 2, expected 3"),
    (dict(row_flip=strided(np.zeros(3, bool)), row_indices=np.array([0, 9], np.int64)), TypeError,
     "The given array is not contiguous"),
    (dict(row_maf=strided(np.ones(3, np.float32))), TypeError, "The given array is not contiguous"),
    (dict(row_maf=np.ones(4, np.float32), row_indices=np.array([0, 9], np.int64)), RuntimeError,
     "row_flip/row_maf length mismatch with packed rows"),
    (dict(row_indices=np.array([0, 3], np.int64), sample_indices=np.array([-1])), RuntimeError,
     "row_indices[1] out of range: 3 >= 3"),
    (dict(row_indices=np.array([0, -1], np.int64)), RuntimeError, "row_indices[1] must be >= 0, got -1"),
    (dict(sample_indices=strided(np.zeros(3, np.int64))), TypeError, "The given array is not contiguous"),
    (dict(sample_indices=np.array([5, 6], np.int64)), RuntimeError, "sample_indices[1] out of range: 6 >= 6"),
    (dict(packed=np.zeros((3, 0), np.uint8), n_samples=0), RuntimeError, "invalid bytes_per_snp=0 in packed decode"),
    (dict(packed=np.zeros((3, 0), np.uint8), n_samples=0, row_indices=np.zeros(0, np.int64), pvalue=np.zeros(0)),
     RuntimeError, "invalid bytes_per_snp=0 in packed decode"),
]


@pytest.mark.parametrize("over, exc, text", SUPER_PACKED_ERRORS)
def test_super_packed_errors_in_order(over, exc, text):
    with pytest.raises(exc) as info:
        tavrel.farmcpu_super_packed(**super_packed_case(**over))
    assert str(info.value) == text


def test_super_packed_edge_results():
    case = super_packed_case()
    assert tavrel.farmcpu_super_packed(**dict(case, sample_indices=np.zeros(0, np.int64))).tolist() == [True, True]
    assert tavrel.farmcpu_super_packed(**dict(case, row_indices=np.zeros(0, np.int64), pvalue=np.zeros(0))).shape == (0,)
