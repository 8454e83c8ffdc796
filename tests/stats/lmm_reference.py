"""GEMMA reference panel for the mixed-model tests.

`gemma_panel()` simulates a small related panel, writes it as a PLINK fileset, runs GEMMA 0.98.5 on it and parses
what GEMMA computed; `rotated(panel)` gives the eigendecomposition of GEMMA's kinship by NumPy and the rotated
intercept, phenotype and genotypes. Both are cached per process; the files stay in one temporary directory
(removed at exit). Building the panel takes about two seconds.

The panel (seeded, the same in every run): n = 400 samples in 4 sub-populations (Balding-Nichols allele
frequencies, Fst = 0.05) of 20 families each: two unrelated parents and three full-sib children by Mendelian
transmission, so the kinship has real structure (parent-child and sibling pairs at about half the diagonal, and
a population layer). m = 3000 unlinked SNPs, ancestral minor-allele frequency uniform on [0.05, 0.5], sample MAF at
least 0.02 so that GEMMA's QC (maf 0.01, miss 0.05) keeps every SNP. There are no missing genotypes, so the
dosages given here are exactly what GEMMA analyses (it would mean-impute missing ones). The phenotype y = 10 + g + e
has heritability about 0.5 by construction: g is 300 small normal effects (variance 0.26) plus three QTL (about 0.08 of
the variance each, signs +, -, +), e has variance 0.5. y is written into the 6th column of the .fam file.

GEMMA runs, in the panel's directory:
    gemma -bfile panel -gk 1 -o kin                           -> output/kin.cXX.txt (centered XXᵀ/m)
    gemma -bfile panel -k output/kin.cXX.txt -lmm 4 -o lmm    -> output/lmm.log.txt, output/lmm.assoc.txt
with the default QC and the default lambda search (-lmin 1e-5 -lmax 1e5 -region 10); no covariate file, so X is
the intercept column alone.

Counted allele: GEMMA counts allele1 of its table, which is the 5th column of the .bim file (BED code 00 = two
copies). `dosage` holds that count, so its signs agree with GEMMA's beta (checked on the QTL by the test of this
module). The writer of tests/conftest.py counts the other allele (6th .bim column), so the .bed file holds
2 - dosage.

Variance ratio: our λ = σe²/σg² with Var(y) = σg²·K + σe²·I. GEMMA's lambda (its l_remle / l_mle columns and the
search bounds) is vg/ve, the inverse: λ_ours = 1 / λ_gemma = ve / vg. Checked numerically by the test of this
module: a NumPy profile-REML maximisation over our λ lands on GEMMA's ve/vg to better than 1e-3 relative. The log
prints vg and ve with six significant digits and no lambda of its own, so `null.lbd` = ve/vg carries about 1e-5
relative rounding.

Null-model log-likelihoods in GEMMA's log, with n samples, c covariates, H = K/λ + I (λ ours), β̂ the GLS
coefficients and q = (y − Xβ̂)ᵀH⁻¹(y − Xβ̂):
    REML:  ½(n−c)·log((n−c)/(2π)) − ½(n−c) − ½·log|H| − ½·log|XᵀH⁻¹X| + ½·log|XᵀX| − ½(n−c)·log q
    ML:    ½n·log(n/(2π)) − ½n − ½·log|H| − ½n·log q
and ve = q/(n−c), vg = ve/λ. `null_logliks` computes both; the test of this module checks them against GEMMA's
printed values at GEMMA's ratio (GEMMA's REML value includes the ½·log|XᵀX| term, ½·log n for the intercept).
"""
import atexit
import dataclasses
import functools
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest

from conftest import write_plink

GEMMA = shutil.which("gemma")
needs_gemma = pytest.mark.skipif(GEMMA is None, reason="gemma is not installed")

N_POPS, FAMILIES, KIDS = 4, 20, 3
M = 3000
FST = 0.05
SEED = 20261216


