"""Bit-set scores (balanced accuracy, MCC, mean difference, Pearson r) of bit rows against a response: scikit-learn
and NumPy references, the batch forms against the single-row forms, degenerate data and the messages."""
import re
import warnings

import numpy as np
import pytest
from sklearn.metrics import balanced_accuracy_score, matthews_corrcoef

import tavrel

SIZES = [1, 63, 64, 65, 1000]
NAN = float("nan")


def bit_row(x, extra_words=2, seed=0):
    """The bit row of the 0/1 vector x with random bits past len(x) and `extra_words` random words after."""
    n = len(x)
    w = (n + 63) // 64 + extra_words
    rng = np.random.default_rng(seed)
    garbage = rng.integers(0, 2, 64 * w, dtype=np.uint8)
    garbage[:n] = x
    return np.packbits(garbage, bitorder="little").view("<u8").astype(np.uint64)


def np_corr(y, x):
    if np.std(x) == 0 or np.std(y) == 0:
        return 0.0
    return float(np.corrcoef(y, x)[0, 1])


def np_mean_diff(y, x):
    if x.all() or not x.any():
        return NAN
    return float(y[x == 1].mean() - y[x == 0].mean())


def same(a, b):
    """Equal bit for bit (NaN equal to NaN)."""
    return np.array_equal(np.asarray(a, float).view(np.uint64), np.asarray(b, float).view(np.uint64))


@pytest.mark.parametrize("n", SIZES)
def test_single_row_scores_match_references(n):
    rng = np.random.default_rng(n)
    for trial in range(4):
        y = rng.integers(0, 2, n, dtype=np.uint8)
        x = (rng.random(n) < [0.5, 0.1, 0.9, 0.5][trial]).astype(np.uint8)
        yc = rng.normal(size=n) * 3 + 1
        bits = bit_row(x, seed=trial)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert tavrel.score_binary_mcc(y, bits) == pytest.approx(matthews_corrcoef(y, x), rel=1e-12, abs=1e-15)
            assert tavrel.score_binary_ba(y, bits) == pytest.approx(balanced_accuracy_score(y, x), rel=1e-12)
        assert tavrel.score_cont_corr(yc, bits) == pytest.approx(np_corr(yc, x), rel=1e-12, abs=1e-15)
        md = tavrel.score_cont_mean_diff(yc, bits)
        ref = np_mean_diff(yc, x)
        assert (np.isnan(md) and np.isnan(ref)) or md == pytest.approx(ref, rel=1e-12, abs=1e-14)
        assert -1.0 <= tavrel.score_cont_corr(yc, bits) <= 1.0


def test_n_samples_reads_a_prefix_only():
    rng = np.random.default_rng(3)
    y = rng.integers(0, 2, 100, dtype=np.uint8)
    x = rng.integers(0, 2, 100, dtype=np.uint8)
    yc = rng.normal(size=100)
    bits = bit_row(x, extra_words=0)
    y_bad = y.copy()
    y_bad[70:] = 9  # values after n_samples are never tested
    assert tavrel.score_binary_mcc(y_bad, bits, 70) == pytest.approx(matthews_corrcoef(y[:70], x[:70]), rel=1e-12)
    assert tavrel.score_binary_ba(y_bad, bits, n_samples=70) == pytest.approx(
        balanced_accuracy_score(y[:70], x[:70]), rel=1e-12)
    assert tavrel.score_cont_corr(yc, bits, 70) == pytest.approx(np_corr(yc[:70], x[:70]), rel=1e-12)
    assert same(tavrel.score_cont_mean_diff(y=yc, bits=bits, n_samples=70), tavrel.score_cont_mean_diff(
        yc[:70], bit_row(x[:70], seed=9)))


def make_matrix(rows, n, seed):
    rng = np.random.default_rng(seed)
    dense = rng.integers(0, 2, (rows, n), dtype=np.uint8)
    dense[0] = 1
    if rows > 1:
        dense[1] = 0
    return np.stack([bit_row(r, extra_words=1, seed=seed + k) for k, r in enumerate(dense)])


