"""A first session with tavrel on simulated data: genotypes written as a PLINK fileset, loaded into the packed
matrix, a genomic relationship matrix and its eigendecomposition, a linear-model GWAS into a table, a
mixed-model analysis in the GRM's eigenbasis (variance components, then every variant tested), genomic
prediction (Haseman-Elston heritability, rrBLUP, GBLUP, BayesCpi), LD pruning, principal components by
randomized SVD, ancestry proportions, a neighbour-joining tree of a few samples, a conversion to VCF and an
AND-rule search along chromosome windows.

Run it with `./tools/setup && .venv/bin/python examples/quickstart.py`.
"""
import os
import tempfile

import numpy as np

import tavrel


def simulate(rng, n_samples, n_variants, n_causal):
    """Genotypes of two subpopulations and a trait with a few causal variants and a covariate."""
    pop = rng.integers(0, 2, size=n_samples)
    base = rng.uniform(0.05, 0.5, size=n_variants)
    shift = rng.normal(0, 0.05, size=n_variants)
    freq = np.clip(base[None, :] + np.where(pop[:, None] == 1, shift, -shift)[:, :], 0.01, 0.99)
    geno = rng.binomial(2, freq).astype(np.int8)            # samples x variants
    geno[rng.random(geno.shape) < 0.01] = -9                # 1% missing calls
    causal = rng.choice(n_variants, size=n_causal, replace=False)
    g = np.where(geno < 0, 0, geno).astype(float)
    age = rng.normal(50, 10, size=n_samples)
    y = g[:, causal] @ rng.normal(0, 0.6, size=n_causal) + 0.03 * age + rng.normal(0, 1, size=n_samples)
    return geno, y, age, np.sort(causal), pop


