"""gblup_reml_packed_bed on both paths: the GRM path against NumPy (K by the method-1 subset rule, likelihoods,
predictions, effects) and GEMMA, the marker-space path against the GRM path, the flags and the messages."""
import re
import shutil
import subprocess
from types import SimpleNamespace

import numpy as np
import pytest
from scipy.optimize import minimize_scalar
from threadpoolctl import threadpool_limits

import tavrel
from conftest import PackedCodec, write_plink

N_ALL = 300


@pytest.fixture(autouse=True)
def single_thread_numpy():
    """NumPy's references on one BLAS thread: on a loaded machine its spinning threads cost minutes."""
    with threadpool_limits(limits=1, user_api="blas"):
        yield
LN2PI = 1.8378770664093453


def make_codes(m, n, seed, missing):
    rng = np.random.default_rng(seed)
    p = rng.uniform(0.05, 0.95, m)
    u = rng.random((m, n))
    codes = np.where(u < p[:, None] ** 2, 3, np.where(u < p[:, None] ** 2 + 2 * p[:, None] * (1 - p[:, None]), 2, 0))
    codes = codes.astype(np.uint8)
    codes[rng.random((m, n)) < missing] = 1
    return codes


def loader_stats(codes):
    """The loader's MAF and the flip mask, over all samples."""
    x = np.choose(codes, [0, 0, 1, 2]).astype(np.float64)
    called = codes != 1
    c = called.sum(1)
    with np.errstate(invalid="ignore", divide="ignore"):
        p = (x * called).sum(1) / (2.0 * c)
    flip = np.where(c > 0, p > 0.5, False)
    maf = np.where(c > 0, np.minimum(p, 1 - p), 0).astype(np.float32)
    return maf, flip


class Fileset:
    def __init__(self, tmp, m, seed, missing):
        self.codes = make_codes(m, N_ALL, seed, missing)
        self.prefix = write_plink(str(tmp / f"g{m}_{seed}"), packed=PackedCodec.pack(self.codes), n_samples=N_ALL)
        self.maf, self.flip = loader_stats(self.codes)
        x = np.choose(self.codes, [0, 0, 1, 2]).astype(np.float64)
        x[self.flip] = 2 - x[self.flip]
        self.x = x                      # (m, N_ALL), missing still marked by codes
        self.called = self.codes != 1
        # Raw dosages with missing = 2·maf (for simulated phenotypes).
        self.raw = np.where(self.called, x, 2.0 * self.maf.astype(np.float64)[:, None])

    def grm_subset(self, train):
        """The method-1 GRM of a training subset: centred on the called training mean, missing = that mean,
        divided by Σ observed variance (divisor: the number selected). Returns K, the means and D."""
        x, c = self.x[:, train], self.called[:, train]
        cnt = c.sum(1)
        s = (x * c).sum(1)
        mean = np.where(cnt > 0, s / np.maximum(cnt, 1), 2.0 * np.clip(self.maf, 0, 0.5))
        ss = (x * x * c).sum(1)
        var = np.where(cnt > 0, np.maximum(ss - s * s / np.maximum(cnt, 1), 0) / len(train), 0.0)
        z = np.where(c, x, mean[:, None]) - mean[:, None]
        D = var.sum()
        return z.T @ z / D, mean, D

    def centred(self, mean):
        """Every sample's dosages centred on the training means, a missing call taking that mean (centred to 0)."""
        return np.where(self.called, self.x, mean[:, None]) - mean[:, None]


def model_loglik(K, y, delta):
    """Exact ML and REML (without ½ln|1'1|) log-likelihoods of y ~ N(1μ, σ²(K + δI)) with μ and σ² profiled."""
    n = len(y)
    V = K + delta * np.eye(n)
    L = np.linalg.cholesky(V)
    logdet = 2 * np.log(np.diag(L)).sum()
    Vi1 = np.linalg.solve(V, np.ones(n))
    Viy = np.linalg.solve(V, y)
    c1 = Vi1.sum()
    mu = Viy.sum() / c1
    r = y - mu
    alpha = np.linalg.solve(V, r)
    Q = r @ alpha
    ml = -0.5 * (n * LN2PI + logdet + n * np.log(Q / n) + n)
    reml = -0.5 * ((n - 1) * LN2PI + logdet + np.log(c1) + (n - 1) * np.log(Q / (n - 1)) + (n - 1))
    return ml, reml, Q, mu, alpha


def run(fs, train, y, **kw):
    return tavrel.gblup_reml_packed_bed(fs.prefix, np.asarray(train, dtype=np.int64), np.asarray(y, float), **kw)


