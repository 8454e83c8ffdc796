"""The binary AND-rule beam search and the batch bit-set scores against the same computations in NumPy.

    python3 bench/bench_beam.py [--rows 10000] [--samples 10000] [--batch-rows 100000] [--beam 128] [--max-pick 3]
                                [--threads 1,8] [--repeat 3] [--dir /tmp/tavrel_bench_beam]

beam_search_and_binary_mcc_bin on a bin file of --rows rows x --samples samples (density 0.5, so branch-and-bound
stays off) against the same beam in NumPy: every state's children counted with np.bitwise_and and
np.bitwise_count, the candidates ranked by the same order (score, parent position, row). The NumPy beam's rows
and score must equal ours.

score_binary_ba_mcc_batch on a (--batch-rows, ceil(--samples / 64)) word matrix against the NumPy route
(np.bitwise_count of the rows and of rows & y, then the same formulas).

Ours runs in a fresh interpreter per thread count (TAVREL_NUM_THREADS sizes the default pool); NumPy runs once in
this process. Times are the best of --repeat runs; ratio = NumPy time / our time (higher is better; targets: beam
>= 5 on one thread and >= 20 on eight, batch >= 4 and >= 10).
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np

from benchdata import best_of, best_time_and_result


def write_bin(path, dense):
    rows, n = dense.shape
    with open(path, "wb") as f:
        f.write(b"TQBIN001" + np.array([rows, n, 0], "<u8").tobytes())
        f.write(np.packbits(dense, axis=1, bitorder="little").tobytes())


def words_of(dense):
    """(rows, n) 0/1 -> (rows, ceil(n / 64)) uint64, sample i at bit i % 64 of word i // 64."""
    rows, n = dense.shape
    w = (n + 63) // 64
    padded = np.zeros((rows, 64 * w), np.uint8)
    padded[:, :n] = dense
    return np.packbits(padded, axis=1, bitorder="little").view("<u8").astype(np.uint64)


def mcc_counts(n, p, ones, tp):
    fp, fn = ones - tp, p - tp
    tn = n - tp - fp - fn
    d = (tp + fp).astype(float) * (tp + fn).astype(float) * (tn + fp).astype(float) * (tn + fn).astype(float)
    num = tp.astype(float) * tn.astype(float) - fp.astype(float) * fn.astype(float)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(d > 0, num / np.sqrt(np.where(d > 0, d, 1.0)), 0.0)


def numpy_beam(words, ybits, n, max_pick, beam):
    """The beam of the binary search without branch-and-bound: (rows, score)."""
    n_rows = words.shape[0]
    p = int(np.bitwise_count(ybits).sum())
    ones = np.bitwise_count(words).sum(axis=1, dtype=np.int64)
    tp = np.bitwise_count(words & ybits).sum(axis=1, dtype=np.int64)
    score = mcc_counts(n, p, ones, tp)
    order = np.lexsort((np.arange(n_rows), -score))[:beam]
    states_rows = [[int(r)] for r in order]
    states_last = order
    states_bits = words[order]
    best_score, best_rows = float(score[order[0]]), states_rows[0]
    for level in range(2, min(n_rows, max_pick) + 1):
        parents, rows, scores = [], [], []
        for i, (last, bits) in enumerate(zip(states_last, states_bits)):
            if last + 1 >= n_rows:
                continue
            child = np.bitwise_and(words[last + 1:], bits)
            c_ones = np.bitwise_count(child).sum(axis=1, dtype=np.int64)
            c_tp = np.bitwise_count(np.bitwise_and(child, ybits, out=child)).sum(axis=1, dtype=np.int64)
            scores.append(mcc_counts(n, p, c_ones, c_tp))
            rows.append(np.arange(last + 1, n_rows))
            parents.append(np.full(n_rows - last - 1, i))
        if not scores:
            break
        parents, rows, scores = np.concatenate(parents), np.concatenate(rows), np.concatenate(scores)
        keep = np.lexsort((rows, parents, -scores))[:beam]
        states_rows = [states_rows[parents[k]] + [int(rows[k])] for k in keep]
        states_last = rows[keep]
        states_bits = states_bits[parents[keep]] & words[rows[keep]]
        if scores[keep[0]] > best_score:
            best_score, best_rows = float(scores[keep[0]]), states_rows[0]
    return best_rows, best_score


