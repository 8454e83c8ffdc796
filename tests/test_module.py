"""Module initialisation, registration, argument binding and error mapping of the calling frame."""
import importlib
import inspect
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import tavrel

CLASS_ORDER = ["BedChunkReader", "BedMmapReader", "NpyMmapReader", "VcfChunkReader", "HmpChunkReader",
               "TxtChunkReader", "PlinkStreamWriter", "VcfStreamWriter", "HmpStreamWriter", "GwasAssocTsvWriter",
               "SimChunkGenerator", "SimEngine", "SimTraitAccumulator", "SiteInfo", "PyMergeStats",
               "PyConvertStats"]

# The 149 functions in the module's fixed order; those that are built are registered in this relative order.
FUNCTION_ORDER = ["popcount", "and_popcount", "bitand_assign", "bitor_into", "bitnot_masked", "score_binary_ba",
                  "score_binary_mcc", "score_binary_ba_mcc_batch", "score_cont_mean_diff", "score_cont_corr",
                  "score_cont_mean_diff_corr_batch", "beam_search_and_binary_mcc_bin",
                  "beam_search_and_binary_mcc_bin_indices", "beam_scan_windows_binary_mcc_bin",
                  "beam_search_and_continuous_corr_bin", "beam_search_and_continuous_corr_bin_indices",
                  "beam_scan_windows_continuous_corr_bin", "merge_genotypes", "convert_genotypes", "count_vcf_snps",
                  "count_hmp_snps", "load_bed_2bit_packed", "scan_bed_2bit_packed_stats", "prepare_bed_2bit_packed",
                  "load_bed_u8_matrix", "load_site_info", "gfd_packbits_from_dosage_block",
                  "sim_trait_accumulate_i8_f32", "load_gwas_triplet_fast", "glmf32", "glmf32_full",
                  "glm_ixx_from_x_qr", "glmf32_packed", "glmf32_packed_assoc", "glmf32_packed_assoc_to_tsv",
                  "lm_stream_bed_to_tsv", "grm_sim_bench_f32", "bed_packed_row_flip_mask",
                  "bed_packed_decode_rows_f32", "bed_packed_decode_stats_f64", "bed_packed_ld_prune_maf_priority",
                  "bed_ldblock_r2_rust", "packed_prune_kernel_stats", "bed_prune_to_plink_rust",
                  "bed_packed_signed_hash_f32", "bed_packed_signed_hash_ztz_stats_f64",
                  "bed_packed_signed_hash_kernels_f64", "bed_filter_stream_to_plink_rust", "bed_filter_to_plink_rust",
                  "bed_mmap_filter_to_plink_rust", "cross_grm_times_alpha_packed_f64", "packed_malpha_f64",
                  "packed_malpha_mode_f64", "he_pcg_bed", "rrblup_pcg_bed", "gblup_reml_packed_bed",
                  "rust_sgemm_backend", "rust_eigh_lapack_backend", "rust_blas_set_num_threads",
                  "rust_blas_get_num_threads", "rust_eigh_debug_f64", "rust_eigh_from_array_f64",
                  "rust_eigh_from_matrix_file_f64", "rust_eigh_from_array_f64_inplace", "top_fit_model",
                  "top_rank_to_target_sample", "top_rank_to_target_values", "grm_packed_bed_f32",
                  "grm_stream_bed_f32", "grm_stream_bed_f32_to_npy", "grm_packed_f32", "grm_packed_f32_with_stats",
                  "grm_packed_f64_with_stats", "packed_mtm_f64", "farmcpu_q_packed_grm_pca_f32", "farmcpu_rem_dense",
                  "farmcpu_rem_packed", "farmcpu_super_dense", "farmcpu_super_packed", "farmcpu_packed_to_tsv",
                  "gwas_packed_unified_to_tsv", "gwas_trait_model_dispatch_v2", "gwas_trait_model_schedule",
                  "gwas_lmm_lm_null_lrt_decision", "farmcpu_write_assoc_tsv", "lmm_reml_null_f32",
                  "ml_loglike_null_f32", "ai_reml_null_f64", "ai_reml_multi_f64", "lmm_reml_chunk_f32",
                  "lmm_reml_chunk_from_snp_f32", "lmm_assoc_chunk_f32", "lmm_assoc_chunk_from_snp_f32",
                  "lmm_rotate_x_y_with_ut_f64", "lmm_reml_assoc_packed_f32", "lmm_reml_assoc_packed_f32_to_tsv",
                  "fastlmm_assoc_chunk_f32", "fastlmm_assoc_packed_f32", "fastlmm_assoc_packed_f32_to_tsv",
                  "fastlmm_reml_null_f32", "fastlmm_reml_chunk_f32", "bayesa", "bayesb", "bayescpi", "bayesa_packed",
                  "bayesb_packed", "bayescpi_packed", "admx_multiply_at_omega", "admx_multiply_a_omega",
                  "admx_multiply_at_omega_inplace", "admx_multiply_a_omega_inplace", "admx_rsvd_power_step_inplace",
                  "admx_rsvd_stream", "admx_rsvd_stream_sample", "rsvd_packed_subset", "admx_allele_frequency",
                  "admx_loglikelihood", "admx_loglikelihood_f32", "admx_rmse_f32", "admx_rmse_f64",
                  "admx_kl_divergence", "admx_map_q_f32", "admx_map_p_f32", "admx_em_step", "admx_em_step_inplace",
                  "admx_em_step_inplace_f32", "admx_adam_update_p", "admx_adam_update_q",
                  "admx_adam_update_p_inplace", "admx_adam_update_q_inplace", "admx_adam_update_p_inplace_f32",
                  "admx_adam_update_q_inplace_f32", "admx_adam_optimize_f32", "admx_set_threads", "fit_best_and_not",
                  "rivuredo_ml_feature_scores", "rivuredo_ml_select_topk", "rivuredo_subset_bin_samples",
                  "rivuredo_scan_groups_bin", "rivuredo_scan_windows_bin", "rivuredo_eval_rule_bin",
                  "rivuredo_prepare_input_bin", "preprocess_bsa", "geno_chunk_to_alignment_u8",
                  "geno_chunk_to_alignment_u8_siteinfo", "geno_chunk_to_alignment_u8_sites",
                  "nj_newick_from_alignment_u8", "nj_newick_from_distance_matrix", "ml_newick_from_alignment_u8"]