@pytest.fixture(scope="module")
def dense(tmp_path_factory):
    """m = 500 markers with missing calls (GRM path for 250 training samples)."""
    return Fileset(tmp_path_factory.mktemp("gblup"), 500, seed=1, missing=0.05)


@pytest.fixture(scope="module")
def sparse(tmp_path_factory):
    """m = 120 markers without missing calls (marker path for 250 training samples)."""
    return Fileset(tmp_path_factory.mktemp("gblup"), 120, seed=2, missing=0.0)


def split(seed, n_train=250):
    rng = np.random.default_rng(seed)
    perm = rng.permutation(N_ALL)
    return perm[:n_train], perm[n_train:]


def phenotype(fs, train, seed, h2=0.5):
    rng = np.random.default_rng(seed)
    beta = rng.normal(size=fs.raw.shape[0])
    g = fs.raw[:, train].T @ beta
    g = (g - g.mean()) / g.std()
    return 3.0 + np.sqrt(h2) * g + np.sqrt(1 - h2) * rng.normal(size=len(train))


def test_grm_path_matches_numpy(dense, monkeypatch):
    monkeypatch.setenv("TQ_GBLUP_PACKED_FORCE_GRM_EIG", "1")
    train, test = split(5)
    y = phenotype(dense, train, 6)
    g_eps = 1e-8
    res = run(dense, train, y, test_sample_indices=test, return_variance_components=True, return_effect=True,
              g_eps=g_eps)
    pred_train, pred_test, h2, delta, ml, reml, backend, secs, m, sg, se, effects = res
    assert m == 500 and not backend.startswith("marker_fast:") and secs >= 0
    K, mean, D = dense.grm_subset(train)
    Ke = K + g_eps * np.eye(len(train))
    ml_ref, reml_ref, Q, mu, alpha = model_loglik(Ke, y, delta)
    n = len(train)
    assert ml == pytest.approx(ml_ref, rel=1e-8)
    assert reml == pytest.approx(reml_ref, rel=1e-8)
    assert sg == pytest.approx(Q / (n - 1), rel=1e-8)
    assert se == pytest.approx(delta * sg, rel=1e-12)
    vg = np.trace(Ke) / n * sg
    assert h2 == pytest.approx(vg / (vg + se), rel=1e-8)
    # δ̂ is the bounded optimum of the REML objective.
    opt = minimize_scalar(lambda x: -model_loglik(Ke, y, 10.0 ** x)[1], bounds=(-6, 6), method="bounded",
                          options={"xatol": 1e-8})
    assert np.log10(delta) == pytest.approx(opt.x, abs=1e-3)
    # Predictions by the cross-GRM of the K that was fitted: every missing call takes the training mean.
    zc = dense.centred(mean)
    cross = lambda s: zc[:, s].T @ zc[:, train] / D
    np.testing.assert_allclose(pred_test, cross(test) @ alpha + mu, rtol=1e-6, atol=1e-6 * np.abs(y).max())
    np.testing.assert_allclose(pred_train, cross(train) @ alpha + mu, rtol=1e-6, atol=1e-6 * np.abs(y).max())
    np.testing.assert_allclose(effects, zc[:, train] @ alpha / D, rtol=1e-6, atol=1e-6 * np.abs(effects).max())


def test_marker_path_matches_grm_path(sparse, monkeypatch):
    train, test = split(7)
    y = phenotype(sparse, train, 8)
    kw = dict(test_sample_indices=test, return_variance_components=True, return_effect=True)
    fast = run(sparse, train, y, **kw)
    assert fast[6].startswith("marker_fast:") and fast[8] == 120
    monkeypatch.setenv("TQ_GBLUP_PACKED_FORCE_GRM_EIG", " Yes")
    grm = run(sparse, train, y, **kw)
    assert not grm[6].startswith("marker_fast:")
    for k in (0, 1):
        np.testing.assert_allclose(fast[k], grm[k], rtol=1e-5, atol=1e-5)
    for k in (2, 3, 4, 5, 9, 10):
        assert fast[k] == pytest.approx(grm[k], rel=1e-5, abs=1e-5), k
    np.testing.assert_allclose(fast[11], grm[11], rtol=1e-5, atol=1e-5 * np.abs(grm[11]).max())
    # The effects reproduce the predictions up to one constant (the intercept).
    diff = fast[1] - sparse.raw[:, test].T @ fast[11]
    assert np.ptp(diff) < 1e-9 * np.abs(fast[1]).max()
    monkeypatch.delenv("TQ_GBLUP_PACKED_FORCE_GRM_EIG")
    for chunk in ("1", "+77 ", "1000000000000"):
        monkeypatch.setenv("TQ_GBLUP_FAST_SAMPLE_CHUNK", chunk)
        again = run(sparse, train, y, **kw)
        for k in (0, 1, 11):
            np.testing.assert_allclose(again[k], fast[k], rtol=1e-9, atol=1e-9)
        assert again[3] == pytest.approx(fast[3], rel=1e-9)


