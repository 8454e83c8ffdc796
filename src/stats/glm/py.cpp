// Python entries of the linear-model scans that return arrays: the covariate inverse, the dense scans and the
// packed scans.
#include <optional>
#include <string>

#include "base/checked.hpp"
#include "frame/binder.hpp"
#include "frame/interaction.hpp"
#include "frame/packed_matrix.hpp"
#include "stats/glm/py.hpp"

namespace tavrel {

using py::ArrayRO;

Status check_design_shapes(const ArrayRO<double, 2>& x, size_t n, const ArrayRO<double, 2>* ixx) {
    if (x.dim(0) != n) return runtime_error(std::string(kMsgXRowsNotN));
    if (ixx != nullptr) {
        const size_t q0 = x.dim(1);
        if (ixx->dim(0) != q0 || ixx->dim(1) != q0) return runtime_error(std::string(kMsgIxxShape));
    }
    return {};
}

Result<LmDesign> design_from_arrays(std::span<const double> y, const ArrayRO<double, 2>& x,
                                    const ArrayRO<double, 2>* ixx) {
    const auto x_rm = x.row_major();
    std::optional<std::vector<double>> ixx_v;
    if (ixx != nullptr) ixx_v = ixx->to_vector();
    return make_lm_design(y, x_rm.span(), x.dim(1), ixx_v ? &*ixx_v : nullptr);
}

Result<PackedLmArgs> bind_packed_lm_args(const ArrayRO<double, 1>& y, const ArrayRO<uint8_t, 2>& packed,
                                         uint64_t n_samples, const ArrayRO<bool, 1>& row_flip,
                                         const ArrayRO<float, 1>& row_maf,
                                         const std::optional<ArrayRO<int64_t, 1>>& row_indices) {
    PackedLmArgs a;
    TV_TRY(check_n_samples(n_samples));
    TV_ASSIGN(a.y, y.span());
    TV_TRY(check_packed_width(packed.dim(1), n_samples));
    const ArrayArg<bool> flip = array_arg(row_flip);
    const ArrayArg<float> maf = array_arg(row_maf);
    TV_TRY(check_contiguous(flip.contiguous));
    TV_TRY(check_contiguous(maf.contiguous));
    const size_t m = packed.dim(0);
    size_t rows = m;
    if (row_indices) {
        TV_ASSIGN(a.row_selection, check_row_indices(array_arg(*row_indices), m));
        rows = a.row_selection.size();
    }
    TV_TRY(check_row_array_length("row_flip", flip.size, rows));
    TV_TRY(check_row_array_length("row_maf", maf.size, rows));
    a.rows.rows = rows;
    a.rows.row_flip = flip.data;
    a.rows.row_maf = maf.data;
    a.rows.row_indices = row_indices ? a.row_selection.data() : nullptr;
    a.rows.n_samples = n_samples;
    a.rows.bytes_per_row = packed.dim(1);
    a.packed = packed.row_major();
    a.rows.packed = a.packed.data();
    return a;
}

Status bind_packed_samples(PackedLmArgs& a, uint64_t n_samples,
                           const std::optional<ArrayRO<int64_t, 1>>& sample_indices) {
    const size_t n = a.y.size();
    std::vector<uint64_t> selection;
    if (sample_indices) {
        TV_ASSIGN(selection, check_sample_indices(array_arg(*sample_indices), n_samples, false));
        if (selection.size() != n) return runtime_error(sample_indices_mismatch_text(selection.size(), n));
    } else if (n_samples != n) {
        return runtime_error(sample_indices_mismatch_text(n_samples, n));
    } else {
        TV_ASSIGN(selection, all_sample_indices(n_samples));
    }
    a.rows.all_samples = is_all_samples(selection, n_samples);
    if (!a.rows.all_samples) {
        TV_ASSIGN(a.rows.positions, make_sample_positions(selection));
    }
    return {};
}

namespace {

// ---- glm_ixx_from_x_qr: holds the interpreter lock (the work is small) ----------------------------------------

Result<py::PyRef> glm_ixx_from_x_qr_impl(ArrayRO<double, 1> y, ArrayRO<double, 2> x) {
    TV_TRY(y.span());
    const size_t n = y.dim(0), q0 = x.dim(1);
    if (x.dim(0) != n)
        return runtime_error("x rows must equal len(y): rows=" + std::to_string(x.dim(0)) +
                             ", len(y)=" + std::to_string(n));
    const auto x_rm = x.row_major();
    TV_ASSIGN(std::vector<double> ixx, ixx_from_x_qr(x_rm.span(), n, q0));
    const auto q = static_cast<int64_t>(q0);
    return py::array_from_vector(std::move(ixx), {q, q});
}

// ---- glmf32 / glmf32_full ----------------------------------------------------------------------------------------

Result<py::PyRef> dense_scan(GlmLayout layout, const ArrayRO<double, 1>& y, const ArrayRO<double, 2>& x,
                             const ArrayRO<double, 2>& ixx, const ArrayRO<float, 2>& g, uint64_t step,
                             uint64_t threads) {
    TV_ASSIGN(const std::span<const double> ys, y.span());
    const size_t n = ys.size(), q0 = x.dim(1), m = g.dim(0);
    TV_TRY(check_design_shapes(x, n, &ixx));
    if (g.dim(1) != n) return runtime_error(std::string(kMsgDenseGShape));
    TV_TRY(check_lm_sample_count(n, q0));
    TV_ASSIGN(const LmDesign design, design_from_arrays(ys, x, &ixx));

    DenseGlmScan scan;
    scan.fixed = design.fixed();
    scan.m = m;
    scan.step = static_cast<size_t>(step);
    // g is read in place through its strides when they are whole elements, else from a row-major copy.
    ArrayRO<float, 2>::RowMajor g_copy;
    const int64_t rs = g.stride_bytes(0), cs = g.stride_bytes(1);
    if (g.is_c_contiguous()) {
        scan.g = g.data();
        scan.row_stride = static_cast<int64_t>(n);
    } else if (rs % static_cast<int64_t>(sizeof(float)) == 0 && cs % static_cast<int64_t>(sizeof(float)) == 0) {
        scan.g = g.data();
        scan.row_stride = rs / static_cast<int64_t>(sizeof(float));
        scan.col_stride = cs / static_cast<int64_t>(sizeof(float));
    } else {
        g_copy = g.row_major();
        scan.g = g_copy.data();
        scan.row_stride = static_cast<int64_t>(n);
    }
    const size_t cols = glm_result_columns(layout, q0);
    TV_TRY(buffer_elems(m, cols, layout == GlmLayout::Compact ? "glmf32" : "glmf32_full"));
    auto out = py::NewArray<double>::create({static_cast<int64_t>(m), static_cast<int64_t>(cols)});
    if (!out) return out.take();
    TV_ASSIGN(const PoolRef pool, pool_for_threads(threads));
    double* dst = out.data();
    py::without_gil([&] { run_dense_glm_scan(scan, layout, dst, pool); });
    return out.take();
}

Result<py::PyRef> glmf32_impl(ArrayRO<double, 1> y, ArrayRO<double, 2> x, ArrayRO<double, 2> ixx,
                              ArrayRO<float, 2> g, uint64_t step, uint64_t threads) {
    return dense_scan(GlmLayout::Compact, y, x, ixx, g, step, threads);
}

Result<py::PyRef> glmf32_full_impl(ArrayRO<double, 1> y, ArrayRO<double, 2> x, ArrayRO<double, 2> ixx,
                                   ArrayRO<float, 2> g, uint64_t step, uint64_t threads) {
    return dense_scan(GlmLayout::Full, y, x, ixx, g, step, threads);
}

// ---- glmf32_packed_assoc / glmf32_packed ---------------------------------------------------------------------

// The checks and set-up shared by both packed array scans, in their order.
Result<std::pair<PackedLmArgs, LmDesign>> packed_array_setup(const ArrayRO<double, 1>& y, const ArrayRO<double, 2>& x,
                                                             const ArrayRO<double, 2>& ixx,
                                                             const ArrayRO<uint8_t, 2>& packed, uint64_t n_samples,
                                                             const ArrayRO<bool, 1>& row_flip,
                                                             const ArrayRO<float, 1>& row_maf,
                                                             const std::optional<ArrayRO<int64_t, 1>>& sample_indices) {
    TV_ASSIGN(PackedLmArgs a, bind_packed_lm_args(y, packed, n_samples, row_flip, row_maf, {}));
    TV_TRY(bind_packed_samples(a, n_samples, sample_indices));
    const size_t n = a.y.size();
    TV_TRY(check_design_shapes(x, n, &ixx));
    TV_TRY(check_lm_sample_count(n, x.dim(1)));
    TV_ASSIGN(LmDesign design, design_from_arrays(a.y, x, &ixx));
    return std::pair{std::move(a), std::move(design)};
}

Result<py::PyRef> glmf32_packed_assoc_impl(ArrayRO<double, 1> y, ArrayRO<double, 2> x, ArrayRO<double, 2> ixx,
                                           ArrayRO<uint8_t, 2> packed, uint64_t n_samples, ArrayRO<bool, 1> row_flip,
                                           ArrayRO<float, 1> row_maf, std::optional<ArrayRO<int64_t, 1>> sample_indices,
                                           uint64_t step, uint64_t threads,
                                           std::optional<py::PyAny> progress_callback, uint64_t progress_every) {
    TV_ASSIGN(auto setup, packed_array_setup(y, x, ixx, packed, n_samples, row_flip, row_maf, sample_indices));
    const PackedLmArgs& a = setup.first;
    const LmFixed f = setup.second.fixed();
    const size_t m = a.rows.rows;
    TV_TRY(buffer_elems(m, 4, "glmf32_packed_assoc"));
    auto out = py::NewArray<double>::create({static_cast<int64_t>(m), 4});
    if (!out) return out.take();
    TV_ASSIGN(const PoolRef pool, pool_for_threads(threads));
    py::PyInteraction inter(progress_callback);
    const PackedScanControl ctl{static_cast<size_t>(step), static_cast<size_t>(progress_every)};
    double* dst = out.data();
    TV_TRY(py::without_gil([&] { return run_packed_assoc_scan(f, a.rows, ctl, dst, pool, inter); }));
    return out.take();
}

Result<py::PyRef> glmf32_packed_impl(ArrayRO<double, 1> y, ArrayRO<double, 2> x, ArrayRO<double, 2> ixx,
                                     ArrayRO<uint8_t, 2> packed, uint64_t n_samples, ArrayRO<bool, 1> row_flip,
                                     ArrayRO<float, 1> row_maf, std::optional<ArrayRO<int64_t, 1>> sample_indices,
                                     uint64_t step, uint64_t threads) {
    TV_ASSIGN(auto setup, packed_array_setup(y, x, ixx, packed, n_samples, row_flip, row_maf, sample_indices));
    const PackedLmArgs& a = setup.first;
    const LmFixed f = setup.second.fixed();
    const size_t m = a.rows.rows, cols = glm_result_columns(GlmLayout::Compact, f.q0);
    TV_TRY(buffer_elems(m, cols, "glmf32_packed"));
    auto out = py::NewArray<double>::create({static_cast<int64_t>(m), static_cast<int64_t>(cols)});
    if (!out) return out.take();
    TV_ASSIGN(const PoolRef pool, pool_for_threads(threads));
    const PackedScanControl ctl{static_cast<size_t>(step), 0};
    double* dst = out.data();
    py::without_gil([&] { run_packed_glm_scan(f, a.rows, ctl, dst, pool); });
    return out.take();
}

constexpr const char* kGlmf32Doc =
    "Fast GLM interface:\n"
    "y: (n,) float64\n"
    "X: (n, q0) float64\n"
    "ixx: (q0, q0) float64\n"
    "G: (m, n) float32 (marker rows)\n"
    "\n"
    "Returns: (m, q0 + 3) float64\n"
    "  col0: beta_snp\n"
    "  col1: se_snp\n"
    "  col2..: p-values for coefficients (q0 covariates + snp)";

constexpr const char* kGlmf32FullDoc =
    "Full GLM interface (returns beta/se/p for all coefficients).\n"
    "\n"
    "Returns: (m, 3 * (q0 + 1)) float64\n"
    "  For each coefficient j (0..q0 covariates, q0 is SNP):\n"
    "    col[3*j+0] = beta_j\n"
    "    col[3*j+1] = se_j\n"
    "    col[3*j+2] = p_j";

const py::Function glm_ixx_fn = py::function<&glm_ixx_from_x_qr_impl>("glm_ixx_from_x_qr", {"y", "x"});
const py::Function glmf32_fn =
    py::function<&glmf32_impl>("glmf32", {"y", "x", "ixx", "g", "step=10000", "threads=0"}, kGlmf32Doc);
const py::Function glmf32_full_fn =
    py::function<&glmf32_full_impl>("glmf32_full", {"y", "x", "ixx", "g", "step=10000", "threads=0"}, kGlmf32FullDoc);
const py::Function glmf32_packed_assoc_fn = py::function<&glmf32_packed_assoc_impl>(
    "glmf32_packed_assoc", {"y", "x", "ixx", "packed", "n_samples", "row_flip", "row_maf", "sample_indices=None",
                            "step=10000", "threads=0", "progress_callback=None", "progress_every=0"});
const py::Function glmf32_packed_fn = py::function<&glmf32_packed_impl>(
    "glmf32_packed", {"y", "x", "ixx", "packed", "n_samples", "row_flip", "row_maf", "sample_indices=None",
                      "step=10000", "threads=0"});

}  // namespace
}  // namespace tavrel
