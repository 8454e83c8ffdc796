"""The binary chromosome-window beam scan against a Python loop over the same windows.

    python3 bench/bench_window_scan.py [--rows 100000] [--samples 2000] [--chromosomes 20] [--span 50000000]
                                       [--extension 50000] [--beam 5] [--max-pick 3] [--repeat 3]
                                       [--dir /tmp/tavrel_bench_window_scan]

A bin file of --rows rows x --samples samples (density 0.5) with a site table x.site.tsv spreading the rows evenly
over --chromosomes chromosomes, each at sorted random positions in [1, --span] (the default, one site per 10 kb as in
a 1 Gb genome, puts about 10 rows in a window of 100 kb; --span 5000000 puts about 100, where both sides spend most
of their time in the same per-window search).

Ours: one call of beam_scan_windows_binary_mcc_bin (extension --extension, default step = extension / 2). Peer: a
Python loop that reads the same site table into NumPy arrays, cuts the same windows (np.searchsorted per centre,
repeated runs dropped), calls beam_search_and_binary_mcc_bin_indices on every window and keeps the best window by the
same rule.
The two must agree on every window's rule and on the best window. Times are the best of --repeat runs; ratio = peer
time / our time (higher is better; target >= 3).
"""
import argparse
import os

import numpy as np

from benchdata import best_time_and_result

import tavrel


def write_bin(path, dense):
    rows, n = dense.shape
    with open(path, "wb") as f:
        f.write(b"TQBIN001" + np.array([rows, n, 0], "<u8").tobytes())
        f.write(np.packbits(dense, axis=1, bitorder="little").tobytes())


def cut_windows(chroms, pos, extension, step):
    """The scan's windows: per chromosome in first-appearance order, centres first, first + step, ... up to the first
    not below the last position; rows at lo <= position <= hi in (position, row) order; a run equal to the previous
    one of its chromosome is dropped. Returns (chrom, lo, hi, rows) tuples."""
    out = []
    _, first_seen = np.unique(chroms, return_index=True)
    for key in chroms[np.sort(first_seen)]:
        rows = np.flatnonzero(chroms == key)
        order = np.lexsort((rows, pos[rows]))
        rows, p = rows[order], pos[rows][order]
        first, last = int(p[0]), int(p[-1])
        prev = None
        c = first
        while True:
            lo, hi = max(c - extension, first), min(c + extension, last)
            a, b = np.searchsorted(p, lo, "left"), np.searchsorted(p, hi, "right")
            if b > a and (prev is None or prev != (rows[a], rows[b - 1], b - a)):
                out.append((str(key), lo, hi, rows[a:b]))
                prev = (rows[a], rows[b - 1], b - a)
            if c >= last:
                break
            c += step
    return out


def peer_scan(bin_path, site_path, y, extension, max_pick, beam):
    """The Python loop: (best tuple as the scan returns its first seven elements, per-window (rule, score))."""
    table = np.loadtxt(site_path, dtype=str, delimiter="\t", usecols=(0, 1))
    chroms, pos = table[:, 0], table[:, 1].astype(np.int64)
    windows = cut_windows(chroms, pos, extension, max(extension // 2, 1))
    best, per_window = None, []
    for chrom, lo, hi, rows in windows:
        sel, score = tavrel.beam_search_and_binary_mcc_bin_indices(bin_path, y, rows, max_pick, beam)
        per_window.append((sel, score))
        if best is None or score > best[1] or (abs(score - best[1]) <= 1e-12 and len(sel) < len(best[0])):
            best = (sel, score, chrom, lo, hi, len(rows))
    return best + (len(windows),), per_window


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--chromosomes", type=int, default=20)
    ap.add_argument("--span", type=int, default=50000000)
    ap.add_argument("--extension", type=int, default=50000)
    ap.add_argument("--beam", type=int, default=5)
    ap.add_argument("--max-pick", type=int, default=3)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", default="/tmp/tavrel_bench_window_scan")
    args = ap.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    rng = np.random.default_rng(7)
    n = args.samples
    bin_path = os.path.join(args.dir, "x.bin")
    site_path = os.path.join(args.dir, "x.site.tsv")
    write_bin(bin_path, rng.integers(0, 2, (args.rows, n), dtype=np.uint8))
    per_chrom = np.array_split(np.arange(args.rows), args.chromosomes)
    with open(site_path, "w") as f:
        for c, rows in enumerate(per_chrom, start=1):
            for p in np.sort(rng.integers(1, args.span + 1, rows.size)):
                f.write(f"{c}\t{p}\tA\tG\n")
    y = rng.integers(0, 2, n, dtype=np.uint8)

    t_ours, ours = best_time_and_result(
        lambda: tavrel.beam_scan_windows_binary_mcc_bin(bin_path, y, args.max_pick, args.beam, args.extension,
                                                        return_window_results=True), args.repeat)
    t_peer, (peer_best, peer_windows) = best_time_and_result(
        lambda: peer_scan(bin_path, site_path, y, args.extension, args.max_pick, args.beam), args.repeat)
    if [(r[6], r[5]) for r in ours[7]] != peer_windows:
        raise SystemExit("window rules differ between the scan and the Python loop")
    if ours[:7] != peer_best:
        raise SystemExit(f"best windows differ: ours {ours[:7]}, peer {peer_best}")

    print(f"{args.rows} rows x {n} samples over {args.chromosomes} chromosomes (span {args.span}), extension "
          f"{args.extension}, beam {args.beam}, max_pick {args.max_pick}: {ours[6]} windows, "
          f"{np.mean([r[4] for r in ours[7]]):.0f} rows per window on average; best of {args.repeat}")
    print(f"best window {ours[2]}:{ours[3]}-{ours[4]} ({ours[5]} rows), rule {ours[0]}, MCC {ours[1]:.6f} (agree)")
    print(f"ours {t_ours:8.3f} s   peer (NumPy windows + per-window search) {t_peer:8.3f} s   "
          f"ratio {t_peer / t_ours:6.1f}")


if __name__ == "__main__":
    main()
