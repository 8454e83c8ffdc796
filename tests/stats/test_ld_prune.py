"""bed_packed_ld_prune_maf_priority and packed_prune_kernel_stats: the window and MAF-priority rules on small
examples, a NumPy replay of the block worker on simulated LD blocks with missing calls, invariance to threads, layout
and kernel, and plink2 --indep-pairwise on missing-free data."""
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest
import tavrel

from conftest import pack_bed_rows, pack_codes, run_python, write_plink
from stats.ld_numpy import pair_complete_r2, prune_mask, row_stats, simulate_ld_codes

TESTS = Path(__file__).resolve().parent.parent
ROW = [0, 1, 2, 0, 1, 2, 2, 0, 1, 0]
X_LOW = [1, 1, 0, 0, 0, 0, 0, 0, 0, 0]    # MAF 0.1
Y_HIGH = [1, 1, 1, 1, 0, 0, 0, 0, 0, 0]   # MAF 0.2, r² with X_LOW = 0.375


def prune(geno, chrom=None, pos=None, **kw):
    geno = np.asarray(geno)
    m = geno.shape[0]
    chrom = np.zeros(m, np.int32) if chrom is None else np.asarray(chrom, np.int32)
    pos = np.arange(m, dtype=np.int64) if pos is None else np.asarray(pos, np.int64)
    return tavrel.bed_packed_ld_prune_maf_priority(pack_bed_rows(geno), geno.shape[1], chrom, pos, **kw).tolist()


def pair_calls(fn):
    tavrel.packed_prune_kernel_stats(reset=True)
    out = fn()
    return out, tavrel.packed_prune_kernel_stats()[4]


@pytest.mark.parametrize("geno, chrom, pos, kw, mask, calls", [
    # identical rows: the later goes
    ([ROW, ROW], None, None, dict(window_variants=2), [True, False], 1),
    # codes 1, 2, 1: rows 0 and 2 are adjacent in their block
    ([ROW, ROW, ROW], [1, 2, 1], None, dict(window_variants=2), [True, True, False], 1),
    # window 2, step 1: row 1 goes in [0, 2); row 0 lies outside [1, 3)
    ([ROW, ROW, ROW], None, None, dict(window_variants=2, step_variants=1), [True, False, True], 1),
    # the earlier row with the lower MAF goes; the later one otherwise
    ([X_LOW, Y_HIGH], None, None, dict(window_variants=2), [False, True], 1),
    ([Y_HIGH, X_LOW], None, None, dict(window_variants=2), [True, False], 1),
    # r2_threshold = 1: T is above 1, identical rows stay
    ([ROW, ROW], None, None, dict(window_variants=2, r2_threshold=1.0), [True, True], 1),
    # base-pair windows, sorted: a difference of exactly 100 is inside, 101 outside
    ([ROW, ROW, ROW], None, [100, 150, 400], dict(window_bp=100), [True, False, True], 1),
    ([ROW, ROW], None, [100, 200], dict(window_bp=100), [True, False], 1),
    ([ROW, ROW], None, [100, 201], dict(window_bp=100), [True, True], 0),
    # unsorted: the first window holds 100, 50, 180 and ends before 300
    ([ROW] * 4, None, [100, 50, 180, 300], dict(window_bp=100), [True, False, False, True], 2),
    # window_bp decides when both are given
    ([ROW, ROW], None, [0, 1000], dict(window_bp=10, window_variants=5), [True, True], 0),
    # window of one variant: nothing is tested
    ([ROW, ROW], None, None, dict(window_variants=1), [True, True], 0),
    # all different chromosomes
    ([ROW, ROW, ROW], [5, 6, 7], None, dict(window_variants=3), [True, True, True], 0),
])
def test_prune_examples(geno, chrom, pos, kw, mask, calls):
    got, n_calls = pair_calls(lambda: prune(geno, chrom, pos, **kw))
    assert got == mask
    assert n_calls == calls


def test_missing_rows_use_the_pairwise_complete_rule():
    # Row y equals x where both are called: r² = 1 over the jointly called samples, so y goes; no dot call.
    x = [0, 1, 2, 0, 1, 2, 9, 0, 1, 2]
    y = [0, 1, 2, 0, 1, 2, 2, 9, 1, 2]
    allmiss = [9] * 10
    got, n_calls = pair_calls(lambda: prune([x, y, allmiss], window_variants=3))
    assert got == [True, False, True]
    assert n_calls == 0


def test_one_window_of_identical_rows_keeps_the_first():
    # Anchor 0 prunes row 1, the pass goes on with anchor 2; the next pass resumes anchor 0 at row 2.
    a = [0, 0, 1, 1, 2, 2, 0, 1, 2, 0, 1, 2]
    got, n_calls = pair_calls(lambda: prune([a, a, a], window_variants=3))
    assert got == [True, False, False]
    assert n_calls == 2


