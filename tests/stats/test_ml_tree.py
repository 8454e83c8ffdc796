"""Maximum-likelihood trees: the approx, exact and compat searches, bootstrap and SH-like supports, options."""
import math
import os
import re

import numpy as np
import pytest

import tavrel
from tree_reference import parse_newick, splits

ACGT = np.frombuffer(b"ACGT", dtype=np.uint8)


# ---- simulation and a NumPy likelihood ------------------------------------------------------------------------

def random_tree(n, rng, lo=0.03, hi=0.25, terminal=None):
    """(children, lengths) of a random rooted binary tree; leaves 0..n-1, root last."""
    children = [[] for _ in range(n)]
    length = [0.0] * n
    open_ = list(range(n))
    while len(open_) > 1:
        a = open_.pop(rng.integers(len(open_)))
        b = open_.pop(rng.integers(len(open_)))
        children.append([a, b])
        length.append(0.0)
        length[a] = rng.uniform(lo, hi)
        length[b] = rng.uniform(lo, hi)
        open_.append(len(children) - 1)
    if terminal is not None:
        for i in range(n):
            length[i] = terminal
    return children, length


def evolve(children, length, n, sites, rng, rates=None):
    root = len(children) - 1
    state = {root: rng.integers(4, size=sites)}
    stack = [root]
    r = np.ones(sites) if rates is None else rates
    while stack:
        v = stack.pop()
        for c in children[v]:
            keep = rng.random(sites) < np.exp(-4.0 * length[c] * r / 3.0)
            state[c] = np.where(keep, state[v], rng.integers(4, size=sites))
            stack.append(c)
    return np.ascontiguousarray(np.stack([ACGT[state[i]] for i in range(n)]))


def true_newick(children, length, names):
    def rec(v):
        if not children[v]:
            return names[v]
        a, b = children[v]
        return f"({rec(a)}:{length[a]:.10f},{rec(b)}:{length[b]:.10f})"
    return rec(len(children) - 1) + ";"


LEAF = {ord(k): v for k, v in {"A": [1, 0, 0, 0], "C": [0, 1, 0, 0], "G": [0, 0, 1, 0], "T": [0, 0, 0, 1],
                                "R": [1, 0, 1, 0], "Y": [0, 1, 0, 1]}.items()}


def jc_loglik(newick, aln, names):
    """Felsenstein pruning in NumPy over all sites (JC69, lengths clamped to [1e-8, 10])."""
    children, length, name = parse_newick(newick)
    row = {nm: i for i, nm in enumerate(names)}
    table = np.ones((256, 4))
    for k, v in LEAF.items():
        table[k] = v
    order, stack = [], [0]
    while stack:
        v = stack.pop()
        order.append(v)
        stack.extend(children[v])
    vec, scale = {}, np.zeros(aln.shape[1])
    for v in reversed(order):
        if not children[v]:
            vec[v] = table[aln[row[name[v]]]]
            continue
        prod = np.ones((aln.shape[1], 4))
        for c in children[v]:
            t = min(max(length[c], 1e-8), 10.0)
            e = math.exp(-4.0 * t / 3.0)
            same, diff = 0.25 + 0.75 * e, 0.25 - 0.25 * e
            x = vec[c]
            prod *= (same - diff) * x + diff * x.sum(axis=1, keepdims=True)
        m = prod.max(axis=1)
        vec[v] = prod / m[:, None]
        scale += np.log(m)
    return float(np.sum(scale + np.log(0.25 * vec[0].sum(axis=1))))


def split_set(newick, names):
    return set(splits(newick, names))


def rf(a, b, names):
    return len(split_set(a, names) ^ split_set(b, names))


def p_distances(aln):
    n = aln.shape[0]
    d = np.zeros((n, n))
    for i in range(n):
        for j in range(i + 1, n):
            d[i, j] = d[j, i] = np.mean(aln[i] != aln[j])
    return d


@pytest.fixture(scope="module")
def jc16():
    rng = np.random.default_rng(16)
    children, length = random_tree(16, rng)
    names = [f"t{i}" for i in range(16)]
    aln = evolve(children, length, 16, 5000, rng)
    return aln, names, true_newick(children, length, names)


# ---- searches -------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("mode", ["approx", "exact", "compat"])
def test_modes_recover_the_true_tree(jc16, mode):
    aln, names, truth = jc16
    tree = tavrel.ml_newick_from_alignment_u8(aln, names, ml_mode=mode)
    assert tree.endswith(";")
    assert rf(tree, truth, names) == 0
    if mode != "compat":
        start = tavrel.nj_newick_from_distance_matrix(p_distances(aln), names)
        start_floored = re.sub(r":(-?[0-9.]+)", lambda m: f":{max(float(m.group(1)), 1e-8):.10f}", start)
        assert jc_loglik(tree, aln, names) >= jc_loglik(start_floored, aln, names) - 1e-6


