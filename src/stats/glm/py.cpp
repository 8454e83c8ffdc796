// Python entries of the linear-model scans: the covariate inverse, the dense and packed scans to arrays, and the
// scans that write association tables (the packed matrix and a PLINK fileset streamed from disk). Each adapter
// hands the module the float64 design (y by its elements, X and ixx row-major) and the matrices as views, calls
// the run without the interpreter lock (the covariate inverse, a small computation, keeps it), then builds the
// result.
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>

#include "frame/binder.hpp"
#include "frame/packed_matrix.hpp"
#include "stats/glm/scan.hpp"

namespace tavrel {
namespace {

using py::ArrayRO;
using py::arg;
using py::array_field;
using py::required;
using py::Strided;
using RowMajorF64 = ArrayRO<double, 2>::RowMajor;

// Each <Entry>PyArgs holds the call's arrays beside the module's <Entry>Args; the adapter points the module's
// views into them (and into the row-major copies it keeps) before the run.

// X or ixx in row-major order: a view of a C-ordered array, else a copy in logical order (held by `keep`).
LmMatrix row_major_matrix(const ArrayRO<double, 2>& a, RowMajorF64& keep) {
    keep = a.row_major();
    return LmMatrix{keep.span(), a.dim(0), a.dim(1)};
}

std::optional<LmMatrix> row_major_matrix(const std::optional<ArrayRO<double, 2>>& a, RowMajorF64& keep) {
    if (!a) return std::nullopt;
    return row_major_matrix(*a, keep);
}

// The design matrices of an entry as the table binds them (ixx an array, an optional one, or none for
// std::monostate), and the row-major forms of X and ixx that the module's views point into (y binds straight to
// the module's field, left marked when strided for its checks).
template <class Ixx>
struct DesignArrays {
    ArrayRO<double, 2> x_array;
    Ixx ixx_array;
    RowMajorF64 x_rows, ixx_rows;
};

template <class A, class Ixx>
void point_design(A& a, DesignArrays<Ixx>& d) {
    a.x = row_major_matrix(d.x_array, d.x_rows);
    if constexpr (!std::is_same_v<Ixx, std::monostate>) a.ixx = row_major_matrix(d.ixx_array, d.ixx_rows);
}

Result<py::PyRef> table_array(GlmTable&& t) {
    return py::adopt_array(std::move(t.values), {static_cast<int64_t>(t.rows), static_cast<int64_t>(t.cols)});
}

// ---- glm_ixx_from_x_qr ----------------------------------------------------------------------------------------

struct GlmIxxFromXQrPyArgs : GlmIxxFromXQrArgs, DesignArrays<std::monostate> {};

Result<py::PyRef> glm_ixx_from_x_qr(GlmIxxFromXQrPyArgs& a) {
    point_design(a, a);
    TV_ASSIGN(std::vector<double> ixx, run_glm_ixx_from_x_qr(a));
    const auto q = static_cast<int64_t>(a.x.cols);
    return py::adopt_array(std::move(ixx), {q, q});
}

// ---- glmf32 / glmf32_full -------------------------------------------------------------------------------------

struct Glmf32PyArgs : Glmf32Args, DesignArrays<ArrayRO<double, 2>> {
    ArrayRO<float, 2> g_array;
};

void bind_dense(Glmf32PyArgs& a) {
    point_design(a, a);
    const ArrayRO<float, 2>& g = a.g_array;
    a.g = StridedF32Matrix{reinterpret_cast<const char*>(g.data()), g.dim(0), g.dim(1), g.stride_bytes(0),
                           g.stride_bytes(1), g.is_c_contiguous()};
}

Result<py::PyRef> glmf32(Glmf32PyArgs& a) {
    bind_dense(a);
    TV_ASSIGN(GlmTable t, py::without_gil([&] { return run_glmf32(a); }));
    return table_array(std::move(t));
}

Result<py::PyRef> glmf32_full(Glmf32PyArgs& a) {
    bind_dense(a);
    TV_ASSIGN(GlmTable t, py::without_gil([&] { return run_glmf32_full(a); }));
    return table_array(std::move(t));
}

// ---- glmf32_packed_assoc / glmf32_packed ----------------------------------------------------------------------

// The LM entries check y, the row arrays' contiguity and row_indices before the lengths, and sample_indices after
// them: strided arrays stay marked for those checks.
constexpr py::PackedMatrixSpec kLmPacked{.samples = py::PackedSamples::OptionalNone,
                                         .copy_strided_rows = false,
                                         .samples_contiguous_first = false};
// glmf32_packed_assoc_to_tsv takes sample_indices after the table texts, outside the group.
constexpr py::PackedMatrixSpec kLmPackedToTsv{.samples = py::PackedSamples::Absent,
                                              .copy_strided_rows = false,
                                              .samples_contiguous_first = false};

struct Glmf32PackedPyArgs : Glmf32PackedArgs, DesignArrays<ArrayRO<double, 2>> {};

Result<py::PyRef> glmf32_packed_assoc(Glmf32PackedPyArgs& a, Interaction& inter) {
    point_design(a, a);
    TV_ASSIGN(GlmTable t, py::without_gil([&] { return run_glmf32_packed_assoc(a, inter); }));
    return table_array(std::move(t));
}

Result<py::PyRef> glmf32_packed(Glmf32PackedPyArgs& a) {
    point_design(a, a);
    TV_ASSIGN(GlmTable t, py::without_gil([&] { return run_glmf32_packed(a); }));
    return table_array(std::move(t));
}

// ---- glmf32_packed_assoc_to_tsv -------------------------------------------------------------------------------

struct Glmf32PackedAssocToTsvPyArgs : Glmf32PackedAssocToTsvArgs, DesignArrays<std::optional<ArrayRO<double, 2>>> {};

Result<uint64_t> glmf32_packed_assoc_to_tsv(Glmf32PackedAssocToTsvPyArgs& a, Interaction& inter) {
    point_design(a, a);
    return py::without_gil([&] { return run_glmf32_packed_assoc_to_tsv(a, inter); });
}

// ---- lm_stream_bed_to_tsv -------------------------------------------------------------------------------------

struct LmStreamBedToTsvPyArgs : LmStreamBedToTsvArgs, DesignArrays<std::optional<ArrayRO<double, 2>>> {};

Result<std::tuple<uint64_t, uint64_t>> lm_stream_bed_to_tsv(LmStreamBedToTsvPyArgs& a, Interaction& inter) {
    point_design(a, a);
    TV_ASSIGN(const auto counts, py::without_gil([&] { return run_lm_stream_bed_to_tsv(a, inter); }));
    return std::tuple{counts.first, counts.second};
}

// ---- tables ---------------------------------------------------------------------------------------------------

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

constexpr const char* kLmStreamDoc =
    "End-to-end LM streaming scan on PLINK BED:\n"
    "read BED chunk -> per-row filter/model/center -> parallel LM assoc -> write TSV";

using Ixx = GlmIxxFromXQrPyArgs;
using Dense = Glmf32PyArgs;
using Packed = Glmf32PackedPyArgs;
using PackedArgs = Glmf32PackedArgs;
using ToTsv = Glmf32PackedAssocToTsvPyArgs;
using ToTsvArgs = Glmf32PackedAssocToTsvArgs;
using Stream = LmStreamBedToTsvPyArgs;
using StreamArgs = LmStreamBedToTsvArgs;

const py::Function glm_ixx_from_x_qr_fn = py::function<&glm_ixx_from_x_qr>(
    "glm_ixx_from_x_qr",
    py::params(array_field<Strided::Mark>(&GlmIxxFromXQrArgs::y, "y"), required(&Ixx::x_array, "x")));

constexpr auto kDenseParams =
    py::params(array_field<Strided::Mark>(&Glmf32Args::y, "y"), required(&Dense::x_array, "x"),
               required(&Dense::ixx_array, "ixx"), required(&Dense::g_array, "g"),
               arg(&Glmf32Args::step, "step"), py::threads(&Glmf32Args::threads));
const py::Function glmf32_fn = py::function<&glmf32>("glmf32", kDenseParams, kGlmf32Doc);
const py::Function glmf32_full_fn = py::function<&glmf32_full>("glmf32_full", kDenseParams, kGlmf32FullDoc);

constexpr auto kPackedParams =
    py::params(array_field<Strided::Mark>(&PackedArgs::y, "y"), required(&Packed::x_array, "x"),
               required(&Packed::ixx_array, "ixx"), py::packed_matrix<kLmPacked>(), arg(&PackedArgs::step, "step"),
               py::threads(&PackedArgs::threads));
const py::Function glmf32_packed_assoc_fn = py::function<&glmf32_packed_assoc>(
    "glmf32_packed_assoc", py::params(kPackedParams, py::progress(&PackedArgs::progress_every)));
const py::Function glmf32_packed_fn = py::function<&glmf32_packed>("glmf32_packed", kPackedParams);

const py::Function glmf32_packed_assoc_to_tsv_fn = py::function<&glmf32_packed_assoc_to_tsv>(
    "glmf32_packed_assoc_to_tsv",
    py::params(array_field<Strided::Mark>(&ToTsvArgs::y, "y"), required(&ToTsv::x_array, "x"),
               required(&ToTsv::ixx_array, "ixx"), py::packed_matrix<kLmPackedToTsv>(),
               required(&AssocTsvMeta::chrom, "chrom"), required(&AssocTsvMeta::pos, "pos"),
               required(&AssocTsvMeta::allele0, "allele0"), required(&AssocTsvMeta::allele1, "allele1"),
               required(&ToTsvArgs::out_tsv, "out_tsv"),
               array_field<Strided::Mark>(&PackedMatrixArgs::sample_indices, "sample_indices"),
               array_field<Strided::Mark>(&ToTsvArgs::row_indices, "row_indices"),
               arg(&ToTsvArgs::step, "step"), py::threads(&ToTsvArgs::threads),
               py::progress(&ToTsvArgs::progress_every)));

const py::Function lm_stream_bed_to_tsv_fn = py::function<&lm_stream_bed_to_tsv>(
    "lm_stream_bed_to_tsv",
    py::params(required(&StreamArgs::prefix, "prefix"), array_field<Strided::Mark>(&StreamArgs::y, "y"),
               required(&Stream::x_array, "x"), required(&Stream::ixx_array, "ixx"),
               required(&StreamArgs::out_tsv, "out_tsv"), arg(&StreamArgs::sample_ids, "sample_ids"),
               arg(&StreamArgs::maf_threshold, "maf_threshold"),
               arg(&StreamArgs::max_missing_rate, "max_missing_rate"),
               arg(&StreamArgs::genetic_model, "genetic_model"), arg(&StreamArgs::het_threshold, "het_threshold"),
               arg(&StreamArgs::snps_only, "snps_only"), arg(&StreamArgs::chunk_size, "chunk_size"),
               py::threads(&StreamArgs::threads), py::progress(&StreamArgs::progress_every),
               arg(&StreamArgs::mmap_window_mb, "mmap_window_mb")),
    kLmStreamDoc);

}  // namespace
}  // namespace tavrel