@pytest.mark.parametrize("kw", [
    dict(window_variants=20, step_variants=3, r2_threshold=0.3),
    dict(window_variants=7, step_variants=1, r2_threshold=0.5),
    dict(window_bp=40, r2_threshold=0.4),
    dict(window_bp=25, step_variants=2, r2_threshold=0.2, unsorted=True),
])
def test_simulated_blocks_match_numpy_replay(kw):
    kw = dict(kw)
    unsorted = kw.pop("unsorted", False)
    codes = simulate_ld_codes(360, 150, seed=5)
    rng = np.random.default_rng(6)
    chrom = np.array([1, 2, 1] * 120, np.int32)
    pos = np.cumsum(rng.integers(0, 12, 360)).astype(np.int64)
    if unsorted:
        pos = rng.permutation(pos)
    n = codes.shape[1]
    packed = pack_codes(codes)
    want = prune_mask(codes, chrom, pos, kw.get("window_bp"), kw.get("window_variants"),
                      kw.get("step_variants", 1), kw["r2_threshold"])
    masks = [tavrel.bed_packed_ld_prune_maf_priority(packed, n, chrom, pos, threads=t, **kw) for t in (0, 1, 8)]
    big = np.zeros((720, packed.shape[1] + 3), np.uint8)
    big[::2, :packed.shape[1]] = packed
    masks.append(tavrel.bed_packed_ld_prune_maf_priority(big[::2, :packed.shape[1]], n, chrom[::-1].copy()[::-1],
                                                         pos, **kw))
    masks.append(tavrel.bed_packed_ld_prune_maf_priority(np.asfortranarray(packed), n, chrom, pos, **kw))
    for got in masks:
        np.testing.assert_array_equal(got, want)
    assert 0 < want.sum() < len(want)
    if not unsorted and "window_variants" in kw and "window_bp" not in kw:
        # No kept pair inside one window is in LD by the pairwise-complete r².
        thr = kw["r2_threshold"] * (1 + 1e-12)
        for c in (1, 2):
            rows = np.flatnonzero(chrom == c)
            for s in range(0, len(rows), kw["step_variants"]):
                win = [r for r in rows[s:s + kw["window_variants"]] if want[r]]
                for i, a in enumerate(win):
                    for b in win[i + 1:]:
                        v = pair_complete_r2(codes[a], codes[b])
                        assert v is None or v <= thr


def test_forced_scalar_gives_the_same_mask_and_counts_scalar():
    code = f"""
import numpy as np, tavrel, sys
sys.path[:0] = [{str(TESTS)!r}, {str(TESTS / 'stats')!r}]
from conftest import pack_codes
from ld_numpy import simulate_ld_codes
codes = simulate_ld_codes(300, 333, seed=9, missing=0.0)
chrom = np.zeros(300, np.int32); pos = np.arange(300, dtype=np.int64)
mask = tavrel.bed_packed_ld_prune_maf_priority(pack_codes(codes), 333, chrom, pos, window_variants=15, step_variants=2)
print(''.join('1' if k else '0' for k in mask)); print(tavrel.packed_prune_kernel_stats())
"""
    out = {}
    for forced in ("", "1"):
        env = {"TAVREL_PRUNE_FORCE_SCALAR": forced} if forced else {"TAVREL_PRUNE_FORCE_SCALAR": "no"}
        out[forced] = run_python(code, env=env).stdout.split("\n")
    assert out[""][0] == out["1"][0]
    forced_stats = eval(out["1"][1])
    assert forced_stats[0] == "x86_64+scalar(forced)" and forced_stats[3] is True
    assert forced_stats[5] == 0 and forced_stats[4] == forced_stats[7] > 0


def test_fresh_process_kernel_stats():
    out = run_python("import tavrel; print(tavrel.packed_prune_kernel_stats())").stdout.strip()
    stats = eval(out)
    if stats[1]:
        assert stats == ("x86_64+avx2", True, False, False, 0, 0, 0, 0, 0.0)
    else:
        assert stats == ("x86_64+scalar", False, False, False, 0, 0, 0, 0, 0.0)
    out = run_python("import tavrel; print(tavrel.packed_prune_kernel_stats(True))",
                     env={"TAVREL_PRUNE_FORCE_SCALAR": " YeS "}).stdout.strip()
    assert eval(out)[0] == "x86_64+scalar(forced)"
    for bad in (1, None, "yes"):
        with pytest.raises(TypeError, match="reset"):
            tavrel.packed_prune_kernel_stats(reset=bad)
    assert tavrel.packed_prune_kernel_stats(np.bool_(False))[2] is False


