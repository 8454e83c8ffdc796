"""The linear-model scans by the column space of their covariates: the same answers for y shifted along X, for a
covariate rescaled or shifted beside an intercept and for redundant columns; no finding on a phenotype the
covariates explain; a clear error for NaN or inf in y or X, before anything is written."""
import re

import numpy as np
import pytest

import tavrel
from conftest import PackedCodec, read_assoc_table, write_plink

N, M = 200, 60


def exactly(msg):
    return "^" + re.escape(msg) + "$"


@pytest.fixture(scope="module")
def panel(tmp_path_factory):
    """200 samples x 60 variants (5% missing calls), age (20-80 years), sex (0/1) and a trait with mean 5."""
    rng = np.random.default_rng(53)
    codes = PackedCodec.random_codes(M, N, 54, missing_rate=0.05)
    flip = rng.random(M) < 0.3
    maf = rng.uniform(0.1, 0.5, M).astype(np.float32)
    fill = 2 * maf.astype(np.float64)
    dense = PackedCodec.dosages(codes, flip, fill).astype(np.float32)
    geno = np.choose(codes, [0, -9, 1, 2])
    age = rng.uniform(20, 80, N)
    sex = (rng.random(N) < 0.5).astype(float)
    y = 5 + 0.3 * dense[:5].sum(axis=0) + 0.02 * age + rng.normal(size=N)
    prefix = write_plink(tmp_path_factory.mktemp("panel") / "p", geno)
    sites = (["1"] * M, list(range(1, M + 1)), ["A"] * M, ["G"] * M)
    return dict(y=y, x=np.column_stack([np.ones(N), age, sex]), age=age, sex=sex, packed=PackedCodec.pack(codes),
                flip=flip, maf=maf, dense=dense, prefix=prefix, sites=sites)


def table_values(path):
    """beta, se, pwald, plrt of an association table as floats (m, 4)."""
    _, rows = read_assoc_table(path)
    return np.array([[float(v) for v in r[5:9]] for r in rows])


# Every entry run on (y, x): ("coef", (β, se, p)) for the coefficient forms, p of every coefficient (covariates
# first) and β, se of every coefficient (glmf32_full) or of the variant alone (the compact layout); ("array", (m, 4))
# and ("table", (m, 4)) beta, se, pwald, plrt for the others, tables rounded as written.
def run_entry(entry, d, y, x, out):
    packed = (d["packed"], N, d["flip"], d["maf"])
    if entry in ("glmf32", "glmf32_packed"):
        ixx = tavrel.glm_ixx_from_x_qr(y, x)
        r = tavrel.glmf32(y, x, ixx, d["dense"]) if entry == "glmf32" else tavrel.glmf32_packed(y, x, ixx, *packed)
        return "coef", (r[:, :1], r[:, 1:2], r[:, 2:])
    if entry == "glmf32_full":
        r = tavrel.glmf32_full(y, x, tavrel.glm_ixx_from_x_qr(y, x), d["dense"])
        return "coef", (r[:, 0::3], r[:, 1::3], r[:, 2::3])
    if entry == "glmf32_packed_assoc":
        return "array", tavrel.glmf32_packed_assoc(y, x, tavrel.glm_ixx_from_x_qr(y, x), *packed)
    if entry == "glmf32_packed_assoc_to_tsv":
        tavrel.glmf32_packed_assoc_to_tsv(y, x, None, *packed, *d["sites"], str(out))
        return "table", table_values(out)
    if entry == "lm_stream_bed_to_tsv":
        tavrel.lm_stream_bed_to_tsv(d["prefix"], y, x, None, str(out))
        return "table", table_values(out)
    assert entry == "gwas_runner_lm"
    job = dict(model="lm", out_tsv=str(out), y=y, x=x)
    tavrel.gwas_packed_unified_to_tsv([job], *packed, *d["sites"])
    return "table", table_values(out)


ENTRIES = ["glmf32", "glmf32_full", "glmf32_packed", "glmf32_packed_assoc", "glmf32_packed_assoc_to_tsv",
           "lm_stream_bed_to_tsv", "gwas_runner_lm"]


def variant_values(kind, res):
    """beta, se and the p-values of the variant: (m, 3) for coefficient forms, (m, 4) for the others."""
    if kind == "coef":
        b, s, p = res
        return np.column_stack([b[:, -1], s[:, -1], p[:, -1]])
    return res


def d_std(d):
    return d["y"].std()


def cols(d, *extra):
    return np.column_stack([d["x"], *extra])


