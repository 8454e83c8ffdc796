"""bed_prune_to_plink_rust: both routes against the packed prune, the pruned fileset, progress, interruption and
the output rule (staged outputs, no output naming an input)."""
import os

import numpy as np
import pytest
import tavrel

from conftest import ctrl_c_after, pack_codes, staged_temporaries, write_plink
from stats.ld_numpy import simulate_ld_codes

HEADER = bytes([0x6C, 0x1B, 0x01])


def make_fileset(tmp_path, m=300, n=90, seed=3, chrom_runs=((1, 100), (2, 80), (1, 60), (3, 60)), name="d"):
    codes = simulate_ld_codes(m, n, seed=seed, missing=0.02)
    sites, pos = [], {}
    for c, k in chrom_runs:
        for _ in range(k):
            pos[c] = pos.get(c, 0) + 7
            sites.append((str(c), pos[c], "A", "G"))
    prefix = write_plink(tmp_path / name, packed=pack_codes(codes), n_samples=n, sites=sites)
    return prefix, codes, sites


def files(prefix):
    return {ext: open(f"{prefix}.{ext}", "rb").read() for ext in ("bed", "bim", "fam")}


def packed_mask(codes, sites, **kw):
    codes_by_chrom = {}
    chrom = np.array([codes_by_chrom.setdefault(s[0], len(codes_by_chrom)) for s in sites], np.int32)
    pos = np.array([s[1] for s in sites], np.int64)
    return tavrel.bed_packed_ld_prune_maf_priority(pack_codes(codes), codes.shape[1], chrom, pos, **kw)


@pytest.mark.parametrize("kw", [dict(window_variants=10, step_variants=2, r2_threshold=0.3),
                                dict(window_bp=60, r2_threshold=0.5)])
def test_routes_and_packed_mask_agree(tmp_path, kw):
    src, codes, sites = make_fileset(tmp_path)
    mask = packed_mask(codes, sites, **kw)
    assert 0 < mask.sum() < len(mask)
    calls = []
    kept, total = tavrel.bed_prune_to_plink_rust(src, str(tmp_path / "s"), progress_callback=lambda d, t:
                                                 calls.append((d, t)), **kw)
    assert (kept, total) == (mask.sum(), len(mask))
    assert len(calls) > 2  # streaming: reports along the way
    # A blank BIM line sends the same fileset to the in-memory route.
    bim = open(src + ".bim").read().splitlines(keepends=True)
    with open(str(tmp_path / "b") + ".bim", "w") as f:
        f.writelines(bim[:5] + ["\n"] + bim[5:])
    for ext in ("bed", "fam"):
        os.link(f"{src}.{ext}", str(tmp_path / "b") + f".{ext}")
    calls.clear()
    assert tavrel.bed_prune_to_plink_rust(str(tmp_path / "b"), str(tmp_path / "m"), progress_callback=lambda d, t:
                                          calls.append((d, t)), progress_every=3, **kw) == (kept, total)
    assert calls == [(total, total)]
    s, mem, source = files(tmp_path / "s"), files(tmp_path / "m"), files(src)
    rows = np.frombuffer(source["bed"][3:], np.uint8).reshape(len(mask), -1)
    assert s["bed"] == mem["bed"] == HEADER + rows[mask].tobytes()
    assert s["fam"] == mem["fam"] == source["fam"]
    src_lines = source["bim"].decode().splitlines()
    assert s["bim"].decode().splitlines() == mem["bim"].decode().splitlines() == \
        [line for line, k in zip(src_lines, mask) if k]
    assert staged_temporaries(tmp_path) == []


def test_unsorted_positions_with_bp_window_take_the_in_memory_route(tmp_path):
    src, codes, sites = make_fileset(tmp_path)
    sites[10], sites[11] = sites[11], sites[10]  # chromosome 1 goes down once
    write_plink(tmp_path / "d", packed=pack_codes(codes), n_samples=codes.shape[1], sites=sites)
    calls = []
    kw = dict(window_bp=40, r2_threshold=0.3)
    kept, total = tavrel.bed_prune_to_plink_rust(src, str(tmp_path / "o"), progress_callback=lambda *a:
                                                 calls.append(a), **kw)
    assert calls == [(total, total)]
    assert kept == packed_mask(codes, sites, **kw).sum()
    # With variant windows only, the order of positions does not matter: streaming.
    calls.clear()
    tavrel.bed_prune_to_plink_rust(src, str(tmp_path / "o"), window_variants=5, progress_callback=lambda *a:
                                   calls.append(a))
    assert len(calls) > 1


