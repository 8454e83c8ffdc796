"""preprocess_bsa: the filter funnel, chromosome names and order, per-site statistics and both tables, against a
Python/NumPy reference of the same rules."""
import bisect
import math
import os
import re

import numpy as np
import pytest

import tavrel
from conftest import run_python

HEADER = "CHROM\tPOS\tH.DP\tH.AD\tH.GQ\tL.DP\tL.AD\tL.GQ"
DEFAULTS = dict(min_dp=0, min_gq=0, total_dp_min=0, total_dp_max=10**9, ref_allele_freq=0.0, depth_difference=10**9,
                window_mb=1.0, step_mb=0.5)


def row(chrom, pos, dp1, ad1, gq1, dp2, ad2, gq2):
    return "\t".join(str(v) for v in (chrom, pos, dp1, ad1, gq1, dp2, ad2, gq2))


def run(tmp_path, lines, header=HEADER, **kw):
    path = tmp_path / "in.tsv"
    path.write_text("\n".join([header] + list(lines)) + "\n")
    args = dict(DEFAULTS, **kw)
    return tavrel.preprocess_bsa(str(path), "H", "L", str(tmp_path / "out"), **args)


def read(path):
    with open(path) as f:
        return f.read()


# ---- reference ------------------------------------------------------------------------------------------------

def fmt(v, d):
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return "%.*f" % (d, v)


FLOAT_RE = re.compile(r"[+-]?(inf|infinity|nan|([0-9]+\.?[0-9]*|\.[0-9]+)(e[+-]?[0-9]+)?)", re.I)


def ref_float(s):
    return float(s) if FLOAT_RE.fullmatch(s) else None


def ref_int(s):
    s = s.strip()
    if re.fullmatch(r"[+-]?[0-9]+", s):
        v = int(s)
        return v if -(2**63) <= v < 2**63 else 0
    return 0


def ref_chrom(s):
    u = s.strip().upper()
    if len(u.encode()) >= 3 and u.startswith("CHR"):
        u = u[3:].strip()
    if u in ("", "NA", "NAN", "NULL"):
        return None
    v = ref_float(u)
    if v is None:
        return u
    if math.isnan(v):
        return "0"
    return str(max(-(2**63), min(2**63 - 1, int(v)))) if not math.isinf(v) else str(2**63 - 1 if v > 0 else -(2**63))


def ref_g(dp1, alt1, dp2, alt2):
    ref1 = dp1 - alt1 if dp1 - alt1 >= 1 else 0
    ref2 = dp2 - alt2 if dp2 - alt2 >= 1 else 0
    b1, b2, r, a = alt1 + ref1, alt2 + ref2, ref1 + ref2, alt1 + alt2
    n = b1 + b2
    if n <= 0:
        return math.nan
    t = float(n) + 1e-10
    obs = [ref1, alt1, ref2, alt2]
    exp = [b1 * r / t, b1 * a / t, b2 * r / t, b2 * a / t]
    s = 0.0
    for o, e in zip(obs, exp):
        o, e = max(float(o), 1e-10), max(e, 1e-10)
        s = s + o * math.log(o / e)
    return 2.0 * s


def chrom_key(name):
    v = ref_float(name)
    return (0, v, b"") if v is not None else (1, 0.0, name.encode())


