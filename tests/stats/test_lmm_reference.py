"""The GEMMA reference panel of lmm_reference is self-consistent: GEMMA's kinship is the centered product of the
panel's dosages, its table has one row per SNP with the panel's allele counting, and a NumPy profile-REML search
over our variance ratio σe²/σg² lands on the inverse of GEMMA's vg/ve, where its printed log-likelihoods hold."""
import numpy as np

from lmm_reference import gemma_panel, needs_gemma, null_logliks, rotated

pytestmark = needs_gemma


def test_kinship_is_the_centered_dosage_product_and_its_eigendecomposition_holds():
    panel = gemma_panel()
    k = panel.kinship
    assert k.shape == (panel.n, panel.n) and np.isfinite(k).all()
    np.testing.assert_array_equal(k, k.T)
    w = panel.dosage - panel.dosage.mean(1, keepdims=True)
    np.testing.assert_allclose(k, w.T @ w / panel.m, rtol=0, atol=1e-9)
    same_family = panel.family[:, None] == panel.family[None, :]
    off_diagonal = ~np.eye(panel.n, dtype=bool)
    # Parent-child and sibling pairs share about half the diagonal; other pairs little.
    diagonal = np.diag(k).mean()
    assert k[same_family & off_diagonal].mean() > 0.35 * diagonal > 0.35 * 0.1 * diagonal > abs(k[~same_family].mean())

    rot = rotated(panel)
    np.testing.assert_allclose((rot.u * rot.s) @ rot.u.T, k, rtol=0, atol=1e-10)
    np.testing.assert_allclose(rot.u.T @ rot.u, np.eye(panel.n), rtol=0, atol=1e-10)
    np.testing.assert_allclose(rot.u @ rot.y_rot, panel.y, rtol=1e-12)
    np.testing.assert_allclose(rot.g_rot @ rot.u.T, panel.dosage, rtol=0, atol=1e-10)


def test_one_row_per_snp_counting_the_panels_allele():
    panel = gemma_panel()
    a = panel.assoc
    assert a.rs == [f"snp{i}" for i in range(panel.m)]
    assert set(a.allele1) == {"A"} and set(a.allele0) == {"G"}  # the 5th and 6th .bim columns
    assert (a.n_miss == 0).all()
    np.testing.assert_allclose(a.af, panel.dosage.mean(1) / 2, rtol=0, atol=5e-4 + 1e-12)
    for col in (a.beta, a.se, a.p_wald, a.p_lrt, a.l_remle):
        assert col.shape == (panel.m,) and np.isfinite(col).all()
    # The simulated QTL effects are per copy of the dosage's allele: GEMMA's betas carry the same signs.
    assert (np.sign(a.beta[panel.qtl]) == np.sign(panel.qtl_effects)).all()
    assert a.p_wald[panel.qtl].min() < 1e-6


def test_profile_reml_over_our_ratio_finds_the_inverse_of_gemmas():
    panel = gemma_panel()
    rot, null = rotated(panel), panel.null
    coarse = np.linspace(-5, 5, 1001)
    best = coarse[np.argmax(null_logliks(rot, 10.0 ** coarse)[0])]
    fine = np.linspace(best - 0.02, best + 0.02, 2001)
    lbd = 10.0 ** fine[np.argmax(null_logliks(rot, 10.0 ** fine)[0])]
    assert abs(lbd / null.lbd - 1) < 1e-3
    assert abs(lbd * null.lambda_gemma - 1) < 1e-3
    assert not 0.9 < lbd < 1.1  # far enough from 1 that the two conventions could not both pass

    reml, ml = (v[0] for v in null_logliks(rot, null.lbd))
    assert abs(reml - null.reml_loglik) < 2e-3
    assert abs(ml - null.ml_loglik) < 2e-3
