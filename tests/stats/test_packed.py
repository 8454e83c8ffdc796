"""Packed genotype kernels: flip mask, row decoding, decode statistics, M-alpha products and cross-GRM prediction,
against NumPy computations of the same formulas."""

import numpy as np
import pytest

import tavrel
from conftest import ctrl_c_after

SIZES = [1, 3, 4, 5, 127, 128, 129, 1000]
INTERRUPTED = r"Interrupted by user \(Ctrl\+C\)\."


def make_matrix(codec, m, n, seed, missing_rate=0.1):
    """Codes with a per-row allele frequency, their packing (garbage in the unused pairs), flips and frequencies."""
    rng = np.random.default_rng(seed)
    p = rng.random(m)[:, None]
    dose = rng.binomial(2, np.broadcast_to(p, (m, n)))
    codes = np.array([0, 2, 3], dtype=np.uint8)[dose]
    codes[rng.random((m, n)) < missing_rate] = 1
    flip = rng.random(m) < 0.4
    maf = rng.uniform(0.01, 0.5, m).astype(np.float32)
    return codes, codec.pack(codes, garbage_seed=seed + 1), flip, maf


def imputed(codec, codes, flip, maf):
    """float64 dosages with missing calls at 2·row_maf (the float32 frequency widened)."""
    return codec.dosages(codes, flip, 2.0 * maf.astype(np.float64))


def strided(a):
    """The same values as a non-contiguous view."""
    big = np.repeat(a, 2, axis=0)
    return big[::2]


# ---- flip mask ----------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("n", SIZES)
def test_flip_mask_flags_rows_whose_counted_allele_is_major(packed_codec, n):
    codes, packed, _, _ = make_matrix(packed_codec, 40, n, seed=n)
    codes[0] = 1  # no called genotype: not flipped
    if n >= 2:
        codes[1, :] = 1
        codes[1, 0], codes[1, 1] = 0, 3  # frequency exactly one half: not flipped
        codes[2, :] = 1
        codes[2, 0], codes[2, 1] = 3, 3
    packed = packed_codec.pack(codes, garbage_seed=7)
    called = codes != 1
    dosage_sum = np.where(called, np.choose(codes, [0, 0, 1, 2]), 0).sum(axis=1)
    want = (called.sum(axis=1) > 0) & (dosage_sum > called.sum(axis=1))
    got = tavrel.bed_packed_row_flip_mask(packed, n)
    assert got.dtype == np.bool_ and got.shape == (40,)
    np.testing.assert_array_equal(got, want)
    assert not got[0] and (n < 2 or (not got[1] and got[2]))


def test_flip_mask_reads_only_the_samples_of_the_last_byte():
    # n = 3: the top bit pair of the single byte is no sample, whatever it holds.
    rows = np.array([[0b00_11_11_00], [0b11_11_00_00], [0b11_00_01_01]], dtype=np.uint8)
    np.testing.assert_array_equal(tavrel.bed_packed_row_flip_mask(rows, 3), [True, False, False])
    np.testing.assert_array_equal(tavrel.bed_packed_row_flip_mask(rows & 0x3F, 3), [True, False, False])


# ---- row decoding -------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("n", SIZES)
def test_decode_rows_matches_reference(packed_codec, n):
    m = 30
    codes, packed, flip, maf = make_matrix(packed_codec, m, n, seed=n + 1)
    maf[0], maf[1] = -0.2, np.nan  # both impute 0
    rng = np.random.default_rng(n)
    rows = rng.integers(0, m, size=m + 5)
    samples = rng.integers(0, n, size=n + 3)
    missing = np.nan_to_num(np.maximum(2 * maf, np.float32(0)), nan=0.0)
    want = packed_codec.dosages(codes, flip, missing, np.float32)
    got = tavrel.bed_packed_decode_rows_f32(packed, n, rows, flip, maf, samples)
    assert got.dtype == np.float32 and got.flags.c_contiguous
    np.testing.assert_array_equal(got, want[rows][:, samples])
    np.testing.assert_array_equal(tavrel.bed_packed_decode_rows_f32(packed, n, rows, flip, maf), want[rows])


