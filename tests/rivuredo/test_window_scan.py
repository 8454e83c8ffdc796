"""Chromosome-window beam scans on bin files: windows and their rules against NumPy brute force per window, the
best-window rule, the single "ALL" window, the response and argument checks with their messages, and that a scan
writes nothing beside the file (also in a directory it cannot write to)."""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest

import tavrel
from beam_numpy import binary_reference, continuous_reference
from binset import write_bin_set

EXHAUSTIVE = 2**63
BIN = "beam_scan_windows_binary_mcc_bin"
CONT = "beam_scan_windows_continuous_corr_bin"
SCAN = {BIN: tavrel.beam_scan_windows_binary_mcc_bin, CONT: tavrel.beam_scan_windows_continuous_corr_bin}
REFERENCE = {BIN: binary_reference, CONT: continuous_reference}
INDICES = {BIN: tavrel.beam_search_and_binary_mcc_bin_indices, CONT: tavrel.beam_search_and_continuous_corr_bin_indices}
WHOLE = {BIN: tavrel.beam_search_and_binary_mcc_bin, CONT: tavrel.beam_search_and_continuous_corr_bin}


def site_rows(chroms, positions):
    return [(c, p, "A", "G") for c, p in zip(chroms, positions)]


def responses(dense, seed):
    rng = np.random.default_rng(seed)
    n = dense.shape[1]
    yb = rng.integers(0, 2, n, dtype=np.uint8)
    yc = rng.normal(size=n) + 1.2 * (dense[2] & dense[5])
    return {BIN: yb, CONT: yc}


def best_by_rule(results):
    """The best window of a list of window summaries: a higher score, or a score within 1e-12 with a shorter rule,
    replaces the best; otherwise the earlier window stays."""
    best = None
    for r in results:
        if best is None or r[5] > best[5] or (abs(r[5] - best[5]) <= 1e-12 and len(r[6]) < len(best[6])):
            best = r
    return best


# Rows 0..6 on one chromosome whose names all reduce to chr1, at positions not in row order; rows 7, 8 on "2" at one
# position. Expected windows with extension 50000 (step 25000): centres 100, 25100 (repeats the first), 50100,
# 75100, 100100 on chr1, one window [500, 500] on 2.
EXAMPLE_CHROMS = ["chr1", "chr1_1", "chr1+", " chr1_2", "chr1", "chr1_1", "chr1", "2", "2"]
EXAMPLE_POS = [90000, 100, 30000, 100, 90000, 30000, 30000, 500, 500]
EXAMPLE_WINDOWS = [
    ("chr1", 100, 50100, [1, 3, 2, 5, 6]),
    ("chr1", 100, 90000, [1, 3, 2, 5, 6, 0, 4]),
    ("chr1", 25100, 90000, [2, 5, 6, 0, 4]),
    ("chr1", 50100, 90000, [0, 4]),
    ("2", 500, 500, [7, 8]),
]


@pytest.fixture
def example(tmp_path):
    rng = np.random.default_rng(3)
    dense = (rng.random((9, 70)) < 0.6).astype(np.uint8)
    sites = site_rows(EXAMPLE_CHROMS, EXAMPLE_POS)
    path = write_bin_set(tmp_path / "x", dense, sites=sites, site_suffix=".site.tsv")
    return path, dense


@pytest.mark.parametrize("entry", [BIN, CONT])
def test_windows_and_rules_match_brute_force(example, entry):
    path, dense = example
    y = responses(dense, seed=5)[entry]
    got = SCAN[entry](path, y, max_pick=3, beam_width=EXHAUSTIVE, extension=50000, return_window_results=True)
    results = got[7]
    assert [(r[0], r[1], r[2], r[3], r[4]) for r in results] == [
        (i + 1, c, lo, hi, len(rows)) for i, (c, lo, hi, rows) in enumerate(EXAMPLE_WINDOWS)]
    for r, (_, _, _, rows) in zip(results, EXAMPLE_WINDOWS):
        local, want = REFERENCE[entry](dense[rows], y, 3)
        assert r[6] == [rows[k] for k in local]
        assert r[5] == pytest.approx(want, rel=1e-12, abs=1e-15)
    best = best_by_rule(results)
    assert got[:7] == (best[6], best[5], best[1], best[2], best[3], best[4], len(EXAMPLE_WINDOWS))
    # the summaries are optional; a strided y reads as its contiguous copy
    wide = np.repeat(y, 2)
    assert SCAN[entry](path, wide[::2], 3, EXHAUSTIVE) == got[:7] + ([],)


