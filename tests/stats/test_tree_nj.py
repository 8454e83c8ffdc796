"""Neighbour-joining trees of alignments: the exact join against Python and quicktree, the faster forms against the
exact tree, BIONJ against a Python BIONJ, options, settings, profile lines and thread independence."""
import re
import shutil
import subprocess

import numpy as np
import pytest

import tavrel
from tests.conftest import peer_env
from tree_reference import (bionj_reference, jc_matrix, nj_reference, parse_newick, render_nj, splits,
                            variance_matrix)

FORMS = ["exact", "bionj", "bionj-dist", "bionj-jc", "bionj-binom", "bionj-auto", "top-hits", "rapidnj", "lt-lazyq",
         "rapid-core"]
RAPID_ENV = ["TAVREL_RAPID_CORE_MODE", "TAVREL_RAPID_CORE_PROFILE", "TAVREL_RAPID_CORE_ROW_K",
             "TAVREL_RAPID_VERIFY_EVERY", "TAVREL_RAPID_ACCURATE_RECHECK_FULLSCAN", "TAVREL_RAPID_HYBRID_REPLAY_ROWS",
             "TAVREL_RAPID_POP_MULT", "TAVREL_RAPID_UNREFRESHED", "TAVREL_LT_LAZYQ_REFINE_EVERY",
             "TAVREL_BIONJ_VAR_MODE", "TAVREL_BIONJ_PROFILE"]


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in RAPID_ENV:
        monkeypatch.delenv(name, raising=False)


def simulate(n, sites, seed, noise=False):
    """Sequences evolved down a random binary tree (each edge its own mutation rate); with noise, lower case, N,
    U, gaps and IUPAC codes sprinkled in."""
    rng = np.random.default_rng(seed)
    stack, leaves = [(rng.integers(0, 4, sites), n)], []
    while stack:
        seq, k = stack.pop()
        if k == 1:
            leaves.append(seq)
            continue
        a = int(rng.integers(1, k))
        for part in (a, k - a):
            child = seq.copy()
            hit = rng.random(sites) < rng.uniform(0.005, 0.08)
            child[hit] = rng.integers(0, 4, int(hit.sum()))
            stack.append((child, part))
    aln = np.frombuffer(b"ACGT", np.uint8)[np.array(leaves)].copy()
    if noise:
        lower = rng.random(aln.shape) < 0.1
        aln[lower] += 32
        junk = rng.random(aln.shape) < 0.05
        aln[junk] = rng.choice(np.frombuffer(b"NURYMKSW-n", np.uint8), int(junk.sum()))
    return aln


def names_of(n):
    return [f"s{k}" for k in range(n)]


def build(aln, form="exact", **kw):
    return tavrel.nj_newick_from_alignment_u8(aln, names_of(aln.shape[0]), nj_approx=form, **kw)


def assert_same_tree(got, want, names, tol=1e-9):
    gs, ws = splits(got, names), splits(want, names)
    assert gs.keys() == ws.keys()
    assert max(abs(gs[s] - ws[s]) for s in gs) < tol


# ---- exact ----------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("n, seed", [(40, 1), (200, 2)])
def test_exact_equals_python_nj_and_quicktree(tmp_path, n, seed):
    aln = simulate(n, 2000, seed, noise=True)
    names = names_of(n)
    got = build(aln)
    d = jc_matrix(aln)
    want = render_nj(nj_reference(d, names))
    assert_same_tree(got, want, names)
    if shutil.which("quicktree"):
        path = tmp_path / "m.phy"
        with open(path, "w") as f:
            f.write(f"{n}\n")
            for i in range(n):
                f.write(names[i] + " " + " ".join(f"{v:.12f}" for v in d[i]) + "\n")
        peer = subprocess.run(["quicktree", "-in", "m", "-out", "t", str(path)], capture_output=True, text=True,
                              env=peer_env(), check=True).stdout
        assert splits(got, names).keys() == splits(peer, names).keys()