def test_decode_rows_shapes_and_examples(packed_codec):
    codes = np.array([[0, 1, 2, 3]], dtype=np.uint8)
    packed = packed_codec.pack(codes)
    flip, maf = np.array([True]), np.array([0.25], dtype=np.float32)
    np.testing.assert_array_equal(tavrel.bed_packed_decode_rows_f32(packed, 4, np.array([0]), flip, maf),
                                  [[2, 0.5, 1, 0]])
    assert tavrel.bed_packed_decode_rows_f32(packed, 4, np.zeros(0, np.int64), flip, maf).shape == (0, 4)
    assert tavrel.bed_packed_decode_rows_f32(packed, 4, np.array([0, 0]), flip, maf,
                                             np.zeros(0, np.int64)).shape == (2, 0)
    np.testing.assert_array_equal(
        tavrel.bed_packed_decode_rows_f32(packed, 4, np.array([0]), flip, np.array([-0.25], np.float32)),
        [[2, 0, 1, 0]])


# ---- decode statistics --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("n", SIZES)
def test_decode_stats_matches_reference_for_any_pool(packed_codec, n):
    m = 25
    codes, packed, flip, maf = make_matrix(packed_codec, m, n, seed=n + 2)
    maf[0] = -0.25  # imputes -0.5, unclamped
    mixed = np.random.default_rng(n).permutation(np.concatenate([np.arange(n), [n - 1]]))
    for samples in (np.arange(n), mixed):  # whole rows, then a gather
        x = imputed(packed_codec, codes, flip, maf)[:, samples]
        results = [tavrel.bed_packed_decode_stats_f64(packed, n, flip, maf, samples, threads=t) for t in (0, 1, 4)]
        for mat, sums, sumsq in results:
            np.testing.assert_array_equal(mat, x)
            # Sums run in sample order: cumulative sums give the same rounding.
            np.testing.assert_array_equal(sums, np.cumsum(x, axis=1)[:, -1])
            np.testing.assert_array_equal(sumsq, np.cumsum(x * x, axis=1)[:, -1])
        for other in results[1:]:
            for a, b in zip(results[0], other):
                assert a.tobytes() == b.tobytes()


def test_decode_stats_example_row(packed_codec):
    packed = packed_codec.pack(np.array([[0, 2, 3, 1]], dtype=np.uint8))
    mat, sums, sumsq = tavrel.bed_packed_decode_stats_f64(packed, 4, np.array([False]),
                                                          np.array([0.25], np.float32), np.arange(4))
    np.testing.assert_array_equal(mat, [[0, 1, 2, 0.5]])
    assert sums.tolist() == [3.5] and sumsq.tolist() == [5.25]


# ---- layouts --------------------------------------------------------------------------------------------------------

def test_other_layouts_give_the_same_results(packed_codec):
    n, m = 37, 12
    codes, packed, flip, maf = make_matrix(packed_codec, m, n, seed=3)
    samples = np.arange(n)[::-1].copy()
    alpha = np.linspace(-1, 1, n)
    variants = [np.asfortranarray(packed), strided(packed)]

    def run(p, f, a, al):
        return (tavrel.bed_packed_row_flip_mask(p, n),
                tavrel.bed_packed_decode_stats_f64(p, n, f, a, samples)[0],
                tavrel.packed_malpha_f64(p, n, f, a, samples, al),
                tavrel.packed_malpha_mode_f64(p, n, f, a, samples, al, mode="d"),
                tavrel.cross_grm_times_alpha_packed_f64(p, n, f, a, samples, strided(alpha[:m]), alpha[:m].copy(),
                                                        0.5, 1.0, 2.0, 3.0))

    base = run(packed, flip, maf, alpha)
    for p in variants:
        # Strided per-row and weight arrays are copied by every entry except bed_packed_decode_rows_f32.
        for got, want in zip(run(p, strided(flip), strided(maf), strided(alpha)), base):
            assert got.tobytes() == want.tobytes()
        np.testing.assert_array_equal(tavrel.bed_packed_decode_rows_f32(p, n, np.arange(m), flip, maf),
                                      tavrel.bed_packed_decode_rows_f32(packed, n, np.arange(m), flip, maf))


# ---- argument checks ------------------------------------------------------------------------------------------------

ENTRIES = {
    "flip": tavrel.bed_packed_row_flip_mask,
    "rows": tavrel.bed_packed_decode_rows_f32,
    "stats": tavrel.bed_packed_decode_stats_f64,
    "malpha": tavrel.packed_malpha_f64,
    "mode": tavrel.packed_malpha_mode_f64,
    "cross": tavrel.cross_grm_times_alpha_packed_f64,
}


