"""AND-rule beam searches on bin files: exhaustive beams against NumPy brute force, the three TAVREL_BEAM_
switches and the pool size (in fresh interpreters), memory of a wide beam, edge cases and the messages."""
import json
import re

import numpy as np
import pytest

import tavrel
from beam_numpy import binary_reference, continuous_reference, write_bin
from conftest import run_python

EXHAUSTIVE = 2**63


def data(rows, n, seed, density=0.5):
    rng = np.random.default_rng(seed)
    dense = (rng.random((rows, n)) < density).astype(np.uint8)
    y = rng.integers(0, 2, n, dtype=np.uint8)
    # a continuous response partly explained by an AND of rows 1 and 3
    yc = rng.normal(size=n) + 1.5 * (dense[1 % rows] & dense[3 % rows])
    return dense, y, yc


@pytest.mark.parametrize("n", [65, 2048])
@pytest.mark.parametrize("rows", [1, 5, 12])
def test_exhaustive_beams_match_brute_force(tmp_path, n, rows):
    dense, y, yc = data(rows, n, seed=rows * 7 + n)
    path = write_bin(tmp_path / "x.bin", dense)
    for max_pick in (1, 2, 3):
        want_rows, want = binary_reference(dense, y, max_pick)
        got_rows, got = tavrel.beam_search_and_binary_mcc_bin(path, y, max_pick=max_pick, beam_width=EXHAUSTIVE)
        assert got == pytest.approx(want, rel=1e-12, abs=1e-15) and got_rows == want_rows
        want_rows, want = continuous_reference(dense, yc, max_pick)
        got_rows, got = tavrel.beam_search_and_continuous_corr_bin(path, yc, max_pick, EXHAUSTIVE)
        assert got == pytest.approx(want, rel=1e-12, abs=1e-15) and got_rows == want_rows
        x = np.logical_and.reduce(dense[got_rows], axis=0).astype(float)
        assert got == pytest.approx(abs(np.corrcoef(yc, x)[0, 1]) if 0 < x.sum() < n else 0.0, rel=1e-12)


def test_max_pick_one_gives_the_lowest_best_row(tmp_path):
    dense = np.array([[1, 0, 1, 0, 1, 0], [1, 1, 1, 0, 0, 0], [0, 1, 0, 1, 0, 1], [1, 1, 1, 0, 0, 0]], np.uint8)
    y = np.array([1, 1, 1, 0, 0, 0], np.uint8)
    path = write_bin(tmp_path / "x.bin", dense)
    assert tavrel.beam_search_and_binary_mcc_bin(path, y, max_pick=1) == ([1], 1.0)
    # no positives: every rule scores 0, row 0 alone is returned
    assert tavrel.beam_search_and_binary_mcc_bin(path, np.zeros(6, np.uint8)) == ([0], 0.0)
    assert tavrel.beam_search_and_continuous_corr_bin(path, np.full(6, 2.5)) == ([0], 0.0)
    # rows 1 and 3 tie at level 1 with opposite correlations
    assert tavrel.beam_search_and_continuous_corr_bin(path, y.astype(float), max_pick=1)[0] == [1]


def test_narrow_beam_ending_early(tmp_path):
    """n_rows = 2, max_pick = 2, beam_width = 1, row 1 alone best: level 2 has no candidate."""
    dense = np.array([[1, 0, 1, 0], [1, 1, 0, 0]], np.uint8)
    y = np.array([1, 1, 0, 0], np.uint8)
    path = write_bin(tmp_path / "x.bin", dense)
    assert tavrel.beam_search_and_binary_mcc_bin(path, y, 2, 1) == ([1], 1.0)
    assert tavrel.beam_search_and_continuous_corr_bin(path, y.astype(float), 2, 1) == ([1], 1.0)
    # max_pick above n_rows behaves as n_rows
    assert tavrel.beam_search_and_binary_mcc_bin(path, y, 9) == tavrel.beam_search_and_binary_mcc_bin(path, y, 2)


