"""Phylogeny foundations: alignments from genotype chunks and neighbour joining of a caller's distance matrix."""
import math
import shutil
import subprocess

import numpy as np
import pytest

import tavrel
from tests.conftest import peer_env
from tree_reference import alignment_select, nj_reference, render_nj, splits

F32 = np.float32
NAN = float("nan")
INF = float("inf")


def letters(arr):
    return ["".join(map(chr, row)) for row in np.asarray(arr)]


# ---- the alignment builder ------------------------------------------------------------------------------------

def test_dosage_classes_and_partner_rule():
    dos = [0, 0.5, 0.7, 1.2, 1.5, 3.0, -0.0, -0.1, -9, NAN, INF, -INF]
    want = "AAMMCCANNNNN"
    geno = np.array([dos], dtype=F32)
    out = tavrel.geno_chunk_to_alignment_u8(geno, np.array([ord("A")], np.uint8), np.array([ord("C")], np.uint8))
    assert out.dtype == np.uint8 and out.shape == (12, 1) and out.flags.c_contiguous
    assert "".join(chr(b) for b in out[:, 0]) == want
    # Partner rule and heterozygote codes: (ref, alt) -> letters of dosages 0, 1, 2.
    table = [("N", "N", "ARG"), ("N", "A", "CMA"), ("G", "N", "GKT"), ("C", "N", "CSG"), ("C", "C", "CCC"),
             ("a", "t", "AWT"), ("*", "T", "AWT"), ("u", "g", "ARG"), ("T", "C", "TYC")]
    geno = np.tile(np.array([0, 1, 2], dtype=F32), (len(table), 1))
    ref = np.array([ord(r) for r, _, _ in table], np.uint8)
    alt = np.array([ord(a) for _, a, _ in table], np.uint8)
    out = tavrel.geno_chunk_to_alignment_u8(geno, ref, alt)
    got = ["".join(chr(out[s, i]) for s in range(3)) for i in range(len(table))]
    assert got == [w for _, _, w in table]


def test_builder_equals_numpy_select_on_random_chunks_and_views():
    rng = np.random.default_rng(5)
    m, n = 137, 203
    geno = rng.choice(np.array([0, 0.3, 0.5, 0.6, 1, 1.5, 1.7, 2, -9, NAN, INF, -0.0], dtype=F32), size=(m, n))
    ref = rng.choice(np.frombuffer(b"ACGTacgtNRU-", np.uint8), size=m)
    alt = rng.choice(np.frombuffer(b"ACGTacgtNRU-", np.uint8), size=m)
    want = alignment_select(geno, ref, alt)
    got = tavrel.geno_chunk_to_alignment_u8(geno, ref, alt)
    np.testing.assert_array_equal(got, want)
    # Reversed, transposed and Fortran views of the same values give the same C-ordered array.
    views = [(geno[::-1, ::-1], ref[::-1], alt[::-1]), (np.asfortranarray(geno), ref, alt),
             (np.ascontiguousarray(geno.T).T, ref, alt), (geno[::2, ::3], ref[::2], alt[::2])]
    for g, r, a in views:
        out = tavrel.geno_chunk_to_alignment_u8(g, r, a)
        assert out.flags.c_contiguous
        np.testing.assert_array_equal(out, alignment_select(g, r, a))


def test_builder_does_not_depend_on_the_thread_count(python_subprocess):
    code = """
        import hashlib, numpy as np, tavrel
        rng = np.random.default_rng(3)
        g = rng.choice(np.array([0, 1, 2, -9, 0.7], dtype=np.float32), size=(301, 517))
        codes = rng.choice(np.frombuffer(b"ACGTN", np.uint8), size=301)
        out = tavrel.geno_chunk_to_alignment_u8(g, codes, codes[::-1].copy())
        print(out.shape, hashlib.sha256(out.tobytes()).hexdigest())
    """
    one = python_subprocess(code, env={"TAVREL_NUM_THREADS": "1"}).stdout
    many = python_subprocess(code, env={"TAVREL_NUM_THREADS": "5"}).stdout
    assert one == many


