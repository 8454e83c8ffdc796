"""The packed mixed-model scans against external references, on the GEMMA panel of lmm_reference (n = 400 related
samples, m = 3000 SNPs, GEMMA's centred kinship eigendecomposed by NumPy).

The packed matrix comes from prepare_bed_2bit_packed (packed rows as in the file, row_flip, row_maf), the loader
that carries the flips; load_bed_2bit_packed has none. Unflipped, a row decodes to the copies of the 6th .bim
column's allele, which the panel's .bed counts; GEMMA counts the 5th column's (BED code 00 = two copies), so our beta
equals GEMMA's for flipped rows and its negation for the others (175 rows of the panel are flipped: both signs are
checked).

Centring: GEMMA tests the raw dosage g beside its intercept; the scans test the centred row g − ḡ·1 beside the
rotated intercept. The two designs [1, g] and [1, g − ḡ·1] span the same column space and differ by a
unit-triangular change of basis (determinant 1), so the GLS coefficient of the SNP column, its standard error, the
residuals and both log-likelihoods (the REML term log|XᵀH⁻¹X| included) are the same at every ratio: the per-SNP
REML optimum and so beta and se agree exactly in exact arithmetic. Without an intercept among the covariates they
would not.
"""
import functools
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from scipy import special

import tavrel
from lmm_reference import gemma_panel, needs_gemma, null_logliks, rotated

pytestmark = needs_gemma

PEER_SCRIPT = Path(__file__).with_name("fastlmm_peer.py")
REPO = Path(__file__).resolve().parents[2]


@functools.lru_cache(maxsize=None)
def packed_panel():
    panel = gemma_panel()
    packed, _missing, row_maf, _sd, row_flip, site_keep, n_samples, n_snps = tavrel.prepare_bed_2bit_packed(
        panel.prefix)
    assert site_keep.all() and n_samples == panel.n and n_snps == panel.m
    assert 0 < row_flip.sum() < panel.m
    # GEMMA's counted allele is the decoded allele of the flipped rows.
    sign = np.where(row_flip, 1.0, -1.0)
    return packed, row_flip, row_maf, sign


def fastlmm_scan(panel, rot, s, tol):
    packed, row_flip, row_maf, sign = packed_panel()
    lbd, ml0, reml0, res = tavrel.fastlmm_assoc_packed_f32(
        packed, panel.n, row_flip, row_maf, rot.u.astype(np.float32), s.astype(np.float32), panel.y, tol=tol)
    return lbd, ml0, reml0, res * np.column_stack([sign, np.ones((panel.m, 3))])


def test_reml_scan_matches_gemma_per_snp_wald():
    panel = gemma_panel()
    rot = rotated(panel)
    packed, row_flip, row_maf, sign = packed_panel()
    res = tavrel.lmm_reml_assoc_packed_f32(packed, panel.n, row_flip, row_maf, rot.s, rot.xcov, rot.y_rot,
                                           rot.u_t.astype(np.float32), tol=1e-8)
    assert res.shape == (panel.m, 3)
    beta, se, gemma = res[:, 0] * sign, res[:, 1], panel.assoc
    # GEMMA prints seven significant digits: |beta|/se reaches about 8 here, so rounding alone is below 4e-6·se.
    dev = np.abs(beta - gemma.beta) / gemma.se
    assert np.quantile(dev, 0.999) <= 1e-5
    assert dev.max() <= 1e-3
    assert (np.sign(beta) == np.sign(gemma.beta)).all()
    np.testing.assert_allclose(se, gemma.se, rtol=1e-4, atol=0)

    # The same scan on the raw (uncentred) dosages, by the chunk scan: centring changes nothing beside an intercept.
    raw = tavrel.lmm_reml_chunk_f32(rot.s, rot.xcov, rot.y_rot, -5.0, 5.0, rot.g_rot.astype(np.float32), tol=1e-8)
    assert np.max(np.abs(raw[:, 0] - beta) / se) <= 1e-5
    np.testing.assert_allclose(raw[:, 1], se, rtol=1e-5, atol=0)


def numpy_gls(panel, rot, lbd):
    """Per SNP at the fixed ratio lbd, in float64 on GEMMA's raw dosages with the intercept: beta, se (residual
    variance over n − 2), and the ML log-likelihood of the model with the SNP."""
    n = panel.n
    w = 1.0 / (rot.s + lbd)
    x1, y, g = rot.xcov[:, 0], rot.y_rot, rot.g_rot
    # 2 × 2 normal equations per SNP, [intercept, g].
    a11, a12, a22 = w @ (x1 * x1), g @ (w * x1), (g * g) @ w
    b1, b2 = w @ (x1 * y), g @ (w * y)
    det = a11 * a22 - a12 * a12
    beta0 = (a22 * b1 - a12 * b2) / det
    beta = (a11 * b2 - a12 * b1) / det
    resid = y[None, :] - beta0[:, None] * x1[None, :] - beta[:, None] * g
    rss = (resid * resid) @ w
    se = np.sqrt(rss / (n - 2) * a11 / det)
    ml = -0.5 * (n * np.log(2 * np.pi * rss / n) + n + np.sum(np.log(rot.s + lbd)))
    return beta, se, ml