# The designs written another way. Each gives (y, x) from the plain ones and, per covariate column, what its
# coefficient triple must be in terms of the plain design's: ("same", j, scale) is column j's β and se divided by
# scale with the same p, ("shift", j, c) column j's β + c with the same se, "nan" no coefficient, "skip" unchecked.
SAME3 = [("same", 0, 1), ("same", 1, 1), ("same", 2, 1)]


def y_shift(k):
    return lambda d: ((d["y"] + k * d_std(d), d["x"]), [("shift", 0, k * d_std(d)), ("same", 1, 1), ("same", 2, 1)])


CASES = {
    "y+1e3sd": y_shift(1e3),
    "y+1e6sd": y_shift(1e6),
    "y+1e8sd": y_shift(1e8),
    "y+Xb": lambda d: ((d["y"] + d["x"] @ [3e5, -2e4, 7e5], d["x"]), [("shift", 0, 3e5), ("shift", 1, -2e4),
                                                                      ("shift", 2, 7e5)]),
    "age*365": lambda d: ((d["y"], np.column_stack([d["x"][:, 0], d["age"] * 365, d["sex"]])),
                          [("same", 0, 1), ("same", 1, 365), ("same", 2, 1)]),
    "age*1e6": lambda d: ((d["y"], np.column_stack([d["x"][:, 0], d["age"] * 1e6, d["sex"]])),
                          [("same", 0, 1), ("same", 1, 1e6), ("same", 2, 1)]),
    "age+1e4": lambda d: ((d["y"], np.column_stack([d["x"][:, 0], d["age"] + 1e4, d["sex"]])),
                          ["skip", ("same", 1, 1), ("same", 2, 1)]),
    "age repeated": lambda d: ((d["y"], cols(d, d["age"])), SAME3 + ["nan"]),
    "age+sex added": lambda d: ((d["y"], cols(d, d["age"] + d["sex"])), SAME3 + ["nan"]),
    "dummies sex, 1-sex": lambda d: ((d["y"], cols(d, 1 - d["sex"])), SAME3 + ["nan"]),
    "second constant": lambda d: ((d["y"], cols(d, np.full(N, 2.0))), SAME3 + ["nan"]),
}


@pytest.fixture(scope="module")
def plain(panel, tmp_path_factory):
    out = tmp_path_factory.mktemp("plain")
    return {e: run_entry(e, panel, panel["y"], panel["x"], out / f"{e}.tsv") for e in ENTRIES}


def assert_close(got, want, kind, loose):
    """Arrays: every value to 1e-6 relative (1e-5 at 1e8 SDs, where y itself holds 8 fewer digits of its
    variation); tables to their printed digits."""
    assert np.array_equal(np.isnan(got), np.isnan(want))
    ok = ~np.isnan(want)
    if kind == "table":
        np.testing.assert_allclose(got[:, :2][ok[:, :2]], want[:, :2][ok[:, :2]], rtol=0, atol=1.01e-4)
        np.testing.assert_allclose(got[:, 2:][ok[:, 2:]], want[:, 2:][ok[:, 2:]], rtol=1.1e-4)
        return
    np.testing.assert_allclose(got[ok], want[ok], rtol=1e-5 if loose else 1e-6)


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("entry", ENTRIES)
def test_answers_depend_only_on_the_column_space(panel, plain, tmp_path, entry, case):
    (y, x), covs = CASES[case](panel)
    kind, got = run_entry(entry, panel, y, x, tmp_path / "o.tsv")
    ref = plain[entry][1]
    loose = case == "y+1e8sd"
    assert_close(variant_values(kind, got), variant_values(kind, ref), kind, loose)
    if kind != "coef":
        return
    rt = 1e-5 if loose else 1e-6
    (b, s, p), (b0, s0, p0) = got, ref
    full = b.shape[1] > 1  # β and se of the covariates too
    for col, rule in enumerate(covs):
        if rule == "skip":
            continue
        if rule == "nan":
            assert np.isnan(p[:, col]).all()
            assert not full or (np.isnan(b[:, col]).all() and np.isnan(s[:, col]).all())
            continue
        how, j, c = rule
        if how == "same":
            np.testing.assert_allclose(p[:, col], p0[:, j], rtol=1e-5)
            if full:
                np.testing.assert_allclose(b[:, col], b0[:, j] / c, rtol=rt)
                np.testing.assert_allclose(s[:, col], s0[:, j] / c, rtol=rt)
        elif full:  # a coefficient moved by c: its β relative to the move, its se unchanged
            np.testing.assert_allclose(b[:, col] - c, b0[:, j], rtol=0, atol=1e-9 * abs(c) + 1e-9)
            np.testing.assert_allclose(s[:, col], s0[:, j], rtol=rt)