def valid_args(entry):
    """Valid arguments of each entry for n_samples = 5 and three rows."""
    args = dict(packed=np.zeros((3, 2), np.uint8), n_samples=5)
    if entry == "flip":
        return args
    args.update(row_flip=np.zeros(3, bool), row_maf=np.full(3, 0.2, np.float32))
    if entry == "rows":
        args.update(row_indices=np.arange(3))
    args.update(sample_indices=np.arange(5))
    if entry in ("malpha", "mode"):
        args.update(alpha=np.ones(5))
    if entry == "cross":
        args.update(m_alpha=np.ones(3), m_mean=np.zeros(3), alpha_sum=0.0, mean_sq=0.0, mean_malpha=0.0,
                    m_var_sum=1.0)
    return args


ALL = tuple(ENTRIES)
WITH_ROWS = ("rows", "stats", "malpha", "mode", "cross")
NEED_SAMPLE = ("stats", "malpha", "mode", "cross")
NEED_ROW = ("malpha", "mode", "cross")
CHECK_CASES = [
    # (entries, changed arguments, exception, message)
    (ALL, dict(n_samples=0, packed=np.zeros((0, 7), np.uint8)), RuntimeError, "n_samples must be > 0"),
    (ALL, dict(packed=np.zeros((3, 3), np.uint8)), RuntimeError,
     "packed second dimension mismatch: got 3, expected 2 for n_samples=5"),
    (NEED_ROW, dict(packed=np.zeros((0, 3), np.uint8), row_flip=np.zeros(1, bool)), RuntimeError,
     "packed must contain at least one SNP row"),
    (WITH_ROWS, dict(row_flip=np.zeros(4, bool), row_maf=np.zeros(5, np.float32), sample_indices=np.zeros(0, np.int64)),
     RuntimeError, "row_flip length mismatch: got 4, expected 3"),
    (WITH_ROWS, dict(row_maf=np.zeros(2, np.float32)), RuntimeError, "row_maf length mismatch: got 2, expected 3"),
    (WITH_ROWS, dict(sample_indices=np.arange(10)[::2]), TypeError, "The given array is not contiguous"),
    (WITH_ROWS, dict(row_maf=np.zeros(2, np.float32), sample_indices=np.arange(10)[::2]), RuntimeError,
     "row_maf length mismatch: got 2, expected 3"),
    (WITH_ROWS, dict(sample_indices=np.array([0, 5, -1])), RuntimeError, r"sample_indices\[1\] out of range: 5 >= 5"),
    (WITH_ROWS, dict(sample_indices=np.array([-1])), RuntimeError, r"sample_indices\[0\] must be >= 0, got -1"),
    (NEED_SAMPLE, dict(sample_indices=np.zeros(0, np.int64), alpha=np.zeros(0)), RuntimeError,
     "sample_indices must not be empty"),
    (("rows",), dict(row_indices=np.array([0, 3])), RuntimeError, r"row_indices\[1\] out of range: 3 >= 3"),
    (("rows",), dict(row_indices=np.arange(6)[::2], sample_indices=np.array([9])), TypeError,
     "The given array is not contiguous"),
    (("rows",), dict(row_flip=strided(np.zeros(3, bool)), row_maf=np.zeros(2, np.float32)), TypeError,
     "The given array is not contiguous"),
    (("rows",), dict(row_maf=strided(np.zeros(3, np.float32))), TypeError, "The given array is not contiguous"),
    (("stats",), dict(sample_indices=None), TypeError, "sample_indices"),
    (("malpha", "mode"), dict(alpha=np.ones(4)), RuntimeError,
     r"alpha length mismatch: got 4, expected 5 \(len\(sample_indices\)\)"),
    (("mode",), dict(mode="x", n_samples=0), RuntimeError, r"mode must be one of \{'a','additive','d','dominance'\}"),
    (("cross",), dict(n_samples=0, m_var_sum=0.0), RuntimeError, "n_samples must be > 0"),
    (("cross",), dict(m_alpha=np.ones(4), m_mean=np.ones(5), sample_indices=np.zeros(0, np.int64)), RuntimeError,
     "m_alpha length mismatch: got 4, expected 3"),
    (("cross",), dict(m_mean=np.ones(2), sample_indices=np.zeros(0, np.int64)), RuntimeError,
     "m_mean length mismatch: got 2, expected 3"),
    (("cross",), dict(alpha_sum=np.inf, packed=np.zeros((0, 9), np.uint8)), RuntimeError,
     "alpha_sum/mean_sq/mean_malpha must be finite"),
    (("cross",), dict(mean_malpha=np.nan, m_var_sum=1e-320), RuntimeError,
     "alpha_sum/mean_sq/mean_malpha must be finite"),
    (WITH_ROWS, dict(row_maf=np.zeros(3, np.float64)), TypeError, "argument 'row_maf'"),
] + [
    (("cross",), dict(m_var_sum=v, alpha_sum=np.inf, packed=np.zeros((0, 9), np.uint8)), RuntimeError,
     "m_var_sum must be finite and > 0 for compact cross-GRM prediction")
    for v in (0.0, -0.0, -1.0, np.nan, np.inf)
] + [
    (("mode",), dict(mode=v), RuntimeError, "mode must be one of") for v in ("", "additive model", "x", "aa")
]


