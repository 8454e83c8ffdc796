"""Admixture log-likelihoods, divergence, error metrics, clamping maps and allele frequency."""
import shutil
import subprocess

import numpy as np
import pytest

import tavrel
from admixture_numpy import loglikelihood, random_em_data


def test_loglikelihoods_match_clamped_numpy():
    G, P, Q = random_em_data(m=200, n=40)
    P[0, :] = 0.0  # h = 0 is clamped: finite, never minus infinity
    got = tavrel.admx_loglikelihood(G, P, Q)
    assert got == pytest.approx(loglikelihood(G, P, Q), rel=1e-12)
    assert np.isfinite(got)
    got32 = tavrel.admx_loglikelihood_f32(G, P.astype(np.float32), Q.astype(np.float32))
    assert got32 == pytest.approx(loglikelihood(G, P, Q, single=True), rel=1e-6)
    # Any layout is read through its strides.
    assert tavrel.admx_loglikelihood(np.asfortranarray(G), np.asfortranarray(P), Q[::1].T.copy().T) == got
    assert tavrel.admx_loglikelihood(np.full((3, 2), 3, np.uint8), np.full((3, 1), 0.5), np.ones((2, 1))) == 0.0
    with pytest.raises(RuntimeError, match=r"^shape mismatch: G=\(200,40\), P=\(200,3\), Q=\(41,3\)$"):
        tavrel.admx_loglikelihood_f32(G, P.astype(np.float32), np.zeros((41, 3), np.float32))


def test_rmse_and_maps_examples():
    assert tavrel.admx_rmse_f32(np.array([[1, 0]], np.float32), np.array([[0, 0]], np.float32)) == 0.7071067690849304
    a, b = np.random.default_rng(2).random((2, 5, 3))
    assert tavrel.admx_rmse_f64(a, b) == pytest.approx(np.sqrt(np.mean((a - b) ** 2)), rel=1e-14)
    assert tavrel.admx_rmse_f64(np.zeros((0, 3)), np.zeros((0, 3))) == 0.0
    rows = np.array([[0, 0], [2, 0]], np.float32)
    np.testing.assert_array_equal(tavrel.admx_map_q_f32(rows), np.array([[0.5, 0.5], [0.99999, 1e-5]], np.float32))
    np.testing.assert_array_equal(tavrel.admx_map_p_f32(rows), np.array([[1e-5, 1e-5], [0.99999, 1e-5]], np.float32))
    np.testing.assert_array_equal(tavrel.admx_map_p_f32(rows.T), tavrel.admx_map_p_f32(rows.T.copy()))
    for name in ("admx_rmse_f32", "admx_rmse_f64"):
        dt = np.float32 if name.endswith("32") else np.float64
        with pytest.raises(RuntimeError, match=f"^shape mismatch in {name}$"):
            getattr(tavrel, name)(np.zeros((2, 3), dt), np.zeros((3, 2), dt))
    with pytest.raises(TypeError, match="argument 'q1'"):
        tavrel.admx_rmse_f64(np.zeros((2, 2), np.float32), np.zeros((2, 2)))
    with pytest.raises(TypeError, match="argument 'q2'"):
        tavrel.admx_rmse_f32(np.zeros((2, 2), np.float32), np.zeros((2, 2)))


def test_kl_divergence_examples():
    q = np.random.default_rng(3).dirichlet(np.ones(4), 6)
    r = np.random.default_rng(4).dirichlet(np.ones(4), 6)
    want = np.sum(q * np.log(q / ((r + q) * 0.5) + 1e-10)) / 6
    assert tavrel.admx_kl_divergence(q, r) == pytest.approx(want, rel=1e-13)
    assert tavrel.admx_kl_divergence(q, q) == pytest.approx(1e-10, rel=1e-5)
    assert tavrel.admx_kl_divergence(np.array([[0.0, 1.0]]), np.array([[0.5, 0.5]])) == pytest.approx(
        np.log(2 / 1.5 + 1e-10))
    assert np.isnan(tavrel.admx_kl_divergence(np.array([[0.0, 1.0]]), np.array([[0.0, 1.0]])))
    assert tavrel.admx_kl_divergence(np.zeros((0, 2)), np.zeros((0, 2))) == 0.0
    assert tavrel.admx_kl_divergence(np.zeros((3, 0)), np.zeros((3, 0))) == 0.0
    with pytest.raises(RuntimeError, match="^shape mismatch in admx_kl_divergence$"):
        tavrel.admx_kl_divergence(q, r[:5])


def test_allele_frequency_examples():
    g = np.array([[0, 1, 2, 3], [3, 3, 3, 3], [2, 2, 2, 2]], np.uint8)
    np.testing.assert_array_equal(tavrel.admx_allele_frequency(g), np.array([0.5, 0.0, 1.0], np.float32))
    np.testing.assert_array_equal(tavrel.admx_allele_frequency(np.asfortranarray(g)),
                                  tavrel.admx_allele_frequency(g))
    assert tavrel.admx_allele_frequency(np.zeros((0, 5), np.uint8)).shape == (0,)


@pytest.mark.skipif(not (shutil.which("plink1.9") and shutil.which("plink2")), reason="plink1.9 / plink2 missing")
def test_allele_frequency_matches_plink2(tmp_path):
    subprocess.run(["plink1.9", "--dummy", "60", "400", "0.05", "--make-bed", "--out", str(tmp_path / "d")],
                   check=True, capture_output=True)
    subprocess.run(["plink2", "--bfile", str(tmp_path / "d"), "--freq", "--out", str(tmp_path / "f")], check=True,
                   capture_output=True)
    n = 60
    m = 400
    raw = np.fromfile(tmp_path / "d.bed", np.uint8)[3:].reshape(m, (n + 3) // 4)
    codes = (raw[:, :, None] >> np.array([0, 2, 4, 6], np.uint8)) & 3
    codes = codes.reshape(m, -1)[:, :n]
    # BED codes 00, 10, 11 count 0, 1, 2 copies of A2 (the BIM's sixth column, plink2's REF); 01 is missing.
    g = np.choose(codes, [0, 3, 1, 2]).astype(np.uint8)
    alt = np.loadtxt(tmp_path / "f.afreq", usecols=4, comments=None, skiprows=1)
    np.testing.assert_allclose(tavrel.admx_allele_frequency(g), 1 - alt, atol=1e-6)
