// The module initialiser: creates the module object `tavrel` and adds its classes and functions in the module's
// fixed order. Everything else (settings, the BLAS back end, lookup tables, NumPy's C interface) is set up lazily
// on first use.
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "frame/binder.hpp"
#include "frame/errors.hpp"
#include "frame/python.hpp"
#include "frame/registry.hpp"

namespace tavrel::py {
namespace {

// The 16 classes and 149 functions in the order of registration (and of __all__). An adapter file that defines a
// function or class registers it (registry.hpp); names without a definition are not added.
constexpr std::string_view kClassOrder[] = {
    "BedChunkReader", "BedMmapReader", "NpyMmapReader", "VcfChunkReader", "HmpChunkReader", "TxtChunkReader",
    "PlinkStreamWriter", "VcfStreamWriter", "HmpStreamWriter", "GwasAssocTsvWriter", "SimChunkGenerator",
    "SimEngine", "SimTraitAccumulator", "SiteInfo", "PyMergeStats", "PyConvertStats",
};

// Sets the order in which functions are added to the module and to __all__. check_registrations
// rejects any registered function whose name is missing here; a listed name that has no registered
// definition is skipped.
constexpr std::string_view kFunctionOrder[] = {
    "popcount", "and_popcount", "bitand_assign", "bitor_into", "bitnot_masked", "score_binary_ba",
    "score_binary_mcc", "score_binary_ba_mcc_batch", "score_cont_mean_diff", "score_cont_corr",
    "score_cont_mean_diff_corr_batch", "beam_search_and_binary_mcc_bin", "beam_search_and_binary_mcc_bin_indices",
    "beam_scan_windows_binary_mcc_bin", "beam_search_and_continuous_corr_bin",
    "beam_search_and_continuous_corr_bin_indices", "beam_scan_windows_continuous_corr_bin", "merge_genotypes",
    "convert_genotypes", "count_vcf_snps", "count_hmp_snps", "load_bed_2bit_packed", "scan_bed_2bit_packed_stats",
    "prepare_bed_2bit_packed", "load_bed_u8_matrix", "load_site_info", "gfd_packbits_from_dosage_block",
    "sim_trait_accumulate_i8_f32", "load_gwas_triplet_fast", "glmf32", "glmf32_full", "glm_ixx_from_x_qr",
    "glmf32_packed", "glmf32_packed_assoc", "glmf32_packed_assoc_to_tsv", "lm_stream_bed_to_tsv",
    "grm_sim_bench_f32", "bed_packed_row_flip_mask", "bed_packed_decode_rows_f32", "bed_packed_decode_stats_f64",
    "bed_packed_ld_prune_maf_priority", "bed_ldblock_r2_rust", "packed_prune_kernel_stats",
    "bed_prune_to_plink_rust", "bed_packed_signed_hash_f32", "bed_packed_signed_hash_ztz_stats_f64",
    "bed_packed_signed_hash_kernels_f64", "bed_filter_stream_to_plink_rust", "bed_filter_to_plink_rust",
    "bed_mmap_filter_to_plink_rust", "cross_grm_times_alpha_packed_f64", "packed_malpha_f64",
    "packed_malpha_mode_f64", "he_pcg_bed", "rrblup_pcg_bed", "gblup_reml_packed_bed", "rust_sgemm_backend",
    "rust_eigh_lapack_backend", "rust_blas_set_num_threads", "rust_blas_get_num_threads", "rust_eigh_debug_f64",
    "rust_eigh_from_array_f64", "rust_eigh_from_matrix_file_f64", "rust_eigh_from_array_f64_inplace",
    "top_fit_model", "top_rank_to_target_sample", "top_rank_to_target_values", "grm_packed_bed_f32",
    "grm_stream_bed_f32", "grm_stream_bed_f32_to_npy", "grm_packed_f32", "grm_packed_f32_with_stats",
    "grm_packed_f64_with_stats", "packed_mtm_f64", "farmcpu_q_packed_grm_pca_f32", "farmcpu_rem_dense",
    "farmcpu_rem_packed", "farmcpu_super_dense", "farmcpu_super_packed", "farmcpu_packed_to_tsv",
    "gwas_packed_unified_to_tsv", "gwas_trait_model_dispatch_v2", "gwas_trait_model_schedule",
    "gwas_lmm_lm_null_lrt_decision", "farmcpu_write_assoc_tsv", "lmm_reml_null_f32", "ml_loglike_null_f32",
    "ai_reml_null_f64", "ai_reml_multi_f64", "lmm_reml_chunk_f32", "lmm_reml_chunk_from_snp_f32",
    "lmm_assoc_chunk_f32", "lmm_assoc_chunk_from_snp_f32", "lmm_rotate_x_y_with_ut_f64",
    "lmm_reml_assoc_packed_f32", "lmm_reml_assoc_packed_f32_to_tsv", "fastlmm_assoc_chunk_f32",
    "fastlmm_assoc_packed_f32", "fastlmm_assoc_packed_f32_to_tsv", "fastlmm_reml_null_f32",
    "fastlmm_reml_chunk_f32", "bayesa", "bayesb", "bayescpi", "bayesa_packed", "bayesb_packed", "bayescpi_packed",
    "admx_multiply_at_omega", "admx_multiply_a_omega", "admx_multiply_at_omega_inplace",
    "admx_multiply_a_omega_inplace", "admx_rsvd_power_step_inplace", "admx_rsvd_stream", "admx_rsvd_stream_sample",
    "rsvd_packed_subset", "admx_allele_frequency", "admx_loglikelihood", "admx_loglikelihood_f32", "admx_rmse_f32",
    "admx_rmse_f64", "admx_kl_divergence", "admx_map_q_f32", "admx_map_p_f32", "admx_em_step",
    "admx_em_step_inplace", "admx_em_step_inplace_f32", "admx_adam_update_p", "admx_adam_update_q",
    "admx_adam_update_p_inplace", "admx_adam_update_q_inplace", "admx_adam_update_p_inplace_f32",
    "admx_adam_update_q_inplace_f32", "admx_adam_optimize_f32", "admx_set_threads", "fit_best_and_not",
    "rivuredo_ml_feature_scores", "rivuredo_ml_select_topk", "rivuredo_subset_bin_samples",
    "rivuredo_scan_groups_bin", "rivuredo_scan_windows_bin", "rivuredo_eval_rule_bin",
    "rivuredo_prepare_input_bin", "preprocess_bsa", "geno_chunk_to_alignment_u8",
    "geno_chunk_to_alignment_u8_siteinfo", "geno_chunk_to_alignment_u8_sites", "nj_newick_from_alignment_u8",
    "nj_newick_from_distance_matrix", "ml_newick_from_alignment_u8",
};

// Single-phase definition: there is no method table, because register_module_contents adds the
// functions after PyModule_Create. There is also no per-module state and there are no slot or GC
// hooks.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tavrel",
    "",  // the module's __doc__ is the empty string
    0,   // no per-module state
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Starts at -1, meaning no interpreter has imported the module yet. The first init_module call
// stores its interpreter's ID, and any later call from a different ID is refused with ImportError.
std::atomic<int64_t> initialised_interpreter{-1};
// Holds the finished module. It is stored with release only after every class and function has
// been added, so a thread that loads it with acquire sees the module fully populated.
std::atomic<PyObject*> module_cell{nullptr};
// Serialises the slow path of init_module, so that only one thread builds the module while the
// others wait.
std::mutex init_mutex;

// Appends name to __all__ (creating the list when absent) and sets the module attribute.
bool add_name(PyObject* module, PyObject* name, PyObject* obj) {
    // GetAttrString returns a new reference, or null with an exception set. AttributeError means
    // __all__ does not exist yet and is handled below; any other error is passed up by returning
    // false.
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = PyRef::steal(PyList_New(0));
        // The new list is attached to the module before anything is appended to it. Later calls
        // then find the same object and keep appending to it.
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    // If __all__ was replaced by something that is not a list, this raises TypeError instead of
    // appending.
    if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "'__all__' cannot be used as a list");
        return false;
    }
    // Unlike the other failures here, which return false and leave the Python error set, a failed
    // append throws InternalFailure carrying the text of the pending Python error.
    if (PyList_Append(all.get(), name) < 0) {
        const std::string text = "could not append __name__ to __all__: " + pyerr_to_text();
        throw InternalFailure(text);
    }
    return PyObject_SetAttr(module, name, obj) == 0;
}