def test_fastlmm_scan_matches_gemma_null_and_numpy_gls():
    panel = gemma_panel()
    rot = rotated(panel)
    lbd, ml0, reml0, res = fastlmm_scan(panel, rot, rot.s, tol=1e-8)
    # The REML null fit lands on GEMMA's ratio (printed to six digits). ml0 is the ML log-likelihood at that ratio
    # (GEMMA's formula, by NumPy); GEMMA prints the ML maximum, at its own ML ratio, which ml0 cannot exceed.
    assert lbd == pytest.approx(panel.null.lbd, rel=1e-4)
    assert ml0 == pytest.approx(null_logliks(rot, lbd)[1][0], abs=1e-6)
    assert ml0 <= panel.null.ml_loglik + 1e-3

    # Full rank (k = n): every SNP tested at that ratio by a float64 GLS on the raw dosages with the intercept.
    beta, se, ml = numpy_gls(panel, rot, lbd)
    assert np.max(np.abs(res[:, 0] - beta) / se) <= 1e-4
    np.testing.assert_allclose(res[:, 1], se, rtol=1e-4, atol=0)
    # The p-values, turned back into their statistics (the p-value of a tiny statistic is too steep to compare).
    z = np.sqrt(2) * special.erfcinv(res[:, 2])
    assert np.max(np.abs(z - np.abs(beta / se)) / (1 + np.abs(beta / se))) <= 1e-4
    lrt = 2 * special.erfcinv(res[:, 3]) ** 2
    assert np.max(np.abs(lrt - 2 * (ml - ml0)) / (1 + lrt)) <= 1e-3


def peer_python():
    """An interpreter that imports fastlmm: $TAVREL_FASTLMM_PYTHON, the repository's .peer-venv, or this one."""
    candidates = [os.environ.get("TAVREL_FASTLMM_PYTHON"), str(REPO / ".peer-venv" / "bin" / "python"),
                  sys.executable]
    for exe in filter(None, candidates):
        if Path(exe).exists() and subprocess.run([exe, "-c", "import fastlmm.association"],
                                                 capture_output=True, timeout=60).returncode == 0:
            return exe
    return None


@functools.lru_cache(maxsize=None)
def fastlmm_single_snp(kinship_scale):
    """single_snp on the panel's dosages, with GEMMA's kinship times kinship_scale; None without the package."""
    exe = peer_python()
    if exe is None:
        return None
    panel = gemma_panel()
    inp, out = panel.directory / "fastlmm_in.npz", panel.directory / "fastlmm_out.npz"
    np.savez(inp, dosage=panel.dosage, y=panel.y, kinship=panel.kinship * kinship_scale)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1", OMP_NUM_THREADS="1")
    subprocess.run([exe, str(PEER_SCRIPT), str(inp), str(out)], check=True, capture_output=True, env=env,
                   timeout=300)
    data = np.load(out)
    return {key: data[key] for key in data.files}


def test_fastlmm_scan_matches_fastlmm_single_snp():
    panel = gemma_panel()
    rot = rotated(panel)
    # single_snp rescales a kinship to trace n (measured: its ratio matches ours only then); give both tools the
    # kinship already at that scale, so that nothing depends on the rescaling. Its eigenvectors are rot.u.
    scale = panel.n / np.trace(panel.kinship)
    peer = fastlmm_single_snp(scale)
    if peer is None:
        pytest.skip("fastlmm is not installed (pip install fastlmm, or set TAVREL_FASTLMM_PYTHON)")
    lbd, _ml0, _reml0, res = fastlmm_scan(panel, rot, rot.s * scale, tol=1e-8)
    # single_snp's null: Var(y) = σ²·(h2·K + (1 − h2)·I), so our ratio σe²/σg² is (1 − h2)/h2.
    h2 = peer["null_h2"]
    assert np.ptp(h2) == 0
    assert lbd == pytest.approx((1 - h2[0]) / h2[0], rel=1e-4)
    # It standardises every SNP to variance 1: its weight is beta·sd(g), its SE se·sd(g).
    sd = panel.dosage.std(axis=1)
    assert np.max(np.abs(res[:, 0] * sd - peer["snp_weight"]) / peer["snp_weight_se"]) <= 1e-4
    np.testing.assert_allclose(res[:, 1] * sd, peer["snp_weight_se"], rtol=1e-4, atol=0)