def test_exact_small_cases():
    far = np.array([list(b"AAAA"), list(b"CCCC")], np.uint8)
    same = np.array([list(b"ACGT"), list(b"acgt")], np.uint8)
    assert tavrel.nj_newick_from_alignment_u8(far, ["a", "b"]) == "(a:10.2537708458,b:10.2537708458);"
    assert tavrel.nj_newick_from_alignment_u8(same, ["a", "b"]) == "(a:0.0000000000,b:0.0000000000);"
    # the new node of the one join comes last in the active list, so the remaining leaf is the left child
    three = np.array([list(b"AAAAAAAAAA"), list(b"AAAAAAAAAC"), list(b"CCCCCAAAAA")], np.uint8)
    text = tavrel.nj_newick_from_alignment_u8(three, ["a", "b", "c"], min_overlap=0)
    assert re.match(r"^\([abc]:[0-9.]+,\([abc]:[0-9.]+,[abc]:[0-9.]+\):[0-9.]+\);$", text)
    assert tavrel.nj_newick_from_alignment_u8(three, ["x y", "it's", "c"]).count("'") == 4


def test_exact_on_genotype_panel(tmp_path, plink_writer):
    # a structured panel written as PLINK, read back, turned into an alignment
    rng = np.random.default_rng(5)
    n, m = 60, 1500
    base = rng.uniform(0.05, 0.95, m)
    pops = np.clip(base + rng.normal(0, 0.15, (3, m)), 0.01, 0.99)
    geno = np.vstack([rng.binomial(2, pops[k % 3]) for k in range(n)]).T.astype(np.float32)
    geno[rng.random(geno.shape) < 0.02] = -9
    prefix = plink_writer(tmp_path / "p", geno, sites=[("1", i + 1, "A", "G") for i in range(m)])
    chunk, infos = tavrel.BedChunkReader(prefix, fill_missing=False).next_chunk(m)
    aln = tavrel.geno_chunk_to_alignment_u8_siteinfo(chunk, infos)
    names = names_of(n)
    assert_same_tree(build(aln), render_nj(nj_reference(jc_matrix(aln), names)), names)


# ---- options --------------------------------------------------------------------------------------------------

def test_options_and_messages():
    aln = simulate(6, 50, 3)
    names = names_of(6)
    want = build(aln)
    for form in ["EXACT", "Top-Hits", "rapid_nj", "BIONJ_Auto", "NNC-LAZYQ", "Rapid-LT-Core"]:
        assert build(aln, form).endswith(";")
    assert build(aln, "EXACT") == want
    assert build(aln, "bionj", top_hits_k=0).endswith(";")
    assert build(aln, "top-hits", top_hits_k=2**64 - 1) == build(aln, "top-hits", top_hits_k=6)
    cases = [
        (dict(nj_approx=" exact"), "invalid nj_approx=' exact' (expected 'exact', 'bionj', 'bionj-dist', 'bionj-jc', "
                                   "'bionj-binom', 'bionj-auto', 'top-hits', 'rapidnj', 'lt-lazyq', or 'rapid-core')"),
        (dict(nj_approx="Top-Hits", top_hits_k=0), "top_hits_k must be > 0 when nj_approx='top-hits'"),
        (dict(max_taxa=0), "max_taxa must be > 0"),
        (dict(max_taxa=5), "n_samples=6 exceeds max_taxa=5; NJ in phase-1 is O(N^3)"),
    ]
    for kw, msg in cases:
        with pytest.raises(ValueError) as e:
            tavrel.nj_newick_from_alignment_u8(aln, names, **kw)
        assert str(e.value) == msg
    for a, nm, msg in [(aln[:1], names[:1], "need at least 2 samples to build a tree"),
                       (aln[:, :0], names, "alignment has zero sites"),
                       (aln, names[:4], "sample_ids length mismatch: got 4, expected 6")]:
        with pytest.raises(ValueError, match="^" + msg.replace("(", r"\(") + "$"):
            tavrel.nj_newick_from_alignment_u8(a, nm)
    with pytest.raises(ValueError, match="^failed to create thread pool: "):
        tavrel.nj_newick_from_alignment_u8(aln, names, threads=2**40)
    assert build(aln, min_overlap=0) == build(aln, min_overlap=1)
    assert build(np.asfortranarray(aln)) == want