@pytest.mark.parametrize("n", [65, 1000])
@pytest.mark.parametrize("rows", [3, 150])
def test_batch_equals_single_rows_in_every_layout(n, rows):
    rng = np.random.default_rng(n + rows)
    y = rng.integers(0, 2, n, dtype=np.uint8)
    yc = rng.normal(size=n)
    yc[5] = 1e300  # large values keep the order of summation visible
    m = make_matrix(rows, n, seed=rows)
    ba = np.array([tavrel.score_binary_ba(y, r) for r in m])
    mcc = np.array([tavrel.score_binary_mcc(y, r) for r in m])
    md = np.array([tavrel.score_cont_mean_diff(yc, r) for r in m])
    corr = np.array([tavrel.score_cont_corr(yc, r) for r in m])
    big = np.zeros((2 * rows, 2 * m.shape[1]), np.uint64)
    big[::2, ::2] = m
    for layout in (m, np.asfortranarray(m), big[::2, ::2]):
        got_ba, got_mcc = tavrel.score_binary_ba_mcc_batch(y, layout)
        got_md, got_corr = tavrel.score_cont_mean_diff_corr_batch(yc, layout)
        assert got_ba.dtype == np.float64 and got_ba.flags.c_contiguous and got_ba.shape == (rows,)
        assert same(got_ba, ba) and same(got_mcc, mcc) and same(got_md, md) and same(got_corr, corr)
    # a strided y is read in logical order
    y2 = np.repeat(y, 2)[::2]
    assert same(tavrel.score_binary_ba_mcc_batch(y2, m)[1], mcc)


def test_batch_with_no_rows_or_no_samples():
    y = np.array([0, 1, 1], np.uint8)
    for a, b in (tavrel.score_binary_ba_mcc_batch(y, np.zeros((0, 1), np.uint64)),
                 tavrel.score_cont_mean_diff_corr_batch(y.astype(float), np.zeros((0, 1), np.uint64))):
        assert a.shape == (0,) and b.shape == (0,) and a.dtype == np.float64
    ba, mcc = tavrel.score_binary_ba_mcc_batch(y, np.ones((4, 1), np.uint64), 0)
    md, corr = tavrel.score_cont_mean_diff_corr_batch(np.zeros(0), np.ones((4, 2), np.uint64))
    for v in (ba, mcc, md, corr):
        assert v.shape == (4,) and np.isnan(v).all()


def ones_row(n):
    return bit_row(np.ones(n, np.uint8), extra_words=0)


def zeros_row(n):
    return bit_row(np.zeros(n, np.uint8), extra_words=0)


Y01 = np.array([1, 0, 1, 1, 0, 0, 1, 0], np.uint8)
YC = np.array([1.0, 2.0, 5.0, -1.0, 0.5, 3.0, 2.5, 7.0])


# (function, y, bits, expected): the degenerate cases of the scores.
DEGENERATE = [
    ("score_binary_ba", np.zeros(8, np.uint8), zeros_row(8), 1.0),  # no positives: TN / N
    ("score_binary_ba", np.zeros(8, np.uint8), bit_row(Y01, 0), 0.5),
    ("score_binary_mcc", np.zeros(8, np.uint8), bit_row(Y01, 0), 0.0),
    ("score_binary_ba", np.ones(8, np.uint8), bit_row(Y01, 0), 0.5),  # no negatives: TP / P
    ("score_binary_mcc", np.ones(8, np.uint8), bit_row(Y01, 0), 0.0),
    ("score_binary_mcc", Y01, ones_row(8), 0.0),  # all-one feature
    ("score_binary_ba", Y01, ones_row(8), 0.5),
    ("score_binary_mcc", Y01, zeros_row(8), 0.0),
    ("score_binary_ba", Y01, bit_row(Y01, 0), 1.0),  # the feature is the response
    ("score_binary_mcc", Y01, bit_row(Y01, 0), 1.0),
    ("score_binary_ba", Y01, bit_row(1 - Y01, 0), 0.0),  # its complement
    ("score_binary_mcc", Y01, bit_row(1 - Y01, 0), -1.0),
    ("score_cont_mean_diff", YC, ones_row(8), NAN),
    ("score_cont_corr", YC, ones_row(8), 0.0),
    ("score_cont_mean_diff", YC, zeros_row(8), NAN),
    ("score_cont_corr", YC, zeros_row(8), 0.0),
    ("score_cont_corr", np.full(8, 2.0), bit_row(Y01, 0), 0.0),  # constant y
    ("score_cont_mean_diff", np.full(8, 2.0), bit_row(Y01, 0), 0.0),
    ("score_cont_corr", np.where(np.arange(8) == 3, NAN, YC), bit_row(Y01, 0), 0.0),  # NaN in y
    ("score_cont_mean_diff", np.where(np.arange(8) == 3, NAN, YC), bit_row(Y01, 0), NAN),
    ("score_cont_corr", Y01.astype(float), bit_row(Y01, 0), 1.0),
]


@pytest.mark.parametrize("fn, y, bits, expected", DEGENERATE)
def test_degenerate_data(fn, y, bits, expected):
    got = getattr(tavrel, fn)(y, bits)
    assert same(got, expected), (got, expected)