def ref_tables(lines, window_mb, step_mb, ed_power=4, rf=0.0):
    chroms = {}
    for line in lines:
        f = line.split("\t")
        dp1, dp2 = ref_int(f[2]), ref_int(f[5])
        alt1 = ref_int(f[3].strip().split(",")[-1]) if f[3].strip() else 0
        alt2 = ref_int(f[6].strip().split(",")[-1]) if f[6].strip() else 0
        if dp1 <= 0 or dp2 <= 0:
            continue
        s1, s2 = alt1 / dp1, alt2 / dp2
        if (s1 < rf and s2 < rf) or (s1 > 1 - rf and s2 > 1 - rf):
            continue
        name = ref_chrom(f[0])
        pos = ref_float(f[1].strip())
        if name is None or pos is None or not math.isfinite(pos):
            continue
        d = s2 - s1
        chroms.setdefault(name, []).append((pos, s1, s2, d, math.sqrt((d + d) * d), ref_g(dp1, alt1, dp2, alt2)))
    order = sorted(chroms, key=chrom_key)  # sorted() is stable; insertion order is first appearance
    for c in order:
        chroms[c].sort(key=lambda s: s[0])
    total = 0.0
    for c in order:
        total += chroms[c][-1][0]
    gap = math.floor(0.02 * total)
    offsets, off = {}, 0.0
    for i, c in enumerate(order):
        if i:
            off = off + (chroms[order[i - 1]][-1][0] + gap)
        offsets[c] = off
    raw = []
    for c in order:
        for s in chroms[c]:
            raw.append("\t".join([c, fmt(s[0] + offsets[c], 4), fmt(s[0], 4)] + [fmt(v, 6) for v in s[1:]]))
    window = window_mb * 1e6
    half, step = 0.5 * window, 1e6 * step_mb
    min_sites = max(int(window * 1e-4), 5)
    smooth = []
    for c in order:
        sites = chroms[c]
        x = [s[0] for s in sites]
        if window > x[-1] - x[0]:
            continue
        edp = [ed_pow(s[4], ed_power) for s in sites]
        centre = x[0]
        while True:  # every centre of the walk, one addition at a time
            centre = centre + step
            if not centre < x[-1]:
                break
            lo = bisect.bisect_left(x, centre - half)
            hi = bisect.bisect_right(x, centre + half)
            n = hi - lo
            if n < min_sites:
                continue
            sums = [0.0] * 4
            sw = swg = 0.0
            for t in range(lo, hi):
                for j, v in enumerate((sites[t][1], sites[t][2], sites[t][3], edp[t])):
                    sums[j] = sums[j] + v
                dist = abs(x[t] - centre) / half
                if dist > 1:
                    continue
                om = 1.0 - dist * dist * dist
                w = om * om * om
                sw += w
                swg += w * sites[t][5]
            gp = swg / sw if sw > 0 else math.nan
            vals = [v / n for v in sums] + [gp]
            smooth.append("\t".join([c, fmt(centre + offsets[c], 4), fmt(centre, 4)] + [fmt(v, 6) for v in vals]))
    return raw, smooth


def ed_pow(ed, power):
    """C's pow for the ED column: a negative power of 0 is infinite, a result beyond the double range too."""
    if ed == 0.0:
        return 1.0 if power == 0 else (math.inf if power < 0 else 0.0)
    try:
        return ed ** float(power)
    except OverflowError:
        return math.inf


# ---- statistics and tables ------------------------------------------------------------------------------------

def test_worked_rows(tmp_path):
    raw_path, smooth_path, counts = run(tmp_path, [row("1", 100, 20, "15,5", 50, 20, "5,15", 50),
                                                   row("1", 200, 10, "0,10", 50, 10, "10,0", 50)], ref_allele_freq=0.3)
    assert raw_path == str(tmp_path / "out") + "_raw.tsv" and smooth_path == str(tmp_path / "out") + "_smooth.tsv"
    lines = read(raw_path).splitlines()
    assert lines[0] == "chr\tpos\tpos_raw\tH.SNPindex\tL.SNPindex\tDelta.SNPindex(L-H)\tED\tG"
    assert lines[1] == "1\t100.0000\t100.0000\t0.250000\t0.750000\t0.500000\t0.707107\t10.464963"
    assert lines[2].endswith("\t27.725887")
    assert read(smooth_path) == "chr\tpos\tpos_raw\tH.SNPindex\tL.SNPindex\tDelta.SNPindex(L-H)\tED_power\tGprime\n"
    assert counts[-1] == ("kept_rows", 2, 0)


def test_g_agrees_with_scipy(tmp_path):
    stats = pytest.importorskip("scipy.stats")
    rng = np.random.default_rng(3)
    lines, tables = [], []
    for i in range(60):
        a1, r1, a2, r2 = (int(v) for v in rng.integers(1, 60, size=4))
        lines.append(row("1", i + 1, a1 + r1, f"{r1},{a1}", 99, a2 + r2, f"{r2},{a2}", 99))
        tables.append([[r1, a1], [r2, a2]])
    raw_path, _, _ = run(tmp_path, lines)
    gs = [float(line.split("\t")[7]) for line in read(raw_path).splitlines()[1:]]
    for g, t in zip(gs, tables):
        want = stats.chi2_contingency(np.array(t), correction=False, lambda_="log-likelihood")[0]
        assert g == pytest.approx(want, rel=1e-6, abs=1e-6)