def test_forty_taxa_and_threads(jc16):
    rng = np.random.default_rng(40)
    children, length = random_tree(40, rng)
    names = [f"s{i}" for i in range(40)]
    aln = evolve(children, length, 40, 5000, rng)
    truth = true_newick(children, length, names)
    for mode in ("approx", "exact"):
        trees = {tavrel.ml_newick_from_alignment_u8(aln, names, threads=t, ml_mode=mode) for t in (1, 4, 0, 4)}
        assert len(trees) == 1
        assert rf(trees.pop(), truth, names) == 0


def test_exact_repairs_a_wrong_start():
    rng = np.random.default_rng(7)
    children, length = random_tree(20, rng, lo=0.01, hi=0.03, terminal=0.6)
    names = [f"t{i}" for i in range(20)]
    aln = evolve(children, length, 20, 1500, rng)
    truth = true_newick(children, length, names)
    start = tavrel.nj_newick_from_distance_matrix(p_distances(aln), names)
    tree = tavrel.ml_newick_from_alignment_u8(aln, names, ml_mode="exact")
    assert rf(tree, truth, names) <= rf(start, truth, names)


def test_two_and_three_taxa():
    aln = np.frombuffer(b"ACGTACGTAA" b"ACGTACGTCC", dtype=np.uint8).reshape(2, 10).copy()
    x = max(0.2 / 2, 1e-8)
    assert tavrel.ml_newick_from_alignment_u8(aln, ["A", "B"]) == f"(A:{x:.10f},B:{x:.10f});"
    same = np.frombuffer(b"ACGT" b"ACGT", dtype=np.uint8).reshape(2, 4).copy()
    assert tavrel.ml_newick_from_alignment_u8(same, ["A", "B"]) == "(A:0.0000000100,B:0.0000000100);"
    three = np.frombuffer(b"ACGTACGTAA" b"ACGTACGTCC" b"ACGAACGTCA", dtype=np.uint8).reshape(3, 10).copy()
    tree = tavrel.ml_newick_from_alignment_u8(three, ["A", "B", "C"], ml_mode="exact")
    assert len(parse_newick(tree)[0]) == 5


def test_strict_ambiguity_recoding_in_compat():
    # Taxon 2 holds only R and Y codes naming taxon 0's base class; distances ignore it (no A, C, G or T), so the
    # start tree puts it next to the most distant taxon 5. Read as A-or-G and C-or-T its codes pull it next to
    # taxon 0; recoded as N they say nothing and it stays.
    rng = np.random.default_rng(5)
    m = 400
    partner = np.array([1, 0, 3, 2])
    anc = rng.integers(4, size=m)
    s0 = np.where(rng.random(m) < 0.3, partner[anc], anc)
    s1 = np.where(rng.random(m) < 0.05, rng.integers(4, size=m), anc)
    s3 = np.where(rng.random(m) < 0.1, rng.integers(4, size=m), anc)
    s4 = np.where(rng.random(m) < 0.3, rng.integers(4, size=m), s3)
    s5 = np.where(rng.random(m) < 0.7, rng.integers(4, size=m), s3)
    amb = np.frombuffer(b"RYRY", dtype=np.uint8)[s0]
    aln = np.ascontiguousarray(np.stack([ACGT[s0], ACGT[s1], amb, ACGT[s3], ACGT[s4], ACGT[s5]]))
    names = [f"t{i}" for i in range(6)]
    pair_02 = frozenset({"t0", "t2"})

    def has_02(tree):
        return any(side == pair_02 or side == frozenset(names) - pair_02 for side in split_set(tree, names))

    os.environ.pop("TAVREL_ML_COMPAT_STRICT_AMBIG", None)
    strict = tavrel.ml_newick_from_alignment_u8(aln, names, ml_mode="compat")
    exact_default = tavrel.ml_newick_from_alignment_u8(aln, names, ml_mode="exact")
    approx_default = tavrel.ml_newick_from_alignment_u8(aln, names, ml_mode="approx")
    os.environ["TAVREL_ML_COMPAT_STRICT_AMBIG"] = "0"
    try:
        loose = tavrel.ml_newick_from_alignment_u8(aln, names, ml_mode="compat")
        exact_loose = tavrel.ml_newick_from_alignment_u8(aln, names, ml_mode="exact")
        approx_loose = tavrel.ml_newick_from_alignment_u8(aln, names, ml_mode="approx")
    finally:
        del os.environ["TAVREL_ML_COMPAT_STRICT_AMBIG"]
    assert not has_02(strict) and has_02(loose)
    assert exact_loose == exact_default and has_02(exact_default)
    assert approx_loose == approx_default