@pytest.mark.parametrize("entries, changes, exc, message", CHECK_CASES)
def test_checks_in_order(entries, changes, exc, message):
    for entry in entries:
        args = valid_args(entry)
        args.update({k: v for k, v in changes.items() if k in args or k == "mode"})
        with pytest.raises(exc, match=message):
            ENTRIES[entry](**args)


def test_valid_arguments_pass():
    for entry in ENTRIES:
        ENTRIES[entry](**valid_args(entry))
    ENTRIES["cross"](**{**valid_args("cross"), "m_var_sum": 5e-324})  # a positive subnormal scale is accepted


def test_zero_rows_where_allowed():
    assert tavrel.bed_packed_row_flip_mask(np.zeros((0, 2), np.uint8), 5).shape == (0,)
    mat, sums, _ = tavrel.bed_packed_decode_stats_f64(np.zeros((0, 2), np.uint8), 5, np.zeros(0, bool),
                                                      np.zeros(0, np.float32), np.arange(3))
    assert mat.shape == (0, 3) and sums.shape == (0,)


# ---- M-alpha products -----------------------------------------------------------------------------------------------

def selections(n, seed):
    rng = np.random.default_rng(seed)
    return {"all": np.arange(n), "permuted": rng.permutation(n),
            "repeated": rng.integers(0, n, size=max(2 * n // 3, 1))}


def assert_close_to(got, want, scale, rel=1e-5):
    assert np.all(np.abs(got - want) <= rel * scale + 1e-12), np.max(np.abs(got - want) / (scale + 1e-300))


@pytest.mark.parametrize("n", SIZES)
def test_malpha_matches_numpy(packed_codec, n):
    m = 41
    codes, packed, flip, maf = make_matrix(packed_codec, m, n, seed=n + 3)
    x = imputed(packed_codec, codes, flip, maf)
    for name, samples in selections(n, n).items():
        alpha = np.random.default_rng(n).normal(size=len(samples))
        want = x[:, samples] @ alpha
        scale = np.abs(x[:, samples]) @ np.abs(alpha)
        runs = [tavrel.packed_malpha_f64(packed, n, flip, maf, samples, alpha, block_rows=b, threads=t)
                for b, t in ((4096, 0), (7, 1), (1, 4), (0, 4))]
        for got in runs:
            assert got.dtype == np.float64 and got.shape == (m,)
            assert_close_to(got, want, scale)
        # The pool size never changes a result.
        assert runs[2].tobytes() == tavrel.packed_malpha_f64(packed, n, flip, maf, samples, alpha,
                                                             block_rows=1, threads=0).tobytes()


def test_malpha_whole_row_and_gather_decode_alike(packed_codec):
    # The identity selection decodes whole rows, the reversed one gathers; a unit weight picks one decoded value
    # exactly (every other term is an exact zero), so both must agree bit for bit.
    n = 1100
    codes, packed, flip, maf = make_matrix(packed_codec, 20, n, seed=5)
    reverse = np.arange(n)[::-1].copy()
    for k in (0, 1, 517, n - 1):
        e = np.zeros(n)
        e[k] = 1.0
        whole = tavrel.packed_malpha_f64(packed, n, flip, maf, np.arange(n), e)
        gathered = tavrel.packed_malpha_f64(packed, n, flip, maf, reverse, e[::-1].copy())
        assert whole.tobytes() == gathered.tobytes()
        np.testing.assert_array_equal(whole, imputed(packed_codec, codes, flip, maf)[:, k])


def test_malpha_mode_tables(packed_codec):
    codes = np.array([[0, 1, 2, 3], [0, 1, 2, 3], [3, 1, 0, 1]], dtype=np.uint8)
    packed = packed_codec.pack(codes, garbage_seed=1)
    flip = np.array([False, True, False])
    maf = np.array([0.3, 1.7, np.float32(-0.5)], np.float32)
    samples = np.arange(4)
    for k in range(4):  # one unit weight at a time gives each decoded value
        alpha = np.eye(4)[k]
        add_raw = tavrel.packed_malpha_f64(packed, 4, flip, maf, samples, alpha)
        add = tavrel.packed_malpha_mode_f64(packed, 4, flip, maf, samples, alpha, mode=" ADD ")
        dom = tavrel.packed_malpha_mode_f64(packed, 4, flip, maf, samples, alpha, mode="Dominance ")
        p = np.clip(maf, 0, 1)
        dom_missing = (np.float32(2) * p * (np.float32(1) - p)).astype(np.float64)
        want_add_raw = packed_codec.dosages(codes, flip, 2.0 * maf.astype(np.float64))[:, k]
        want_add = packed_codec.dosages(codes, flip, 2.0 * p.astype(np.float64))[:, k]
        want_dom = np.where(codes[:, k] == 1, dom_missing, np.choose(codes[:, k], [0, 0, 1, 0]))
        np.testing.assert_array_equal(add_raw, want_add_raw)
        np.testing.assert_array_equal(add, want_add)
        np.testing.assert_array_equal(dom, want_dom)
    # The worked values: a missing call at maf 1.7 imputes 3.4 unclamped, 2 additive, 0 dominance; 0.3 gives 0.42.
    e1 = np.eye(4)[1]
    assert tavrel.packed_malpha_f64(packed, 4, flip, maf, samples, e1)[1] == pytest.approx(3.4, rel=1e-6)
    p3 = np.float32(0.3)
    assert tavrel.packed_malpha_mode_f64(packed, 4, flip, maf, samples, e1, "dom")[0] == np.float32(2) * p3 * (1 - p3)
    for mode in ("a", "additive", "add", "d", "dom", "dominance", "\u2003d\n"):
        tavrel.packed_malpha_mode_f64(packed, 4, flip, maf, samples, e1, mode=mode)


@pytest.mark.parametrize("n", [5, 129, 1000])
def test_malpha_mode_matches_numpy(packed_codec, n):
    codes, packed, flip, maf = make_matrix(packed_codec, 33, n, seed=n + 4)
    for samples in selections(n, n).values():
        alpha = np.random.default_rng(2).normal(size=len(samples))
        p = np.clip(maf, 0, 1)
        x_add = packed_codec.dosages(codes, flip, 2.0 * p.astype(np.float64))[:, samples]
        het = (np.float32(2) * p * (np.float32(1) - p)).astype(np.float64)
        x_dom = np.where(codes == 1, het[:, None], np.choose(codes, [0, 0, 1, 0]))[:, samples]
        for mode, x in (("a", x_add), ("d", x_dom)):
            got = [tavrel.packed_malpha_mode_f64(packed, n, flip, maf, samples, alpha, mode, block_rows=5, threads=t)
                   for t in (0, 1, 4)]
            assert_close_to(got[0], x @ alpha, np.abs(x) @ np.abs(alpha))
            assert got[0].tobytes() == got[1].tobytes() == got[2].tobytes()


# ---- cross-GRM prediction -------------------------------------------------------------------------------------------

@pytest.mark.parametrize("n", [3, 5, 128, 1000])
def test_cross_grm_equals_centred_relationship_times_alpha(packed_codec, n):
    m = 57
    codes, packed, flip, maf = make_matrix(packed_codec, m, n, seed=n + 5)
    x = imputed(packed_codec, codes, flip, maf)
    rng = np.random.default_rng(n)
    train = rng.permutation(n)[: max(n // 2, 1)]
    test = np.append(rng.integers(0, n, size=max(n // 3, 2)), [0, 0])
    alpha = rng.normal(size=len(train))
    m_alpha = x[:, train] @ alpha
    mu = x.mean(axis=1)
    S, Q, P, V = alpha.sum(), float(mu @ mu), float(mu @ m_alpha), 0.7 * m
    # The test-by-training relationship matrix, centred by mu and scaled by V, applied to alpha.
    K = (x[:, test] - mu[:, None]).T @ (x[:, train] - mu[:, None]) / V
    want = K @ alpha
    A = x[:, test].T @ m_alpha
    scale = (np.abs(x[:, test]).T @ np.abs(m_alpha) + np.abs(x[:, test]).T @ np.abs(mu) * abs(S) + abs(Q * S) +
             abs(P)) / V
    runs = [tavrel.cross_grm_times_alpha_packed_f64(packed, n, flip, maf, test, m_alpha, mu, S, Q, P, V,
                                                    block_rows=b, threads=t)
            for b, t in ((4096, 0), (4, 1), (4, 4))]
    for got in runs:
        assert got.shape == (len(test), 1) and got.dtype == np.float64 and got.flags.c_contiguous
        assert_close_to(got[:, 0], want, scale)
        assert got[-1, 0] == got[-2, 0]  # a repeated test sample gets the same prediction
    assert runs[1].tobytes() == runs[2].tobytes()
    # With the scalars zero and V = 1 the prediction is A itself.
    plain = tavrel.cross_grm_times_alpha_packed_f64(packed, n, flip, maf, test, m_alpha, mu, 0, 0, 0, 1)
    assert_close_to(plain[:, 0], A, np.abs(x[:, test]).T @ np.abs(m_alpha))
    # With m_mean zero and Q = P = 0 the prediction is A / V whatever alpha_sum is.
    zero_mu = tavrel.cross_grm_times_alpha_packed_f64(packed, n, flip, maf, test, m_alpha, np.zeros(m), 123.0, 0, 0,
                                                      2.0)
    np.testing.assert_array_equal(zero_mu, plain / 2.0)


# ---- interruption ---------------------------------------------------------------------------------------------------

def test_ctrl_c_interrupts_a_long_malpha_on_the_main_thread():
    # block_rows = 1 polls every 64 rows; eight million one-byte rows (seconds of work) outlast the timer.
    m, n = 8_000_000, 4
    packed = np.random.default_rng(0).integers(0, 256, size=(m, 1), dtype=np.uint8)
    flip, maf = np.zeros(m, bool), np.full(m, 0.2, np.float32)
    with ctrl_c_after(0.2, limit=30), pytest.raises(KeyboardInterrupt, match=INTERRUPTED):
        tavrel.packed_malpha_f64(packed, n, flip, maf, np.arange(n), np.ones(n), block_rows=1, threads=0)


# ---- once-read switches (fresh processes) ---------------------------------------------------------------------------

SWITCH_SCRIPT = """
import hashlib, numpy as np, tavrel
rng = np.random.default_rng(11)
n, m = 1103, 29
packed = rng.integers(0, 256, size=(m, (n + 3) // 4), dtype=np.uint8)
flip, maf = rng.random(m) < 0.5, rng.uniform(0, 0.5, m).astype(np.float32)
alpha = rng.normal(size=n)
digests = []
for block in (1, 7, 4096):
    h = hashlib.sha256()
    h.update(tavrel.packed_malpha_f64(packed, n, flip, maf, np.arange(n), alpha, block_rows=block).tobytes())
    h.update(tavrel.packed_malpha_mode_f64(packed, n, flip, maf, np.arange(n), alpha, "d", block).tobytes())
    digests.append(h.hexdigest()[:16])
h = hashlib.sha256()
h.update(tavrel.bed_packed_decode_rows_f32(packed, n, np.arange(m)[::-1].copy(), flip, maf).tobytes())
h.update(tavrel.cross_grm_times_alpha_packed_f64(packed, n, flip, maf, np.arange(n), alpha[:m], alpha[1:m + 1],
                                                 0.5, 1.5, 2.5, 3.5, block_rows=5).tobytes())
print(tavrel.rust_sgemm_backend(), h.hexdigest()[:16], *digests)
"""


def test_decode_simd_switch_does_not_change_results(python_subprocess):
    outs = {value: python_subprocess(SWITCH_SCRIPT, env={"TQ_BED_DECODE_SIMD": value}).stdout
            for value in ("0", " ON ", "y", "true")}
    assert len(set(outs.values())) == 1, outs


@pytest.mark.parametrize("blas", [{}, {"TQ_BLAS_BACKEND": "builtin"}])
def test_simd_cap_does_not_change_results(python_subprocess, blas):
    # The whole-row vector decode on, so that each level runs its own decoder (and, with the builtin BLAS, its own
    # matrix-product kernel).
    outs = {simd: python_subprocess(SWITCH_SCRIPT, env={"TAVREL_SIMD": simd, "TQ_BED_DECODE_SIMD": "1", **blas}).stdout
            for simd in ("scalar", "avx2", "avx512")}
    assert len(set(outs.values())) == 1, outs


def test_builtin_blas_malpha_does_not_depend_on_block_rows(python_subprocess):
    out = python_subprocess(SWITCH_SCRIPT, env={"TQ_BLAS_BACKEND": "builtin"}).stdout.split()
    assert out[0] == "builtin" and len(set(out[2:])) == 1, out