def synthetic_rows(rng):
    lines = []
    for name, n, span in (("chr2", 1500, 3.2e6), ("Chr1", 1800, 4.0e6), ("chrX", 900, 2.1e6)):
        pos = rng.uniform(1e5, span, size=n).round(0)
        pos[10] = pos[11]  # an equal position
        for p in pos:
            dp1, dp2 = (int(v) for v in rng.integers(0, 80, size=2))
            a1, a2 = int(rng.integers(0, dp1 + 1)), int(rng.integers(0, dp2 + 1))
            lines.append(row(name, int(p), dp1, f"{dp1 - a1},{a1}", 60, dp2, f"{dp2 - a2},{a2}", 60))
    rng.shuffle(lines)
    return lines


@pytest.mark.parametrize("window_mb,step_mb,ed_power", [(0.5, 0.1, 4), (1.0, 0.25, 0), (0.05, 0.02, 1)])
def test_tables_equal_reference(tmp_path, window_mb, step_mb, ed_power):
    lines = synthetic_rows(np.random.default_rng(7))
    raw_path, smooth_path, counts = run(tmp_path, lines, window_mb=window_mb, step_mb=step_mb, ed_power=ed_power,
                                        ref_allele_freq=0.05)
    raw, smooth = ref_tables(lines, window_mb, step_mb, ed_power, rf=0.05)
    got_raw = read(raw_path).splitlines()[1:]
    got_smooth = read(smooth_path).splitlines()[1:]
    assert len(smooth) > 20
    assert got_raw == raw
    assert got_smooth == smooth
    assert counts[-1][1] == len(raw)


def test_tiny_step_ends(tmp_path):
    lines = [row("1", 2_000_000 + 1000 * i, 20, "10,10", 50, 20, "5,15", 50) for i in range(50)]
    _, smooth_path, _ = run(tmp_path, lines, window_mb=0.01, step_mb=1e-18)
    assert len(read(smooth_path).splitlines()) == 1


def test_nan_window_gives_no_windows(tmp_path):
    lines = [row("1", 1000 * i, 20, "10,10", 50, 20, "5,15", 50) for i in range(50)]
    _, smooth_path, _ = run(tmp_path, lines, window_mb=float("nan"), step_mb=0.001)
    assert len(read(smooth_path).splitlines()) == 1


# ---- funnel and names -----------------------------------------------------------------------------------------

def test_funnel(tmp_path):
    lines = [
        "1\t5\t20",                                  # columns_available
        row("1", 1, 9, "5,5", 50, 20, "5,5", 50),    # min_dp_bulk1
        row("1", 1, "NA", "5,5", 50, 20, "5,5", 50),  # min_dp_bulk1 (NA reads 0)
        row("1", 1, 20, "5,5", 50, 9, "5,5", 50),    # min_dp_bulk2
        row("1", 1, 20, "5,5", 19, 20, "5,5", 50),   # min_gq_bulk1
        row("1", 1, 20, "5,5", 50, 20, "5,5", 19),   # min_gq_bulk2
        row("1", 1, 10, "5,5", 50, 10, "5,5", 50),   # total_dp_min (20 < 25)
        row("1", 1, 60, "5,5", 50, 41, "5,5", 50),   # total_dp_max (101 > 100)
        row("1", 1, 40, "5,5", 50, 10, "5,5", 50),   # depth_difference (30 > 29)
        row("1", 1, 20, "12", 50, 20, "5,3,2", 50),  # kept: alt 12 and 2 give 0.6 and 0.1
        row("1", 1, 20, "20,", 50, 20, "", 50),       # ref_allele_freq (both 0)
        row("chrNA", 1, 20, "5,10", 50, 20, "5,10", 50),   # valid_chr
        row(" chr ", 1, 20, "5,10", 50, 20, "5,10", 50),   # valid_chr
        row("2", "12,345", 20, "5,10", 50, 20, "5,10", 50),  # valid_pos
        row("2", "inf", 20, "5,10", 50, 20, "5,10", 50),     # valid_pos
        row("3", "1e3", 10, "5,5", 50, 39, "5,20", 50),      # kept: boundaries pass (min_dp 10, diff 29)
        row("3", 7, 50, "5,5", 50, 50, "5,20", 50),          # kept: total 100 = total_dp_max
        "",
        "   ",
    ]
    raw_path, _, counts = run(tmp_path, lines, min_dp=10, min_gq=20, total_dp_min=25, total_dp_max=100,
                              depth_difference=29, ref_allele_freq=0.3)
    assert counts == [("input_rows", 17, 0), ("columns_available", 16, 1), ("min_dp_bulk1", 14, 2),
                      ("min_dp_bulk2", 13, 1), ("min_gq_bulk1", 12, 1), ("min_gq_bulk2", 11, 1),
                      ("total_dp_min", 10, 1), ("total_dp_max", 9, 1), ("depth_difference", 8, 1),
                      ("ref_allele_freq", 7, 1), ("valid_chr", 5, 2), ("valid_pos", 3, 2), ("kept_rows", 3, 0)]
    raw = read(raw_path).splitlines()[1:]
    assert [line.split("\t")[2] for line in raw] == ["1.0000", "7.0000", "1000.0000"]
    assert raw[0].split("\t")[3:5] == ["0.600000", "0.100000"]  # AD 12 -> 12, AD 5,3,2 -> 2