@pytest.mark.parametrize("fn", ["score_binary_ba", "score_binary_mcc", "score_cont_corr", "score_cont_mean_diff"])
def test_no_samples_gives_nan(fn):
    y = np.zeros(0, np.uint8 if "binary" in fn else np.float64)
    assert np.isnan(getattr(tavrel, fn)(y, np.zeros(0, np.uint64)))
    assert np.isnan(getattr(tavrel, fn)(np.full(3, 7, y.dtype), np.ones(1, np.uint64), 0))


Y65 = np.zeros(65, np.uint8)


# (function, y, bits, n_samples, message)
MESSAGES = [
    ("score_binary_ba", Y65, np.zeros(1, np.uint64), None,
     "score_binary_ba: n_samples=65 exceeds bit capacity=64 (1 words)"),
    ("score_cont_corr", np.zeros(10), np.zeros(1, np.uint64), 11, "score_cont_corr: n_samples=11 exceeds y length=10"),
    ("score_cont_mean_diff", np.zeros(10), np.zeros(0, np.uint64), 3,
     "score_cont_mean_diff: n_samples=3 exceeds bit capacity=0 (0 words)"),
    ("score_binary_mcc", np.array([0, 1, 0, 2, 1], np.uint8), np.zeros(1, np.uint64), None,
     "score_binary_mcc: y must be binary 0/1; found y[3]=2"),
    ("score_binary_ba_mcc_batch", np.zeros(0, np.uint8), np.zeros((3, 0), np.uint64), None,
     "score_binary_ba_mcc_batch: bits row_words=0 is smaller than required 1 for n_samples=0"),
    ("score_binary_ba_mcc_batch", np.zeros(0, np.uint8), np.zeros((0, 0), np.uint64), None,
     "score_binary_ba_mcc_batch: bits row_words=0 is smaller than required 1 for n_samples=0"),
    ("score_cont_mean_diff_corr_batch", np.zeros(65), np.zeros((2, 1), np.uint64), None,
     "score_cont_mean_diff_corr_batch: bits row_words=1 is smaller than required 2 for n_samples=65"),
    ("score_binary_ba_mcc_batch", np.array([0, 1, 0, 2], np.uint8), np.zeros((0, 0), np.uint64), None,
     "score_binary_ba_mcc_batch: y must be binary 0/1; found y[3]=2"),
    ("score_cont_mean_diff_corr_batch", np.zeros(4), np.zeros((2, 1), np.uint64), 5,
     "score_cont_mean_diff_corr_batch: n_samples=5 exceeds y length=4"),
]


@pytest.mark.parametrize("fn, y, bits, n, message", MESSAGES)
def test_messages(fn, y, bits, n, message):
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        getattr(tavrel, fn)(y, bits, n)


def test_argument_binding():
    bits = np.zeros(1, np.uint64)
    with pytest.raises(TypeError, match="argument 'y'"):
        tavrel.score_binary_mcc(np.zeros(3), bits)
    with pytest.raises(TypeError, match="argument 'bits'"):
        tavrel.score_cont_corr(np.zeros(3), np.zeros((1, 1), np.uint64))
    with pytest.raises(TypeError, match="argument 'bits'"):
        tavrel.score_binary_ba_mcc_batch(np.zeros(3, np.uint8), bits)
    with pytest.raises(OverflowError):
        tavrel.score_binary_ba(np.zeros(3, np.uint8), bits, -1)


@pytest.mark.parametrize("offset", [1e8, -3e9, 1e12])
def test_scores_of_a_response_far_from_zero(offset):
    # about 0 the variance term n·Syy − Sy² cancels to nothing: 1e8 + 0/1 gave r = 0
    y = np.array([0.0, 0.0, 1.0, 1.0]) + offset
    bits = bit_row(np.array([0, 0, 1, 1], np.uint8), extra_words=0)
    assert tavrel.score_cont_corr(y, bits) == 1.0
    md, corr = tavrel.score_cont_mean_diff_corr_batch(y, np.stack([bits, bit_row(np.array([0, 1, 1, 0], np.uint8), 0)]))
    assert corr.tolist() == [1.0, 0.0] and md.tolist() == [1.0, 0.0]
    # a noisy response: r and the mean difference as NumPy finds them about the offset
    rng = np.random.default_rng(4)
    x = (rng.random(300) < 0.4).astype(np.uint8)
    y = offset + 5 * rng.normal(size=300) + 2.0 * x
    noise = y - offset  # exact: what y holds about the offset
    bits = bit_row(x)
    assert tavrel.score_cont_corr(y, bits) == pytest.approx(np_corr(noise, x), rel=1e-10)
    assert tavrel.score_cont_mean_diff(y, bits) == pytest.approx(np_mean_diff(noise, x), rel=1e-10)
