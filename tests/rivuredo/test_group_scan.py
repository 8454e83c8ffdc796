"""Group scan with locus exclusion: exhaustive pairs against a brute force, a replay of the level-wise beam, the
plain searches without exclusion, region membership by chromosome key, the result and error rules."""
import math

import numpy as np
import pytest

import tavrel
from binset import read_bin, write_bin_set
from group_ref import brute_force_two, chrom_key, locus_ids, replay_beam, scorer

N = 61  # not a multiple of 64: every rule's last word has a tail

# Several rows per locus, not next to each other: chr1, chr1_1 and chr1+ share the key chr1; 1 and 1_2 share 1 (never
# chr1); the responses come from rows 0, 1 and 2, rows 0 and 2 at one locus; positions do not follow the row order.
SITES = [("chr1", 100), ("chr1_2", 150), ("chr1_1", 100), ("chr1+", 150), ("chr1", 200), ("1", 100), ("chr1", 100),
         ("chr1", 300), ("1_2", 100), ("chr1", 50), ("chr1", 300), ("2", 20), ("2", 10), ("2", 10)]


def site_lines(sites):
    return [(c, p, "A", "C") for c, p in sites]


def responses(dense, rng, rows):
    """Continuous and binary responses made from the AND of three rows, two of them at one locus."""
    rule = np.bitwise_and.reduce(dense[rows], axis=0)
    y_cont = rule + 0.3 * rng.normal(size=dense.shape[1])
    y_bin = rule.astype(float)
    y_bin[rng.choice(dense.shape[1], 6, replace=False)] = 1 - y_bin[rng.choice(dense.shape[1], 6, replace=False)]
    return y_cont, y_bin


@pytest.fixture(scope="module")
def loci(tmp_path_factory):
    rng = np.random.default_rng(5)
    dense = (rng.random((len(SITES), N)) < 0.6).astype(np.uint8)
    path = write_bin_set(tmp_path_factory.mktemp("loci") / "x", dense, sites=site_lines(SITES))
    return path, dense, SITES, responses(dense, rng, [0, 1, 2])


@pytest.fixture(scope="module")
def mbin(tmp_path_factory):
    """An mbin file (DOM, REC, HET rows per site) prepared from a text matrix; sites 0 and 1 share a position, and
    chr2_1 / chr2_2 share the key chr2."""
    d = tmp_path_factory.mktemp("mbin")
    rng = np.random.default_rng(8)
    n = 57
    geno = rng.integers(0, 3, (7, n))
    np.savetxt(d / "g.txt", geno, fmt="%d", delimiter="\t")
    (d / "g.id").write_text("".join(f"s{k}\n" for k in range(n)))
    src_sites = [("1", 5), ("1", 5), ("chr2_1", 7), ("chr2_2", 7), ("chr2_2", 3), ("1", 9), ("3", 1)]
    (d / "g.site.tsv").write_text("chrom\tpos\tref\talt\n" +
                                  "".join(f"{c}\t{p}\tA\tC\n" for c, p in src_sites))
    (d / "o").mkdir()
    path = str(d / "o" / "m.bin")
    got = tavrel.rivuredo_prepare_input_bin(str(d / "g.txt"), path, input_kind="txt", mode="mbin", het=1.0)
    assert got == (7, 7, 21, n)
    dense = read_bin(path)[2]
    sites = [(line.split("\t")[0], int(line.split("\t")[1])) for line in open(path + ".site")]
    return path, dense, sites, responses(dense, rng, [0, 3, 6])


def members(sites, regions):
    """Rows of the regions by chromosome key and inclusive range, ascending and distinct."""
    rows = {r for c, a, b in regions for r, (sc, p) in enumerate(sites)
            if chrom_key(sc) == chrom_key(c) and min(a, b) <= p <= max(a, b)}
    return sorted(rows)


GROUPS = [[("chr1", 0, 400)], [("chr1_2", 100, 160), ("1", 100, 100)], [("2", 0, 30), ("chr1+", 300, 300)],
          [("chr1", 50, 50), ("1+", 0, 500), ("2", 10, 10)]]
MBIN_GROUPS = [[("1", 0, 10)], [("chr2", 0, 10)], [("chr2_1", 7, 7), ("3", 1, 1)], [("1", 5, 5), ("chr2_2", 3, 3)]]
GROUPS_OF = dict(loci=GROUPS, mbin=MBIN_GROUPS)


