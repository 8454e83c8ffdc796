"""Bulk segregant analysis: preprocess_bsa against a pandas + NumPy pipeline doing the same work.

Data: a synthetic two-bulk table of NROWS rows over 12 chromosomes (CHROM, POS, then DP, AD, GQ of bulks H and L,
plus two unused columns), written once and cached in the temporary directory.

ours      tavrel.preprocess_bsa(...)
pipeline  pandas.read_csv with usecols; vectorised filters and statistics; chromosome names normalised per
          distinct name; per chromosome np.searchsorted windows over cumulative sums and a tricube G' per window;
          both tables written with the same number formats (to_csv).

Each side runs in its own subprocess; wall time and peak RSS (ru_maxrss) printed. Target: at least 5x faster than
the pipeline at no more than half its peak memory.

Usage: bench_bsa.py [nrows]
"""
import os
import subprocess
import sys
import tempfile
import textwrap

import numpy as np

NROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
ARGS = dict(min_dp=10, min_gq=20, total_dp_min=30, total_dp_max=200, ref_allele_freq=0.3, depth_difference=60,
            window_mb=2.0, step_mb=0.5, ed_power=4)


def make_table(path):
    rng = np.random.default_rng(1)
    with open(path, "w") as f:
        f.write("CHROM\tPOS\tID\tH.DP\tH.AD\tH.GQ\tL.DP\tL.AD\tL.GQ\tQUAL\n")
        per = NROWS // 12
        for c in range(12):
            n = per if c < 11 else NROWS - 11 * per
            pos = np.sort(rng.integers(1, 40_000_000, size=n))
            for start in range(0, n, 1_000_000):
                e = min(n, start + 1_000_000)
                m = e - start
                dp1, dp2 = rng.integers(0, 90, size=m), rng.integers(0, 90, size=m)
                a1 = (rng.random(m) * (dp1 + 1)).astype(np.int64)
                a2 = (rng.random(m) * (dp2 + 1)).astype(np.int64)
                gq1, gq2 = rng.integers(0, 99, size=m), rng.integers(0, 99, size=m)
                name = f"chr{c + 1}"
                f.write("".join(
                    f"{name}\t{p}\t.\t{d1}\t{d1 - x1},{x1}\t{g1}\t{d2}\t{d2 - x2},{x2}\t{g2}\t50\n"
                    for p, d1, x1, g1, d2, x2, g2 in zip(pos[start:e].tolist(), dp1.tolist(), a1.tolist(),
                                                         gq1.tolist(), dp2.tolist(), a2.tolist(), gq2.tolist())))


OURS = """
import resource, sys, time, tavrel
t0 = time.perf_counter()
tavrel.preprocess_bsa(sys.argv[1], "H", "L", sys.argv[2], **ARGS)
print(time.perf_counter() - t0, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""

PIPELINE = """
import math, re, resource, sys, time
import numpy as np, pandas as pd
t0 = time.perf_counter()
a = ARGS
cols = ["CHROM", "POS", "H.DP", "H.AD", "H.GQ", "L.DP", "L.AD", "L.GQ"]
num_cols = ["H.DP", "H.GQ", "L.DP", "L.GQ"]
df = pd.read_csv(sys.argv[1], sep="\\t", usecols=cols, dtype=dict({c: "float64" for c in num_cols}, CHROM=str,
                 POS="float64", **{"H.AD": str, "L.AD": str}), keep_default_na=False, na_values=["NA", ""])
num = lambda s: np.nan_to_num(s.to_numpy(), nan=0.0).astype(np.int64)
dp1, dp2, gq1, gq2 = num(df["H.DP"]), num(df["L.DP"]), num(df["H.GQ"]), num(df["L.GQ"])
total, diff = dp1 + dp2, np.abs(dp1 - dp2)
keep = ((dp1 >= a["min_dp"]) & (dp2 >= a["min_dp"]) & (gq1 >= a["min_gq"]) & (gq2 >= a["min_gq"]) &
        (total >= a["total_dp_min"]) & (total <= a["total_dp_max"]) & (diff <= a["depth_difference"]))
alt = lambda s: pd.to_numeric(s.str.rpartition(",")[2], errors="coerce").fillna(0).astype(np.int64).to_numpy()
alt1, alt2 = alt(df["H.AD"]), alt(df["L.AD"])
keep &= (dp1 > 0) & (dp2 > 0)
with np.errstate(divide="ignore", invalid="ignore"):
    s1, s2 = alt1 / dp1, alt2 / dp2
r = a["ref_allele_freq"]
keep &= ~(((s1 < r) & (s2 < r)) | ((s1 > 1 - r) & (s2 > 1 - r)))
def norm(name):
    u = name.strip().upper()
    if len(u) >= 3 and u.startswith("CHR"):
        u = u[3:].strip()
    if u in ("", "NA", "NAN", "NULL"):
        return None
    try:
        return str(int(float(u)))
    except ValueError:
        return u
names = {n: norm(n) for n in df["CHROM"].unique()}
chrom = df["CHROM"].map(names).to_numpy()
keep &= pd.notna(chrom)
pos = df["POS"].to_numpy()
keep &= np.isfinite(pos)
del df
chrom, pos, s1, s2 = chrom[keep], pos[keep], s1[keep], s2[keep]
dp1, dp2, alt1, alt2 = dp1[keep], dp2[keep], alt1[keep], alt2[keep]
delta = s2 - s1
ed = np.sqrt((delta + delta) * delta)
ref1, ref2 = np.where(dp1 - alt1 >= 1, dp1 - alt1, 0), np.where(dp2 - alt2 >= 1, dp2 - alt2, 0)
b1, b2, cr, ca = alt1 + ref1, alt2 + ref2, ref1 + ref2, alt1 + alt2
t = (b1 + b2) + 1e-10
g = np.zeros(len(pos))
for o, e in ((ref1, b1 * cr / t), (alt1, b1 * ca / t), (ref2, b2 * cr / t), (alt2, b2 * ca / t)):
    o = np.maximum(o, 1e-10)
    g += o * np.log(o / np.maximum(e, 1e-10))