def test_zero_depth_rows_are_dropped_uncounted(tmp_path):
    _, _, counts = run(tmp_path, [row("1", 1, "NA", "", 50, 20, "5,5", 50)])
    assert counts[-2] == ("valid_pos", 1, 0) and counts[-1] == ("kept_rows", 0, 0)


@pytest.mark.parametrize("field,name", [(" chr1 ", "1"), ("1", "1"), ("Chr01", "1"), ("CHR1", "1"), ("Chr2.9", "2"),
                                        ("+7", "7"), ("1E3", "1000"), ("-4", "-4"), ("chrINF", "9223372036854775807"),
                                        ("chrX", "X"), ("scaffold_7", "SCAFFOLD_7"), ("chrUn_xyz", "UN_XYZ"),
                                        ("chrß", "SS")])
def test_chromosome_names(tmp_path, field, name):
    raw_path, _, _ = run(tmp_path, [row(field, 5, 20, "10,10", 50, 20, "5,15", 50)])
    assert read(raw_path).splitlines()[1].split("\t")[0] == name


@pytest.mark.parametrize("field", ["chrNA", "chr", "na", "", " Chr nan ", "NULL"])
def test_invalid_chromosomes(tmp_path, field):
    _, _, counts = run(tmp_path, [row(field, 5, 20, "10,10", 50, 20, "5,15", 50)])
    assert counts[-3] == ("valid_chr", 0, 1) and counts[-1] == ("kept_rows", 0, 0)


def test_chromosome_order_and_axis(tmp_path):
    names = ["Y", "chrUn_xyz", "10", "X", "MT", "2", "1"]
    lines = [row(n, 1000 * (i + 1), 20, "10,10", 50, 20, "5,15", 50) for i, n in enumerate(names)]
    raw_path, _, _ = run(tmp_path, lines)
    raw = [line.split("\t") for line in read(raw_path).splitlines()[1:]]
    assert [r[0] for r in raw] == ["1", "2", "10", "MT", "UN_XYZ", "X", "Y"]
    last = [7000, 6000, 3000, 5000, 2000, 4000, 1000]
    gap = math.floor(0.02 * sum(last))
    off = 0.0
    for i, r in enumerate(raw):
        if i:
            off += last[i - 1] + gap
        assert r[1] == "%.4f" % (last[i] + off)


@pytest.mark.parametrize("header,msg", [
    (None, "input file is empty"),
    ("CHROM\tPOS", "missing column: H.DP"),
    ("CHROM\tH.DP", "missing column: POS"),
    ("chrom\tPOS\tH.DP", "missing column: CHROM"),
    ("#CHROM\tPOS", "missing column: CHROM"),
    ("CHROM\tPOS\tH.DP\tH.AD\tH.GQ\tL.DP\tL.AD", "missing column: L.GQ"),
])
def test_header_errors(tmp_path, header, msg):
    path = tmp_path / "in.tsv"
    path.write_text("" if header is None else header + "\n")
    with pytest.raises(RuntimeError) as e:
        tavrel.preprocess_bsa(str(path), "H", "L", str(tmp_path / "o"), **DEFAULTS)
    assert str(e.value) == msg