P1 = pack_bed_rows([ROW])


@pytest.mark.parametrize("args, kw, exc, msg", [
    ((P1, 0, np.zeros(1, np.int32), np.zeros(1, np.int64)), dict(window_variants=2, r2_threshold=2.0),
     RuntimeError, "n_samples must be > 0"),
    ((P1, 10, np.zeros(1, np.int32), np.zeros(1, np.int64)), dict(window_variants=2, r2_threshold=0.0),
     RuntimeError, r"r2_threshold must be finite and in \(0, 1\]"),
    ((P1, 10, np.zeros(1, np.int32), np.zeros(1, np.int64)), dict(window_variants=2, r2_threshold=float("nan")),
     RuntimeError, r"r2_threshold must be finite"),
    ((P1, 10, np.zeros(1, np.int32), np.zeros(1, np.int64)), dict(window_variants=2, step_variants=0),
     RuntimeError, "step_variants must be > 0"),
    ((P1, 10, np.zeros(1, np.int32), np.zeros(1, np.int64)), dict(),
     RuntimeError, "provide one of window_bp or window_variants"),
    ((P1, 10, np.zeros(1, np.int32), np.zeros(1, np.int64)), dict(window_bp=-1),
     RuntimeError, "window_bp must be > 0"),
    ((P1, 10, np.zeros(1, np.int32), np.zeros(1, np.int64)), dict(window_bp=1000, window_variants=0),
     RuntimeError, "window_variants must be > 0"),
    ((P1, 10, np.zeros(1, np.int32), np.zeros(1, np.int64)), dict(window_variants=-1), OverflowError, None),
    ((P1, 10, np.zeros(1, np.int32), np.zeros(1, np.int64)), dict(window_variants=2, step_variants=None),
     TypeError, "step_variants"),
    ((np.zeros((1, 3), np.uint8), 5, np.zeros(1, np.int32), np.zeros(1, np.int64)), dict(window_variants=2),
     RuntimeError, "packed second dimension mismatch: got 3, expected 2 for n_samples=5"),
    ((P1, 10, np.zeros(2, np.int32), np.zeros(1, np.int64)), dict(window_variants=2),
     RuntimeError, "chrom_codes length mismatch: got 2, expected 1"),
    ((P1, 10, np.zeros(1, np.int32), np.zeros(3, np.int64)), dict(window_variants=2),
     RuntimeError, "positions length mismatch: got 3, expected 1"),
    ((P1, 10, np.zeros(1, np.int64), np.zeros(1, np.int64)), dict(window_variants=2), TypeError, "chrom_codes"),
    ((P1, 10, np.zeros(1, np.int32), np.zeros(1, np.int32)), dict(window_variants=2), TypeError, "positions"),
])
def test_argument_errors(args, kw, exc, msg):
    with pytest.raises(exc, match=msg):
        tavrel.bed_packed_ld_prune_maf_priority(*args, **kw)


def test_empty_matrix():
    out = tavrel.bed_packed_ld_prune_maf_priority(np.zeros((0, 2), np.uint8), 5, np.zeros(0, np.int32),
                                                  np.zeros(0, np.int64), window_variants=3)
    assert out.dtype == np.bool_ and out.shape == (0,)


@pytest.mark.skipif(shutil.which("plink2") is None, reason="plink2 not installed")
def test_matches_plink2_indep_pairwise(tmp_path):
    codes = simulate_ld_codes(3000, 400, seed=21, missing=0.0, change=0.15)
    geno = np.array([0, 0, 1, 2])[codes]
    m, n = geno.shape
    sites = [("1", 1000 * (i + 1), "A", "G") for i in range(m)]
    prefix = write_plink(tmp_path / "d", geno, sites=sites)
    subprocess.run(["plink2", "--bfile", prefix, "--indep-pairwise", "50", "5", "0.2", "--out",
                    str(tmp_path / "p"), "--threads", "1", "--allow-extra-chr"], check=True, capture_output=True)
    kept_plink = set((tmp_path / "p.prune.in").read_text().split())
    mask = tavrel.bed_packed_ld_prune_maf_priority(pack_bed_rows(geno), n, np.zeros(m, np.int32),
                                                   np.array([s[1] for s in sites], np.int64), window_variants=50,
                                                   step_variants=5, r2_threshold=0.2)
    kept_ours = {f"snp{i}" for i in np.flatnonzero(mask)}
    diff = kept_ours ^ kept_plink
    print(len(kept_plink), len(kept_ours), len(diff))
    assert len(diff) <= 0.0005 * len(kept_plink), (len(diff), len(kept_plink), len(kept_ours))