@dataclasses.dataclass(frozen=True)
class GemmaNull:
    """GEMMA's null-model estimates, from output/lmm.log.txt."""
    reml_loglik: float   # "REMLE log-likelihood in the null model"
    ml_loglik: float     # "MLE log-likelihood in the null model"
    pve: float           # "pve estimate in the null model"
    se_pve: float
    vg: float            # "vg estimate in the null model" (σg²)
    ve: float            # "ve estimate in the null model" (σe²)
    beta: np.ndarray     # "beta estimate in the null model" (the intercept here)
    se_beta: np.ndarray  # "se(beta)"

    @property
    def lambda_gemma(self):
        """GEMMA's variance ratio vg/ve."""
        return self.vg / self.ve

    @property
    def lbd(self):
        """Our variance ratio σe²/σg² = ve/vg."""
        return self.ve / self.vg


@dataclasses.dataclass(frozen=True)
class GemmaAssoc:
    """output/lmm.assoc.txt (-lmm 4), one entry per SNP in file order. l_remle and l_mle are GEMMA's per-SNP
    ratios vg/ve (inverse of ours); logl_H1 is the ML log-likelihood with the SNP."""
    rs: list
    allele1: list        # the counted allele (5th .bim column)
    allele0: list
    n_miss: np.ndarray
    af: np.ndarray       # frequency of allele1
    beta: np.ndarray
    se: np.ndarray
    logl_h1: np.ndarray
    l_remle: np.ndarray
    l_mle: np.ndarray
    p_wald: np.ndarray
    p_lrt: np.ndarray
    p_score: np.ndarray


@dataclasses.dataclass(frozen=True, eq=False)
class GemmaPanel:
    directory: Path
    prefix: str          # PLINK prefix (directory/panel)
    dosage: np.ndarray   # (m, n) float64, copies of GEMMA's counted allele (5th .bim column)
    y: np.ndarray        # (n,) float64
    kinship: np.ndarray  # (n, n) float64, GEMMA's output/kin.cXX.txt
    null: GemmaNull
    assoc: GemmaAssoc
    qtl: np.ndarray          # indices of the three large-effect SNPs
    qtl_effects: np.ndarray  # their simulated effects per copy of the counted allele
    population: np.ndarray   # (n,) sub-population of each sample
    family: np.ndarray       # (n,) family of each sample (unique over the panel)

    @property
    def n(self):
        return self.y.shape[0]

    @property
    def m(self):
        return self.dosage.shape[0]

    @property
    def x(self):
        """The covariates GEMMA used: the intercept column, (n, 1)."""
        return np.ones((self.n, 1))


@dataclasses.dataclass(frozen=True)
class Rotated:
    # (n,) eigenvalues of the kinship, ascending (NumPy eigh, values kept as they come). The kinship is centered,
    # so s[0] is ~0 (about -3e-11) with eigenvector ±1/√n: nearly all of xcov lies in row 0.
    s: np.ndarray
    u: np.ndarray      # (n, n) eigenvectors as columns: kinship = u @ diag(s) @ u.T
    xcov: np.ndarray   # (n, 1) Uᵀ X, X the intercept column
    y_rot: np.ndarray  # (n,) Uᵀ y
    g_rot: np.ndarray  # (m, n) row v = Uᵀ dosage[v] (raw dosages, not centered)

    @property
    def u_t(self):
        return np.ascontiguousarray(self.u.T)


