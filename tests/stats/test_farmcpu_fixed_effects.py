"""FarmCPU and its REM step by the column space of their fixed effects: the same pseudo-QTNs, p-values and REM
scores for the same model written another way (y shifted by many SDs, a covariate rescaled or shifted beside the
intercept, redundant covariate columns), no finding for a trait the covariates explain (exactly or to rounding),
and NaN or inf in y or the covariates refused before any output; for farmcpu_packed_to_tsv, the GWAS runner's
FarmCPU jobs and farmcpu_rem_dense / farmcpu_rem_packed."""
import os

import numpy as np
import pytest

import tavrel
import farmcpu_numpy as ref

N, M = 200, 1000


@pytest.fixture(scope="module")
def panel():
    """200 samples x 1,000 markers, a trait with h2 near 0.5 and mean 5 from 20 causal markers, age in years
    (20-80) with an effect, and sex (0/1)."""
    rng = np.random.default_rng(0)
    f = rng.uniform(0.1, 0.5, M)
    dos = rng.binomial(2, f[:, None], size=(M, N))
    causal = rng.choice(M, 20, replace=False)
    g = (dos[causal] - dos[causal].mean(axis=1, keepdims=True)).T @ rng.normal(size=20)
    age = rng.uniform(20, 80, N)
    sex = (rng.random(N) < 0.5).astype(float)
    y = 5.0 + g / g.std() + 0.02 * (age - 50) + rng.normal(size=N)
    return dict(y=y, age=age, sex=sex, packed=ref.pack_dosages(dos), row_flip=np.zeros(M, bool),
                row_maf=(dos.sum(axis=1) / (2 * N)).astype(np.float32),
                chrom=[str(1 + i // 400) for i in range(M)], pos=[1000 * (i % 400) + 1 for i in range(M)])


def sites(d):
    return d["chrom"], d["pos"], ["A"] * M, ["G"] * M


def farmcpu(d, y, x_cov, out, pseudo=None, **kw):
    return tavrel.farmcpu_packed_to_tsv(y, x_cov, *sites(d), d["packed"], N, d["row_flip"], d["row_maf"], str(out),
                                        pseudo_tsv=None if pseudo is None else str(pseudo), **kw)


def runner(d, y, x_cov, out, pseudo=None):
    job = dict(model="farmcpu", trait="t", out_tsv=str(out), y=y, x_cov=x_cov)
    if pseudo is not None:
        job["pseudo_tsv"] = str(pseudo)
    [res] = tavrel.gwas_packed_unified_to_tsv([job], d["packed"], N, d["row_flip"], d["row_maf"], *sites(d))
    return res["written_rows"], res["qtn_count"], res["pseudo_rows"]


ENTRIES = {"farmcpu_packed_to_tsv": farmcpu, "gwas_packed_unified_to_tsv": runner}


def table(path):
    """(chrom:pos per row, the float columns beta, se, pwald, plrt)."""
    rows = [line.rstrip("\n").split("\t") for line in open(path).readlines()[1:]]
    return [r[0] + ":" + r[1] for r in rows], np.array([[float(v) for v in r[5:]] for r in rows])


# The same model written differently: (y, covariates) from the plain (y, [age, sex]).
REWRITES = {
    "y + 1e3 SD": lambda y, a, s: (y + 1e3 * y.std(), [a, s]),
    "y + 1e6 SD": lambda y, a, s: (y + 1e6 * y.std(), [a, s]),
    "y + 1e4 * age": lambda y, a, s: (y + 1e4 * a, [a, s]),
    "age x 365": lambda y, a, s: (y, [a * 365, s]),
    "age x 1e4": lambda y, a, s: (y, [a * 1e4, s]),
    "age x 1e6": lambda y, a, s: (y, [a * 1e6, s]),
    "age + 1e4": lambda y, a, s: (y, [a + 1e4, s]),
    "age repeated": lambda y, a, s: (y, [a, s, a]),
    "age + sex added": lambda y, a, s: (y, [a, s, a + s]),
    "sex dummies": lambda y, a, s: (y, [a, s, 1 - s]),
    "a constant column": lambda y, a, s: (y, [a, np.full(N, 3.0), s]),
}


def design(d, rewrite):
    y, cols = REWRITES[rewrite](d["y"], d["age"], d["sex"]) if rewrite else (d["y"], [d["age"], d["sex"]])
    return y, np.column_stack(cols)


@pytest.fixture(scope="module")
def plain(panel, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("plain")
    y, x = design(panel, None)
    got = farmcpu(panel, y, x, tmp / "o.tsv", tmp / "q.tsv")
    assert got[1] >= 2  # pseudo-QTNs to compare
    return got, table(tmp / "o.tsv"), table(tmp / "q.tsv")[0]


def assert_same_answers(got_tables, want_tables):
    (keys, vals), qtns = got_tables
    (want_keys, want), want_qtns = want_tables
    assert qtns == want_qtns and keys == want_keys
    # The marker's effect and standard error are invariant as well; printed with four decimals.
    np.testing.assert_allclose(vals[:, :2], want[:, :2], rtol=1e-3, atol=2e-4)
    for col in (2, 3):  # pwald, plrt: the reference's NaN where it has one
        same_nan = np.isnan(vals[:, col]) == np.isnan(want[:, col])
        assert same_nan.all()
        ok = ~np.isnan(want[:, col])
        assert np.max(np.abs(np.log10(vals[ok, col]) - np.log10(want[ok, col]))) <= 0.01


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("rewrite", REWRITES)
def test_same_model_written_differently_gives_the_same_run(panel, plain, entry, rewrite, tmp_path):
    y, x = design(panel, rewrite)
    got = ENTRIES[entry](panel, y, x, tmp_path / "o.tsv", tmp_path / "q.tsv")
    want, want_table, want_qtns = plain
    assert tuple(got) == tuple(want)
    assert_same_answers((table(tmp_path / "o.tsv"), table(tmp_path / "q.tsv")[0]), (want_table, want_qtns))


CONSTANTS = [0.0, 1.0, 0.1, 1 / 3, 2e4 + 0.1]


def explained_trait(x, value, form):
    """A constant (exact, or off in its last bits as a computed one is) or the constant plus the covariates' fit."""
    if form == "exact":
        return np.full(N, value)
    if form == "last bits":
        return value * (1.0 + np.random.default_rng(4).integers(-2, 3, N) * 2.0**-52)
    return value + x @ [0.25, -1.5]


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("value", CONSTANTS)
@pytest.mark.parametrize("form", ["exact", "last bits", "covariates"])
def test_a_trait_the_covariates_explain_gives_no_finding(panel, entry, value, form, tmp_path):
    """No pseudo-QTN and p = 1 in every row: the outcome of an exact perfect fit."""
    _, x = design(panel, None)
    y = explained_trait(x, value, form)
    got = ENTRIES[entry](panel, y, x, tmp_path / "o.tsv", tmp_path / "q.tsv")
    assert tuple(got) == (M, 0, 0)
    _, vals = table(tmp_path / "o.tsv")
    assert np.all(vals[:, 2] == 1.0)
    assert not (tmp_path / "q.tsv").exists()


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("arg,bad", [("y", np.nan), ("y", np.inf), ("x_cov", np.nan), ("x_cov", -np.inf)])
def test_non_finite_inputs_are_refused_before_any_output(panel, entry, arg, bad, tmp_path):
    y, x = design(panel, None)
    y, x = y.copy(), x.copy()
    if arg == "y":
        y[17] = bad
    else:
        x[5, 1] = bad
    (tmp_path / "o.tsv").write_text("earlier")
    with pytest.raises(ValueError, match=f"^{arg} contains non-finite values$"):
        ENTRIES[entry](panel, y, x, tmp_path / "o.tsv", tmp_path / "q.tsv")
    assert sorted(os.listdir(tmp_path)) == ["o.tsv"] and (tmp_path / "o.tsv").read_text() == "earlier"


def test_sample_count_is_checked_against_the_callers_columns(panel, tmp_path):
    """The design's refusal of n <= q + 1 counts the intercept and every covariate column given."""
    sub = dict(panel, packed=panel["packed"][:, :5], row_maf=panel["row_maf"])
    y = panel["y"][:20]
    x = np.column_stack([panel["age"][:20], panel["sex"][:20]] * 9)  # 18 columns, rank 2
    with pytest.raises(RuntimeError, match=r"^n too small for LM core: n=20, q=19$"):
        tavrel.farmcpu_packed_to_tsv(y, x, *sites(sub), sub["packed"], 20, sub["row_flip"], sub["row_maf"],
                                     str(tmp_path / "o.tsv"))
    assert os.listdir(tmp_path) == []


# ---- the stand-alone REM step ---------------------------------------------------------------------------------


def rem(kind, d, y, x, sz=100_000, n_lead=6):
    """farmcpu_rem_dense or farmcpu_rem_packed on the panel's markers (p-values and positions of the panel)."""
    rng = np.random.default_rng(3)
    p = rng.random(M)
    gpos = np.array(d["pos"], np.int64) + 10**6 * np.array([int(c) for c in d["chrom"]], np.int64)
    if kind == "dense":
        g = ref.Markers(d["packed"], N, None, None, d["row_flip"], d["row_maf"]).columns(range(M)).T
        return tavrel.farmcpu_rem_dense(sz, n_lead, p, gpos, np.ascontiguousarray(g, np.float32), y, x)
    return tavrel.farmcpu_rem_packed(sz, n_lead, p, gpos, d["packed"], N, d["row_flip"], d["row_maf"], y, x)


def rem_design(d, rewrite):
    y, x = design(d, rewrite)
    return y, np.column_stack([np.ones(N), x])


@pytest.mark.parametrize("kind", ["dense", "packed"])
def test_rem_score_does_not_move_with_how_the_model_is_written(panel, kind):
    want_score, want_leads = rem(kind, panel, *rem_design(panel, None))
    assert len(want_leads) == 6
    for rewrite in REWRITES:
        score, leads = rem(kind, panel, *rem_design(panel, rewrite))
        assert leads == want_leads
        assert score == pytest.approx(want_score, rel=1e-9), rewrite


@pytest.mark.parametrize("kind", ["dense", "packed"])
@pytest.mark.parametrize("value", CONSTANTS)
def test_rem_on_a_trait_the_covariates_explain_is_a_perfect_fit(panel, kind, value):
    """No likelihood can be formed for a perfect fit: the exact case's error, also for a constant that is not
    exactly representable and for the covariates' fit itself."""
    _, x = rem_design(panel, None)
    for form in ("exact", "last bits", "covariates"):
        with pytest.raises(RuntimeError, match="^failed to evaluate valid LL in farmcpu ll scorer$"):
            rem(kind, panel, explained_trait(x[:, 1:], value, form), x)


@pytest.mark.parametrize("kind", ["dense", "packed"])
def test_rem_refuses_non_finite_inputs_and_too_many_columns(panel, kind):
    y, x = rem_design(panel, None)
    for arg, bad in [("y", np.nan), ("y", -np.inf), ("x", np.inf), ("x", np.nan)]:
        yb, xb = y.copy(), x.copy()
        if arg == "y":
            yb[0] = bad
        else:
            xb[9, 2] = bad
        with pytest.raises(ValueError, match=f"^{arg} contains non-finite values$"):
            rem(kind, panel, yb, xb)
    wide = np.random.default_rng(1).normal(size=(N, N))
    with pytest.raises(ValueError, match="^x has 200 columns for 200 samples: a fit needs more samples than "
                                         "covariate columns$"):
        rem(kind, panel, y, wide)