def test_indices_forms_return_file_rows(tmp_path):
    dense, y, yc = data(12, 65, seed=11)
    path = write_bin(tmp_path / "x.bin", dense)
    for idx in ([5, 2, 5], [11, 7, 3, 0, 9, 4], list(range(12))[::-1]):
        for max_pick in (1, 2, 3):
            local, want = binary_reference(dense[idx], y, max_pick)
            got = tavrel.beam_search_and_binary_mcc_bin_indices(path, y, idx, max_pick=max_pick,
                                                               beam_width=EXHAUSTIVE)
            assert got == ([idx[k] for k in local], want)
            local, want = continuous_reference(dense[idx], yc, max_pick)
            got_rows, got = tavrel.beam_search_and_continuous_corr_bin_indices(path, yc, np.array(idx), max_pick,
                                                                               EXHAUSTIVE)
            assert got_rows == [idx[k] for k in local] and got == pytest.approx(want, rel=1e-12)


def test_file_layout_details_change_nothing(tmp_path):
    dense, y, yc = data(9, 70, seed=4)
    clean = write_bin(tmp_path / "a.bin", dense)
    odd = write_bin(tmp_path / "b.bin", dense, reserved=99, pad_bits=True, extra=b"\xff" * 13)
    long_y = np.concatenate([y, [7, 9]]).astype(np.uint8)  # values after n_samples are ignored
    strided_y = np.repeat(y, 3)[::3]
    want = tavrel.beam_search_and_binary_mcc_bin(clean, y)
    assert tavrel.beam_search_and_binary_mcc_bin(odd, long_y) == want
    assert tavrel.beam_search_and_binary_mcc_bin(odd, strided_y) == want
    assert tavrel.beam_search_and_continuous_corr_bin(odd, np.concatenate([yc, [np.nan]])) == \
        tavrel.beam_search_and_continuous_corr_bin(clean, yc)


SWITCH_SCRIPT = """
import json, sys
import numpy as np
import tavrel
sys.path.insert(0, {tests!r})
from beam_numpy import write_bin
out = []
for seed, (rows, n, density) in enumerate([(12, 2048, 0.05), (160, 2048, 0.04), (12, 2048, 0.5), (200, 65, 0.3)]):
    rng = np.random.default_rng(seed)
    dense = (rng.random((rows, n)) < density).astype(np.uint8)
    y = (rng.random(n) < 0.1).astype(np.uint8)
    y[:n // 20] |= dense[2, :n // 20]
    path = write_bin({dir!r} + f"/s{{seed}}.bin", dense)
    yc = rng.normal(size=n) + dense[2]
    width = {width}
    for max_pick in (1, 2, 3):
        out.append(tavrel.beam_search_and_binary_mcc_bin(path, y, max_pick, width if rows <= 12 else 64))
        out.append(tavrel.beam_search_and_continuous_corr_bin(path, yc, max_pick, width if rows <= 12 else 64))
print(json.dumps(out))
"""


def run_searches(tmp_path, env, width=EXHAUSTIVE):
    tests = str(__import__("pathlib").Path(__file__).parent)
    code = SWITCH_SCRIPT.format(tests=tests, dir=str(tmp_path), width=width)
    return json.loads(run_python(code, env=env).stdout)


