"""Best AND/NOT conjunction: a Python brute force over all literal sets, the exact result dicts, the enumeration
order's tie rule, non-finite responses, wide matrices with a literal limit, the row forms accepted and the messages."""
import itertools
import math

import numpy as np
import pytest

import tavrel

fit = tavrel.fit_best_and_not


def ref_score(mask, y, w, response, score):
    """The two-group model's score (NumPy sums; the module adds in sample order)."""
    W, Wy = w.sum(), (w * y).sum()
    m = Wy / W if W > 0 else 0.5
    W1, W0 = w[mask].sum(), w[~mask].sum()
    mu1 = (w[mask] * y[mask]).sum() / W1 if W1 > 0 else m
    mu0 = (w[~mask] * y[~mask]).sum() / W0 if W0 > 0 else m
    wc = max(W, 1e-12)
    if response == "continuous":
        mse = (w * (y - np.where(mask, mu1, mu0)) ** 2).sum() / wc
        return mse if score == "mse" else 0.5 * wc * (math.log(max(mse, 1e-12) * 2 * math.pi) + 1)
    q = np.where(mask, min(max(mu1, 1e-9), 0.999999999), min(max(mu0, 1e-9), 0.999999999))
    if score == "mse":
        return (w * (y - q) ** 2).sum() / wc
    return -(w * (y * np.log(q) + (1 - y) * np.log(1 - q))).sum()


def brute_force(x, y, w, response, score, allow_empty=True):
    """Every set of literals: (score, literals) sorted best first (ties: fewer literals)."""
    n, p = x.shape
    out = []
    for choice in itertools.product((None, False, True), repeat=p):
        lits = [(j, neg) for j, neg in enumerate(choice) if neg is not None]
        if not lits and not allow_empty:
            continue
        mask = np.ones(n, bool)
        for j, neg in lits:
            mask &= (x[:, j] == 0) if neg else (x[:, j] == 1)
        out.append((ref_score(mask, y, w, response, score), len(lits), lits, mask))
    out.sort(key=lambda t: (t[0], t[1]))
    return out


@pytest.mark.parametrize("response", ["binary", "continuous"])
@pytest.mark.parametrize("score", ["loglik", "mse"])
@pytest.mark.parametrize("weighted", [False, True])
def test_matches_brute_force(response, score, weighted):
    checked_literals = 0
    for seed in range(4):
        rng = np.random.default_rng(seed * 10 + weighted)
        x = (rng.random((60, 5)) < 0.5).astype(np.uint8)
        signal = x[:, 1] & (1 - x[:, 3])
        if response == "binary":
            y = ((signal + rng.random(60)) > 0.9).astype(float)
        else:
            y = 2.0 * signal + rng.normal(size=60)
        w = rng.uniform(0.2, 3.0, 60) if weighted else np.ones(60)
        d = fit(x, y.tolist(), response=response, score=score, weights=w.tolist() if weighted else None)
        ranked = brute_force(x, y, w, response, score)
        best = ranked[0]
        assert d["score"] == pytest.approx(best[0], rel=1e-12, abs=1e-12)
        mask = np.frombuffer(d["xcombine"], np.uint8).astype(bool)
        assert ref_score(mask, y, w, response, score) == pytest.approx(d["score"], rel=1e-12, abs=1e-12)
        if ranked[1][0] - best[0] > 1e-9:
            assert d["literals"] == best[2] and (mask == best[3]).all()
            checked_literals += 1
    assert checked_literals >= 2


def test_result_dicts_exact():
    # y = X1 AND NOT X3 over a repeated full factorial of three features: the only perfect fit
    x = np.array(list(itertools.product((0, 1), repeat=3)) * 3, dtype=np.uint8)
    y = (x[:, 0] & (1 - x[:, 2])).astype(float)
    d = fit(x, y)
    cover = bytes(int(v) for v in y)
    assert list(d) == ["literals", "indices", "indices_1based", "expression", "xcombine", "score"]
    assert d["literals"] == [(0, False), (2, True)] and d["indices"] == [0, 2] and d["indices_1based"] == [1, 3]
    assert d["expression"] == "X1 & !X3" and d["xcombine"] == cover
    assert d["score"] == pytest.approx(-24 * math.log(0.999999999), rel=1e-12)
    # a constant continuous y: every set fits as well as the empty one, which wins by having fewer literals
    d = fit(x, [3.0] * 24, response="c")
    assert d == {"literals": [], "indices": [], "indices_1based": [], "expression": "1", "xcombine": b"\x01" * 24,
                 "score": 0.5 * 24 * (math.log(1e-12 * 6.283185307179586) + 1)}
    # without the empty set the best non-empty set is returned (here with the same score)
    d = fit(x, [3.0] * 24, response="c", allow_empty=False)
    assert len(d["literals"]) == 1 and d["score"] == pytest.approx(0.5 * 24 * (math.log(1e-12 * 2 * math.pi) + 1))


def test_equal_sets_keep_the_one_scored_first():
    # identical columns: {X2} is scored before {X1} ({}, {X2}, {!X2}, {X1}, ...), so it keeps the tie
    col = np.array([1, 0, 1, 1, 0, 0, 1, 0], dtype=np.uint8)
    x = np.stack([col, col], axis=1)
    d = fit(x, col.astype(float), allow_empty=False)
    assert d["literals"] == [(1, False)] and d["expression"] == "X2"