def test_header_only_and_duplicate_pos(tmp_path):
    raw_path, smooth_path, counts = run(tmp_path, [])
    assert all(c[1] == 0 and c[2] == 0 for c in counts) and len(counts) == 13
    assert len(read(raw_path).splitlines()) == 1 and len(read(smooth_path).splitlines()) == 1
    raw_path, _, _ = run(tmp_path, ["1\t5\t20\t10,10\t50\t20\t5,15\t50\t77"], header=HEADER + "\tPOS")
    assert read(raw_path).splitlines()[1].split("\t")[2] == "77.0000"


def test_argument_errors(tmp_path):
    with pytest.raises(RuntimeError, match=r"^window_mb and step_mb must be positive$"):
        tavrel.preprocess_bsa(str(tmp_path / "missing"), "H", "L", str(tmp_path / "o"), **dict(DEFAULTS, window_mb=0))
    with pytest.raises(RuntimeError, match=r"^failed to open input .*missing: "):
        tavrel.preprocess_bsa(str(tmp_path / "missing"), "H", "L", str(tmp_path / "o"), **DEFAULTS)
    with pytest.raises(TypeError, match="min_dp"):
        tavrel.preprocess_bsa("a", "H", "L", "o", **dict(DEFAULTS, min_dp=1.0))
    with pytest.raises(OverflowError):
        tavrel.preprocess_bsa("a", "H", "L", "o", **dict(DEFAULTS, ed_power=2**31))
    (tmp_path / "in.tsv").write_text(HEADER + "\n")
    prefix = str(tmp_path / "nodir" / "o")
    with pytest.raises(RuntimeError) as e:
        tavrel.preprocess_bsa(str(tmp_path / "in.tsv"), "H", "L", prefix, **DEFAULTS)
    assert str(e.value).startswith(f"failed to create {prefix}_raw.tsv: ")
    (tmp_path / "bad.tsv").write_bytes(HEADER.encode() + b"\n1\t\xff\n")
    with pytest.raises(RuntimeError, match=r"^failed to read input line: "):
        tavrel.preprocess_bsa(str(tmp_path / "bad.tsv"), "H", "L", str(tmp_path / "o"), **DEFAULTS)
    assert tavrel.preprocess_bsa.__text_signature__ == (
        "(input_path, bulk1, bulk2, out_prefix, min_dp, min_gq, total_dp_min, total_dp_max, ref_allele_freq, "
        "depth_difference, window_mb, step_mb, ed_power=4)")


# ---- mended faults --------------------------------------------------------------------------------------------

def test_depths_near_int64_limits(tmp_path):
    big, low = 2**63 - 1, -(2**63)
    lines = [row("1", 1, big, "1,1", 50, big, "1,1", 50),  # true sum above total_dp_max
             row("1", 2, big, "1,1", 50, low, "1,1", 50)]  # true difference above depth_difference
    _, _, counts = run(tmp_path, lines, min_dp=low, total_dp_min=-10, total_dp_max=big, depth_difference=big)
    d = {k: removed for k, _, removed in counts}
    assert d["total_dp_max"] == 1 and d["depth_difference"] == 1 and d["total_dp_min"] == 0


def test_output_naming_the_input_is_refused(tmp_path):
    path = tmp_path / "x_raw.tsv"
    body = HEADER + "\n" + row("1", 5, 20, "10,10", 50, 20, "5,15", 50) + "\n"
    path.write_text(body)
    with pytest.raises(ValueError) as e:
        tavrel.preprocess_bsa(str(path), "H", "L", str(tmp_path / "x"), **DEFAULTS)
    assert str(path) in str(e.value)
    assert path.read_text() == body


def test_failed_smooth_table_leaves_raw_table(tmp_path):
    (tmp_path / "in.tsv").write_text(HEADER + "\n" + row("1", 5, 20, "10,10", 50, 20, "5,15", 50) + "\n")
    (tmp_path / "o_raw.tsv").write_text("old\n")
    os.mkdir(tmp_path / "o_smooth.tsv")
    with pytest.raises(RuntimeError) as e:
        tavrel.preprocess_bsa(str(tmp_path / "in.tsv"), "H", "L", str(tmp_path / "o"), **DEFAULTS)
    assert str(e.value).startswith(f"failed to create {tmp_path / 'o'}_smooth.tsv: ")
    assert (tmp_path / "o_raw.tsv").read_text() == "old\n"
    assert sorted(os.listdir(tmp_path)) == ["in.tsv", "o_raw.tsv", "o_smooth.tsv"]