def test_builder_on_genotypes_read_from_plink(tmp_path, plink_writer):
    rng = np.random.default_rng(8)
    m, n = 40, 23
    geno = rng.choice(np.array([0, 1, 2, -9], dtype=F32), size=(m, n), p=[0.4, 0.3, 0.2, 0.1])
    alleles = [("A", "G"), ("C", "T"), ("G", "T"), ("AT", "A"), ("<DEL>", "C")]
    sites = [("1", i + 1, *alleles[i % len(alleles)]) for i in range(m)]
    prefix = plink_writer(tmp_path / "p", geno, sites=sites)
    chunk, infos = tavrel.BedChunkReader(prefix, fill_missing=False).next_chunk(m)
    ref = np.array([ord(s.ref_allele[0]) for s in infos], np.uint8)
    alt = np.array([ord(s.alt_allele[0]) for s in infos], np.uint8)
    want = alignment_select(chunk, ref, alt)
    np.testing.assert_array_equal(tavrel.geno_chunk_to_alignment_u8_siteinfo(chunk, infos), want)
    np.testing.assert_array_equal(
        tavrel.geno_chunk_to_alignment_u8_sites(chunk, [s.ref_allele for s in infos], [s.alt_allele for s in infos]),
        want)


def test_builder_shapes_and_errors():
    codes = np.frombuffer(b"ACG", np.uint8)
    assert tavrel.geno_chunk_to_alignment_u8(np.zeros((0, 4), F32), codes[:0], codes[:0]).shape == (4, 0)
    assert tavrel.geno_chunk_to_alignment_u8(np.zeros((3, 0), F32), codes, codes).shape == (0, 3)
    with pytest.raises(ValueError, match=r"^ref/alt length mismatch: expected 3, got 2/3$"):
        tavrel.geno_chunk_to_alignment_u8(np.zeros((3, 2), F32), codes[:2], codes)
    with pytest.raises(TypeError, match="argument 'geno'"):
        tavrel.geno_chunk_to_alignment_u8(np.zeros((3, 2)), codes, codes)
    with pytest.raises(TypeError, match="argument 'geno'"):
        tavrel.geno_chunk_to_alignment_u8(np.zeros((3, 2, 1), F32), codes, codes)
    with pytest.raises(TypeError, match="argument 'ref_codes'"):
        tavrel.geno_chunk_to_alignment_u8(np.zeros((3, 2), F32), np.zeros((3, 1), np.uint8), codes)


def test_sites_and_siteinfo_entries():
    geno = np.array([[0, 1, 2]], dtype=F32)
    out = tavrel.geno_chunk_to_alignment_u8_sites(geno, [" g"], ["t"])
    assert letters(out.T) == ["GKT"]
    out = tavrel.geno_chunk_to_alignment_u8_sites(np.zeros((3, 1), F32), ["AT", "<DEL>", ""], ["C", "C", "\t\n"])
    assert letters(out) == ["AAA"]  # A/C; N/C -> A/C; N/N -> A/G
    with pytest.raises(ValueError, match=r"^ref_alleles/alt_alleles length mismatch: 2/1$"):
        tavrel.geno_chunk_to_alignment_u8_sites(np.zeros((2, 1), F32), ["A", "C"], ["G"])
    with pytest.raises(ValueError, match=r"^ref/alt length mismatch: expected 2, got 1/1$"):
        tavrel.geno_chunk_to_alignment_u8_sites(np.zeros((2, 1), F32), ["A"], ["G"])
    with pytest.raises(TypeError, match="argument 'ref_alleles'"):
        tavrel.geno_chunk_to_alignment_u8_sites(np.zeros((1, 1), F32), "A", ["G"])
    infos = [tavrel.SiteInfo("1", 5, " g", "t"), tavrel.SiteInfo("1", 6, "AT", "<DEL>"),
             tavrel.SiteInfo("2", 1, "", "")]
    g3 = np.array([[0, 1, 2]] * 3, dtype=F32)
    np.testing.assert_array_equal(
        tavrel.geno_chunk_to_alignment_u8_siteinfo(g3, infos),
        tavrel.geno_chunk_to_alignment_u8_sites(g3, [" g", "AT", ""], ["t", "<DEL>", ""]))
    with pytest.raises(ValueError, match=r"^sites length mismatch: expected 3, got 2$"):
        tavrel.geno_chunk_to_alignment_u8_siteinfo(g3, infos[:2])


# ---- neighbour joining of a distance matrix ----------------------------------------------------------------------

