"""Maximum-likelihood trees against independent references: a NumPy column-resampling bootstrap of the entry's own
search, SH-like supports on the true tree's long edges, and IQ-TREE (JC likelihood of a fixed tree, SH-aLRT)."""
import re
import shutil
import subprocess

import numpy as np
import pytest
from scipy.stats import spearmanr

import tavrel
from test_ml_tree import evolve, jc_loglik, random_tree, split_set, true_newick
from tree_reference import splits

IQTREE = shutil.which("iqtree2")
needs_iqtree = pytest.mark.skipif(IQTREE is None, reason="iqtree2 not installed")


def labelled_splits(newick, names):
    """{split: label} of the labelled non-trivial edges, each split the side without the first sorted name."""
    ref, full = sorted(names)[0], frozenset(names)
    out, stack, i = {}, [set()], 0
    while i < len(newick):
        c = newick[i]
        if c == "(":
            stack.append(set())
            i += 1
        elif c == ")":
            clade = stack.pop()
            stack[-1] |= clade
            j = i + 1
            while j < len(newick) and newick[j] not in ":,);":
                j += 1
            if j > i + 1 and 1 < len(clade) < len(full) - 1:
                side = frozenset(clade)
                out[side if ref not in side else full - side] = float(newick[i + 1:j])
            i = j
        elif c == ":":
            i += 1
            while i < len(newick) and newick[i] not in ",);":
                i += 1
        elif c in ",;":
            i += 1
        else:
            j = i
            while j < len(newick) and newick[j] not in ":,);":
                j += 1
            stack[-1].add(newick[i:j])
            i = j
    return out


def simulate(n, sites, seed, lo=0.03, hi=0.25, terminal=None):
    rng = np.random.default_rng(seed)
    children, length = random_tree(n, rng, lo=lo, hi=hi, terminal=terminal)
    names = [f"t{i}" for i in range(n)]
    return evolve(children, length, n, sites, rng), names, true_newick(children, length, names)


def write_fasta(path, aln, names):
    with open(path, "w") as f:
        for name, row in zip(names, aln):
            f.write(f">{name}\n{row.tobytes().decode()}\n")


def run_iqtree(tmp_path, aln, names, tree, *extra):
    write_fasta(tmp_path / "aln.fa", aln, names)
    (tmp_path / "tree.nwk").write_text(tree + "\n")
    prefix = str(tmp_path / "iq")
    subprocess.run([IQTREE, "-s", str(tmp_path / "aln.fa"), "-te", str(tmp_path / "tree.nwk"), "-m", "JC",
                    "-nt", "1", "-seed", "1", "-redo", "-quiet", "-pre", prefix, *extra],
                   capture_output=True, text=True, check=True)
    return prefix


# ---- bootstrap against a NumPy resampling of the same search ---------------------------------------------------

def test_bootstrap_matches_a_numpy_column_resampling():
    # Short internal edges and few sites so that several splits have supports well inside (0, 1).
    aln, names, _ = simulate(12, 200, seed=4, lo=0.002, hi=0.04)
    R = 100
    tree = tavrel.ml_newick_from_alignment_u8(aln, names, ml_mode="approx", bootstrap_niter=R)
    ours = labelled_splits(tree, names)
    assert set(ours) == {s for s in split_set(tree, names) if 1 < len(s) < len(names) - 1}
    rng = np.random.default_rng(2024)
    counts = dict.fromkeys(ours, 0)
    for _ in range(R):
        rep = np.ascontiguousarray(aln[:, rng.integers(aln.shape[1], size=aln.shape[1])])
        for s in split_set(tavrel.ml_newick_from_alignment_u8(rep, names, ml_mode="approx"), names):
            if s in counts:
                counts[s] += 1
    assert any(0.1 < v < 0.9 for v in ours.values()), ours
    for s, v in ours.items():
        p = counts[s] / R
        pooled = (v + p) / 2
        # Two independent binomial proportions of R draws each: 4 standard deviations of their difference.
        assert abs(v - p) <= 4.0 * np.sqrt(max(pooled * (1 - pooled), 0.02) * 2 / R), (sorted(s), v, p)


# ---- SH-like supports on the true tree's long edges ------------------------------------------------------------

def test_shlike_long_true_edges_are_supported():
    aln, names, truth = simulate(16, 5000, seed=16)
    tree = tavrel.ml_newick_from_alignment_u8(aln, names, ml_mode="approx", bootstrap_niter=1000,
                                              support_mode="shlike")
    ours = labelled_splits(tree, names)
    long_edges = [s for s, ln in splits(truth, names).items() if 1 < len(s) < len(names) - 1 and ln >= 0.1]
    assert len(long_edges) >= 3
    for s in long_edges:
        assert ours[s] >= 0.9, (sorted(s), ours[s])


# ---- IQ-TREE --------------------------------------------------------------------------------------------------

@needs_iqtree
def test_numpy_likelihood_matches_iqtree(tmp_path):
    aln, names, truth = simulate(12, 600, seed=12)
    # A few R, Y and N cells: both must read them as sets of bases.
    aln[np.arange(12), np.arange(12) * 7] = np.frombuffer(b"RYNRYNRYNRYN", dtype=np.uint8)
    prefix = run_iqtree(tmp_path, aln, names, truth, "-blfix")
    text = open(prefix + ".iqtree").read()
    iq = float(re.search(r"Log-likelihood of the tree:\s*(-?[0-9.]+)", text).group(1))
    assert jc_loglik(truth, aln, names) == pytest.approx(iq, abs=1e-3)


@needs_iqtree
def test_shlike_ranks_agree_with_iqtree_alrt(tmp_path):
    # Short internal edges under long terminal ones: supports spread below 1 so that their ranks say something.
    aln, names, _ = simulate(24, 300, seed=2, lo=0.001, hi=0.03, terminal=0.1)
    tree = tavrel.ml_newick_from_alignment_u8(aln, names, ml_mode="approx", bootstrap_niter=1000,
                                              support_mode="shlike")
    ours = labelled_splits(tree, names)
    prefix = run_iqtree(tmp_path, aln, names, re.sub(r"\)[0-9.]+", ")", tree), "-alrt", "1000")
    theirs = labelled_splits(open(prefix + ".treefile").read().strip(), names)
    common = sorted(set(ours) & set(theirs), key=sorted)
    assert len(common) == len(ours)
    a = [ours[s] for s in common]
    b = [theirs[s] for s in common]
    assert sum(v < 0.9 for v in a) >= 3, a
    assert spearmanr(a, b).correlation > 0.6, (a, b)