g *= 2
def key(n):
    try:
        return (0, float(n), "")
    except ValueError:
        return (1, 0.0, n)
order = sorted(set(chrom), key=key)
rank = {n: i for i, n in enumerate(order)}
idx = np.lexsort((pos, np.array([rank[c] for c in chrom])))
chrom, pos, s1, s2, delta, ed, g = chrom[idx], pos[idx], s1[idx], s2[idx], delta[idx], ed[idx], g[idx]
bounds = np.searchsorted(np.array([rank[c] for c in chrom]), np.arange(len(order) + 1))
lasts = [pos[bounds[i + 1] - 1] for i in range(len(order))]
gap = math.floor(0.02 * sum(lasts))
offs = np.concatenate([[0.0], np.cumsum([l + gap for l in lasts[:-1]])])
axis = pos + np.repeat(offs, np.diff(bounds))
def fmt_table(cname, c1, c2, rest, path, header):
    out = pd.DataFrame({"chr": cname, "pos": pd.Series(c1).map("{:.4f}".format),
                        "pos_raw": pd.Series(c2).map("{:.4f}".format)})
    for i, v in enumerate(rest):
        out[str(i)] = v
    with open(path, "w") as f:
        f.write(header)
        out.to_csv(f, sep="\\t", header=False, index=False, float_format="%.6f", na_rep="NaN")
head = "chr\\tpos\\tpos_raw\\tH.SNPindex\\tL.SNPindex\\tDelta.SNPindex(L-H)"
fmt_table(chrom, axis, pos, [s1, s2, delta, ed, g], sys.argv[2] + "_raw.tsv", head + "\\tED\\tG\\n")
window = a["window_mb"] * 1e6
half, step = 0.5 * window, 1e6 * a["step_mb"]
min_sites = max(int(window * 1e-4), 5)
rows = {k: [] for k in ("chr", "axis", "c", "m1", "m2", "md", "me", "gp")}
edp = ed ** float(a["ed_power"])
for i, name in enumerate(order):
    lo_b, hi_b = bounds[i], bounds[i + 1]
    x = pos[lo_b:hi_b]
    if len(x) == 0 or window > x[-1] - x[0]:
        continue
    pref = [np.concatenate([[0.0], np.cumsum(v[lo_b:hi_b])]) for v in (s1, s2, delta, edp)]
    gg = g[lo_b:hi_b]
    c = x[0]
    while True:
        c = c + step
        if not c < x[-1]:
            break
        lo, hi = np.searchsorted(x, c - half, "left"), np.searchsorted(x, c + half, "right")
        n = hi - lo
        if n < min_sites:
            continue
        d = np.abs(x[lo:hi] - c) / half
        w = np.where(d <= 1, (1 - d ** 3) ** 3, 0.0)
        sw = w.sum()
        rows["chr"].append(name); rows["axis"].append(c + offs[i]); rows["c"].append(c)
        for k, p in zip(("m1", "m2", "md", "me"), pref):
            rows[k].append((p[hi] - p[lo]) / n)
        rows["gp"].append((w * gg[lo:hi]).sum() / sw if sw > 0 else np.nan)
fmt_table(np.array(rows["chr"], dtype=object), np.array(rows["axis"]), np.array(rows["c"]),
          [np.array(rows[k]) for k in ("m1", "m2", "md", "me", "gp")], sys.argv[2] + "_smooth.tsv",
          head + "\\tED_power\\tGprime\\n")
print(time.perf_counter() - t0, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def run(code, path, prefix):
    out = subprocess.run([sys.executable, "-c", f"ARGS = {ARGS!r}\n" + textwrap.dedent(code), path, prefix],
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(out.stderr)
    t, rss = out.stdout.split()
    return float(t), int(rss) / 1024


def main():
    path = os.path.join(tempfile.gettempdir(), f"tavrel_bench_bsa_{NROWS}.tsv")
    if not os.path.exists(path):
        make_table(path + ".part")
        os.replace(path + ".part", path)
    with tempfile.TemporaryDirectory() as d:
        t_ours, rss_ours = run(OURS, path, os.path.join(d, "ours"))
        t_pipe, rss_pipe = run(PIPELINE, path, os.path.join(d, "pipe"))
        same_rows = [sum(1 for _ in open(os.path.join(d, f"{w}_raw.tsv"))) for w in ("ours", "pipe")]
        with open(os.path.join(d, "ours_raw.tsv")) as a, open(os.path.join(d, "pipe_raw.tsv")) as b:
            same_raw = a.read() == b.read()
    print(f"{NROWS} rows, 12 chromosomes ({os.path.getsize(path) / 1e6:.0f} MB), window 2 Mb, step 0.5 Mb; "
          f"raw lines ours {same_rows[0]}, pipeline {same_rows[1]}, raw tables identical: {same_raw}")
    print(f"ours      {t_ours:8.2f} s   peak RSS {rss_ours:8.0f} MB")
    print(f"pipeline  {t_pipe:8.2f} s   peak RSS {rss_pipe:8.0f} MB")
    print(f"speed-up {t_pipe / t_ours:5.2f}x (target 5), memory {rss_ours / rss_pipe:5.2f} of the pipeline's "
          f"(target <= 0.5)")


if __name__ == "__main__":
    main()