# ---- supports -------------------------------------------------------------------------------------------------

LABEL = re.compile(r"\)([0-9]+\.[0-9]{3})")


def test_bootstrap_labels(jc16):
    aln, names, truth = jc16
    aln = np.ascontiguousarray(aln[:, :800])
    tree = tavrel.ml_newick_from_alignment_u8(aln, names, ml_mode="approx", bootstrap_niter=10)
    labels = [float(v) for v in LABEL.findall(tree)]
    assert labels and all(abs(v * 10 - round(v * 10)) < 1e-9 for v in labels)
    assert tree.endswith(");")  # no label on the root
    plain = tavrel.ml_newick_from_alignment_u8(aln, names, ml_mode="approx")
    assert split_set(tree, names) == split_set(plain, names)
    os.environ["TAVREL_ML_BOOTSTRAP_SEED"] = "99"
    try:
        other = tavrel.ml_newick_from_alignment_u8(aln, names, ml_mode="approx", bootstrap_niter=10)
    finally:
        del os.environ["TAVREL_ML_BOOTSTRAP_SEED"]
    assert split_set(other, names) == split_set(tree, names)


def test_shlike_supports(jc16):
    aln, names, truth = jc16
    a = tavrel.ml_newick_from_alignment_u8(aln, names, ml_mode="approx", bootstrap_niter=100, support_mode="shlike")
    b = tavrel.ml_newick_from_alignment_u8(aln, names, ml_mode="approx", bootstrap_niter=100, support_mode="LOCAL")
    assert a == b
    labels = [float(v) for v in LABEL.findall(a)]
    assert labels and all(0.0 <= v <= 1.0 for v in labels)
    assert np.mean(labels) > 0.8
    few = np.ascontiguousarray(aln[:, :40])
    t = tavrel.ml_newick_from_alignment_u8(few, names, bootstrap_niter=20, support_mode="shlike")
    assert all(0.0 <= float(v) <= 1.0 for v in LABEL.findall(t))


# ---- options and messages -------------------------------------------------------------------------------------

def test_options_and_messages():
    aln = np.frombuffer(b"ACGTAC" b"ACGAAC" b"TCGAAC" b"TCGAAG", dtype=np.uint8).reshape(4, 6).copy()
    names = ["a", "b", "c", "d"]
    assert tavrel.ml_newick_from_alignment_u8(aln, names, ml_mode="EXACT").endswith(";")
    cases = [
        (dict(ml_mode=" exact"), "invalid ml_mode=' exact' (expected 'exact', 'approx', or 'compat')"),
        (dict(support_mode="boot"), "invalid support_mode='boot' (expected 'bootstrap' or 'shlike')"),
        (dict(max_taxa=0), "max_taxa must be > 0"),
        (dict(max_taxa=3), "n_samples=4 exceeds max_taxa=3; ML v1 uses NJ init (O(N^3))"),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError) as e:
            tavrel.ml_newick_from_alignment_u8(aln, names, **kwargs)
        assert str(e.value) == message
    with pytest.raises(ValueError, match=r"^sample_ids length mismatch: got 3, expected 4$"):
        tavrel.ml_newick_from_alignment_u8(aln, names[:3])
    with pytest.raises(ValueError, match="^need at least 2 samples to build a tree$"):
        tavrel.ml_newick_from_alignment_u8(aln[:1], names[:1])
    with pytest.raises(ValueError, match="^alignment has zero sites$"):
        tavrel.ml_newick_from_alignment_u8(np.zeros((4, 0), np.uint8), names)
    with pytest.raises(ValueError, match="^failed to create thread pool: "):
        tavrel.ml_newick_from_alignment_u8(aln, names, threads=2**40)
    os.environ["TAVREL_ML_EXACT_MAX_ITER"] = "0"
    try:
        zero = tavrel.ml_newick_from_alignment_u8(aln, names)
        os.environ["TAVREL_ML_EXACT_MAX_ITER"] = "1"
        one = tavrel.ml_newick_from_alignment_u8(aln, names)
    finally:
        del os.environ["TAVREL_ML_EXACT_MAX_ITER"]
    assert zero == one
