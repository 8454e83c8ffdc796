"""Seeded genotype chunks (SimChunkGenerator), trait accumulation (SimTraitAccumulator, sim_trait_accumulate_i8_f32)
and the engine that does both (SimEngine), against a NumPy transcription of the streams (sim_reference.py)."""
import os
import shutil
import subprocess
import sys
import threading

import numpy as np
import pytest

import tavrel

sys.path.insert(0, os.path.dirname(__file__))
import sim_reference as ref  # noqa: E402

F32 = np.float32


def all_chunks(gen):
    rows, sites = [], []
    while (c := gen.next_chunk()) is not None:
        rows.append(c[0])
        sites.extend(c[1])
    return np.concatenate(rows), sites


# ---- known answers and the transcription -------------------------------------------------------------------

def test_known_answers():
    g, sites = tavrel.SimChunkGenerator(3, 8, seed=1).next_chunk()
    assert g.dtype == np.int8 and g.flags.c_contiguous and g.shape == (3, 8)
    assert g.tolist() == [[1, 0, 1, 2, 1, 1, 1, 0], [0, 0, 2, 0, 0, 1, 1, 2], [0, 0, 1, 0, 1, 1, 0, 1]]
    assert [(s.chrom, s.pos, s.ref_allele, s.alt_allele) for s in sites] == [("1", i, "A", "T") for i in range(3)]
    assert all(type(s) is tavrel.SiteInfo for s in sites)
    g, _ = tavrel.SimChunkGenerator(2, 8, seed=7, sire_idx=[0], dam_idx=[1], child_groups=[[2], [3]]).next_chunk()
    assert g.tolist() == [[1, 0, 0, 1, 0, 1, 1, 1], [0] * 8]
    y = np.zeros(5, dtype=F32)
    tavrel.SimTraitAccumulator(seed=1, beta_sd=1.0).accumulate_chunk(y, np.eye(5, dtype=np.int8))
    assert y.tolist() == [0.6122645735740662, -0.09995375573635101, -0.2430625557899475, -0.6281098127365112,
                          -1.6225396394729614]