// Every registered definition must have a place in the order, and each place at most one definition.
void check_registrations(const std::unordered_map<std::string_view, const Function*>& functions,
                         const std::unordered_map<std::string_view, const ClassEntry*>& classes) {
    // Does a linear scan of an order array. With 149 functions this costs at most about 149 × 149
    // comparisons, once per import.
    auto in = [](const auto& order, std::string_view n) {
        for (auto o : order)
            if (o == n) return true;
        return false;
    };
    // Iterates an unordered_map, so when several names are unplaced, which one is reported first
    // depends on hash order.
    for (const auto& [n, f] : functions)
        if (!in(kFunctionOrder, n)) internal_failure("function '" + std::string(n) + "' has no place in the module order");
    for (const auto& [n, c] : classes)
        if (!in(kClassOrder, n)) internal_failure("class '" + std::string(n) + "' has no place in the module order");
}

// Builds name maps from both registries and rejects duplicates, because emplace reports false when
// the key already exists. It then checks that every name has a place and adds classes before
// functions, so __all__ lists every class ahead of any function. It returns false with a Python
// error set when an add fails.
bool register_module_contents(PyObject* module) {
    std::unordered_map<std::string_view, const Function*> functions;
    for (const Function* f : registered_functions())
        if (!functions.emplace(f->def()->ml_name, f).second)
            internal_failure(std::string("function '") + f->def()->ml_name + "' is defined twice");
    std::unordered_map<std::string_view, const ClassEntry*> classes;
    for (const ClassEntry& c : registered_classes())
        if (!classes.emplace(c.name, &c).second)
            internal_failure(std::string("class '") + c.name + "' is defined twice");
    check_registrations(functions, classes);

    for (std::string_view cname : kClassOrder) {
        auto it = classes.find(cname);
        if (it == classes.end()) continue;
        it->second->check();
        PyTypeObject* tp = it->second->type_object();
        // A null type object comes with a pending Python error. That error is wrapped in a
        // RuntimeError naming the class, and the original exception becomes its __cause__.
        if (tp == nullptr) {
            PyObject *t, *v, *tb;
            // PyErr_Fetch takes ownership of the three references and clears the error indicator.
            // Normalising turns v into an exception instance so it can serve as the cause; v may
            // be null when no error was pending.
            PyErr_Fetch(&t, &v, &tb);
            PyErr_NormalizeException(&t, &v, &tb);
            const std::string msg = "An error occurred while initializing class " + std::string(cname);
            PyRef exc = PyRef::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", msg.c_str()));
            // PyException_SetCause takes over v's reference. In the other branch it is released
            // here, so each of t, v and tb is released exactly once.
            if (exc && v) PyException_SetCause(exc.get(), v);  // steals v
            else Py_XDECREF(v);
            Py_XDECREF(t);
            Py_XDECREF(tb);
            // Makes the wrapper the current error; PyErr_SetObject takes its own reference. If
            // creating the wrapper failed, the error raised by PyObject_CallFunction is left in
            // place instead.
            if (exc) PyErr_SetObject(PyExc_RuntimeError, exc.get());
            return false;
        }
        // Builds the name from the view's data and size, so the conversion does not rely on the
        // view being null-terminated.
        PyRef name = PyRef::steal(PyUnicode_FromStringAndSize(cname.data(), (Py_ssize_t)cname.size()));
        if (!name || !add_name(module, name.get(), reinterpret_cast<PyObject*>(tp))) return false;
    }

    // Passed to each function as its module name, which becomes the function's __module__.
    PyRef modname = PyRef::steal(PyUnicode_FromString("tavrel"));
    if (!modname) return false;
    for (std::string_view fname : kFunctionOrder) {
        auto it = functions.find(fname);
        if (it == functions.end()) continue;
        it->second->check();  // one table row per implementation, its items matching its signature
        // PyCFunction_NewEx takes a non-const PyMethodDef, hence the cast. The module object is
        // passed as self, so every function receives the module as its first argument.
        PyRef fn = PyRef::steal(PyCFunction_NewEx(const_cast<PyMethodDef*>(it->second->def()), module, modname.get()));
        if (!fn) return false;
        // The attribute name comes from the function object's __name__ (its ml_name), which is
        // also the map key that was found.
        PyRef name = PyRef::steal(PyObject_GetAttrString(fn.get(), "__name__"));
        if (!name) return false;
        if (!PyUnicode_Check(name.get())) {
            PyErr_SetString(PyExc_TypeError, "function __name__ is not a str");
            return false;
        }
        if (!add_name(module, name.get(), fn.get())) return false;
    }
    return true;
}