def nj(dist, names=None, **kw):
    dist = np.asarray(dist, dtype=np.float64)
    if names is None:
        names = [f"T{k}" for k in range(dist.shape[0])]
    return tavrel.nj_newick_from_distance_matrix(dist, names, **kw)


def test_nj_small_examples():
    assert nj([[0, 2, 4], [2, 0, 4], [4, 4, 0]], ["A", "B", "C"]) == \
        "(C:1.5000000000,(A:1.0000000000,B:1.0000000000):1.5000000000);"
    assert nj([[0, 0.3], [0.3, 0]], ["A", "B"]) == "(A:0.1500000000,B:0.1500000000);"
    # All Q equal: the joins follow the index order of the tie rule.
    assert nj(np.zeros((4, 4)), list("abcd")) == \
        "((a:0.0000000000,b:0.0000000000):0.0000000000,(c:0.0000000000,d:0.0000000000):0.0000000000);"
    # A very unequal pair: the negative branch is written 0, the other keeps d - l of the unclamped l.
    d = np.array([[0, 1, 9, 9], [1, 0, 12, 12], [9, 12, 0, 2], [9, 12, 2, 0]], float)
    assert nj(d, list("ABCD")) == render_nj(nj_reference(d, list("ABCD")))


@pytest.mark.parametrize("dist, names, kw, message", [
    ([[0.0]], ["A"], {}, "need at least 2 samples to build a tree"),
    (np.zeros((2, 3)), ["A", "B"], {}, "distance matrix must be square, got 2x3"),
    (np.zeros((3, 3)), ["A", "B"], {}, "sample_ids length mismatch: got 2, expected 3"),
    (np.zeros((2, 2)), ["A", "B"], {"max_taxa": 0}, "max_taxa must be > 0"),
    (np.zeros((3, 3)), ["A", "B", "C"], {"max_taxa": 2}, "n_samples=3 exceeds max_taxa=2; distance-NJ is O(N^3)"),
    ([[0, 1, 2], [1, INF, 1], [2, 1, 0]], list("ABC"), {}, "distance matrix diagonal has NaN/Inf at (1,1)"),
    ([[0, NAN, 2], [-INF, 0, 1], [2, 1, 0]], list("ABC"), {},
     "distance matrix has NaN/Inf in both directions at (0, 1) and (1, 0)"),
    ([[0, 1.5e308], [1.7e308, 0]], list("AB"), {}, "distance matrix has invalid value after symmetrization at (0, 1)"),
    # Entries near 1e308 pass the preparation but overflow the row sums: no Q is finite.
    (np.full((5, 5), 8e307) - np.diag([8e307] * 5), list("ABCDE"), {}, "failed to build NJ tree: no valid pair found"),
    (np.triu(np.full((4, 4), 1e308), 1) + np.tril(np.full((4, 4), NAN), -1), list("ABCD"), {},
     "failed to build NJ tree: no valid pair found"),
])
def test_nj_preparation_errors(dist, names, kw, message):
    with pytest.raises(ValueError) as e:
        nj(dist, names, **kw)
    assert str(e.value) == message


def test_nj_preparation_cleaning_and_labels():
    # One-sided NaN takes the finite side; negatives and -0 become 0; finite diagonals are ignored.
    d = np.array([[5, NAN, 0.2], [0.3, -1, -0.0], [0.2, -0.4, 7]])
    clean = np.array([[0, 0.3, 0.2], [0.3, 0, 0], [0.2, 0, 0]])
    assert nj(d, list("ABC")) == nj(clean, list("ABC"))
    assert "-" not in nj(d, list("ABC"))
    assert nj(np.zeros((2, 2)), ["A", "B"], max_taxa=2) == "(A:0.0000000000,B:0.0000000000);"
    text = nj([[0, 1, 2, 3], [1, 0, 2, 3], [2, 2, 0, 3], [3, 3, 3, 0]], ["S 1", "O'Brien", "a:b", "Sample_1.a-b"])
    for label in ("'S 1'", "'O_Brien'", "'a:b'", "Sample_1.a-b"):
        assert label in text
    with pytest.raises(TypeError, match="argument 'sample_ids'"):
        nj(np.zeros((2, 2)), "AB")
    with pytest.raises(TypeError, match="argument 'dist'"):
        tavrel.nj_newick_from_distance_matrix(np.zeros((2, 2), np.float32), ["A", "B"])
    with pytest.raises(OverflowError):
        nj(np.zeros((2, 2)), ["A", "B"], max_taxa=-1)


