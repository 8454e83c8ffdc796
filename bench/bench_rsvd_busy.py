"""rsvd_packed_subset beside a busy Python thread, against the same call alone.

    python3 bench/bench_rsvd_busy.py [--variants 216000] [--samples 379] [--repeat 3]

Ctrl+C checks that take the interpreter lock wait up to the switch interval (5 ms) whenever another Python thread
holds it, so a call that checked every few hundred rows ran several times slower beside one busy thread. Prints the
call's time with one other thread running a pure-Python loop (ours), the same call alone (peer) and their ratio.
k 10, power 10, tol 1e-30 (every power step runs), threads as the module's default.
"""
import argparse
import os
import threading

import numpy as np

import tavrel
from benchdata import best_of


def busy_loop(stop):
    x = 0
    while not stop.is_set():
        for i in range(1000):
            x += i


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--variants", type=int, default=216000)
    ap.add_argument("--samples", type=int, default=379)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    rng = np.random.default_rng(7)
    # Random bytes: codes 0..3 evenly, a quarter of the calls missing.
    packed = rng.integers(0, 256, size=(a.variants, (a.samples + 3) // 4), dtype=np.uint8)

    def call():
        tavrel.rsvd_packed_subset(packed, a.samples, 10, power=10, tol=1e-30)

    call()  # warm the pages and the pool
    alone = best_of(call, a.repeat)
    stop = threading.Event()
    busy = threading.Thread(target=busy_loop, args=(stop,))
    busy.start()
    try:
        beside = best_of(call, a.repeat)
    finally:
        stop.set()
        busy.join()
    load = os.getloadavg()[0]
    print(f"rsvd_packed_subset {a.variants} x {a.samples}, k 10, power 10 (load {load:.1f}, "
          f"{os.cpu_count()} logical processors)")
    print(f"beside a busy thread  ours {beside:8.3f} s   alone (peer) {alone:8.3f} s   ratio {beside / alone:6.3f}")


if __name__ == "__main__":
    main()