def simulate(seed=SEED):
    """(dosage (m, n) float64 of the counted allele, y, qtl, qtl_effects, population, family)."""
    rng = np.random.default_rng(seed)
    extra = M + M // 10
    p_anc = rng.uniform(0.05, 0.5, size=extra)
    a, b = p_anc * (1 - FST) / FST, (1 - p_anc) * (1 - FST) / FST
    blocks, pops, fams = [], [], []
    for pop in range(N_POPS):
        freq = rng.beta(a, b)[:, None]
        for f in range(FAMILIES):
            # Haplotypes of the two parents: (2 parents, 2 copies, extra SNPs).
            hap = (rng.random((2, 2, extra)) < freq[:, 0]).astype(np.int8)
            kids = []
            for _ in range(KIDS):
                pick = rng.integers(0, 2, size=(2, extra))
                kids.append(hap[0, pick[0], np.arange(extra)] + hap[1, pick[1], np.arange(extra)])
            blocks.append(np.column_stack([hap[0].sum(0), hap[1].sum(0), *kids]))
            pops += [pop] * (2 + KIDS)
            fams += [pop * FAMILIES + f] * (2 + KIDS)
    minor = np.concatenate(blocks, axis=1).astype(np.float64)  # copies of the simulated (mostly minor) allele
    maf = minor.mean(1) / 2
    maf = np.minimum(maf, 1 - maf)
    keep = np.flatnonzero(maf >= 0.02)[:M]
    assert keep.size == M
    dosage = 2.0 - minor[keep]  # GEMMA counts the other allele (see the module text)
    n = dosage.shape[1]

    freq = dosage.mean(1) / 2
    centered = dosage - dosage.mean(1, keepdims=True)
    small = rng.choice(M, size=300, replace=False)
    g_small = rng.normal(size=300) @ centered[small]
    g_small *= np.sqrt(0.26 / g_small.var())
    candidates = np.setdiff1d(np.flatnonzero(np.minimum(freq, 1 - freq) >= 0.2), small)
    qtl = np.sort(rng.choice(candidates, size=3, replace=False))
    qtl_effects = np.array([1.0, -1.0, 1.0]) * np.sqrt(0.08 / (2 * freq[qtl] * (1 - freq[qtl])))
    e = rng.normal(size=n)
    e *= np.sqrt(0.5 / e.var())
    y = 10.0 + g_small + qtl_effects @ centered[qtl] + e
    return dosage, y, qtl, qtl_effects, np.array(pops), np.array(fams)


def write_panel(prefix, dosage, y):
    """PLINK fileset of the panel, y in the 6th .fam column."""
    write_plink(prefix, 2.0 - dosage)
    rows = Path(prefix + ".fam").read_text().splitlines()
    with open(prefix + ".fam", "w") as f:
        for row, v in zip(rows, y):
            f.write(" ".join(row.split()[:5] + [f"{v:.17g}"]) + "\n")


def run_gemma(directory, *args):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    proc = subprocess.run([GEMMA, *args], cwd=directory, capture_output=True, text=True, env=env, timeout=120)
    if proc.returncode != 0:
        raise RuntimeError(f"gemma {' '.join(args)} failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")


def parse_null(log_path):
    values = {}
    for line in Path(log_path).read_text().splitlines():
        if line.startswith("## ") and "=" in line:
            key, _, value = line[3:].partition("=")
            values[key.strip()] = value.strip()

    def num(key):
        return float(values[key])

    def vec(key):
        return np.array([float(t) for t in values[key].split()])

    return GemmaNull(reml_loglik=num("REMLE log-likelihood in the null model"),
                     ml_loglik=num("MLE log-likelihood in the null model"),
                     pve=num("pve estimate in the null model"), se_pve=num("se(pve) in the null model"),
                     vg=num("vg estimate in the null model"), ve=num("ve estimate in the null model"),
                     beta=vec("beta estimate in the null model"), se_beta=vec("se(beta)"))


def parse_assoc(path):
    lines = Path(path).read_text().splitlines()
    header = lines[0].split("\t")
    cols = list(zip(*(line.split("\t") for line in lines[1:])))
    table = dict(zip(header, cols))

    def num(key):
        return np.array(table[key], dtype=np.float64)

    return GemmaAssoc(rs=list(table["rs"]), allele1=list(table["allele1"]), allele0=list(table["allele0"]),
                      n_miss=np.array(table["n_miss"], dtype=np.int64), af=num("af"), beta=num("beta"),
                      se=num("se"), logl_h1=num("logl_H1"), l_remle=num("l_remle"), l_mle=num("l_mle"),
                      p_wald=num("p_wald"), p_lrt=num("p_lrt"), p_score=num("p_score"))