def check_groups(data, groups, kind, max_pick, beam_width, reference):
    path, dense, sites, (y_cont, y_bin) = data
    y = y_bin if kind == "binary" else y_cont
    score = scorer(y, dense.shape[1], kind == "binary")
    ids = locus_ids(sites, dense.shape[0])
    got = tavrel.rivuredo_scan_groups_bin(path, y, groups, response=kind, max_pick=max_pick,
                                          beam_width=beam_width)
    assert [g[:2] for g in got] == [(k, len(members(sites, regions))) for k, regions in enumerate(groups)]
    for (_, m, best, selected), regions in zip(got, groups):
        rows = members(sites, regions)
        want_rows, want = reference(dense[rows], score, [ids[r] for r in rows])
        assert (selected, best) == ([rows[k] for k in want_rows], want)
        assert len({ids[r] for r in selected}) == len(selected)


@pytest.mark.parametrize("kind", ["binary", "continuous"])
@pytest.mark.parametrize("data", ["loci", "mbin"])
def test_exhaustive_pairs_equal_brute_force_with_locus_exclusion(request, data, kind):
    check_groups(request.getfixturevalue(data), GROUPS_OF[data], kind, 2, 1000, brute_force_two)


@pytest.mark.parametrize("beam_width", [1, 3, 8])
@pytest.mark.parametrize("kind", ["binary", "continuous"])
@pytest.mark.parametrize("data", ["loci", "mbin"])
def test_three_rows_replay_the_beam(request, data, kind, beam_width):
    check_groups(request.getfixturevalue(data), GROUPS_OF[data], kind, 3, beam_width,
                 lambda d, s, ids: replay_beam(d, s, 3, beam_width, ids))


def test_levels_keep_at_most_as_many_rules_as_rows(tmp_path):
    # five rows at five loci, beam_width 7: level 2 keeps the best 5 of its 10 pairs, and here the best rule of three
    # rows grows from a pair ranked below the fifth
    rng = np.random.default_rng(60)
    dense = (rng.random((5, 20)) < 0.6).astype(np.uint8)
    y = rng.normal(size=20)
    path = write_bin_set(tmp_path / "c", dense, sites=[("1", p, "A", "C") for p in range(5)])
    rows, score = replay_beam(dense, scorer(y, 20, False), 3, 7, range(5))
    assert rows == [0, 1, 4]  # a beam of 7 would reach [1, 3, 4]
    assert tavrel.rivuredo_scan_groups_bin(path, y, [[("1", 0, 9)]], max_pick=3, beam_width=7) == [(0, 5, score, rows)]


@pytest.mark.parametrize("kind", ["binary", "continuous"])
def test_equal_scores_keep_the_shorter_then_lower_rule(tmp_path, kind):
    # row 2 repeats row 0 at another locus and row 1 covers every sample: [0] scores 1, and so do [2], [0, 1],
    # [0, 2], [1, 2], [0, 1, 2]
    rng = np.random.default_rng(3)
    r = (rng.random(30) < 0.5).astype(np.uint8)
    dense = np.array([r, np.ones(30, np.uint8), r, 1 - r])
    path = write_bin_set(tmp_path / "t", dense, sites=[("1", p, "A", "C") for p in range(4)])
    got = tavrel.rivuredo_scan_groups_bin(path, r.astype(float), [[("1", 0, 9)]], response=kind, max_pick=3,
                                          beam_width=2)
    assert got == [(0, 4, 1.0, [0])]


@pytest.mark.parametrize("kind", ["binary", "continuous"])
def test_without_exclusion_equals_the_indices_searches(loci, kind):
    path, dense, sites, (y_cont, y_bin) = loci
    groups = GROUPS + [[("chr1", 100, 100)]]
    got = tavrel.rivuredo_scan_groups_bin(path, y_bin if kind == "binary" else y_cont, groups, response=kind,
                                          max_pick=3, beam_width=4, enforce_feature_exclusion=False)
    for (g, m, best, selected), regions in zip(got, groups):
        rows = members(sites, regions)
        if kind == "binary":
            want = tavrel.beam_search_and_binary_mcc_bin_indices(path, y_bin.astype(np.uint8), rows, 3, 4)
        else:
            want = tavrel.beam_search_and_continuous_corr_bin_indices(path, y_cont, rows, 3, 4)
        assert (m, selected, best) == (len(rows), sorted(want[0]), want[1])
    # the response's rule holds rows 0 and 2 of one locus: found without exclusion, never with it
    assert got[0][3] == [0, 1, 2]
    excluded = tavrel.rivuredo_scan_groups_bin(path, y_bin if kind == "binary" else y_cont, groups, response=kind,
                                               max_pick=3, beam_width=4)
    assert all(len({(chrom_key(sites[r][0]), sites[r][1]) for r in g[3]}) == len(g[3]) for g in excluded)
    assert excluded[0][2] < got[0][2]