def test_carriage_return_in_chromosome_name(tmp_path):
    with pytest.raises(ValueError, match="carriage return"):
        run(tmp_path, [row("c\rx", 5, 20, "10,10", 50, 20, "5,15", 50)])
    assert not (tmp_path / "out_raw.tsv").exists()


@pytest.mark.parametrize("ed_power", [-1, -100])
def test_extreme_ed_power_stays_in_its_windows(tmp_path, ed_power):
    # Site 0 has ΔSNP 0 (ED^-1 infinite) or 0.001 (ED^-100 ~1e284); the windows past it must not see it.
    first = row("1", 0, 20, "10,10", 50, 20, "10,10", 50) if ed_power == -1 else \
        row("1", 0, 1000, "500,500", 50, 1000, "499,501", 50)
    lines = [first] + [row("1", 5000 * i, 40, f"{35 - i % 7},{5 + i % 7}", 50, 40, f"{10 - i % 5},{30 + i % 5}", 50)
                       for i in range(1, 41)]
    _, smooth_path, _ = run(tmp_path, lines, window_mb=0.05, step_mb=0.02, ed_power=ed_power)
    got = read(smooth_path).splitlines()[1:]
    assert got == ref_tables(lines, 0.05, 0.02, ed_power)[1]
    ed_col = [(float(r.split("\t")[2]), r.split("\t")[6]) for r in got]
    assert len(ed_col) == 9 and all(v != "NaN" for _, v in ed_col)
    later = [float(v) for c, v in ed_col if c - 25000 > 0]
    assert len(later) == 8 and all(0 < v < 1e20 for v in later)
    if ed_power == -1:
        assert [v for c, v in ed_col if c - 25000 <= 0] == ["inf"]


@pytest.mark.parametrize("far", ["9223372036854775807", "1e18"])
def test_walk_steps_over_a_huge_gap(tmp_path, far):
    cluster = [row("1", 1_000_000 + 1000 * i, 40, f"{35 - i % 7},{5 + i % 7}", 50, 40, f"{10 - i % 5},{30 + i % 5}",
                   50) for i in range(1500)]
    lines = cluster + [row("1", far, 40, "20,20", 50, 40, "10,30", 50)]
    path = tmp_path / "in.tsv"
    path.write_text("\n".join([HEADER] + lines) + "\n")
    out = tmp_path / "out"
    run_python(f"import tavrel; tavrel.preprocess_bsa({str(path)!r}, 'H', 'L', {str(out)!r}, 0, 0, 0, 10**9, 0.0, "
               "10**9, 1.0, 0.5)", timeout=120)
    # The far site alone never fills a window: the rows are those of a far site the reference can walk to.
    expected = ref_tables(cluster + [row("1", 10**9, 40, "20,20", 50, 40, "10,30", 50)], 1.0, 0.5)[1]
    assert len(expected) > 2 and read(str(out) + "_smooth.tsv").splitlines()[1:] == expected


def test_gapped_fractional_sites_equal_reference(tmp_path):
    # Clusters on both sides of 0 and far apart, fractional positions and a step that is no binary fraction: the
    # centres after every gap are those of the one-step-at-a-time walk, bit for bit.
    rng = np.random.default_rng(11)
    pos = np.concatenate([rng.uniform(-3.1e8, -3.0e8, 300), rng.uniform(-2e5, 2e5, 300),
                          rng.uniform(2.0e9, 2.0e9 + 3e5, 300), rng.uniform(2.5e9, 2.5e9 + 1e3, 5)]).round(3)
    lines = []
    for p in pos:
        dp1, dp2 = (int(v) for v in rng.integers(5, 60, size=2))
        a1, a2 = int(rng.integers(1, dp1)), int(rng.integers(1, dp2))
        lines.append(row("1", repr(float(p)), dp1, f"{dp1 - a1},{a1}", 60, dp2, f"{dp2 - a2},{a2}", 60))
    for step_mb in (0.0123457, 0.02):
        _, smooth_path, _ = run(tmp_path, lines, window_mb=0.05, step_mb=step_mb)
        expected = ref_tables(lines, 0.05, step_mb)[1]
        assert len(expected) > 20 and read(smooth_path).splitlines()[1:] == expected