@functools.lru_cache(maxsize=None)
def gemma_panel():
    """The simulated panel with GEMMA's kinship, null fit and association table (skips the test without gemma)."""
    if GEMMA is None:
        pytest.skip("gemma is not installed")
    directory = Path(tempfile.mkdtemp(prefix="tavrel_gemma_"))
    atexit.register(shutil.rmtree, directory, True)
    dosage, y, qtl, qtl_effects, population, family = simulate()
    prefix = str(directory / "panel")
    write_panel(prefix, dosage, y)
    run_gemma(directory, "-bfile", "panel", "-gk", "1", "-o", "kin")
    run_gemma(directory, "-bfile", "panel", "-k", "output/kin.cXX.txt", "-lmm", "4", "-o", "lmm")
    kinship = np.loadtxt(directory / "output" / "kin.cXX.txt", dtype=np.float64)
    return GemmaPanel(directory=directory, prefix=prefix, dosage=dosage, y=y, kinship=kinship,
                      null=parse_null(directory / "output" / "lmm.log.txt"),
                      assoc=parse_assoc(directory / "output" / "lmm.assoc.txt"), qtl=qtl, qtl_effects=qtl_effects,
                      population=population, family=family)


EIGH_SCRIPT = """
import sys
import numpy as np
s, u = np.linalg.eigh(np.load(sys.argv[1]))
np.save(sys.argv[2], s)
np.save(sys.argv[3], u)
"""


def single_thread_eigh(matrix, directory):
    """np.linalg.eigh of a symmetric matrix, run in a fresh interpreter with one BLAS thread: the same bits on every
    machine load, and fast (NumPy's threaded OpenBLAS takes seconds for n = 400 on a busy machine)."""
    paths = [str(Path(directory) / name) for name in ("eigh_in.npy", "eigh_s.npy", "eigh_u.npy")]
    np.save(paths[0], matrix)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    subprocess.run([sys.executable, "-c", EIGH_SCRIPT, *paths], check=True, env=env, timeout=120)
    return np.load(paths[1]), np.load(paths[2])


@functools.lru_cache(maxsize=None)
def rotated(panel):
    """NumPy eigendecomposition of the panel's kinship and the rotated intercept, phenotype and dosages."""
    s, u = single_thread_eigh(panel.kinship, panel.directory)
    return Rotated(s=s, u=u, xcov=u.T @ panel.x, y_rot=u.T @ panel.y, g_rot=panel.dosage @ u)


def null_logliks(rot, lbd):
    """GEMMA's (REML, ML) null log-likelihoods at our ratios lbd (a number or an array, σe²/σg²), from the rotated
    data; the formulas are in the module text."""
    lbd = np.atleast_1d(np.asarray(lbd, dtype=np.float64))[:, None]
    s, xcov, y_rot = rot.s, rot.xcov, rot.y_rot
    n, c = xcov.shape
    w = lbd / (s[None, :] + lbd)  # eigenvalues of H⁻¹ = λ·(K + λI)⁻¹
    xhx = np.einsum("gi,ia,ib->gab", w, xcov, xcov)
    xhy = np.einsum("gi,ia,i->ga", w, xcov, y_rot)
    beta = np.linalg.solve(xhx, xhy[..., None])[..., 0]
    r = y_rot[None, :] - beta @ xcov.T
    q = np.sum(w * r * r, axis=1)
    log_det_h = -np.sum(np.log(w), axis=1)
    log_det_xhx = np.linalg.slogdet(xhx)[1]
    log_det_xtx = np.linalg.slogdet(xcov.T @ xcov)[1]
    reml = (0.5 * (n - c) * np.log((n - c) / (2 * np.pi)) - 0.5 * (n - c) - 0.5 * log_det_h - 0.5 * log_det_xhx
            + 0.5 * log_det_xtx - 0.5 * (n - c) * np.log(q))
    ml = 0.5 * n * np.log(n / (2 * np.pi)) - 0.5 * n - 0.5 * log_det_h - 0.5 * n * np.log(q)
    return reml, ml