def test_streamed_scan_fits_the_selected_samples(panel, tmp_path):
    # The samples are selected from the fileset after it is opened: y and x are those samples' rows, in that order.
    d = panel
    order = np.random.default_rng(55).permutation(N)[:150]
    ids = [f"s{k}" for k in order]
    y, x = d["y"][order], d["x"][order]
    tavrel.lm_stream_bed_to_tsv(d["prefix"], y, x, None, str(tmp_path / "a.tsv"), sample_ids=ids)
    shifted = y + 1e6 * y.std()
    redundant = np.column_stack([x, x[:, 1] + x[:, 2]])
    tavrel.lm_stream_bed_to_tsv(d["prefix"], shifted, redundant, None, str(tmp_path / "b.tsv"), sample_ids=ids)
    assert_close(table_values(tmp_path / "b.tsv"), table_values(tmp_path / "a.tsv"), "table", False)


@pytest.mark.parametrize("value", [0.0, 1.0, 0.1, 1 / 3, 2e4 + 0.1])
@pytest.mark.parametrize("entry", ENTRIES)
def test_phenotype_explained_by_the_covariates_gives_no_finding(panel, tmp_path, entry, value):
    kind, got = run_entry(entry, panel, np.full(N, value), panel["x"], tmp_path / "o.tsv")
    if kind != "coef":
        assert np.isnan(got).all()  # every variant row NaN, in the arrays and the tables
        return
    b, s, p = got
    assert np.isnan(p).all()  # nothing is tested against a residual of zero
    assert np.all(b[:, -1] == 0) and np.all(s == 0)
    if b.shape[1] > 1:
        # The covariates' own coefficients are the exact fit: the value on the intercept, 0 elsewhere.
        np.testing.assert_allclose(b[:, :3], np.broadcast_to([value, 0, 0], (M, 3)), rtol=1e-12,
                                   atol=1e-14 * max(value, 1))


@pytest.mark.parametrize("arg, bad", [("y", np.nan), ("y", np.inf), ("x", np.nan), ("x", -np.inf)])
@pytest.mark.parametrize("entry", ENTRIES)
def test_non_finite_inputs_are_refused_before_any_output(panel, tmp_path, entry, arg, bad):
    y, x = panel["y"].copy(), panel["x"].copy()
    if arg == "y":
        y[17] = bad
    else:
        x[3, 1] = bad
    out = tmp_path / "o.tsv"
    out.write_text("keep")
    with pytest.raises(ValueError, match=exactly(f"{arg} contains non-finite values")):
        run_entry(entry, panel, y, x, out)
    assert out.read_text() == "keep"


def test_ixx_of_a_rank_deficient_design_is_the_pseudo_inverse(panel):
    d = panel
    for extra in (d["age"], d["age"] + d["sex"], 1 - d["sex"], np.full(N, 2.0)):
        x = cols(d, extra)
        ixx = tavrel.glm_ixx_from_x_qr(d["y"], x)
        pinv = np.linalg.pinv(x)
        np.testing.assert_allclose(ixx, pinv @ pinv.T, rtol=1e-7, atol=1e-12 * np.abs(pinv @ pinv.T).max())
        assert np.array_equal(ixx, ixx.T)
    # Full rank: (X'X)^-1 as before, to rounding.
    np.testing.assert_allclose(tavrel.glm_ixx_from_x_qr(d["y"], d["x"]), np.linalg.inv(d["x"].T @ d["x"]),
                               rtol=1e-9)
    x = d["x"].copy()
    x[0, 2] = np.nan
    with pytest.raises(ValueError, match=exactly("x contains non-finite values")):
        tavrel.glm_ixx_from_x_qr(d["y"], x)
    y = d["y"].copy()
    y[0] = np.nan  # only its length is used
    assert np.array_equal(tavrel.glm_ixx_from_x_qr(y, d["x"]), tavrel.glm_ixx_from_x_qr(d["y"], d["x"]))


def test_the_scans_are_computed_from_x_whatever_ixx_holds(panel):
    # The shape of ixx is checked; its values are not used: the scan takes the inverse from X's own column space.
    d = panel
    args = (d["y"], d["x"])
    ref = tavrel.glmf32_full(*args, tavrel.glm_ixx_from_x_qr(*args), d["dense"])
    assert np.array_equal(tavrel.glmf32_full(*args, np.eye(3), d["dense"]), ref, equal_nan=True)
    with pytest.raises(RuntimeError, match=exactly("ixx must be (q0,q0)")):
        tavrel.glmf32_full(*args, np.eye(2), d["dense"])