# ---- the faster forms -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("n, seed", [(100, 11), (300, 12)])
def test_faster_forms_give_the_exact_tree_when_told(monkeypatch, n, seed):
    aln = simulate(n, 5000, seed)
    names = names_of(n)
    exact = build(aln)
    assert_same_tree(build(aln, "top-hits", top_hits_k=n), exact, names)
    assert_same_tree(build(aln, "rapidnj"), exact, names)
    monkeypatch.setenv("TAVREL_LT_LAZYQ_REFINE_EVERY", "1")
    assert_same_tree(build(aln, "lt-lazyq"), exact, names)
    monkeypatch.setenv("TAVREL_RAPID_VERIFY_EVERY", "1")
    assert_same_tree(build(aln, "rapid-core"), exact, names)


@pytest.mark.parametrize("mode", ["fast", "accurate", "lowmem", "hybrid"])
def test_every_form_returns_every_leaf(monkeypatch, mode):
    monkeypatch.setenv("TAVREL_RAPID_CORE_MODE", mode)
    for n in [2, 3, 4, 5, 9, 33, 120, 300]:
        aln = simulate(n, 300, n)
        names = names_of(n)
        forms = ["rapid-core"] if mode != "fast" else FORMS
        for form in forms:
            text = build(aln, form, top_hits_k=8)
            children, _, label = parse_newick(text)
            assert sorted(label[v] for v in range(len(label)) if not children[v]) == sorted(names), (form, n)


def test_thread_counts_give_the_same_string(monkeypatch):
    aln = simulate(150, 400, 21, noise=True)
    aln[3] = ord("N")  # a taxon without bases: distances of 1.0 to everything
    for form in FORMS:
        texts = {build(aln, form, threads=t, top_hits_k=8) for t in (1, 2, 8)}
        assert len(texts) == 1, form
    for mode in ["accurate", "lowmem", "hybrid"]:
        monkeypatch.setenv("TAVREL_RAPID_CORE_MODE", mode)
        assert len({build(aln, "rapid-core", threads=t) for t in (1, 2, 8)}) == 1, mode


# ---- BIONJ ----------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("mode", ["binom", "dist", "jc"])
def test_bionj_equals_python_bionj(mode):
    aln = simulate(30, 600, 31, noise=True)
    names = names_of(30)
    nodes, _ = bionj_reference(jc_matrix(aln), variance_matrix(aln, mode), names)
    assert_same_tree(build(aln, "bionj-" + mode), render_nj(nodes), names)


def test_bionj_auto_settings_and_profile(monkeypatch, capfd):
    aln = simulate(25, 500, 32, noise=True)
    names = names_of(25)
    lengths = {}
    for mode in ["dist", "jc"]:
        _, lengths[mode] = bionj_reference(jc_matrix(aln), variance_matrix(aln, mode), names)
    keep = "jc" if lengths["jc"] < lengths["dist"] else "dist"
    assert build(aln, "bionj-auto") == build(aln, "bionj-" + keep)
    same = np.array([list(b"ACGTAC"), list(b"ACGTAC"), list(b"ACGTAC")], np.uint8)
    assert build(same, "bionj-auto") == build(same, "bionj-dist")
    for value, form in [(" JC69 ", "bionj-jc"), ("", "bionj-jc"), (None, "bionj-dist"), ("binom", "bionj-binom")]:
        if value is None:
            monkeypatch.delenv("TAVREL_BIONJ_VAR_MODE", raising=False)
        else:
            monkeypatch.setenv("TAVREL_BIONJ_VAR_MODE", value)
        assert build(aln, "bionj") == build(aln, form), value
    monkeypatch.setenv("TAVREL_BIONJ_VAR_MODE", "bogus")
    with pytest.raises(ValueError, match=r"^invalid TAVREL_BIONJ_VAR_MODE='bogus' \(expected one of: jc, dist, "
                                         r"binom, auto\)$"):
        build(aln, "bionj")
    monkeypatch.setenv("TAVREL_BIONJ_VAR_MODE", "auto")
    monkeypatch.setenv("TAVREL_BIONJ_PROFILE", "1")
    capfd.readouterr()
    build(aln, "bionj")
    build(aln, "bionj-dist")
    err = capfd.readouterr().err.splitlines()
    assert err == [f"bionj auto candidate: var_mode=dist, tree_len={lengths['dist']:.6f}",
                   f"bionj auto candidate: var_mode=jc, tree_len={lengths['jc']:.6f}",
                   f"bionj auto selected: var_mode={keep}, tree_len={lengths[keep]:.6f}",
                   f"bionj run: var_mode=dist, tree_len={lengths['dist']:.6f}"]