def test_crlf_and_all_kept(tmp_path):
    codes = np.array([[0, 2, 3, 0, 2], [3, 3, 0, 2, 0], [0, 0, 2, 2, 3]], np.uint8)
    prefix = write_plink(tmp_path / "d", packed=pack_codes(codes), n_samples=5)
    text = open(prefix + ".bim").read().replace("\n", " \r\n")
    open(prefix + ".bim", "w", newline="").write(text)
    assert tavrel.bed_prune_to_plink_rust(prefix, str(tmp_path / "sub" / "dir" / "o"), window_variants=1) == (3, 3)
    out = files(tmp_path / "sub" / "dir" / "o")
    assert out["bed"] == files(prefix)["bed"]
    assert out["bim"] == text.replace("\r\n", "\n").encode()


def test_progress_reports_of_the_streaming_route(tmp_path):
    codes = np.zeros((1000, 8), np.uint8)
    prefix = write_plink(tmp_path / "d", packed=pack_codes(codes), n_samples=8)
    for every, step, want in [(0, 1, [(0, 1000)] + [(d, 1000) for d in range(5, 1001, 5)]),
                              (300, 1, [(0, 1000), (300, 1000), (600, 1000), (900, 1000), (1000, 1000)]),
                              (0, 10, [(0, 1000)] + [(d, 1000) for d in range(10, 1001, 10)])]:
        calls = []
        tavrel.bed_prune_to_plink_rust(prefix, str(tmp_path / "o"), window_variants=3, step_variants=step,
                                       progress_callback=lambda d, t: calls.append((d, t)), progress_every=every)
        assert calls == want
    assert len(want) == 101 and every == 0


def test_failures_leave_an_earlier_output_untouched(tmp_path):
    codes = np.zeros((1000, 8), np.uint8)
    codes[::2] = 3
    prefix = write_plink(tmp_path / "d", packed=pack_codes(codes), n_samples=8)
    out = str(tmp_path / "o")
    tavrel.bed_prune_to_plink_rust(prefix, out, window_variants=4)
    before = files(out)

    def stop(done, total):
        if done >= 500:
            raise ValueError("stop")
    with pytest.raises(ValueError, match="^stop$"):
        tavrel.bed_prune_to_plink_rust(prefix, out, window_variants=2, progress_callback=stop)
    assert files(out) == before and staged_temporaries(tmp_path) == []

    with open(prefix + ".bed", "ab") as f:
        f.write(b"\0")
    with pytest.raises(RuntimeError, match=r"d\.bed: payload size mismatch, found extra bytes after 1000 SNP rows$"):
        tavrel.bed_prune_to_plink_rust(prefix, out, window_variants=2)
    assert files(out) == before and staged_temporaries(tmp_path) == []
    # The in-memory route (a blank BIM line) reports its own size message.
    bim = open(prefix + ".bim").read()
    open(prefix + ".bim", "w").write(bim + "\n")
    with pytest.raises(RuntimeError, match=r"payload size mismatch, got 2001, expected 2000 \(n_snps=1000, n_s"):
        tavrel.bed_prune_to_plink_rust(prefix, out, window_variants=2)
    open(prefix + ".bim", "w").write(bim)
    os.truncate(prefix + ".bed", 3 + 999 * 2)
    with pytest.raises(RuntimeError, match=r"d\.bed: row 1000: failed to fill whole buffer$"):
        tavrel.bed_prune_to_plink_rust(prefix, out, window_variants=2)
    assert files(out) == before and staged_temporaries(tmp_path) == []


def test_ctrl_c_interrupts_the_streaming_route(tmp_path):
    rng = np.random.default_rng(1)
    codes = np.array([0, 2, 3], np.uint8)[rng.integers(0, 3, (6000, 1024))]
    prefix = write_plink(tmp_path / "d", packed=pack_codes(codes), n_samples=1024)
    out = str(tmp_path / "o")
    with pytest.raises(KeyboardInterrupt, match=r"Interrupted by user \(Ctrl\+C\)\."):
        with ctrl_c_after(0.2, 30):
            tavrel.bed_prune_to_plink_rust(prefix, out, window_variants=6000, r2_threshold=0.9)
    assert not os.path.exists(out + ".bed") and staged_temporaries(tmp_path) == []


def test_in_memory_callback_exception_after_complete_output(tmp_path):
    src, codes, sites = make_fileset(tmp_path, m=60, chrom_runs=((1, 60),))
    bim = open(src + ".bim").read()
    open(src + ".bim", "w").write("\n" + bim)

    def boom(done, total):
        raise ValueError("late")
    with pytest.raises(ValueError, match="late"):
        tavrel.bed_prune_to_plink_rust(src, str(tmp_path / "o"), window_variants=4, progress_callback=boom)
    assert files(tmp_path / "o")["fam"] == files(src)["fam"]
    with pytest.raises(TypeError):
        tavrel.bed_prune_to_plink_rust(src, str(tmp_path / "o"), window_variants=4, progress_callback=5)