PyObject* init_module() {
    PyInterpreterState* interp = PyInterpreterState_Get();
    const int64_t id = PyInterpreterState_GetID(interp);
    // A result of -1 is only a failure when an error is also set.
    if (id == -1 && PyErr_Occurred()) return nullptr;
    int64_t expected = -1;
    // On the first call, expected (-1) is replaced by this interpreter's ID. On a later call the
    // exchange fails and expected receives the stored ID. For example, after interpreter 0 has
    // stored 0, a call from interpreter 1 sees expected = 0 ≠ 1 and is refused.
    if (!initialised_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "tavrel does not support sub-interpreters: it can only be imported in the interpreter that "
                        "first loaded it");
        return nullptr;
    }
    // Fast path: the module already exists, so the caller gets a new reference and module_cell
    // keeps its own.
    if (PyObject* m = module_cell.load(std::memory_order_acquire)) {
        Py_INCREF(m);
        return m;
    }
    // Another thread may be initialising: wait for it without holding the interpreter lock.
    std::unique_lock<std::mutex> lock(init_mutex, std::defer_lock);
    {
        // The thread that is initialising holds both the mutex and the interpreter lock. Blocking
        // on the mutex while still holding the interpreter lock would deadlock, so it is dropped
        // for the wait and re-taken once the mutex is held.
        GilRelease release;
        lock.lock();
    }
    // Checks again under the mutex, because the thread that held it may have finished building the
    // module.
    if (PyObject* m = module_cell.load(std::memory_order_acquire)) {
        Py_INCREF(m);
        return m;
    }
    PyRef module = PyRef::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    // On failure, PyRef frees the half-built module and module_cell stays null, so a later import
    // starts over; the mutex is released on return.
    if (!register_module_contents(module.get())) return nullptr;
    Py_INCREF(module.get());  // module_cell keeps one reference for the life of the process
    module_cell.store(module.get(), std::memory_order_release);
    // Hands the reference from PyModule_Create to the caller.
    return module.release();
}

}  // namespace
}  // namespace tavrel::py

PyMODINIT_FUNC PyInit_tavrel(void) {
    return tavrel::py::guard([] { return tavrel::py::init_module(); });
}
