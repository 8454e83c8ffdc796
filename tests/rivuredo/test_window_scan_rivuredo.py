"""The rule-search window scan: windows and rules against a Python cutter and beam replay, the beam module's window
scan without exclusion, locus exclusion on an mbin file, the order of its checks, bins without sites, and both
scans on a subset bin with repeated sample IDs in a directory they must leave as it was."""
import os
import stat

import numpy as np
import pytest

import tavrel
from binset import read_bin, write_bin_set
from group_ref import chrom_key, cut_windows, locus_ids, replay_beam, scorer

N = 70
# Positions out of row order; chr1, chr1_1 and chr1+ share the key chr1, chr2_1, chr2_2 and chr2 share chr2; rows 2
# and 6 are one locus, and the responses are the AND of rows 2, 6 and 9.
SITES = [("chr1", 300), ("chr1_1", 100), ("chr1", 100), ("chr2_1", 50), ("chr1+", 220), ("chr2_2", 50),
         ("chr1", 100), ("chr2_2", 80), ("3", 7), ("chr1", 160), ("chr2_1", 20), ("chr1", 420), ("chr1", 300),
         ("3", 7), ("chr2", 80)]


def site_lines(sites):
    return [(c, p, "A", "C") for c, p in sites]


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    rng = np.random.default_rng(11)
    dense = (rng.random((len(SITES), N)) < 0.65).astype(np.uint8)
    rule = dense[2] & dense[6] & dense[9]
    y_cont = rule + 0.3 * rng.normal(size=N)
    y_bin = rule.astype(float)
    y_bin[rng.choice(N, 5, replace=False)] = 1.0
    d = tmp_path_factory.mktemp("win")
    path = write_bin_set(d / "x", dense, sites=site_lines(SITES))
    tsv = write_bin_set(d / "t", dense, sites=site_lines(SITES), site_suffix=".site.tsv")
    return path, tsv, dense, {"continuous": y_cont, "binary": y_bin}


def expected(path, dense, sites, y, kind, extension, step, exclusion, max_pick, beam_width):
    ids = locus_ids(sites, dense.shape[0])
    score = scorer(y, dense.shape[1], kind == "binary")
    out = []
    for k, (key, rows, lo, hi) in enumerate(cut_windows(sites, dense.shape[0], extension, step)):
        if exclusion:
            sel, best = replay_beam(dense[rows], score, max_pick, beam_width, [ids[r] for r in rows])
            sel = [rows[i] for i in sel]
        elif kind == "binary":
            sel, best = tavrel.beam_search_and_binary_mcc_bin_indices(path, y.astype(np.uint8), rows, max_pick,
                                                                     beam_width)
        else:
            sel, best = tavrel.beam_search_and_continuous_corr_bin_indices(path, y, rows, max_pick, beam_width)
        out.append((k + 1, key, lo, hi, len(rows), best, sel))
    return out


@pytest.mark.parametrize("extension, step, resolved", [(60, None, 30), (1, None, 1), (100, 37, 37)])
@pytest.mark.parametrize("exclusion", [True, False])
@pytest.mark.parametrize("kind", ["binary", "continuous"])
def test_windows_and_rules_equal_the_references(data, kind, exclusion, extension, step, resolved):
    path, _, dense, ys = data
    got = tavrel.rivuredo_scan_windows_bin(path, ys[kind], kind, 3, 3, extension, step, exclusion)
    assert got == expected(path, dense, SITES, ys[kind], kind, extension, resolved, exclusion, 3, 3)
    assert "chr2" in {w[1] for w in got} and not {"chr2_1", "chr2_2", "chr1_1", "chr1+"} & {w[1] for w in got}
    held = [len({(chrom_key(SITES[r][0]), SITES[r][1]) for r in w[6]}) < len(w[6]) for w in got]
    assert not any(held) if exclusion else any(held)