@pytest.mark.parametrize("bad", [float("nan"), math.inf, -math.inf])
@pytest.mark.parametrize("allow_empty", [False, True])
def test_non_finite_continuous_response(bad, allow_empty):
    # refused before any search, instead of every set scoring NaN ("1" with score inf, or nothing found)
    x = [[0, 1], [1, 0], [1, 1], [0, 0]]
    with pytest.raises(ValueError, match=r"^y contains non-finite value at index 1$"):
        fit(x, [1.0, bad, 0.5, 2.0], response="continuous", allow_empty=allow_empty)


def test_wide_matrix_with_one_literal():
    rng = np.random.default_rng(7)
    x = (rng.random((200, 3000)) < 0.3).astype(np.uint8)
    y = rng.normal(size=200) + 0.9 * x[:, 2345]
    d = fit([bytes(r) for r in x], y.tolist(), response="continuous", score="mse", max_literals=1)
    w = np.ones(200)
    best = min((ref_score(x[:, j] == (0 if neg else 1), y, w, "continuous", "mse"), j, neg)
               for j in range(3000) for neg in (False, True))
    assert d["literals"] == [(best[1], best[2])] and d["score"] == pytest.approx(best[0], rel=1e-12)


def test_literal_limit_and_row_forms():
    rng = np.random.default_rng(3)
    x = (rng.random((40, 4)) < 0.5).astype(np.uint8)
    y = ((x[:, 0] & x[:, 1] & (1 - x[:, 2])) | (rng.random(40) < 0.1)).astype(float)
    full = fit(x, y)
    assert fit(x, y, max_literals=4) == full and fit(x, y, max_literals=99) == full
    one = fit(x, y, max_literals=1)
    assert len(one["literals"]) == 1
    rows = [bytes(r) for r in x]
    for form in (rows, [bytearray(r) for r in rows], x.tolist(), x.astype(np.int64), tuple(rows)):
        assert fit(form, y) == full
    assert fit(x, y, weights=[1.0] * 40) == full


@pytest.mark.parametrize("kw, message", [
    (dict(response="gaussian"), "invalid response: must be 'binary' or 'continuous'"),
    (dict(response=" binary"), "invalid response: must be 'binary' or 'continuous'"),
    (dict(score="auc"), "invalid score: must be 'loglik' or 'mse'"),
    (dict(x=[]), "x must have at least one row"),
    (dict(x=[b"", b"\x01"]), "x must have at least one column"),
    (dict(y=[0.0, 1.0]), "y length must match number of rows in x"),
    (dict(x=[b"\x01\x00", b"\x01", b"\x00\x01"]), "x must be a rectangular matrix"),
    (dict(x=[b"\x01\x02", b"\x01", b"\x00\x01"]), "x must contain only 0/1 values"),  # earlier row first
    (dict(x=[b"\x01\x00", b"\x01\x00", b"\x00\x01\x01"]), "x must be a rectangular matrix"),
    (dict(weights=[1.0, 2.0]), "weights length must match number of rows in x"),
    (dict(weights=[1.0, -0.5, float("nan")]), "weights must be non-negative"),
    (dict(weights=[0.0, 0.0, 0.0]), "sum of weights must be > 0"),
    (dict(y=[0.0, 0.5, 1.0]), "binary response must be 0/1"),
    (dict(y=[0.0, float("nan"), 1.0]), "binary response must be 0/1"),
    (dict(y=[0.0, 1.0, 1.0], allow_empty=False, x=[b"\x01", b"\x01", b"\x01"], response="C"),
     None),
])
def test_messages(kw, message):
    args = dict(x=[b"\x01\x00", b"\x01\x01", b"\x00\x01"], y=[0.0, 1.0, 1.0]) | kw
    if message is None:  # a constant column: the sets cover all or nothing, so the best non-empty one is returned
        assert fit(**args)["literals"] in ([(0, False)], [(0, True)])
        return
    with pytest.raises(RuntimeError) as e:
        fit(**args)
    assert str(e.value) == message


def test_word_spellings_and_binding():
    x, y = [b"\x01\x00", b"\x01\x01", b"\x00\x01"], [0.0, 1.0, 1.0]
    base = fit(x, y)
    # full Unicode lower-casing: KELVIN SIGN lower-cases to an ASCII k
    for kw in (dict(response="Binary"), dict(score="NLL"), dict(score="LOGLI\u212a"), dict(response="BIN")):
        assert fit(x, y, **kw) == base
    d = fit(x, y, response="Cont", score="MSE")
    assert d["expression"] == "X2" and d["score"] == 0.0
    # NaN weights pass the checks; every score is then NaN and nothing is recorded
    assert fit(x, y, weights=[1.0, float("nan"), 1.0])["score"] == math.inf
    for bad in (dict(x="abc"), dict(x=[b"\x01", "ab", b"\x00"]), dict(x=[[1.5], [0], [1]]), dict(y="abc"),
                dict(weights="abc"), dict(response=1), dict(x=np.zeros((3, 2)))):
        with pytest.raises(TypeError):
            fit(**(dict(x=x, y=y) | bad))
    with pytest.raises(OverflowError):
        fit([[256], [0], [1]], y)
    with pytest.raises(OverflowError):
        fit([[-1], [0], [1]], y)
    with pytest.raises(OverflowError):
        fit(x, y, max_literals=-1)