def test_missing_calls_take_the_training_mean_on_both_paths(tmp_path, monkeypatch):
    # 3 % missing calls and fewer markers than training samples: the marker path and the forced GRM path fit the
    # same K (missing = the training mean), and pred_train is K·α + μ̂ of that K
    fs = Fileset(tmp_path, 120, seed=4, missing=0.03)
    train, test = split(11)
    y = phenotype(fs, train, 12)
    kw = dict(test_sample_indices=test, return_variance_components=True, return_effect=True, g_eps=0.0)
    fast = run(fs, train, y, **kw)
    monkeypatch.setenv("TQ_GBLUP_PACKED_FORCE_GRM_EIG", "1")
    grm = run(fs, train, y, **kw)
    assert fast[6].startswith("marker_fast:") and not grm[6].startswith("marker_fast:")
    for k in (2, 3, 4, 5, 9, 10):
        assert fast[k] == pytest.approx(grm[k], rel=1e-6), k
    scale = np.abs(y).max()
    for k in (0, 1):
        np.testing.assert_allclose(fast[k], grm[k], rtol=1e-6, atol=1e-6 * scale)
    # the GRM path's M'α is a single-precision product
    np.testing.assert_allclose(fast[11], grm[11], rtol=1e-5, atol=1e-5 * np.abs(grm[11]).max())
    K, mean, D = fs.grm_subset(train)
    _, _, _, mu, alpha = model_loglik(K, y, grm[3])
    zc = fs.centred(mean)
    for res in (fast, grm):
        np.testing.assert_allclose(res[0], K @ alpha + mu, rtol=1e-6, atol=1e-6 * scale)
        np.testing.assert_allclose(res[1], zc[:, test].T @ zc[:, train] @ alpha / D + mu, rtol=1e-6,
                                   atol=1e-6 * scale)


@pytest.mark.parametrize("force", [False, True])
def test_flags_shapes_and_local_indices(sparse, monkeypatch, force):
    if force:
        monkeypatch.setenv("TQ_GBLUP_PACKED_FORCE_GRM_EIG", "on")
    train, test = split(9)
    y = phenotype(sparse, train, 10)
    base = run(sparse, train, y, test_sample_indices=test)
    assert len(base) == 12
    assert base[0].shape == (250,) and base[1].shape == (50,) and base[11].shape == (0,)
    assert np.isnan(base[9]) and np.isnan(base[10])
    both = run(sparse, train, y, test_sample_indices=test, estimate_only=True, return_effect=True)
    assert both[0].shape == (0,) and both[1].shape == (0,) and both[11].shape == (120,)
    assert both[3] == base[3]
    est = run(sparse, train, y, estimate_only=True)
    assert est[0].shape == (0,) and est[11].shape == (0,)
    local = run(sparse, train, y, train_pred_local_indices=np.array([2, 2, 0]),
                test_sample_indices=np.array([], dtype=np.int64))
    np.testing.assert_allclose(local[0], base[0][[2, 2, 0]], rtol=1e-12)
    assert local[1].shape == (0,)
    assert run(sparse, train, y, train_pred_local_indices=np.array([], dtype=np.int64))[0].shape == (0,)
    keep_all = run(sparse, train, y, test_sample_indices=test, site_keep=np.ones(120, bool))
    for k in (0, 1):
        np.testing.assert_array_equal(keep_all[k], base[k])
    keep = np.arange(120) % 3 != 0
    masked = run(sparse, train, y, site_keep=keep)
    assert masked[8] == 80


def test_path_choice_at_the_boundary(tmp_path):
    fs = Fileset(tmp_path, 40, seed=3, missing=0.0)
    rng = np.random.default_rng(0)
    for n_train, marker in ((41, True), (40, False)):
        train = rng.permutation(N_ALL)[:n_train]
        out = run(fs, train, rng.normal(size=n_train))
        assert out[6].startswith("marker_fast:") == marker