@pytest.mark.parametrize("kind", ["binary", "continuous"])
def test_without_exclusion_equals_the_beam_module_scan(data, kind):
    entry = getattr(tavrel, f"beam_scan_windows_{'binary_mcc' if kind == 'binary' else 'continuous_corr'}_bin",
                    None)
    if entry is None:
        pytest.skip("the beam module's window scan is not in this build")
    _, tsv, dense, ys = data
    y = ys[kind].astype(np.uint8) if kind == "binary" else ys[kind]
    for extension, step in [(60, None), (100, 37), (1000, None)]:
        theirs = entry(tsv, y, max_pick=3, beam_width=4, extension=extension, step=step,
                       return_window_results=True)[7]
        ours = tavrel.rivuredo_scan_windows_bin(tsv, ys[kind], kind, max_pick=3, beam_width=4, extension=extension,
                                                step=step, enforce_feature_exclusion=False)
        assert ours == theirs and len(ours) > 1


def test_mbin_rules_never_hold_two_rows_of_one_locus(tmp_path):
    # two sites at one position (rows 0-2 and 3-5), and chr2_1 / chr2_2 sites at one position under the key chr2
    rng = np.random.default_rng(4)
    n = 64
    geno = rng.integers(0, 3, (6, n))
    np.savetxt(tmp_path / "g.txt", geno, fmt="%d", delimiter="\t")
    (tmp_path / "g.id").write_text("".join(f"s{k}\n" for k in range(n)))
    src = [("1", 5), ("1", 5), ("chr2_1", 7), ("chr2_2", 7), ("1", 40), ("chr2_2", 3)]
    (tmp_path / "g.site.tsv").write_text("".join(f"{c}\t{p}\tA\tC\n" for c, p in src))
    (tmp_path / "o").mkdir()
    path = str(tmp_path / "o" / "m.bin")
    tavrel.rivuredo_prepare_input_bin(str(tmp_path / "g.txt"), path, input_kind="txt", mode="mbin", het=1.0)
    dense = read_bin(path)[2]
    sites = [(line.split("\t")[0], int(line.split("\t")[1])) for line in open(path + ".site")]
    y = (dense[0] & dense[3]).astype(float) + 0.2 * (dense[6] & dense[9])
    for exclusion in (True, False):
        got = tavrel.rivuredo_scan_windows_bin(path, y, max_pick=3, beam_width=6, extension=10,
                                               enforce_feature_exclusion=exclusion)
        assert [w[1:5] for w in got] == [("1", 5, 15, 6), ("1", 20, 40, 3), ("chr2", 3, 7, 9)]
        held = [len({(chrom_key(sites[r][0]), sites[r][1]) for r in w[6]}) < len(w[6]) for w in got]
        assert (not any(held)) if exclusion else (got[0][6] == [0, 3] and held[0] and held[2])
        if exclusion:
            assert got == expected(path, dense, sites, y, "continuous", 10, 5, True, 3, 6)


def test_checks_in_their_order(data, tmp_path):
    path, _, dense, ys = data
    y = ys["continuous"]
    missing = str(tmp_path / "missing.bin")
    nan = np.array([np.nan])
    bad_sites = write_bin_set(tmp_path / "b", dense, site_suffix=".site.tsv",
                              sites=[("1", 5, "A", "C"), ("1", "x5", "A", "C")])
    cases = [
        (dict(bin_path=missing, y_train=nan, response="x", extension=0), ValueError,
         "response must be 'binary' or 'continuous'"),
        (dict(bin_path=missing, y_train=nan, extension=0), ValueError,
         "rivuredo_scan_windows_bin: extension must be > 0"),
        (dict(bin_path=missing, y_train=nan, step=0), ValueError, "rivuredo_scan_windows_bin: step must be > 0"),
        (dict(bin_path=missing, y_train=nan, response="b"), ValueError,
         "binary y contains non-finite value at index 0"),
        (dict(bin_path=path, y_train=np.append(y, [1.0, -np.inf])), ValueError,
         f"continuous y contains non-finite value at index {N + 1}"),
        (dict(bin_path=missing, y_train=y[:3]), RuntimeError, "rivuredo::load_bin01_as_u64_words: "),
        (dict(bin_path=path, y_train=y[:3]), ValueError,
         f"rivuredo_scan_windows_bin: y length=3 smaller than n_samples={N}"),
        (dict(bin_path=bad_sites, y_train=y), RuntimeError, "invalid position at "),
        (dict(bin_path=path, y_train=y, max_pick=0), RuntimeError,
         "rivuredo::beam_search_and_with_group_exclusion: max_pick must be > 0"),
        (dict(bin_path=path, y_train=y, beam_width=0, enforce_feature_exclusion=False), RuntimeError,
         "beam_search_and_with_score: beam_width must be > 0"),
    ]
    for kw, exc, msg in cases:
        with pytest.raises(exc) as e:
            tavrel.rivuredo_scan_windows_bin(**kw)
        assert str(e.value).startswith(msg), (kw, str(e.value))
    with pytest.raises(TypeError, match="y_train"):
        tavrel.rivuredo_scan_windows_bin(path, y.astype(np.float32))


