"""A first session with tavrel on simulated data.

Run it with `./tools/setup && .venv/bin/python examples/quickstart.py`.
"""
import numpy as np

import tavrel


def main():
    rng = np.random.default_rng(1)
    print(f"tavrel: {len(tavrel.__all__)} classes and functions")
    print("BLAS back end:", tavrel.rust_sgemm_backend())

    # BLAS threads: set for the whole process (also written into the usual *_NUM_THREADS variables).
    tavrel.rust_blas_set_num_threads(2)
    print("BLAS threads:", tavrel.rust_blas_get_num_threads())

    # Simulated sites of one chromosome, as the readers hand them out.
    positions = np.sort(rng.choice(1_000_000, size=5, replace=False)) + 1
    alleles = rng.choice(list("ACGT"), size=(5, 2))
    sites = [tavrel.SiteInfo("1", int(p), a, b) for p, (a, b) in zip(positions, alleles) if a != b]
    for s in sites:
        print(f"  site {s.chrom}:{s.pos} {s.ref_allele}>{s.alt_allele}")


if __name__ == "__main__":
    main()