def test_messages(dense, tmp_path):
    train, _ = split(1)
    y = phenotype(dense, train, 2)
    missing = str(tmp_path / "nothing_here")
    order = [
        (dict(g_eps=float("nan")), "g_eps must be finite and >= 0", missing),
        (dict(g_eps=-1e-3), "g_eps must be finite and >= 0", missing),
        (dict(low=1.0, high=1.0), "low/high must be finite and low < high", missing),
        (dict(low=float("-inf")), "low/high must be finite and low < high", missing),
        (dict(max_iter=0), "max_iter must be > 0", missing),
        (dict(tol=0.0), "tol must be finite and > 0", missing),
    ]
    for kw, message, prefix in order:
        with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
            tavrel.gblup_reml_packed_bed(prefix, train, y, **kw)
    with pytest.raises(RuntimeError, match="^" + re.escape("y_train contains non-finite values.") + "$"):
        run(dense, train, np.where(np.arange(len(y)) == 3, np.nan, y))
    with pytest.raises(RuntimeError, match=re.escape("GBLUP REML optimization failed to produce a valid optimum.")):
        run(dense, train, np.full(len(train), 1.0))
    # -0.0, a block of 0 and repeated training samples are accepted.
    out = run(dense, np.r_[train[:100], train[:1]], y[:101], g_eps=-0.0, block_rows=0)
    assert out[0].shape == (101,)
    # One training sample, on a one-sample fileset and on a subset (before the GRM builder sees it).
    one = write_plink(str(tmp_path / "one"), np.array([[0], [1], [2]]))
    with pytest.raises(RuntimeError, match="^" + re.escape("GBLUP REML requires at least 2 training samples.") + "$"):
        tavrel.gblup_reml_packed_bed(one, np.array([0]), np.array([1.0]))
    with pytest.raises(RuntimeError, match="^" + re.escape("GBLUP REML requires at least 2 training samples.") + "$"):
        run(dense, train[:1], y[:1])


TOO_FEW = "GBLUP REML requires at least 2 training samples."
TWO = "GBLUP REML cannot estimate h2 from 2 training samples: it needs at least 3."
ZERO_GRM = "GBLUP REML cannot estimate h2: the centred relationship matrix of the training samples is zero."


@pytest.mark.parametrize("force", [False, True])
@pytest.mark.parametrize("genotypes, train, message", [
    ("random", [7], TOO_FEW),
    ("random", [7, 3], TWO),
    ("random", [7, 7], TWO),
    ("random", [5] * 20, ZERO_GRM),           # one sample listed 20 times
    ("monomorphic", range(10), ZERO_GRM),     # 5 markers without variation among 10 of 12 samples
    ("heterozygous", range(12), ZERO_GRM),    # all samples in order: centred on MAF 0.5, every value 0
    ("shared", range(20), ZERO_GRM),          # 20 samples of 30 that share one genotype at every marker
])
def test_fits_without_an_estimable_h2_are_refused_alike_on_both_paths(tmp_path, monkeypatch, force, genotypes,
                                                                       train, message):
    # With two samples the REML likelihood is flat in δ, and a zero centred GRM leaves no genetic variance to tell
    # from the residual one: both paths refuse them before any fit (the marker path used to report h2 5e-14 and
    # the GRM path to fail in its builder)
    if force:
        monkeypatch.setenv("TQ_GBLUP_PACKED_FORCE_GRM_EIG", "1")
    rng = np.random.default_rng(31)
    g = {"random": lambda: rng.integers(0, 3, (40, 30)), "monomorphic": lambda: np.zeros((5, 12), dtype=int),
         "heterozygous": lambda: np.ones((5, 12), dtype=int),
         "shared": lambda: np.column_stack([np.repeat(rng.integers(0, 3, (10, 1)), 20, 1),
                                            rng.integers(0, 3, (10, 10))])}[genotypes]()
    prefix = write_plink(str(tmp_path / genotypes), g)
    train = np.asarray(list(train), dtype=np.int64)
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        tavrel.gblup_reml_packed_bed(prefix, train, rng.normal(size=train.size), g_eps=0.0)


def test_marker_path_messages(sparse, tmp_path):
    train, _ = split(3, n_train=200)
    # An interval where 10^x overflows leaves the objective undefined everywhere.
    with pytest.raises(RuntimeError, match="^" + re.escape("GBLUP marker-space REML optimization failed.") + "$"):
        run(sparse, train, np.arange(200.0), low=400.0, high=401.0)


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    """m = 60 markers with 3 % missing calls over 90 samples: the marker path for 78 training samples."""
    prefix = str(tmp_path_factory.mktemp("gblup") / "small")
    return SimpleNamespace(prefix=write_plink(prefix, packed=PackedCodec.pack(make_codes(60, 90, 13, 0.03)),
                                              n_samples=90))