def test_bins_without_sites_are_one_window_of_every_row(data, tmp_path):
    _, _, dense, ys = data
    bare = write_bin_set(tmp_path / "bare", dense)
    y = ys["continuous"]
    plain = tavrel.beam_search_and_continuous_corr_bin(bare, y, 3, 5)
    # with exclusion as well: rows without a site are no locus of each other
    for exclusion in (True, False):
        got = tavrel.rivuredo_scan_windows_bin(bare, y, enforce_feature_exclusion=exclusion)
        assert got == [(1, "ALL", 0, 0, len(SITES), plain[1], plain[0])] and len(plain[0]) > 1
    empty = write_bin_set(tmp_path / "none", np.zeros((0, N), np.uint8))
    assert tavrel.rivuredo_scan_windows_bin(empty, y) == []
    # a site list shorter than the bin: the rows past it belong to no window and to no region
    short = write_bin_set(tmp_path / "short", dense, sites=site_lines(SITES[:9]))
    assert tavrel.rivuredo_scan_windows_bin(short, y, extension=60) == \
        tavrel.rivuredo_scan_windows_bin(write_bin_set(tmp_path / "cut", dense[:9], sites=site_lines(SITES[:9])),
                                         y, extension=60)
    assert [g[1] for g in tavrel.rivuredo_scan_groups_bin(short, y, [[("chr1", 0, 1000)], [("chr2", 0, 1000)]])] \
        == [5, 3]


def test_both_scans_read_a_subset_with_repeated_ids_and_write_nothing(data, tmp_path):
    _, _, dense, ys = data
    src = tmp_path / "src"
    src.mkdir()
    path = write_bin_set(src / "x", dense, sites=site_lines(SITES), ids=[f"s{k}" for k in range(N)])
    keep = [3, 3, 0, 9, 9, 9] + list(range(10, N))
    work = tmp_path / "work"
    work.mkdir()
    sub = str(work / "sub.bin")
    tavrel.rivuredo_subset_bin_samples(path, sub, keep)
    assert (work / "sub.bin.id").read_text().splitlines()[:6] == ["s3", "s3", "s0", "s9", "s9", "s9"]
    same = write_bin_set(tmp_path / "same", dense[:, keep], sites=site_lines(SITES))
    y = ys["continuous"][keep]
    groups = [[("chr1", 0, 1000)], [("chr2", 0, 100), ("3", 7, 7)]]
    listing = sorted(os.listdir(work))
    os.chmod(work, stat.S_IRUSR | stat.S_IXUSR)
    try:
        windows = tavrel.rivuredo_scan_windows_bin(sub, y, extension=60)
        scans = tavrel.rivuredo_scan_groups_bin(sub, y, groups)
    finally:
        os.chmod(work, stat.S_IRWXU)
    assert sorted(os.listdir(work)) == listing
    assert windows == tavrel.rivuredo_scan_windows_bin(same, y, extension=60) and len(windows) > 3
    assert scans == tavrel.rivuredo_scan_groups_bin(same, y, groups)