CASES = {
    "unrelated": dict(nsnp=40, nidv=37, seed=3),
    "families": dict(nsnp=30, nidv=20, seed=11, sire_idx=[0, 4], dam_idx=[1, 5], child_groups=[[2, 6], [3, 7]]),
    "families_homo": dict(nsnp=30, nidv=14, seed=5, homo=True, sire_idx=[0, 4], dam_idx=[1, 5],
                          child_groups=[[2, 6], [3, 7]]),
    "unrelated_list": dict(nsnp=25, nidv=12, seed=2, sire_idx=[0], dam_idx=[1], child_groups=[[2]],
                           unrelated_idx=[11, 5, 3, 9]),
    "repeated_sire": dict(nsnp=25, nidv=10, seed=4, sire_idx=[0, 0], dam_idx=[1, 2], child_groups=[[3, 4]]),
    "sire_is_dam": dict(nsnp=25, nidv=6, seed=9, sire_idx=[0], dam_idx=[0], child_groups=[[1], [2]]),
    "family_in_default_range": dict(nsnp=20, nidv=9, seed=6, sire_idx=[7], dam_idx=[8], child_groups=[[2]],
                                    maf_low=0.3, maf_high=0.5),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_equals_transcription_for_every_chunk_size(name):
    kw = CASES[name]
    want, _ = ref.generate(**kw)
    for chunk_size in (1, 2, 7, 10_000):
        got, sites = all_chunks(tavrel.SimChunkGenerator(chunk_size=chunk_size, **kw))
        np.testing.assert_array_equal(got, want, err_msg=f"{name} chunk_size={chunk_size}")
        assert [s.pos for s in sites] == list(range(kw["nsnp"]))
    if "unrelated_idx" in kw:
        named = set(kw["unrelated_idx"]) | {0, 1, 2}
        assert not want[:, [j for j in range(kw["nidv"]) if j not in named]].any()


def test_chunk_sequence_and_cursor():
    gen = tavrel.SimChunkGenerator(5, 4, chunk_size=2)
    assert (gen.n_snps, gen.n_samples, gen.generated_snps) == (5, 4, 0)
    seen = []
    while (c := gen.next_chunk()) is not None:
        seen.append((c[0].shape[0], gen.generated_snps))
    assert seen == [(2, 2), (2, 4), (1, 5)]
    assert gen.next_chunk() is None and gen.generated_snps == 5


def test_threads_do_not_change_results(python_subprocess):
    code = """
        import hashlib, numpy as np, tavrel
        eng = tavrel.SimEngine(3000, 700, chunk_size=999, seed=8, beta_seed=3, beta_sd=0.7,
                               sire_idx=list(range(0, 40, 4)), dam_idx=list(range(1, 40, 4)),
                               child_groups=[list(range(2, 40, 4)), list(range(3, 40, 4))])
        y = np.zeros(700, dtype=np.float32)
        h = hashlib.sha256()
        while (c := eng.next_chunk(y)) is not None:
            h.update(c[0].tobytes())
        h.update(y.tobytes())
        print(h.hexdigest())
    """
    outs = {python_subprocess(code, env={"TAVREL_NUM_THREADS": str(t)}).stdout for t in (1, 8)}
    assert len(outs) == 1


# ---- distributions ------------------------------------------------------------------------------------------

NSNP, NIDV = 20_000, 200


def allele_stats(g):
    p = g.mean(axis=1) / 2
    het = (g == 1).mean(axis=1)
    return p, het


def test_unrelated_hardy_weinberg():
    g = tavrel.SimChunkGenerator(NSNP, NIDV, seed=21).next_chunk()[0]
    assert set(np.unique(g)) <= {0, 1, 2}
    p, het = allele_stats(g)
    expected_het = 2 * p * (1 - p)
    f = 1 - het.sum() / expected_het.sum()
    assert abs(f) < 0.005


def read_plink_dosages(prefix, n):
    raw = np.fromfile(prefix + ".bed", dtype=np.uint8)[3:]
    bps = (n + 3) // 4
    codes = np.stack([(raw.reshape(-1, bps) >> s) & 3 for s in (0, 2, 4, 6)], axis=-1).reshape(-1, 4 * bps)[:, :n]
    return np.array([0, -9, 1, 2], dtype=np.int8)[codes]


@pytest.mark.skipif(shutil.which("plink1.9") is None, reason="plink1.9 not installed")
def test_frequencies_follow_plink_simulation(tmp_path):
    scipy_stats = pytest.importorskip("scipy.stats")
    (tmp_path / "sim.txt").write_text(f"{NSNP} qt 0.02 0.45 0 0\n")
    subprocess.run(["plink1.9", "--simulate-qt", str(tmp_path / "sim.txt"), "--simulate-n", str(NIDV),
                    "--make-bed", "--seed", "5", "--out", str(tmp_path / "pl")], check=True, capture_output=True)
    theirs = read_plink_dosages(str(tmp_path / "pl"), NIDV)
    theirs = theirs[(theirs >= 0).all(axis=1)]
    ours = tavrel.SimChunkGenerator(NSNP, NIDV, seed=22).next_chunk()[0]
    for a, b in zip(allele_stats(ours), allele_stats(theirs)):
        fold = lambda v: np.minimum(v, 1 - v)  # noqa: E731 (PLINK may count either allele)
        assert scipy_stats.ks_2samp(fold(a), fold(b)).pvalue > 1e-3


def family_args(n_pairs, k, homo):
    width = k + 2
    return dict(sire_idx=[width * i for i in range(n_pairs)], dam_idx=[width * i + 1 for i in range(n_pairs)],
                child_groups=[[width * i + 2 + c for i in range(n_pairs)] for c in range(k)], homo=homo)


def test_children_are_mendelian():
    n_pairs, k = 40, 3
    fa = family_args(n_pairs, k, False)
    g = tavrel.SimChunkGenerator(NSNP, n_pairs * (k + 2) + 10, seed=31, **fa).next_chunk()[0]
    sire, dam = g[:, fa["sire_idx"]], g[:, fa["dam_idx"]]
    kids = np.stack([g[:, grp] for grp in fa["child_groups"]])
    # One counted allele from each parent: a homozygous 2 parent always passes one, a 0 parent never.
    lo = (sire == 2).astype(int) + (dam == 2).astype(int)
    hi = (sire >= 1).astype(int) + (dam >= 1).astype(int)
    assert ((kids >= lo) & (kids <= hi)).all()
    # Transmission from a heterozygous sire with a homozygous 0 dam is 1/2.
    mask = (sire == 1) & (dam == 0)
    rate = kids[:, mask].mean()
    n = kids[:, mask].size
    assert abs(rate - 0.5) < 4 * np.sqrt(0.25 / n)


def test_homozygous_children_copy_a_parent():
    n_pairs, k = 30, 2
    fa = family_args(n_pairs, k, True)
    g = tavrel.SimChunkGenerator(5000, n_pairs * (k + 2) + 20, seed=41, **fa).next_chunk()[0]
    assert set(np.unique(g)) <= {0, 2}
    sire, dam = g[:, fa["sire_idx"]], g[:, fa["dam_idx"]]
    for grp in fa["child_groups"]:
        kid = g[:, grp]
        assert ((kid == sire) | (kid == dam)).all()
        differ = sire != dam
        assert abs((kid[differ] == sire[differ]).mean() - 0.5) < 0.03


# ---- accumulation ---------------------------------------------------------------------------------------------

def test_accumulation_equals_float32_loop_for_any_layout():
    rng = np.random.default_rng(1)
    g = rng.integers(-128, 128, size=(37, 900), dtype=np.int8)
    beta = rng.normal(size=37).astype(F32)
    y0 = rng.normal(size=900).astype(F32)
    want = ref.accumulate(y0, g, beta)
    for view in (g, np.asfortranarray(g)):
        y = y0.copy()
        tavrel.sim_trait_accumulate_i8_f32(y, view, beta)
        np.testing.assert_array_equal(y, want)
    big = np.zeros((74, 1800), dtype=np.int8)
    big[::2, ::2] = g
    y = y0.copy()
    tavrel.sim_trait_accumulate_i8_f32(y, big[::2, ::2], beta)
    np.testing.assert_array_equal(y, want)
    # A strided beta longer than m is cut to m; a contiguous one must have exactly m values.
    long_beta = np.zeros(2 * 37 + 2, dtype=F32)
    long_beta[::2][:37] = beta
    y = y0.copy()
    tavrel.sim_trait_accumulate_i8_f32(y, g, long_beta[::2])
    np.testing.assert_array_equal(y, want)
    with pytest.raises(ValueError, match=r"^beta length mismatch: got 38, expected 37$"):
        tavrel.sim_trait_accumulate_i8_f32(y, g, np.zeros(38, dtype=F32))
    with pytest.raises(ValueError, match=r"^beta copy layout error: start=0, total=37, raw_len=10$"):
        tavrel.sim_trait_accumulate_i8_f32(y, g, np.zeros(20, dtype=F32)[::2])


def test_accumulator_draws_and_layouts():
    rng = np.random.default_rng(2)
    g = rng.integers(0, 3, size=(6, 50), dtype=np.int8)
    y0 = rng.normal(size=50).astype(F32)
    # Two chunks of 3 pair their draws per chunk; one chunk of 6 pairs them across.
    three = ref.effects([3, 3], 0.5, seed=9)
    six = ref.effects([6], 0.5, seed=9)[0]
    acc = tavrel.SimTraitAccumulator(9, 0.5)
    y = y0.copy()
    acc.accumulate_chunk(y, g[:3])
    acc.accumulate_chunk(y, np.asfortranarray(g[3:]))
    np.testing.assert_array_equal(y, ref.accumulate(ref.accumulate(y0, g[:3], three[0]), g[3:], three[1]))
    y = y0.copy()
    tavrel.SimTraitAccumulator(9, 0.5).accumulate_chunk(y, g)
    np.testing.assert_array_equal(y, ref.accumulate(y0, g, six))
    assert not np.array_equal(np.concatenate(three), six)


def test_accumulator_setters_and_stream():
    g = np.eye(4, dtype=np.int8)
    acc = tavrel.SimTraitAccumulator(seed=3)
    assert acc.beta_sd == 0.0
    y = np.ones(4, dtype=F32)
    acc.accumulate_chunk(y, g)
    assert y.tolist() == [1.0] * 4  # beta_sd 0: nothing drawn
    acc.set_beta_sd(0.5)
    y = np.zeros(4, dtype=F32)
    acc.accumulate_chunk(y, g)
    np.testing.assert_array_equal(y, ref.effects([4], 0.5, seed=3)[0])
    acc.reset_seed(3)
    y2 = np.zeros(4, dtype=F32)
    acc.accumulate_chunk(y2, g)
    np.testing.assert_array_equal(y2, y)
    acc.set_beta_sd(-0.0)
    for bad in (-1.0, float("inf"), float("nan")):
        with pytest.raises(ValueError, match=r"^beta_sd must be finite and >= 0$"):
            acc.set_beta_sd(bad)
        with pytest.raises(ValueError, match=r"^beta_sd must be finite and >= 0$"):
            tavrel.SimTraitAccumulator(beta_sd=bad)
    assert acc.beta_sd == 0.0
    acc.set_beta_sd(0.4)
    assert acc.beta_sd == float(F32(0.4))


@pytest.mark.parametrize("call", ["method", "function"])
def test_accumulation_y_guards(call):
    acc = tavrel.SimTraitAccumulator(beta_sd=1.0)

    def run(y, g):
        if call == "method":
            acc.accumulate_chunk(y, g)
        else:
            tavrel.sim_trait_accumulate_i8_f32(y, g, np.ones(g.shape[0], dtype=F32))

    with pytest.raises(ValueError, match=r"^y length mismatch: got 5, expected 4$"):
        run(np.zeros(5, dtype=F32), np.zeros((0, 4), dtype=np.int8))
    with pytest.raises(ValueError, match=r"^y must be contiguous float32 1D$"):
        run(np.zeros(8, dtype=F32)[::-2], np.zeros((2, 4), dtype=np.int8))
    y = np.ones(4, dtype=F32)
    run(y, np.zeros((0, 4), dtype=np.int8))
    assert y.tolist() == [1.0] * 4
    with pytest.raises(TypeError, match="y"):
        run(np.zeros(4, dtype=np.float64), np.zeros((1, 4), dtype=np.int8))
    with pytest.raises(TypeError, match="g"):
        run(np.zeros(4, dtype=F32), np.zeros((1, 4), dtype=np.uint8))


# ---- engine -----------------------------------------------------------------------------------------------------

def test_engine_equals_generator_and_accumulator():
    kw = dict(nsnp=7, nidv=30, chunk_size=3, seed=12, sire_idx=[0, 1], dam_idx=[2, 3], child_groups=[[4, 5]])
    eng = tavrel.SimEngine(beta_seed=5, beta_sd=0.8, **kw)
    gen = tavrel.SimChunkGenerator(**kw)
    y = np.zeros(30, dtype=F32)
    want_y = y.copy()
    betas = ref.effects([3, 3, 1], 0.8, seed=5)
    for b in betas:
        g, sites = eng.next_chunk(y)
        g2, sites2 = gen.next_chunk()
        np.testing.assert_array_equal(g, g2)
        assert [s.pos for s in sites] == [s.pos for s in sites2]
        want_y = ref.accumulate(want_y, g, b)
    np.testing.assert_array_equal(y, want_y)
    # 7 rows in chunks of 3: r0cos, r0sin, r1cos | r2cos, r2sin, r3cos | r4cos against one draw of all seven.
    one = ref.effects([7], 0.8, seed=5)[0]
    assert betas[0][:2].tolist() == one[:2].tolist() and betas[1][0] != one[3]
    assert eng.next_chunk(np.zeros(11, dtype=F32)) is None  # exhausted: y not examined


def test_engine_guards_and_setters():
    eng = tavrel.SimEngine(10, 10, chunk_size=4)
    with pytest.raises(ValueError, match=r"^y length mismatch: got 11, expected 10$"):
        eng.next_chunk(np.zeros(11, dtype=F32))
    with pytest.raises(ValueError, match=r"^y must be contiguous float32 1D$"):
        eng.next_chunk(np.zeros(20, dtype=F32)[::2])
    assert eng.generated_snps == 0
    y = np.ones(10, dtype=F32)
    eng.next_chunk(y)
    assert y.tolist() == [1.0] * 10  # beta_sd 0
    eng.set_beta_sd(0.4)
    g, _ = eng.next_chunk(y)
    np.testing.assert_array_equal(y, ref.accumulate(np.ones(10, dtype=F32), g, ref.effects([4], 0.4, seed=1)[0]))
    eng.reset_beta_seed(1)
    y2 = np.ones(10, dtype=F32)
    g3, _ = eng.next_chunk(y2)
    assert eng.generated_snps == 10
    np.testing.assert_array_equal(y2, ref.accumulate(np.ones(10, dtype=F32), g3, ref.effects([2], 0.4, seed=1)[0]))
    with pytest.raises(ValueError, match=r"^beta_sd must be finite and >= 0$"):
        eng.set_beta_sd(float("nan"))
    with pytest.raises(ValueError, match=r"^beta_sd must be finite and >= 0$"):
        tavrel.SimEngine(3, 3, beta_sd=-1.0)
    with pytest.raises(ValueError, match=r"^nsnp and nidv must be > 0$"):
        tavrel.SimEngine(0, 3, beta_sd=-1.0)  # generator checks come first


BAD_CONSTRUCTIONS = [
    (dict(nsnp=0, nidv=1), "nsnp and nidv must be > 0"),
    (dict(nsnp=1, nidv=1, chunk_size=0), "chunk_size must be > 0"),
    (dict(nsnp=1, nidv=1, maf_low=0.0), "maf bounds must satisfy 0 < maf_low < maf_high <= 0.5"),
    (dict(nsnp=1, nidv=1, maf_low=0.3, maf_high=0.3), "maf bounds must satisfy 0 < maf_low < maf_high <= 0.5"),
    (dict(nsnp=1, nidv=1, maf_high=float("nan")), "maf bounds must satisfy 0 < maf_low < maf_high <= 0.5"),
    (dict(nsnp=1, nidv=1, maf_high=0.51), "maf bounds must satisfy 0 < maf_low < maf_high <= 0.5"),
    (dict(nsnp=1, nidv=4, sire_idx=[0], dam_idx=[]), "sire_idx and dam_idx length mismatch"),
    (dict(nsnp=1, nidv=4, sire_idx=[0, 7, 9], dam_idx=[1, 1, 1]), "sire index out of range: 7 >= 4"),
    (dict(nsnp=1, nidv=4, sire_idx=[0], dam_idx=[4]), "dam index out of range: 4 >= 4"),
    (dict(nsnp=1, nidv=4, child_groups=[[1, 2, 3]]), "child_groups[0] length mismatch: got 3, expected 0"),
    (dict(nsnp=1, nidv=4, sire_idx=[0], dam_idx=[1], child_groups=[[2], [5]]), "child index out of range: 5 >= 4"),
    (dict(nsnp=1, nidv=4, unrelated_idx=[3, 8, 9]), "unrelated index out of range: 8 >= 4"),
]


@pytest.mark.parametrize("kw,msg", BAD_CONSTRUCTIONS)
def test_constructor_messages(kw, msg):
    for cls in (tavrel.SimChunkGenerator, tavrel.SimEngine):
        with pytest.raises(ValueError) as e:
            cls(**kw)
        assert str(e.value) == msg


def test_binding_and_signatures():
    assert tavrel.SimChunkGenerator(1, 1, maf_high=0.5).n_snps == 1
    with pytest.raises(TypeError, match="sire_idx"):
        tavrel.SimChunkGenerator(2, 2, sire_idx="01", dam_idx="01")
    with pytest.raises(TypeError, match="sire_idx"):
        tavrel.SimChunkGenerator(2, 2, sire_idx=None)
    with pytest.raises(OverflowError):
        tavrel.SimChunkGenerator(-1, 2)
    assert tavrel.SimChunkGenerator.__text_signature__ == (
        "(nsnp, nidv, chunk_size=50000, maf_low=0.02, maf_high=0.45, seed=1, homo=False, sire_idx=..., "
        "dam_idx=..., child_groups=..., unrelated_idx=...)")
    assert tavrel.SimEngine.__text_signature__.endswith("unrelated_idx=..., beta_seed=1, beta_sd=0.0)")
    assert tavrel.SimTraitAccumulator.__text_signature__ == "(seed=1, beta_sd=0.0)"
    assert tavrel.SimEngine.next_chunk.__text_signature__ == "($self, y)"
    assert tavrel.SimChunkGenerator.next_chunk.__text_signature__ == "($self)"
    assert tavrel.sim_trait_accumulate_i8_f32.__text_signature__ == "(y, g, beta)"


def test_chunk_that_cannot_exist_raises_memory_error():
    gen = tavrel.SimChunkGenerator(2**40, 2**40, chunk_size=2**40)
    with pytest.raises(MemoryError):
        gen.next_chunk()
    assert gen.generated_snps == 0


def test_borrow_flags_while_generating():
    gen = tavrel.SimChunkGenerator(16000, 8000, chunk_size=8000)
    shared, exclusive, done = [], [], threading.Event()

    def worker():
        gen.next_chunk()
        done.set()

    t = threading.Thread(target=worker)
    t.start()
    while not done.is_set():
        try:
            gen.generated_snps
        except RuntimeError as e:
            shared.append(str(e))
            try:
                gen.next_chunk()
            except RuntimeError as e2:
                exclusive.append(str(e2))
    t.join()
    assert shared and set(shared) == {"Already mutably borrowed"}
    assert set(exclusive) <= {"Already borrowed"}
    assert gen.generated_snps in (8000, 16000)