def registered_functions():
    return [getattr(tavrel, n) for n in tavrel.__all__ if n not in CLASS_ORDER]


def test_module_object():
    assert tavrel.__doc__ == ""
    assert isinstance(tavrel.__all__, list)
    classes = [n for n in tavrel.__all__ if n in CLASS_ORDER]
    # classes first, in their fixed relative order, then the functions
    assert tavrel.__all__[:len(classes)] == classes
    assert classes == [c for c in CLASS_ORDER if c in classes]
    for name in tavrel.__all__:
        assert hasattr(tavrel, name)
    functions = tavrel.__all__[len(classes):]
    assert len(FUNCTION_ORDER) == len(set(FUNCTION_ORDER)) == 149
    assert functions == [f for f in FUNCTION_ORDER if f in functions]
    assert set(functions) <= set(FUNCTION_ORDER)


def test_only_pyinit_is_exported():
    assert tavrel.__file__.endswith(".abi3.so")
    out = subprocess.run(["nm", "-D", "--defined-only", tavrel.__file__], capture_output=True, text=True,
                         check=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit_tavrel"]


def test_reimport_returns_same_module():
    first = sys.modules.pop("tavrel")
    try:
        again = importlib.import_module("tavrel")
        assert again is first
    finally:
        sys.modules["tavrel"] = first


def test_subinterpreter_import_is_refused(python_subprocess):
    proc = python_subprocess("""
        import tavrel, _testcapi
        code = "import tavrel"
        r = _testcapi.run_in_subinterp(code)
        print("RESULT", r)
    """, check=False)
    # run_in_subinterp prints the subinterpreter's unhandled exception and returns -1
    assert "RESULT -1" in proc.stdout, proc.stdout + proc.stderr
    assert "ImportError" in proc.stderr and "sub-interpreters" in proc.stderr


def test_function_objects():
    f = tavrel.rust_blas_set_num_threads
    assert f.__module__ == "tavrel"
    assert f.__self__ is tavrel
    assert tavrel.rust_sgemm_backend is not tavrel.rust_eigh_lapack_backend
    assert tavrel.rust_sgemm_backend.__name__ == "rust_sgemm_backend"
    assert tavrel.rust_eigh_lapack_backend.__name__ == "rust_eigh_lapack_backend"


def test_every_function_has_a_signature_with_binder_defaults():
    # The binder parses its defaults from the same text that inspect reads (and the import fails when one does
    # not parse), so the two agree as long as every default is a literal both sides read alike.
    literal_types = (type(None), bool, int, float, str, type(Ellipsis))
    for func in registered_functions():
        sig = inspect.signature(func)
        for p in sig.parameters.values():
            assert p.kind is p.POSITIONAL_OR_KEYWORD or p.kind is p.KEYWORD_ONLY or p.kind is p.POSITIONAL_ONLY
            if p.default is not p.empty:
                assert isinstance(p.default, literal_types), (func.__name__, p.name, p.default)


@pytest.mark.parametrize("call, exc, message", [
    (lambda: tavrel.rust_blas_get_num_threads(1), TypeError, "takes no arguments"),
    (lambda: tavrel.rust_blas_set_num_threads(), TypeError,
     "rust_blas_set_num_threads() missing 1 required positional argument: 'threads'"),
    (lambda: tavrel.rust_blas_set_num_threads(1, 2), TypeError,
     "rust_blas_set_num_threads() takes 1 positional arguments but 2 were given"),
    (lambda: tavrel.rust_blas_set_num_threads(threads=1, n=2), TypeError,
     "rust_blas_set_num_threads() got an unexpected keyword argument 'n'"),
    (lambda: tavrel.rust_blas_set_num_threads(1, threads=2), TypeError,
     "rust_blas_set_num_threads() got multiple values for argument 'threads'"),
    (lambda: tavrel.rust_blas_set_num_threads("4"), TypeError,
     "argument 'threads': 'str' object cannot be interpreted as an integer"),
    (lambda: tavrel.rust_blas_set_num_threads(1.5), TypeError, "argument 'threads': "),
    (lambda: tavrel.rust_blas_set_num_threads(None), TypeError, "argument 'threads': "),
    (lambda: tavrel.rust_blas_set_num_threads(-1), OverflowError, ""),
    (lambda: tavrel.rust_blas_set_num_threads(2**64), OverflowError, ""),
    (lambda: tavrel.SiteInfo("1", 2**31, "A", "G"), OverflowError, ""),
    (lambda: tavrel.SiteInfo("1", -2**31 - 1, "A", "G"), OverflowError, ""),
    (lambda: tavrel.SiteInfo(1, 5, "A", "G"), TypeError, "argument 'chrom': "),
    (lambda: tavrel.SiteInfo("1", 5, "A"), TypeError,
     "SiteInfo.__new__() missing 1 required positional argument: 'alt_allele'"),
    (lambda: tavrel.SiteInfo("1", 5), TypeError,
     "SiteInfo.__new__() missing 2 required positional arguments: 'ref_allele' and 'alt_allele'"),
    (lambda: tavrel.SiteInfo("1", 5, "A", "G", "x"), TypeError,
     "SiteInfo.__new__() takes 4 positional arguments but 5 were given"),
])
def test_binding_failures(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert message in str(info.value)


def test_index_objects_are_accepted_for_integers():
    class Idx:
        def __index__(self):
            return 2
    assert tavrel.rust_blas_set_num_threads(Idx()) is True
    assert tavrel.rust_blas_set_num_threads(threads=True) is True


# ---- conversions of the calling frame ------------------------------------------------------------------------
# BedChunkReader binds every argument before it opens its file: an accepted value reaches the open failure of the
# missing fileset (RuntimeError), a refused one fails in binding, naming the argument.

@pytest.mark.parametrize("kwargs, exc, message", [
    ({"maf_threshold": Fraction(1, 10)}, RuntimeError, None),  # any real number
    ({"maf_threshold": Decimal("0.1")}, RuntimeError, None),
    ({"maf_threshold": np.float32(0.1)}, RuntimeError, None),
    ({"maf_threshold": 0}, RuntimeError, None),
    ({"maf_threshold": "0.1"}, TypeError, "argument 'maf_threshold': "),
    ({"maf_threshold": None, "model": None, "sample_ids": None}, RuntimeError, None),  # None is absent
    ({"fill_missing": np.bool_(True)}, RuntimeError, None),
    ({"fill_missing": 1}, TypeError, "argument 'fill_missing': 'int' object cannot be converted to 'bool'"),
    ({"sample_ids": ("a", "b")}, RuntimeError, None),  # any sequence ...
    ({"sample_ids": "ab"}, TypeError, "argument 'sample_ids': "),  # ... except a str
    ({"sample_ids": ["a", 1]}, TypeError, "argument 'sample_ids': "),
    ({"snp_range": (0, 1)}, RuntimeError, None),
    ({"snp_range": [0, 1]}, TypeError, "argument 'snp_range': 'list' object cannot be converted to 'tuple'"),
    ({"snp_range": (0, 1, 2)}, TypeError, "argument 'snp_range': "),
    ({"snp_range": (0, -1)}, OverflowError, None),
    ({"snp_sites": [["1", 5]]}, TypeError, "argument 'snp_sites': "),
    ({"bim_range": ("1", 0, 2**31)}, OverflowError, None),
])
def test_argument_conversions(tmp_path, kwargs, exc, message):
    with pytest.raises(exc) as info:
        tavrel.BedChunkReader(str(tmp_path / "missing"), **kwargs)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value).startswith(message)
    if exc is RuntimeError:
        assert "No such file or directory" in str(info.value)


# ---- the internal-failure exception ----------------------------------------------------------------------------

def internal_failure():
    """Provokes an internal failure (a writable argument aliasing another argument) and returns the exception."""
    words = np.zeros(2, np.uint64)
    with pytest.raises(BaseException) as info:
        tavrel.bitand_assign(words, words)
    return info.value


def test_internal_failure_exception_type():
    exc = internal_failure()
    cls = type(exc)
    assert cls.__bases__ == (BaseException,) and not isinstance(exc, Exception)
    assert "BaseException" in cls.__doc__ and "SystemExit" in cls.__doc__
    assert len(exc.args) == 1 and "shares memory" in exc.args[0]
    try:
        try:
            tavrel.bitand_assign(*[np.zeros(2, np.uint64)] * 2)
        except Exception:  # must not catch it
            pytest.fail("an Exception handler caught the internal failure")
    except cls:
        pass


def test_internal_failure_raised_again_from_a_callback(capfd):
    # An internal failure that surfaces inside a progress callback is not turned into an ordinary error (the
    # signed-hash kernels turn a callback's exception into RuntimeError "Type: text"): it is reported on standard
    # error and the call ends with the same exception type and text.
    cls = type(internal_failure())
    words = np.zeros(2, np.uint64)

    def callback(done, total):
        tavrel.bitand_assign(words, words)

    m = 50
    with pytest.raises(cls) as info:
        tavrel.bed_packed_signed_hash_f32(np.zeros((m, 2), np.uint8), 8, np.zeros(m, bool),
                                          np.full(m, 0.3, np.float32), 4, progress_callback=callback)
    assert type(info.value) is cls and "shares memory" in str(info.value)
    err = capfd.readouterr().err
    assert "internal failure" in err and "Traceback" in err and cls.__name__ in err


def test_pool_beyond_the_system_is_refused():
    # A pool of more threads than the system could start is refused as it is built (RuntimeError), instead of
    # ending the process later when a worker thread cannot be started.
    m, n = 4, 4
    with pytest.raises(RuntimeError, match="^tbb pool: cannot start 1000000000 worker threads"):
        tavrel.bed_packed_decode_stats_f64(np.zeros((m, 1), np.uint8), n, np.zeros(m, bool),
                                           np.zeros(m, np.float32), np.arange(n), threads=10**9)