@pytest.mark.parametrize("regions, rows", [
    ([("chr1", 200, 100)], [0, 1, 2, 3, 4, 6]),
    ([("chr1", 100, 200)], [0, 1, 2, 3, 4, 6]),
    ([("chr1_2", 100, 100)], [0, 2, 6]),
    ([("chr1-", 150, 150), ("chr1", 140, 160)], [1, 3]),
    ([(" 1_1 ", 100, 100)], [5, 8]),
    ([("1+", -2**31, 2**31 - 1)], [5, 8]),
    ([("chr1", 50, 150), ("chr1", 100, 300)], [0, 1, 2, 3, 4, 6, 7, 9, 10]),
    ([("chr1", 301, 400), ("3", 0, 10), ("chr", 0, 500)], []),
    ([], []),
])
def test_regions_take_rows_by_key_and_inclusive_range(loci, regions, rows):
    path, dense, sites, (y_cont, _) = loci
    assert members(sites, regions) == rows
    got = tavrel.rivuredo_scan_groups_bin(path, y_cont, [[("2", 10, 10)], regions], max_pick=2, beam_width=50,
                                          enforce_feature_exclusion=False)
    assert got[0][:2] == (0, 2)
    if not rows:
        assert got[1] == (1, 0, -math.inf, [])
    else:
        want = tavrel.beam_search_and_continuous_corr_bin_indices(path, y_cont, rows, 2, 50)
        assert got[1] == (1, len(rows), want[1], sorted(want[0]))


def test_empty_groups_and_max_pick_zero(loci, tmp_path):
    path, dense, sites, (y_cont, y_bin) = loci
    # nothing is tested or read for no groups
    assert tavrel.rivuredo_scan_groups_bin(str(tmp_path / "missing.bin"), np.array([np.nan]), [],
                                           response="neither") == []
    # max_pick = 0 fails only once a group has rows
    assert tavrel.rivuredo_scan_groups_bin(path, y_cont, [[], [("9", 0, 9)]], max_pick=0) == \
        [(0, 0, -math.inf, []), (1, 0, -math.inf, [])]
    for kw, msg in [({}, "rivuredo::beam_search_and_with_group_exclusion: max_pick must be > 0"),
                    (dict(enforce_feature_exclusion=False), "beam_search_and_with_score: max_pick must be > 0"),
                    (dict(enforce_feature_exclusion=False, response="binary"),
                     "beam_search_and_binary_mcc: max_pick must be > 0")]:
        y = y_bin if kw.get("response") == "binary" else y_cont
        with pytest.raises(RuntimeError) as e:
            tavrel.rivuredo_scan_groups_bin(path, y, [[], [("chr1", 0, 100)]], max_pick=0, **kw)
        assert str(e.value) == msg


def test_failures_in_order(loci, tmp_path):
    path, dense, sites, (y_cont, y_bin) = loci
    missing = str(tmp_path / "missing.bin")
    group = [[("chr1", 0, 100)]]
    nan_late = np.append(y_cont, np.nan)
    bad_sites = write_bin_set(tmp_path / "b", dense, site_suffix=".site.tsv",
                              sites=[("1", 5, "A", "C"), ("1", "x5", "A", "C")])
    cases = [
        (dict(bin_path=missing, y_train=nan_late, response="nope"), ValueError,
         "response must be 'binary' or 'continuous'"),
        (dict(bin_path=missing, y_train=nan_late), ValueError, f"continuous y contains non-finite value at index {N}"),
        (dict(bin_path=missing, y_train=y_cont * 0 + 2, response="Binary "), ValueError,
         "binary response requires y in {0,1}; got y[0]=2"),
        (dict(bin_path=missing, y_train=y_cont[:5]), RuntimeError, "rivuredo::load_bin01_as_u64_words: "),
        (dict(bin_path=path, y_train=y_cont[:5]), ValueError, f"rivuredo_scan_groups_bin: y length=5 smaller than "
                                                             f"n_samples={N}"),
        (dict(bin_path=bad_sites, y_train=y_cont), RuntimeError, "invalid position at "),
        (dict(bin_path=path, y_train=y_cont, beam_width=0), RuntimeError,
         "rivuredo::beam_search_and_with_group_exclusion: beam_width must be > 0"),
    ]
    for kw, exc, msg in cases:
        with pytest.raises(exc) as e:
            tavrel.rivuredo_scan_groups_bin(groups=group, **kw)
        assert str(e.value).startswith(msg), (kw, str(e.value))
    # binding: groups are sequences of sequences of (str, int, int) tuples with 32-bit ints
    for groups in ["chr1", [[["chr1", 0, 1]]], [[("chr1", 0)]], [[(1, 0, 1)]], ["abc"]]:
        with pytest.raises(TypeError, match="groups"):
            tavrel.rivuredo_scan_groups_bin(path, y_cont, groups)
    with pytest.raises(OverflowError):
        tavrel.rivuredo_scan_groups_bin(path, y_cont, [[("chr1", 0, 2**31)]])