def main():
    rng = np.random.default_rng(7)
    n, m = 600, 3000
    geno, y, age, causal, pop = simulate(rng, n, m, n_causal=5)
    print(f"tavrel {len(tavrel.__all__)} entries; BLAS back end: {tavrel.rust_sgemm_backend()}")

    with tempfile.TemporaryDirectory() as tmp:
        prefix = os.path.join(tmp, "sim")
        # 1. Write the genotypes as a PLINK fileset.
        ids = [f"ind{k}" for k in range(n)]
        writer = tavrel.PlinkStreamWriter(prefix, ids, None)
        sites = [tavrel.SiteInfo(str(1 + j // 1000), 1000 * (j % 1000) + 1, "A", "G") for j in range(m)]
        for start in range(0, m, 1000):
            writer.write_chunk(np.ascontiguousarray(geno[:, start:start + 1000].T), sites[start:start + 1000])
        writer.close()
        print(f"wrote {writer.written_snps} variants x {writer.n_samples} samples to {prefix}.bed")

        # 2. Load and quality-filter into the packed matrix.
        prepared = tavrel.prepare_bed_2bit_packed(prefix, maf_threshold=0.02, max_missing_rate=0.05)
        packed, missing, maf, std, flip, keep, n_samples, n_snps = prepared
        print(f"kept {packed.shape[0]} of {m} variants after the allele-frequency and missingness filters")

        # 3. Relationship matrix and its eigendecomposition (population structure shows in the top vectors).
        grm = np.asarray(tavrel.grm_packed_bed_f32(prefix, method=2)[0], dtype=np.float64)
        evals = tavrel.rust_eigh_from_array_f64(grm)[0]
        print(f"GRM {grm.shape[0]}x{grm.shape[1]}, mean diagonal {np.mean(np.diag(grm)):.3f}; "
              f"top eigenvalues {np.round(evals[-3:][::-1], 2)}")

        # 4. Linear-model GWAS with an intercept and one covariate, streamed into an association table.
        x = np.column_stack([np.ones(n), age])
        out = os.path.join(tmp, "assoc.tsv")
        written, scanned = tavrel.lm_stream_bed_to_tsv(prefix, y, x, None, out, maf_threshold=0.02)
        table = np.genfromtxt(out, delimiter="\t", names=True, dtype=None, encoding="utf-8")
        order = np.argsort(table["pwald"])[:5]
        print(f"scanned {scanned} variants, {written} rows in {os.path.basename(out)}; strongest associations:")
        for r in table[order]:
            print(f"  chr{r['chrom']}:{r['pos']:<7d} beta={r['beta']:+.3f} se={r['se']:.3f} p={r['pwald']:.2e}")
        causal_pos = {(str(1 + j // 1000), 1000 * (j % 1000) + 1) for j in causal}
        hits = sum((str(r["chrom"]), int(r["pos"])) in causal_pos for r in table[order])
        print(f"{hits} of the 5 strongest are simulated causal variants")

        # 5. Mixed model y = Xb + g + e, Var(g) = sg2*GRM: the null model in the GRM's eigenbasis, by REML on the
        #    variance ratio lambda = se2/sg2 and by AI-REML (they agree), then every variant tested with lambda
        #    re-estimated for it, its rows (missing calls mean-imputed, centred) rotated by U' block by block.
        evals, evecs = tavrel.rust_eigh_from_array_f64(grm)[:2]
        u_t = np.ascontiguousarray(evecs.T, dtype=np.float32)
        x_rot, y_rot = tavrel.lmm_rotate_x_y_with_ut_f64(u_t, x, y)
        y_rot = y_rot[:, 0]
        lbd, ml0, reml0 = tavrel.lmm_reml_null_f32(evals, x_rot, y_rot, -5.0, 5.0, max_iter=100, tol=1e-8)
        ai = tavrel.ai_reml_null_f64(evals, x_rot, y_rot)
        ai_lbd, converged = ai[0], ai[6]
        print(f"null model: lambda {lbd:.3f} by REML, {ai_lbd:.3f} by AI-REML (converged {converged}); "
              f"REML log-likelihood {reml0:.2f}")
        dosage = np.where(geno < 0, np.nan, geno).astype(np.float64).T      # variants x samples
        dosage = np.where(np.isnan(dosage), np.nanmean(dosage, axis=1, keepdims=True), dosage)
        rows = (dosage - dosage.mean(axis=1, keepdims=True)).astype(np.float32)
        lmm = tavrel.lmm_reml_chunk_from_snp_f32(evals, x_rot, y_rot, -5.0, 5.0, rows, u_t, nullml=ml0)
        top = np.argsort(lmm[:, 2])[:5]
        print(f"mixed-model scan of {m} variants; strongest: "
              + ", ".join(f"#{j} p={lmm[j, 2]:.1e}" for j in top))
        print(f"{len(set(top) & set(causal))} of the 5 strongest are simulated causal variants")

        # 6. The same mixed model over the whole packed matrix in one call (FaST-LMM form: lambda fitted once, every
        #    kept variant decoded, centred, rotated and tested), streamed into an association table.
        kept = [site for site, k in zip(sites, keep) if k]
        out_lmm = os.path.join(tmp, "fastlmm.tsv")
        lbd_f, ml_f, reml_f = tavrel.fastlmm_assoc_packed_f32_to_tsv(
            packed, n_samples, flip, maf, evecs.astype(np.float32), evals.astype(np.float32), y, age[:, None], None,
            -5.0, 5.0, 100, 1e-8, 0.0, 0, "add", [t.chrom for t in kept], [t.pos for t in kept],
            [t.ref_allele for t in kept], [t.alt_allele for t in kept], out_lmm, None, 0, None, None, None)
        table = np.genfromtxt(out_lmm, delimiter="\t", names=True, dtype=None, encoding="utf-8")
        best = table[np.argsort(table["pwald"])[:3]]
        print(f"packed FaST-LMM scan: lambda {lbd_f:.3f}, {len(table)} rows in {os.path.basename(out_lmm)}; top "
              + ", ".join(f"chr{r['chrom']}:{r['pos']} p={r['pwald']:.1e}" for r in best))

        # 7. Genomic prediction: heritability by Haseman-Elston regression on 500 training samples, then rrBLUP
        #    with the ridge weight that heritability implies, predicting the 100 held-out samples.
        train = np.arange(500, dtype=np.int64)
        test = np.arange(500, n, dtype=np.int64)
        he = tavrel.he_pcg_bed(prefix, train, y[train])
        h2 = min(max(he[2], 0.05), 0.95)
        rr = tavrel.rrblup_pcg_bed(prefix, train, y[train], test_sample_indices=test,
                                   lambda_value=he[6] * (1.0 - h2) / h2)
        print(f"Haseman-Elston h2 {he[2]:.3f} (sg2 {he[0]:.3f}, se2 {he[1]:.3f}); rrBLUP converged {rr[3]} in "
              f"{rr[4]} iterations, accuracy on the held-out samples r = {np.corrcoef(rr[1], y[test])[0, 1]:.3f}")
        gb = tavrel.gblup_reml_packed_bed(prefix, train, y[train], test_sample_indices=test)
        print(f"GBLUP by REML: h2 {gb[2]:.3f}, held-out accuracy r = {np.corrcoef(gb[1], y[test])[0, 1]:.3f}")

        # 8. BayesCpi (a spike-and-slab prior on marker effects) on the centred dosages of the training samples.
        markers = rows.astype(np.float64)
        bc = tavrel.bayescpi(y[train], np.ascontiguousarray(markers[:, train]), n_iter=600, burnin=200, seed=1)
        pred = markers[:, test].T @ bc[0] + bc[1][0]
        print(f"BayesCpi: h2 {bc[4]:.3f}, share of markers in the model {bc[6]:.3f}, "
              f"held-out accuracy r = {np.corrcoef(pred, y[test])[0, 1]:.3f}")

        # 9. LD pruning (windows of 50 variants, step 5, r2 above 0.2: of two variants in LD the rarer goes) into a
        #    new PLINK fileset.
        pruned = os.path.join(tmp, "pruned")
        kept_n, total_n = tavrel.bed_prune_to_plink_rust(prefix, pruned, window_variants=50, step_variants=5,
                                                         r2_threshold=0.2)
        print(f"LD pruning kept {kept_n} of {total_n} variants in {os.path.basename(pruned)}.bed")

        # 10. Principal components of the fileset by randomized SVD (the first separates the two subpopulations),
        #     then ancestry proportions of two ancestral populations by the Adam-accelerated EM fit on hard calls.
        g = np.ascontiguousarray(np.where(geno < 0, 3, geno).T.astype(np.uint8))        # variants x samples
        p0 = rng.uniform(0.2, 0.8, size=(m, 2)).astype(np.float32)
        q0 = rng.dirichlet([1.0, 1.0], size=n).astype(np.float32)
        eigvals, pcs = tavrel.admx_rsvd_stream_sample(prefix, 2, power=5, tol=1e-6)
        print(f"randomized SVD: leading eigenvalues {np.round(eigvals, 2)}; |corr(PC1, subpopulation)| = "
              f"{abs(np.corrcoef(pcs[:, 0], pop)[0, 1]):.3f}")
        p_fit, q_fit, loglik, iters = tavrel.admx_adam_optimize_f32(g, p0, q0, max_iter=300)
        agree = max(np.mean((q_fit[:, 0] > 0.5) == (pop == 1)), np.mean((q_fit[:, 0] > 0.5) == (pop == 0)))
        print(f"admixture fit: log-likelihood {loglik:.1f} after {iters} iterations; the larger ancestry matches "
              f"the simulated subpopulation for {100 * agree:.0f}% of the samples")

        # 11. A neighbour-joining tree of eight samples from their nucleotide alignment (heterozygotes as IUPAC
        #     codes; Jukes-Cantor distances over the sites both samples call).
        few = np.r_[np.flatnonzero(pop == 0)[:4], np.flatnonzero(pop == 1)[:4]]
        chunk = np.ascontiguousarray(np.where(geno[few] < 0, np.nan, geno[few]).T.astype(np.float32))
        aln = tavrel.geno_chunk_to_alignment_u8(chunk, np.full(m, ord("A"), np.uint8),
                                                np.full(m, ord("G"), np.uint8))
        names = [f"{'ab'[pop[i]]}{i}" for i in few]
        print(f"neighbour-joining tree: {tavrel.nj_newick_from_alignment_u8(aln, names)[:120]}...")

        # 12. The fileset converted to a gzip-compressed VCF.
        stats = tavrel.convert_genotypes(prefix, os.path.join(tmp, "sim.vcf.gz"))
        d = stats.as_dict()
        print(f"converted to VCF: {d['n_sites_written']} sites x {d['n_samples']} samples")

        # 13. Rule search: the fileset as a bin file of dominant, recessive and heterozygote indicator rows per
        #     site, then along each chromosome in overlapping 100-kb windows the AND-rule of at most two rows that
        #     best tracks the trait (two rows of one site are never combined).
        bin_path = os.path.join(tmp, "sim.bin")
        _, kept_sites, bin_rows, _ = tavrel.rivuredo_prepare_input_bin(prefix, bin_path, mode="mbin", maf=0.05)
        windows = tavrel.rivuredo_scan_windows_bin(bin_path, y, max_pick=2, extension=50000)
        best = max(windows, key=lambda w: w[5])
        _, chrom, start, end, n_rows_in, score, rule = best
        with open(bin_path + ".site") as f:
            row_sites = [line.split()[:2] for line in f]
        causal_sites = [f"{1 + j // 1000}:{1000 * (j % 1000) + 1}" for j in causal]
        print(f"rule search: {bin_rows} indicator rows of {kept_sites} sites in {len(windows)} windows; best "
              f"|r| = {score:.3f} in window {chrom}:{start}-{end} ({n_rows_in} rows), rule on sites "
              f"{[':'.join(row_sites[r]) for r in rule]}; causal sites {causal_sites}")


if __name__ == "__main__":
    main()