@pytest.mark.parametrize("entry", [BIN, CONT])
def test_default_beam_equals_indices_search_per_window(example, entry):
    """A narrow beam depends on the order of rows within a window: each window is searched on its rows in window
    order, as the selected-rows search over the same list does."""
    path, dense = example
    y = responses(dense, seed=9)[entry]
    results = SCAN[entry](path, y, max_pick=3, beam_width=2, return_window_results=True)[7]
    assert len(results) == len(EXAMPLE_WINDOWS)
    for r, (_, _, _, rows) in zip(results, EXAMPLE_WINDOWS):
        assert (r[6], r[5]) == INDICES[entry](path, y, rows, 3, 2)


def test_sparse_windows_equal_indices_search(tmp_path):
    """Windows of sparse rows, of at least 128 rows in the middle of a chromosome (where the binary search bounds its
    expansion), interleaved over two chromosomes so that every window is gathered."""
    rng = np.random.default_rng(12)
    dense = (rng.random((400, 150)) < 0.05).astype(np.uint8)
    y = (rng.random(150) < 0.3).astype(np.uint8)
    sites = site_rows(["a", "b"] * 200, np.repeat(np.arange(200) * 100, 2))
    path = write_bin_set(tmp_path / "s", dense, sites=sites, site_suffix=".site.tsv")
    got = tavrel.beam_scan_windows_binary_mcc_bin(path, y, 3, 16, extension=7000, return_window_results=True)
    assert sum(r[4] >= 128 for r in got[7]) >= 4
    for r in got[7]:
        rows = [k for k in range(r[1] == "b", 400, 2) if r[2] <= 100 * (k // 2) <= r[3]]
        assert r[4] == len(rows) and (r[6], r[5]) == tavrel.beam_search_and_binary_mcc_bin_indices(path, y, rows,
                                                                                                    3, 16)


def test_best_window_rule(tmp_path):
    # y = sample 0 only. chr1: three rows whose AND is {0} (no pair is); chr2 and chr3: two rows whose AND is {0}.
    n = 8
    rows = [{0, 1, 2, 3}, {0, 1, 4, 5}, {0, 2, 4, 6}, {0, 1}, {0, 2}, {0, 3}, {0, 4}]
    dense = np.array([[int(i in r) for i in range(n)] for r in rows], np.uint8)
    chroms = ["chr1"] * 3 + ["chr2"] * 2 + ["chr3"] * 2
    path = write_bin_set(tmp_path / "b", dense, sites=site_rows(chroms, [100] * 7), site_suffix=".site")
    y = np.eye(1, n, 0, dtype=np.uint8)[0]
    got = tavrel.beam_scan_windows_binary_mcc_bin(path, y, return_window_results=True)
    assert [(r[1], r[5], r[6]) for r in got[7]] == [("chr1", 1.0, [0, 1, 2]), ("chr2", 1.0, [3, 4]),
                                                     ("chr3", 1.0, [5, 6])]
    # an equal score with a shorter rule wins although its window comes later; an equally short one does not
    assert got[:7] == ([3, 4], 1.0, "chr2", 100, 100, 2, 3)

    # Continuous: chr1 (three rows, AND {0}) scores |r| of sample 0; chr2 (two rows, AND {1}) of sample 1, lower by
    # about 0.09 * delta: within 1e-12 the shorter rule wins, beyond it the earlier window stays.
    rows = [{0, 2, 3, 4}, {0, 2, 5, 6}, {0, 3, 5, 7}, {1, 2, 3}, {1, 4, 5}]
    dense = np.array([[int(i in r) for i in range(n)] for r in rows], np.uint8)
    path = write_bin_set(tmp_path / "c", dense, sites=site_rows(["chr1"] * 3 + ["chr2"] * 2, [7] * 5),
                         site_suffix=".site")
    for delta, want in [(1e-12, ([3, 4], "chr2")), (1e-9, ([0, 1, 2], "chr1"))]:
        y = np.zeros(n)
        y[0], y[1] = 10.0, 10.0 - delta
        got = tavrel.beam_scan_windows_continuous_corr_bin(path, y, return_window_results=True)
        (_, _, _, _, _, s1, rule1), (_, _, _, _, _, s2, rule2) = got[7]
        assert (rule1, rule2) == ([0, 1, 2], [3, 4]) and s2 < s1 and (s1 - s2 <= 1e-12) == (delta < 1e-10)
        assert (got[0], got[2]) == want


def test_extension_one_steps_by_one(tmp_path):
    dense = np.tile(np.array([[1, 0, 1, 1, 0, 1]], np.uint8), (4, 1))
    path = write_bin_set(tmp_path / "x", dense, sites=site_rows(["c"] * 4, [10, 11, 12, 13]),
                         site_suffix=".sites.tsv")
    y = np.array([1, 0, 1, 0, 0, 1], np.uint8)
    got = tavrel.beam_scan_windows_binary_mcc_bin(path, y, extension=1, return_window_results=True)
    assert [(r[2], r[3], r[4]) for r in got[7]] == [(10, 11, 2), (10, 12, 3), (11, 13, 3), (12, 13, 2)]
    assert got == tavrel.beam_scan_windows_binary_mcc_bin(path, y, extension=1, step=1, return_window_results=True)
    assert got == tavrel.beam_scan_windows_binary_mcc_bin(path, y, 3, 5, 1, None, True)
    # step 2: centres 10, 12 and 14, the first not below the last position
    got = tavrel.beam_scan_windows_binary_mcc_bin(path, y, extension=1, step=2, return_window_results=True)
    assert [(r[2], r[3]) for r in got[7]] == [(10, 11), (11, 13), (13, 13)]


@pytest.mark.parametrize("layout", ["none", "bin.site", "bim", "one chromosome in row order"])
@pytest.mark.parametrize("entry", [BIN, CONT])
def test_windows_of_every_row(tmp_path, entry, layout):
    """Neither the writer's .bin.site nor a .bim is probed: the scan searches every row as one window "ALL". A site
    table of one chromosome in row order under one window gives the same rows as a window of that chromosome."""
    rng = np.random.default_rng(1)
    dense = (rng.random((6, 40)) < 0.5).astype(np.uint8)
    sites = site_rows(["1", "1", "2", "2", "3", "3"], [5, 9, 5, 9, 5, 9])
    suffix = {"none": None, "bin.site": ".bin.site", "bim": ".bim", "one chromosome in row order": ".site"}[layout]
    window = ("ALL", 0, 0)
    if suffix == ".site":
        sites, window = site_rows(["7"] * 6, [5, 9, 9, 20, 31, 40]), ("7", 5, 40)
    path = write_bin_set(tmp_path / "x", dense, sites=sites if suffix else None, site_suffix=suffix)
    y = responses(dense, seed=2)[entry]
    sel, score, *rest = SCAN[entry](path, y, 2, 4, return_window_results=True)
    assert rest[:5] == [*window, 6, 1]
    assert (sel, score) == WHOLE[entry](path, y, 2, 4)
    assert rest[5] == [(1, *window, 6, score, sel)]


def message(fn, *args, **kw):
    with pytest.raises(RuntimeError) as e:
        fn(*args, **kw)
    return str(e.value)


@pytest.mark.parametrize("entry", [BIN, CONT])
def test_argument_and_response_messages(tmp_path, entry):
    dense = np.array([[1, 0, 1, 0, 1], [1, 1, 0, 0, 1]], np.uint8)
    path = write_bin_set(tmp_path / "x", dense, sites=site_rows(["1", "1"], [3, 4]), site_suffix=".bsite")
    fn = SCAN[entry]
    dtype = np.uint8 if entry == BIN else np.float64
    y = np.array([1, 0, 1, 0, 0], dtype)
    missing = str(tmp_path / "missing.bin")
    # the argument checks come before the file is opened
    assert message(fn, missing, y, extension=0, step=0) == f"{entry}: extension must be > 0"
    assert message(fn, missing, y, step=0) == f"{entry}: step must be > 0"
    assert message(fn, missing, y).startswith(f"load_bin01_as_u64_words: failed to open {missing}: ")
    short = ("y length=4 is smaller than bin n_samples=5" if entry == BIN else "y length=4 smaller than n_samples=5")
    assert message(fn, path, y[:4]) == f"{entry}: {short}"
    assert fn(path, np.append(y, y[:1]))[:2] == fn(path, y)[:2]
    if entry == BIN:
        bad = np.array([1, 0, 2, 0, 1], np.uint8)
        assert message(fn, path, bad) == f"{entry}: beam_search_and_binary_mcc: y must be binary 0/1; found y[2]=2"
        assert message(fn, path, y, max_pick=0) == f"{entry}: beam_search_and_binary_mcc: max_pick must be > 0"
    else:
        for value, text in [(np.nan, "NaN"), (np.inf, "inf"), (-np.inf, "-inf")]:
            bad = np.array([1, 0, 1, value, np.nan])
            assert message(fn, path, bad) == f"{entry}: y must be finite for continuous mode; found y[3]={text}"
        # past n_samples nothing is read
        assert fn(path, np.append(y, np.nan))[:2] == fn(path, y)[:2]


@pytest.mark.parametrize("entry", [BIN, CONT])
def test_site_table_and_empty_file_messages(tmp_path, entry):
    fn = SCAN[entry]
    y = np.array([1, 0, 1, 0], np.uint8 if entry == BIN else np.float64)
    dense = np.array([[1, 0, 1, 0], [0, 1, 1, 0]], np.uint8)
    bad = write_bin_set(tmp_path / "bad", dense, sites=site_rows(["1"], [3]), site_suffix=".site.txt")
    with open(tmp_path / "bad.site.txt", "a") as f:
        f.write("1\tnowhere\tA\tG\n")
    assert message(fn, bad, y) == f"{entry}: invalid position at {tmp_path}/bad.site.txt:2 -> nowhere"
    # no rows: a usable site table leaves no window, without one the empty "ALL" window is skipped
    empty = np.zeros((0, 4), np.uint8)
    with_sites = write_bin_set(tmp_path / "e", empty, sites=site_rows(["1"], [3]), site_suffix=".site.csv")
    assert message(fn, with_sites, y) == f"{entry}: no windows available"
    bare = write_bin_set(tmp_path / "f", empty)
    assert message(fn, bare, y) == f"{entry}: no valid window/candidate found"


def scan_all(path):
    """Both scans on one file; their results."""
    y = np.array([1, 0, 1, 1, 0, 0, 1, 0], np.uint8)
    return (tavrel.beam_scan_windows_binary_mcc_bin(path, y, return_window_results=True),
            tavrel.beam_scan_windows_continuous_corr_bin(path, y.astype(float), return_window_results=True))


def test_scans_write_nothing_and_run_in_a_read_only_directory():
    """Only the bin file and a site table, no sample sidecar and no cached site list: nothing is added beside them,
    also where nothing could be written."""
    dense = np.array([[1, 0, 1, 1, 0, 0, 1, 0], [1, 1, 1, 0, 0, 0, 1, 1], [0, 0, 1, 1, 0, 1, 1, 0]], np.uint8)
    with tempfile.TemporaryDirectory() as d:
        path = write_bin_set(Path(d) / "x", dense, sites=site_rows(["1", "1", "2"], [5, 80000, 7]),
                             site_suffix=".site.tsv")
        before = sorted(os.listdir(d))
        want = scan_all(path)
        assert sorted(os.listdir(d)) == before and [r[6] for r in want] == [4, 4]
        os.chmod(d, 0o555)
        try:
            if os.geteuid() == 0:
                # the superuser writes anywhere: run the scans without the capability that allows it
                if shutil.which("setpriv") is None:
                    pytest.skip("setpriv is needed to drop the superuser's write override")
                code = (f"import sys; sys.path[:0] = {[str(Path(__file__).parent)]!r}\n"
                        "from test_window_scan import scan_all\n"
                        f"try:\n    open({d!r} + '/probe', 'w')\nexcept PermissionError:\n    pass\n"
                        "else:\n    sys.exit('the directory is writable')\n"
                        f"print(repr(scan_all({path!r})))\n")
                drop = ["setpriv", "--bounding-set=-dac_override", "--inh-caps=-dac_override"]
                proc = subprocess.run(drop + [sys.executable, "-c", code], capture_output=True, text=True,
                                      timeout=120)
                assert proc.returncode == 0, proc.stderr
                assert proc.stdout.strip() == repr(want)
            else:
                assert scan_all(path) == want
        finally:
            os.chmod(d, 0o755)
        assert sorted(os.listdir(d)) == before