def random_tree_distances(n, rng):
    """Path lengths between the leaves of a random binary tree with edge lengths in [0.05, 1], and its splits."""
    parent, length = {}, {}
    nodes = list(range(n))
    nxt = n
    while len(nodes) > 1:
        a, b = rng.choice(len(nodes), size=2, replace=False)
        x, y = nodes[a], nodes[b]
        for c in (x, y):
            parent[c] = nxt
            length[c] = float(rng.uniform(0.05, 1.0))
        nodes = [v for v in nodes if v not in (x, y)] + [nxt]
        nxt += 1

    def path(v):
        out = [v]
        while out[-1] in parent:
            out.append(parent[out[-1]])
        return out

    paths = [path(i) for i in range(n)]
    d = np.zeros((n, n))
    for i in range(n):
        up_i = {v: k for k, v in enumerate(paths[i])}
        for j in range(i + 1, n):
            k = next(k for k, v in enumerate(paths[j]) if v in up_i)
            lca = paths[j][k]
            d[i, j] = d[j, i] = sum(length[v] for v in paths[j][:k]) + sum(
                length[v] for v in paths[i][:up_i[lca]])
    return d


@pytest.mark.parametrize("n, seed", [(5, 1), (12, 2), (40, 3)])
def test_nj_recovers_additive_trees(n, seed):
    rng = np.random.default_rng(seed)
    d = random_tree_distances(n, rng)
    names = [f"T{k}" for k in range(n)]
    got = splits(nj(d, names), names)
    # The tree's own path lengths from our tree equal the input: compare the split sets via the reference's text.
    want = splits(render_nj(nj_reference(d, names)), names)
    assert got.keys() == want.keys()
    for s in got:
        assert abs(got[s] - want[s]) < 1e-9
    # Path lengths of the NJ tree reproduce the additive matrix.
    for i in range(n):
        for j in range(i + 1, n):
            between = sum(v for s, v in got.items() if (names[i] in s) != (names[j] in s))
            assert abs(between - d[i, j]) < 1e-9


@pytest.mark.parametrize("n, seed, levels", [(3, 4, 0), (9, 5, 0), (33, 6, 0), (90, 7, 0), (40, 8, 3), (60, 9, 2), (50, 10, -1)])
def test_nj_equals_python_reference_on_random_matrices(n, seed, levels):
    rng = np.random.default_rng(seed)
    x = rng.random((n, n))
    d = x + x.T
    if levels > 0:  # few distinct distances: many equal Q, decided by the tie rule
        d = np.floor(d * levels)
    elif levels < 0:  # distances over many orders of magnitude
        d = 10.0 ** (d * 6 - 6)
    np.fill_diagonal(d, 0)
    names = [f"T{k}" for k in range(n)]
    got = nj(d, names)
    want = render_nj(nj_reference(d, names))
    gs, ws = splits(got, names), splits(want, names)
    assert gs.keys() == ws.keys()
    assert max(abs(gs[s] - ws[s]) for s in gs) < 1e-9
    assert got == want


@pytest.mark.skipif(shutil.which("quicktree") is None, reason="quicktree is not installed")
@pytest.mark.parametrize("n, seed", [(8, 11), (25, 12), (60, 13)])
def test_nj_topology_equals_quicktree(tmp_path, n, seed):
    rng = np.random.default_rng(seed)
    x = rng.random((n, n))
    d = np.round(x + x.T, 6)
    np.fill_diagonal(d, 0)
    names = [f"T{k}" for k in range(n)]
    path = tmp_path / "m.phy"
    with open(path, "w") as f:
        f.write(f"{n}\n")
        for i in range(n):
            f.write(names[i] + " " + " ".join(f"{v:.6f}" for v in d[i]) + "\n")
    peer = subprocess.run(["quicktree", "-in", "m", "-out", "t", str(path)], capture_output=True, text=True,
                          env=peer_env(), check=True).stdout
    assert splits(nj(d, names), names).keys() == splits(peer, names).keys()