# ---- rapid-core settings and profile --------------------------------------------------------------------------

def core_profile(monkeypatch, capfd, aln, **env):
    monkeypatch.setenv("TAVREL_RAPID_CORE_PROFILE", "1")
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    capfd.readouterr()
    text = build(aln, "rapid-core")
    lines = capfd.readouterr().err.splitlines()
    for k in env:
        monkeypatch.delenv(k)
    assert len(lines) == 1
    head, rest = lines[0].split(": ", 1)
    assert head == "rapid-core profile"
    fields = dict(f.split("=") for f in rest.split(", "))
    assert len(rest.split(", ")) == 30
    return text, lines[0], fields


def test_rapid_core_profile_and_settings(monkeypatch, capfd):
    aln = simulate(200, 600, 41)
    text, line, fields = core_profile(monkeypatch, capfd, aln)
    assert line.startswith("rapid-core profile: mode=fast, row_k=64, pop_mult=4, min_refresh=16, batch_rows=8, "
                           "new_window=0, extra_cap=0, strict_steps=2, chain_steps=8, row_builds=")
    assert int(fields["eval_calls"]) > 0 and int(fields["heap_pops"]) > 0
    for env in [dict(TAVREL_RAPID_ACCURATE_RECHECK_FULLSCAN="1"), dict(TAVREL_RAPID_HYBRID_REPLAY_ROWS="64")]:
        assert core_profile(monkeypatch, capfd, aln, **env)[:2] == (text, line)
    _, line, fields = core_profile(monkeypatch, capfd, aln, TAVREL_RAPID_CORE_MODE=" Accurate ")
    assert line.startswith("rapid-core profile: mode=accurate, row_k=128, pop_mult=8, min_refresh=32,")
    assert int(fields["mode_fullscan"]) >= 12
    assert core_profile(monkeypatch, capfd, aln, TAVREL_RAPID_CORE_MODE="bogus")[2]["mode"] == "fast"
    assert core_profile(monkeypatch, capfd, aln, TAVREL_RAPID_CORE_ROW_K="3")[2]["row_k"] == "8"
    fields = core_profile(monkeypatch, capfd, aln, TAVREL_RAPID_CORE_ROW_K="200", TAVREL_RAPID_POP_MULT="+12")[2]
    assert (fields["row_k"], fields["pop_mult"]) == ("200", "12")
    assert core_profile(monkeypatch, capfd, aln, TAVREL_RAPID_POP_MULT="0")[2]["pop_mult"] == "1"
    assert core_profile(monkeypatch, capfd, aln, TAVREL_RAPID_POP_MULT="-3")[2]["pop_mult"] == "4"
    _, _, fields = core_profile(monkeypatch, capfd, aln, TAVREL_RAPID_VERIFY_EVERY="1")
    assert int(fields["mode_fullscan"]) == 198 and fields["strict_rechecks"] == "0"
    for mode in ["lowmem", "hybrid"]:
        fields = core_profile(monkeypatch, capfd, aln, TAVREL_RAPID_CORE_MODE=mode)[2]
        assert int(fields["hybrid_replays"]) > 0, mode
    # a failed call prints nothing
    monkeypatch.setenv("TAVREL_RAPID_CORE_PROFILE", "1")
    capfd.readouterr()
    with pytest.raises(ValueError):
        build(aln, "rapid-core", max_taxa=5)
    assert capfd.readouterr().err == ""