# Each path's own optimum failure.
PATH_FAILURE = {False: "GBLUP marker-space REML optimization failed.",
                True: "GBLUP REML optimization failed to produce a valid optimum."}


@pytest.mark.parametrize("force", [False, True])
@pytest.mark.parametrize("value", [2.0, 0.1, 0.0, 1 / 3, 2e4 + 0.1, -7.25e12])
def test_phenotype_the_intercept_explains_fails_on_both_paths(small, monkeypatch, force, value):
    # A constant phenotype leaves a residual of rounding noise (exactly 0 or a few ulps of its mean); the marker
    # path would otherwise floor into a fit with h2 near 1 and huge likelihoods
    if force:
        monkeypatch.setenv("TQ_GBLUP_PACKED_FORCE_GRM_EIG", "1")
    train = np.random.default_rng(14).permutation(90)[:78]
    with pytest.raises(RuntimeError, match="^" + re.escape(PATH_FAILURE[force]) + "$"):
        run(small, train, np.full(78, value), estimate_only=True)


def test_near_constant_phenotype_still_fits_alike_on_both_paths(small, monkeypatch):
    # 1e-9 of variation around 2 is far above rounding level: both paths fit it, and agree as far as the marker
    # path's single-precision cross-product allows at this scale
    train = np.random.default_rng(14).permutation(90)[:78]
    y = 2.0 + 1e-9 * np.random.default_rng(15).normal(size=78)
    fast = run(small, train, y, return_variance_components=True)
    monkeypatch.setenv("TQ_GBLUP_PACKED_FORCE_GRM_EIG", "1")
    grm = run(small, train, y, return_variance_components=True)
    assert fast[6].startswith("marker_fast:") and not grm[6].startswith("marker_fast:")
    assert fast[2] == pytest.approx(grm[2], abs=1e-4)
    assert np.log10(fast[3]) == pytest.approx(np.log10(grm[3]), abs=1e-2)
    for k in (4, 5, 9, 10):
        assert fast[k] == pytest.approx(grm[k], rel=1e-2), k
    # fitted in its own unit, this trait's h2 is on the lower bound: the predictions spread by a few float64
    # spacings of their mean, at which the two paths agree
    np.testing.assert_allclose(fast[0], grm[0], rtol=0, atol=0.05 * np.ptp(grm[0]) + 4 * np.spacing(2.0))


@pytest.mark.skipif(shutil.which("gemma") is None, reason="gemma not installed")
def test_matches_gemma_null_model(dense, tmp_path, monkeypatch):
    monkeypatch.setenv("TQ_GBLUP_PACKED_FORCE_GRM_EIG", "1")
    train = np.sort(split(11)[0])
    y = phenotype(dense, train, 12)
    res = run(dense, train, y, g_eps=0.0, return_variance_components=True)
    K, _, _ = dense.grm_subset(train)
    full = np.eye(N_ALL)
    full[np.ix_(train, train)] = K
    prefix = write_plink(str(tmp_path / "gm"), packed=PackedCodec.pack(dense.codes), n_samples=N_ALL)
    pheno = np.full(N_ALL, np.nan)
    pheno[train] = y
    with open(prefix + ".fam", "w") as f:
        for k in range(N_ALL):
            f.write(f"f{k} s{k} 0 0 1 {'NA' if np.isnan(pheno[k]) else repr(float(pheno[k]))}\n")
    np.savetxt(tmp_path / "k.txt", full, fmt="%.17g", delimiter="\t")
    subprocess.run(["gemma", "-bfile", prefix, "-k", str(tmp_path / "k.txt"), "-lmm", "1", "-o", "r"],
                   cwd=tmp_path, check=True, capture_output=True)
    log = (tmp_path / "output" / "r.log.txt").read_text()

    def field(name):
        return float(re.search(r"## " + re.escape(name) + r" = (\S+)", log).group(1))

    n = len(train)
    assert res[2] == pytest.approx(field("pve estimate in the null model"), abs=1e-3)
    assert res[9] == pytest.approx(field("vg estimate in the null model"), rel=1e-3)
    assert res[10] == pytest.approx(field("ve estimate in the null model"), rel=1e-3)
    assert res[5] + 0.5 * np.log(n) == pytest.approx(field("REMLE log-likelihood in the null model"), abs=1e-3)