def test_switches_agree_on_exhaustive_beams(tmp_path):
    base = run_searches(tmp_path, {"TAVREL_BEAM_DISABLE_BNB": "1"})
    base12 = [r for k, r in enumerate(base) if (k // 6) % 4 in (0, 2)]
    for env in ({"TAVREL_BEAM_FORCE_SCALAR": " YES "}, {"TAVREL_BEAM_FORCE_BNB": "on"},
                {"TAVREL_BEAM_FORCE_BNB": "true", "TAVREL_BEAM_FORCE_SCALAR": "1", "TAVREL_NUM_THREADS": "3"}):
        got = run_searches(tmp_path, env)
        # the 12-row files are searched exhaustively: every switch gives the same rules
        assert [r for k, r in enumerate(got) if (k // 6) % 4 in (0, 2)] == base12, env
    # scalar and vector counting agree on every beam, exhaustive or not
    assert run_searches(tmp_path, {"TAVREL_BEAM_FORCE_SCALAR": "1", "TAVREL_BEAM_DISABLE_BNB": "1"}) == base


THREAD_SCRIPT = """
import json
import numpy as np
import tavrel
rng = np.random.default_rng(8)
dense = rng.integers(0, 2, (900, 300), dtype=np.uint8)
with open({path!r}, "wb") as f:
    f.write(b"TQBIN001" + np.array([900, 300, 0], "<u8").tobytes())
    f.write(np.packbits(dense, axis=1, bitorder="little").tobytes())
y = rng.integers(0, 2, 300, dtype=np.uint8)
yc = rng.normal(size=300)
print(json.dumps([tavrel.beam_search_and_binary_mcc_bin({path!r}, y, 3, 128),
                  tavrel.beam_search_and_continuous_corr_bin({path!r}, yc, 3, 128),
                  tavrel.score_binary_ba_mcc_batch(y, np.zeros((70, 5), np.uint64) + 12345)[1].tolist()]))
"""


def test_pool_size_does_not_change_results(tmp_path):
    """900 rows x beam 128 is past the parallel threshold of the level expansion."""
    code = THREAD_SCRIPT.format(path=str(tmp_path / "t.bin"))
    outs = [run_python(code, env={"TAVREL_NUM_THREADS": t}).stdout for t in ("1", "8")]
    assert outs[0] == outs[1]


MEMORY_SCRIPT = """
import resource
import numpy as np
import tavrel
rows, n = 2000, 32768
rng = np.random.default_rng(2)
with open({path!r}, "wb") as f:
    f.write(b"TQBIN001" + np.array([rows, n, 0], "<u8").tobytes())
    f.write(rng.integers(0, 256, rows * n // 8, dtype=np.uint8).tobytes())
y = rng.integers(0, 2, n, dtype=np.uint8)
rows_out, score = tavrel.beam_search_and_binary_mcc_bin({path!r}, y, max_pick=2, beam_width=1024)
print(len(rows_out), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def test_wide_beam_memory(tmp_path):
    """beam 1024 at 32,768 samples: per-state lists with bit copies would hold about 4 GB."""
    out = run_python(MEMORY_SCRIPT.format(path=str(tmp_path / "m.bin")), env={"TAVREL_NUM_THREADS": "4"}).stdout
    n_rows, peak_kb = map(int, out.split())
    assert n_rows in (1, 2)
    assert peak_kb < 1024 * 1024, f"peak resident memory {peak_kb} kB"


def raises(message, fn, *args, exc=RuntimeError, **kw):
    with pytest.raises(exc, match="^" + re.escape(message) + "$"):
        fn(*args, **kw)


def test_file_messages(tmp_path):
    b = tavrel.beam_search_and_binary_mcc_bin
    bi = tavrel.beam_search_and_binary_mcc_bin_indices
    c = tavrel.beam_search_and_continuous_corr_bin
    y = np.zeros(8, np.uint8)
    good = write_bin(tmp_path / "good.bin", np.ones((10, 8), np.uint8))
    header = open(good, "rb").read()[:32]
    short = tmp_path / "short.bin"
    short.write_bytes(header[:31])
    empty = tmp_path / "empty.bin"
    empty.write_bytes(b"")
    magic = tmp_path / "magic.bin"
    magic.write_bytes(b"TQBIN002" + header[8:] + bytes(10))
    trunc = tmp_path / "trunc.bin"
    trunc.write_bytes(header + bytes(9))
    zero = tmp_path / "zero.bin"
    zero.write_bytes(b"TQBIN001" + bytes(24))
    raises("load_bin01_as_u64_words: BIN file too small", b, str(short), y)
    raises("load_bin01_as_u64_words: BIN file too small", b, str(empty), y)
    raises("load_bin01_selected_rows_as_u64_words: BIN file too small", bi, str(empty), y, [0])
    raises("load_bin01_as_u64_words: invalid BIN magic (expected TQBIN001)", c, str(magic), y.astype(float))
    raises("load_bin01_as_u64_words: BIN payload truncated (have 41, need at least 42)", b, str(trunc), y)
    raises("load_bin01_as_u64_words: n_samples is zero", b, str(zero), y)
    with pytest.raises(RuntimeError, match="^load_bin01_as_u64_words: failed to open " + re.escape(
            str(tmp_path / "missing.bin")) + ": No such file"):
        b(str(tmp_path / "missing.bin"), y)
    raises("load_bin01_selected_rows_as_u64_words: row index out of range: 10 (n_rows=10)", bi, good, y, [3, 10])
    raises("load_bin01_selected_rows_as_u64_words: row_indices is empty", bi, str(tmp_path / "missing.bin"), y, [])
    # a bad file is reported before a short y
    raises("load_bin01_as_u64_words: BIN file too small", b, str(short), np.zeros(2, np.uint8))


def test_response_and_search_messages(tmp_path):
    b = tavrel.beam_search_and_binary_mcc_bin
    bi = tavrel.beam_search_and_binary_mcc_bin_indices
    c = tavrel.beam_search_and_continuous_corr_bin
    ci = tavrel.beam_search_and_continuous_corr_bin_indices
    path = write_bin(tmp_path / "x.bin", np.eye(5, 8, dtype=np.uint8))
    no_rows = write_bin(tmp_path / "none.bin", np.zeros((0, 8), np.uint8))
    y = np.array([0, 1, 0, 2, 1, 0, 0, 1], np.uint8)
    yc = np.array([0.0, np.nan, 1, 2, 3, 4, 5, 6])
    raises("beam_search_and_binary_mcc: y must be binary 0/1; found y[3]=2", b, path, y)
    raises("beam_search_and_binary_mcc: y must be binary 0/1; found y[3]=2", b, no_rows, y)
    raises("beam_search_and_binary_mcc: n_rows must be > 0", b, no_rows, y % 2)
    raises("beam_search_and_continuous_abs_corr: y must be finite for continuous mode; found y[1]=NaN", c, path, yc)
    raises("beam_search_and_continuous_abs_corr: y must be finite for continuous mode; found y[1]=NaN", c, no_rows,
           yc)
    raises("beam_search_and_continuous_abs_corr: y must be finite for continuous mode; found y[2]=-inf", ci, path,
           np.array([0, 1, -np.inf, 0.5, 0, 0, 0, 0]), [0, 1])
    raises("beam_search_and_with_score: n_rows must be > 0", c, no_rows, np.nan_to_num(yc))
    raises("beam_search_and_binary_mcc_bin: y length=7 is smaller than bin n_samples=8", b, path, y[:7])
    raises("beam_search_and_binary_mcc_bin_indices: y length=2 is smaller than bin n_samples=8", bi, path, y[:2], [1])
    raises("beam_search_and_continuous_abs_corr: y length=7 smaller than n_samples=8", c, path, yc[:7])
    raises("beam_search_and_binary_mcc: max_pick must be > 0", b, path, y % 2, max_pick=0)
    raises("beam_search_and_binary_mcc: beam_width must be > 0", b, path, y % 2, beam_width=0)
    raises("beam_search_and_with_score: max_pick must be > 0", c, path, np.nan_to_num(yc), 0)
    raises("beam_search_and_with_score: beam_width must be > 0", ci, path, np.nan_to_num(yc), [2], 1, 0)


def test_argument_binding(tmp_path):
    path = write_bin(tmp_path / "x.bin", np.eye(3, 8, dtype=np.uint8))
    with pytest.raises(TypeError, match="argument 'y'"):
        tavrel.beam_search_and_binary_mcc_bin(path, np.zeros(8))
    with pytest.raises(TypeError, match="argument 'y'"):
        tavrel.beam_search_and_continuous_corr_bin_indices(path, np.zeros(8, np.uint8), [0])
    with pytest.raises(TypeError, match="argument 'snp_indices'"):
        tavrel.beam_search_and_binary_mcc_bin_indices(path, np.zeros(8, np.uint8), "01")
    with pytest.raises(OverflowError):
        tavrel.beam_search_and_binary_mcc_bin(path, np.zeros(8, np.uint8), beam_width=-1)
    assert tavrel.beam_search_and_binary_mcc_bin_indices.__text_signature__ == \
        "(bin_path, y, snp_indices, max_pick=3, beam_width=128)"


def test_continuous_search_of_a_response_far_from_zero(tmp_path):
    # the rule search scores with the bit-set correlation: an offset of 1e9 must not cancel its variance
    dense, _, yc = data(6, 300, seed=3)
    path = write_bin(tmp_path / "x.bin", dense)
    rows, score = tavrel.beam_search_and_continuous_corr_bin(path, yc, 2, EXHAUSTIVE)
    far_rows, far = tavrel.beam_search_and_continuous_corr_bin(path, yc + 1e9, 2, EXHAUSTIVE)
    assert far_rows == rows and far == pytest.approx(score, rel=1e-6) and score > 0.3