def test_output_naming_an_input_is_refused(tmp_path, monkeypatch):
    src, _, _ = make_fileset(tmp_path, m=40, chrom_runs=((1, 40),))
    before = files(src)
    os.symlink(src + ".bim", str(tmp_path / "link.bim"))
    monkeypatch.chdir(tmp_path)
    for out in (src, "./d.bed", " d.FAM ", str(tmp_path / "link")):
        with pytest.raises(ValueError, match="^output path is also an input: "):
            tavrel.bed_prune_to_plink_rust(src, out, window_variants=3)
        with pytest.raises(ValueError, match="^output path is also an input: "):
            tavrel.bed_prune_to_plink_rust(src, out, window_bp=3)
    assert files(src) == before
    assert sorted(os.listdir(tmp_path)) == ["d.bed", "d.bim", "d.fam", "link.bim"]


@pytest.mark.parametrize("src, out, kw, exc, msg", [
    ("  ", "o", dict(window_variants=2), RuntimeError, "^src_prefix/out_prefix must not be empty$"),
    ("d", ".BED", dict(window_variants=2), RuntimeError, "^src_prefix/out_prefix must not be empty$"),
    ("d", "", dict(r2_threshold=5.0), RuntimeError, "^src_prefix/out_prefix must not be empty$"),
    ("d", "o", dict(), RuntimeError, "^provide one of window_bp or window_variants$"),
    ("d", "o", dict(window_bp=0), RuntimeError, "^window_bp must be > 0$"),
    ("d", "o", dict(window_bp=-5), RuntimeError, "^window_bp must be > 0$"),
    ("d", "o", dict(window_variants=0), RuntimeError, "^window_variants must be > 0$"),
    ("d", "o", dict(window_variants=-1), OverflowError, None),
    ("d", "o", dict(window_variants=2, step_variants=0), RuntimeError, "^step_variants must be > 0$"),
    ("d", "o", dict(window_variants=2, step_variants=None), TypeError, "step_variants"),
    ("d", "o", dict(window_variants=2, r2_threshold=1.0000001), RuntimeError, r"^r2_threshold must be finite"),
    ("d", "o", dict(window_variants=2, r2_threshold=float("inf")), RuntimeError, r"^r2_threshold must be finite"),
    ("nothere", "o", dict(window_variants=2), RuntimeError, r"nothere\.bim: "),
    ("empty_bim", "o", dict(window_variants=2), RuntimeError, r"^no variant rows in .*empty_bim\.bim$"),
    ("empty_fam", "o", dict(window_variants=2), RuntimeError, r"^empty PLINK input \(no samples or no SNPs\)$"),
    ("bad_pos", "o", dict(window_variants=2), RuntimeError, r"bad_pos\.bim:2: invalid POS column '1e5'$"),
    ("short", "o", dict(window_variants=2), RuntimeError, r"short\.bim:1: malformed BIM row \(need >=4 columns\)$"),
])
def test_argument_and_input_errors(tmp_path, monkeypatch, src, out, kw, exc, msg):
    codes = np.zeros((3, 5), np.uint8)
    write_plink(tmp_path / "d", packed=pack_codes(codes), n_samples=5)
    for name in ("empty_bim", "empty_fam", "bad_pos", "short"):
        write_plink(tmp_path / name, packed=pack_codes(codes), n_samples=5)
    open(tmp_path / "empty_bim.bim", "w").close()
    open(tmp_path / "empty_fam.fam", "w").close()
    open(tmp_path / "bad_pos.bim", "w").write("1 a 0 5 A G\n1 b 0 1e5 A G\n1 c 0 9 A G\n")
    open(tmp_path / "short.bim", "w").write("1 a 0\n")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(exc, match=msg):
        tavrel.bed_prune_to_plink_rust(src, out, **kw)
    assert not os.path.exists(tmp_path / "o.bed")


def test_prefix_endings_name_the_same_fileset(tmp_path):
    src, _, _ = make_fileset(tmp_path, m=30, chrom_runs=((1, 30),))
    results = {tavrel.bed_prune_to_plink_rust(p, str(tmp_path / f"o{i}"), window_variants=3)
               for i, p in enumerate([src, src + ".BED", f"  {src}.bim ", src + ".fam"])}
    assert len(results) == 1