def numpy_batch(words, ybits, n):
    p = int(np.bitwise_count(ybits).sum())
    ones = np.bitwise_count(words).sum(axis=1, dtype=np.int64)
    tp = np.bitwise_count(words & ybits).sum(axis=1, dtype=np.int64)
    fp, fn = ones - tp, p - tp
    tn = n - tp - fp - fn
    ba = (tp / max(p, 1) + tn / np.maximum(fp + tn, 1)) * 0.5
    return ba, mcc_counts(n, p, ones, tp)


def worker(args):
    """Ours, in this interpreter (the pool size was set by the parent): prints the times as JSON."""
    import tavrel
    y = np.load(os.path.join(args.dir, "y.npy"))
    batch = np.load(os.path.join(args.dir, "batch.npy"), mmap_mode="r")
    batch = np.ascontiguousarray(batch)
    bin_path = os.path.join(args.dir, "rows.bin")
    t_beam, res = best_time_and_result(
        lambda: tavrel.beam_search_and_binary_mcc_bin(bin_path, y, max_pick=args.max_pick, beam_width=args.beam),
        args.repeat)
    t_batch = best_of(lambda: tavrel.score_binary_ba_mcc_batch(y, batch), args.repeat)
    print(json.dumps({"beam": t_beam, "batch": t_batch, "rows": res[0], "score": res[1]}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10000)
    ap.add_argument("--samples", type=int, default=10000)
    ap.add_argument("--batch-rows", type=int, default=100000)
    ap.add_argument("--beam", type=int, default=128)
    ap.add_argument("--max-pick", type=int, default=3)
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", default="/tmp/tavrel_bench_beam")
    ap.add_argument("--worker", action="store_true")
    args = ap.parse_args()
    if args.worker:
        worker(args)
        return

    os.makedirs(args.dir, exist_ok=True)
    rng = np.random.default_rng(5)
    n = args.samples
    y = rng.integers(0, 2, n, dtype=np.uint8)
    dense = rng.integers(0, 2, (args.rows, n), dtype=np.uint8)
    write_bin(os.path.join(args.dir, "rows.bin"), dense)
    words = words_of(dense)
    del dense
    np.save(os.path.join(args.dir, "y.npy"), y)
    ybits = words_of(y[None, :])[0]
    batch = np.empty((args.batch_rows, ybits.size), np.uint64)
    for start in range(0, args.batch_rows, 10000):
        stop = min(start + 10000, args.batch_rows)
        batch[start:stop] = words_of(rng.integers(0, 2, (stop - start, n), dtype=np.uint8))
    np.save(os.path.join(args.dir, "batch.npy"), batch)

    t_np_beam, (np_rows, np_score) = best_time_and_result(
        lambda: numpy_beam(words, ybits, n, args.max_pick, args.beam), 1)
    t_np_batch = best_of(lambda: numpy_batch(batch, ybits, n), args.repeat)
    print(f"beam: {args.rows} rows x {n} samples, beam {args.beam}, max_pick {args.max_pick}; "
          f"batch: {args.batch_rows} rows x {ybits.size} words; best of {args.repeat}")
    print(f"NumPy beam {t_np_beam:8.3f} s   NumPy batch {t_np_batch:8.4f} s")
    print(f"{'threads':>7s} {'beam s':>8s} {'ratio':>7s} {'batch s':>9s} {'ratio':>7s}")
    for threads in [int(t) for t in args.threads.split(",")]:
        env = dict(os.environ, TAVREL_NUM_THREADS=str(threads))
        cmd = [sys.executable, __file__, "--worker", "--dir", args.dir, "--beam", str(args.beam), "--max-pick",
               str(args.max_pick), "--repeat", str(args.repeat)]
        out = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout)
        if out["rows"] != np_rows or out["score"] != np_score:
            sys.exit(f"results differ: ours {out['rows']} {out['score']}, NumPy {np_rows} {np_score}")
        print(f"{threads:7d} {out['beam']:8.3f} {t_np_beam / out['beam']:7.1f} {out['batch']:9.4f} "
              f"{t_np_batch / out['batch']:7.1f}")


if __name__ == "__main__":
    main()
