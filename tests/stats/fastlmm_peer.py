"""Runs fastlmm's single_snp (the PyPI package `fastlmm`, a black-box peer) on arrays saved by the caller, in the
interpreter that has the package (a separate virtual environment: it brings pandas, scikit-learn, matplotlib).

    <peer python> fastlmm_peer.py in.npz out.npz

in.npz: y (n,), kinship (n, n), optional covar (n, q) without the intercept (single_snp adds its own), and the SNPs:
either dosage (m, n) float64 without missing values, or bed (a PLINK prefix whose n samples are in the order of y;
single_snp reads it itself, counting the allele of the 5th .bim column). out.npz: snp_weight, snp_weight_se, pvalue
(m,) in input order, null_h2 (the null model's heritability h2, the same for every SNP), seconds (the wall-clock time
of single_snp alone).

single_snp standardises each SNP to mean 0 and variance 1 (population variance), so snp_weight is the effect per
standard deviation of the dosage. Its null model is Var(y) = σ²·(h2·K + (1 − h2)·I), K the kinship rescaled to trace
n (measured: on the GEMMA panel its h2 gives our REML ratio only with that scale). It fits h2 by REML and tests every
SNP at that h2, with the residual variance over n − p − 1.
"""
import sys
import time

import numpy as np


def main(in_path, out_path):
    from fastlmm.association import single_snp
    from pysnptools.kernelreader import KernelData
    from pysnptools.snpreader import SnpData

    data = np.load(in_path)
    y, kinship = data["y"], data["kinship"]
    if "bed" in data.files:
        from pysnptools.snpreader import Bed
        snps = Bed(str(data["bed"]), count_A1=True)
        iid, sid = snps.iid, snps.sid
    else:
        dosage = data["dosage"]
        m, n = dosage.shape
        iid = np.array([[f"f{i}", f"s{i}"] for i in range(n)])
        sid = np.array([f"snp{v}" for v in range(m)])
        snps = SnpData(iid=iid, sid=sid, val=np.ascontiguousarray(dosage.T), pos=np.array([[1, v + 1, v + 1]
                                                                                            for v in range(m)]))
    pheno = SnpData(iid=iid, sid=["y"], val=y[:, None])
    k0 = KernelData(iid=iid, val=kinship)
    covar = None
    if "covar" in data.files:
        c = data["covar"]
        covar = SnpData(iid=iid, sid=[f"c{j}" for j in range(c.shape[1])], val=c)
    t = time.perf_counter()
    frame = single_snp(snps, pheno, K0=k0, covar=covar, leave_out_one_chrom=False)
    seconds = time.perf_counter() - t
    frame = frame.set_index("SNP").loc[sid]
    np.savez(out_path, snp_weight=frame["SnpWeight"].to_numpy(np.float64),
             snp_weight_se=frame["SnpWeightSE"].to_numpy(np.float64), pvalue=frame["PValue"].to_numpy(np.float64),
             null_h2=frame["Nullh2"].to_numpy(np.float64), seconds=seconds)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
