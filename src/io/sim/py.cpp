// Python entries of the simulation: the classes SimChunkGenerator, SimEngine and SimTraitAccumulator and the
// function sim_trait_accumulate_i8_f32.
//
// Checks and every draw of the frequency and effect generators run with the interpreter lock held, in their fixed
// order; genotype generation and accumulation run without it on the default pool. A chunk (and, for the
// accumulator, the row-major copy of g) is allocated before anything is drawn, so a MemoryError leaves the object
// as it was. The chunk buffer becomes the NumPy array without a copy; its sites become SiteInfo objects directly.
#include <optional>
#include <string>
#include <tuple>

#include "base/checked.hpp"
#include "frame/pytype.hpp"
#include "frame/siteinfo.hpp"
#include "io/sim/sim.hpp"

namespace tavrel {
namespace {

// An index list that may be omitted but, when given, must be a sequence (None is refused like any other
// non-sequence).
template <class T>
struct GivenList {
    // items holds the converted list; an engaged optional of this wrapper means the keyword was
    // given.
    T items;
};

}  // namespace
}  // namespace tavrel

template <class T>
struct tavrel::py::Converter<std::optional<tavrel::GivenList<T>>> {
    // Engages out only after T's own converter accepts obj. A failed conversion returns false and
    // leaves out empty, with no partial list kept.
    static bool from_py(PyObject* obj, const char* arg, std::optional<tavrel::GivenList<T>>& out) {
        T v{};
        if (!Converter<T>::from_py(obj, arg, v)) return false;
        out.emplace(tavrel::GivenList<T>{std::move(v)});
        return true;
    }
};

namespace tavrel {
namespace {

using py::arg;
using py::required;

using IndexList = std::optional<GivenList<std::vector<uint64_t>>>;
using IndexGroups = std::optional<GivenList<std::vector<std::vector<uint64_t>>>>;

// Holds the keyword values of the SimChunkGenerator constructor. nsnp and nidv are marked required
// in kGeneratorParams; the other fields are optional.
struct SimGeneratorPyArgs {
    uint64_t nsnp = 0;
    uint64_t nidv = 0;
    uint64_t chunk_size = 50000;
    float maf_low = 0.02f;
    float maf_high = 0.45f;
    uint64_t seed = 1;
    bool homo = false;
    IndexList sire_idx;
    IndexList dam_idx;
    IndexGroups child_groups;
    IndexList unrelated_idx;
};

// Adds the effect generator's seed and standard deviation. create_sim_engine checks beta_sd only
// after the generator arguments have passed.
struct SimEnginePyArgs : SimGeneratorPyArgs {
    uint64_t beta_seed = 1;
    float beta_sd = 0.0f;
};

// An omitted list becomes an empty one. create_sim_generator treats empty lists as no pairs or no
// child groups, and an empty unrelated_idx as the default run of columns after the families.
template <class T>
T items_or_empty(const std::optional<GivenList<T>>& v) {
    return v ? v->items : T{};
}

SimGeneratorArgs generator_args(const SimGeneratorPyArgs& a) {
    SimGeneratorArgs g;
    g.nsnp = a.nsnp;
    g.nidv = a.nidv;
    g.chunk_size = a.chunk_size;
    g.maf_low = a.maf_low;
    g.maf_high = a.maf_high;
    g.seed = a.seed;
    g.homo = a.homo;
    g.sire_idx = items_or_empty(a.sire_idx);
    g.dam_idx = items_or_empty(a.dam_idx);
    g.child_groups = items_or_empty(a.child_groups);
    g.unrelated_idx = items_or_empty(a.unrelated_idx);
    return g;
}

Result<SimGeneratorState> sim_chunk_generator_new(const SimGeneratorPyArgs& a) {
    return create_sim_generator(generator_args(a));
}

Result<SimEngineState> sim_engine_new(const SimEnginePyArgs& a) {
    SimEngineArgs e;
    // Fills the SimGeneratorArgs base part in one assignment, then sets the two effect fields.
    static_cast<SimGeneratorArgs&>(e) = generator_args(a);
    e.beta_seed = a.beta_seed;
    e.beta_sd = a.beta_sd;
    return create_sim_engine(e);
}

Result<SimTraitState> sim_trait_accumulator_new(const SimTraitArgs& a) { return run_sim_trait_accumulator_new(a); }

// Shared by both constructors: SimEngine's parameter list below starts with these and appends
// beta_seed and beta_sd.
constexpr auto kGeneratorParams = py::params(
    required(&SimGeneratorPyArgs::nsnp, "nsnp"), required(&SimGeneratorPyArgs::nidv, "nidv"),
    arg(&SimGeneratorPyArgs::chunk_size, "chunk_size"), arg(&SimGeneratorPyArgs::maf_low, "maf_low"),
    arg(&SimGeneratorPyArgs::maf_high, "maf_high"), arg(&SimGeneratorPyArgs::seed, "seed"),
    arg(&SimGeneratorPyArgs::homo, "homo"), arg(&SimGeneratorPyArgs::sire_idx, "sire_idx").shown_as_ellipsis(),
    arg(&SimGeneratorPyArgs::dam_idx, "dam_idx").shown_as_ellipsis(),
    arg(&SimGeneratorPyArgs::child_groups, "child_groups").shown_as_ellipsis(),
    arg(&SimGeneratorPyArgs::unrelated_idx, "unrelated_idx").shown_as_ellipsis());

// ---- chunks ---------------------------------------------------------------------------------------------------

using Chunk = std::tuple<py::PyRef, py::PyList<SiteInfo>>;

using YArray = py::ArrayRW<float, 1>;

// One dimension: contiguous when its stride is one element (or it has at most one element).
bool y_contiguous(const YArray& y) { return y.dim(0) <= 1 || y.stride_bytes(0) == static_cast<int64_t>(sizeof(float)); }

// Layout is checked before length, so a strided y of the wrong length reports the layout error. n
// is nidv for SimEngine and the column count of g for the accumulators.
Status check_y(const YArray& y, uint64_t n) {
    if (!y_contiguous(y)) return value_error(kSimYLayoutText);
    if (y.dim(0) != n)
        return value_error("y length mismatch: got " + std::to_string(y.dim(0)) + ", expected " + std::to_string(n));
    return ok_status();
}

// The chunk's buffers, allocated before any draw.
struct ChunkBuffers {
    SimChunk chunk;
    std::vector<float> maf;
};
// TV_ASSIGN returns at the first failed allocation, so the frequency vector is never allocated
// when the chunk allocation fails.
Result<ChunkBuffers> allocate_chunk_buffers(const SimGeneratorState& s, uint64_t rows) {
    ChunkBuffers b;
    TV_ASSIGN(b.chunk, allocate_sim_chunk(s, rows));
    TV_ASSIGN(b.maf, try_alloc_vector<float>(rows, "simulated allele frequencies"));
    return b;
}

// Wraps the filled chunk (lock held) and moves the cursor.
Result<std::optional<Chunk>> deliver_chunk(SimGeneratorState& s, SimChunk&& c) {
    // rows is read before c is moved from.
    const uint64_t rows = c.rows;
    // The genotype buffer is handed over to the array, which is shaped rows × nidv with one row
    // per SNP.
    TV_ASSIGN(py::PyRef geno,
              py::adopt_array(std::move(c.geno), {static_cast<int64_t>(rows), static_cast<int64_t>(s.nidv)}));
    // The cursor moves only after adopt_array has succeeded; an error there returns before
    // generated_snps changes.
    s.generated_snps += rows;
    return std::optional<Chunk>(Chunk{std::move(geno), py::PyList<SiteInfo>{std::move(c.sites)}});
}

// ---- SimChunkGenerator ----------------------------------------------------------------------------------------

uint64_t sim_chunk_generator_n_samples(const SimGeneratorState& s) { return s.nidv; }
uint64_t sim_chunk_generator_n_snps(const SimGeneratorState& s) { return s.nsnp; }
uint64_t sim_chunk_generator_generated_snps(const SimGeneratorState& s) { return s.generated_snps; }

// Frequencies are drawn with the lock held, so the maf generator advances one value per SNP in
// call order; only the genotype fill drops the lock. With nsnp = 120000 and chunk_size = 50000,
// the calls yield 50000, 50000 and 20000 rows, and every later call yields an empty optional.
Result<std::optional<Chunk>> sim_chunk_generator_next_chunk(SimGeneratorState& s) {
    const uint64_t rows = sim_next_rows(s);
    if (rows == 0) return std::optional<Chunk>();
    TV_ASSIGN(ChunkBuffers b, allocate_chunk_buffers(s, rows));
    draw_snp_mafs(s, b.maf);
    py::without_gil([&] { generate_genotype_chunk(s, b.maf, b.chunk); });
    return deliver_chunk(s, std::move(b.chunk));
}

const auto& sim_chunk_generator_class =
    py::PyClass<SimGeneratorState>::define("SimChunkGenerator")
        .constructor<&sim_chunk_generator_new>(kGeneratorParams)
        .getter<&sim_chunk_generator_n_samples>("n_samples")
        .getter<&sim_chunk_generator_n_snps>("n_snps")
        .getter<&sim_chunk_generator_generated_snps>("generated_snps")
        .method_noargs<&sim_chunk_generator_next_chunk>("next_chunk");

// ---- SimEngine ------------------------------------------------------------------------------------------------

uint64_t sim_engine_n_samples(const SimEngineState& e) { return e.gen.nidv; }
uint64_t sim_engine_n_snps(const SimEngineState& e) { return e.gen.nsnp; }
uint64_t sim_engine_generated_snps(const SimEngineState& e) { return e.gen.generated_snps; }

struct BetaSdArgs {
    float beta_sd = 0.0f;
};
struct SeedArgs {
    uint64_t seed = 0;
};

// beta_sd is validated before it is stored, so a refused value keeps the old one. The new value
// affects only effects drawn in later next_chunk calls.
Result<py::None> sim_engine_set_beta_sd(SimEngineState& e, const BetaSdArgs& a) {
    TV_TRY(check_beta_sd(a.beta_sd));
    e.trait.beta_sd = a.beta_sd;
    return py::None{};
}

// Restarts the effect stream only; the frequency and genotype streams keep their place.
py::None sim_engine_reset_beta_seed(SimEngineState& e, const SeedArgs& a) {
    e.trait.beta_rng = SeededRng::seed(a.seed);
    return {};
}

struct EngineChunkArgs {
    YArray y;
};

// The exhausted case returns before y is checked, so any y is accepted once every SNP is out.
// Otherwise y must be contiguous with nidv elements. Both buffers are allocated before anything is
// drawn, and then frequencies and effects are drawn in that order, so a refused y or a failed
// allocation draws nothing.
Result<std::optional<Chunk>> sim_engine_next_chunk(SimEngineState& e, const EngineChunkArgs& a) {
    SimGeneratorState& s = e.gen;
    const uint64_t rows = sim_next_rows(s);
    if (rows == 0) return std::optional<Chunk>();
    TV_TRY(check_y(a.y, s.nidv));
    TV_ASSIGN(ChunkBuffers b, allocate_chunk_buffers(s, rows));
    TV_ASSIGN(std::vector<float> beta, try_alloc_vector<float>(rows, "simulated effects"));
    draw_snp_mafs(s, b.maf);
    draw_normal_effects(beta, e.trait.beta_sd, e.trait.beta_rng);
    // y is updated in place through this span while the lock is released, adding the chunk's
    // genotype effects to the caller's array.
    const std::span<float> y(a.y.data(), a.y.size());
    py::without_gil([&] {
        generate_genotype_chunk(s, b.maf, b.chunk);
        accumulate_genotype_effects(y, b.chunk.geno.data(), beta);
    });
    return deliver_chunk(s, std::move(b.chunk));
}

const auto& sim_engine_class =
    py::PyClass<SimEngineState>::define("SimEngine")
        .constructor<&sim_engine_new>(py::params(kGeneratorParams, arg(&SimEnginePyArgs::beta_seed, "beta_seed"),
                                                 arg(&SimEnginePyArgs::beta_sd, "beta_sd")))
        .getter<&sim_engine_n_samples>("n_samples")
        .getter<&sim_engine_n_snps>("n_snps")
        .getter<&sim_engine_generated_snps>("generated_snps")
        .method<&sim_engine_set_beta_sd>("set_beta_sd", py::params(required(&BetaSdArgs::beta_sd, "beta_sd")))
        .method<&sim_engine_reset_beta_seed>("reset_beta_seed", py::params(required(&SeedArgs::seed, "seed")))
        .method<&sim_engine_next_chunk>("next_chunk", py::params(required(&EngineChunkArgs::y, "y")));

// ---- SimTraitAccumulator and sim_trait_accumulate_i8_f32 ------------------------------------------------------

float sim_trait_accumulator_beta_sd(const SimTraitState& t) { return t.beta_sd; }

Result<py::None> sim_trait_accumulator_set_beta_sd(SimTraitState& t, const BetaSdArgs& a) {
    TV_TRY(check_beta_sd(a.beta_sd));
    t.beta_sd = a.beta_sd;
    return py::None{};
}

py::None sim_trait_accumulator_reset_seed(SimTraitState& t, const SeedArgs& a) {
    t.beta_rng = SeededRng::seed(a.seed);
    return {};
}

using GArray = py::ArrayRO<int8_t, 2>;

struct AccumulateChunkArgs {
    YArray y;
    GArray g;
};

// g holds one row per SNP and one column per individual, so y must be contiguous with g.dim(1)
// elements. An empty y, an empty g or a beta_sd of zero returns before anything is copied or
// drawn, so the effect generator does not advance for such chunks.
Result<py::None> sim_trait_accumulator_accumulate_chunk(SimTraitState& t, const AccumulateChunkArgs& a) {
    TV_TRY(check_y(a.y, a.g.dim(1)));
    const size_t m = a.g.dim(0);
    if (a.y.dim(0) == 0 || m == 0) return py::None{};
    if (!(t.beta_sd > 0.0f)) return py::None{};
    const auto g = a.g.row_major();
    TV_ASSIGN(std::vector<float> beta, try_alloc_vector<float>(m, "simulated effects"));
    // Continues the accumulator's effect stream across calls. Because an odd row count still
    // consumes a full pair of uniforms, the effects drawn depend on how the SNPs were split into
    // chunks.
    draw_normal_effects(beta, t.beta_sd, t.beta_rng);
    const std::span<float> y(a.y.data(), a.y.size());
    py::without_gil([&] { accumulate_genotype_effects(y, g.data(), beta); });
    return py::None{};
}

const auto& sim_trait_accumulator_class =
    py::PyClass<SimTraitState>::define("SimTraitAccumulator")
        .constructor<&sim_trait_accumulator_new>(
            py::params(arg(&SimTraitArgs::seed, "seed"), arg(&SimTraitArgs::beta_sd, "beta_sd")))
        .getter<&sim_trait_accumulator_beta_sd>("beta_sd")
        .method<&sim_trait_accumulator_set_beta_sd>("set_beta_sd",
                                                    py::params(required(&BetaSdArgs::beta_sd, "beta_sd")))
        .method<&sim_trait_accumulator_reset_seed>("reset_seed", py::params(required(&SeedArgs::seed, "seed")))
        .method<&sim_trait_accumulator_accumulate_chunk>(
            "accumulate_chunk",
            py::params(required(&AccumulateChunkArgs::y, "y"), required(&AccumulateChunkArgs::g, "g")));

struct SimTraitAccumulateArgs {
    YArray y;
    GArray g;
    py::ArrayRO<float, 1> beta;
};

// Applies a caller-supplied beta instead of drawing one. y needs g.dim(1) elements, and beta
// supplies one value per row of g.
Result<py::None> sim_trait_accumulate_i8_f32(const SimTraitAccumulateArgs& a) {
    TV_TRY(check_y(a.y, a.g.dim(1)));
    const size_t m = a.g.dim(0);
    if (a.y.dim(0) == 0 || m == 0) return py::None{};
    const size_t len = a.beta.dim(0);
    // Same test as y_contiguous, applied to beta's stride.
    const bool beta_contiguous = len <= 1 || a.beta.stride_bytes(0) == static_cast<int64_t>(sizeof(float));
    std::vector<float> beta_copy;
    std::span<const float> beta;
    if (beta_contiguous) {
        // A contiguous beta must have exactly m values and is read in place, without a copy.
        if (len != m)
            return value_error("beta length mismatch: got " + std::to_string(len) + ", expected " + std::to_string(m));
        beta = std::span<const float>(a.beta.data(), m);
    } else {
        // A strided beta is copied in logical order and cut to its first m values.
        beta_copy = a.beta.to_vector();
        if (beta_copy.size() < m)
            return value_error("beta copy layout error: start=0, total=" + std::to_string(m) +
                               ", raw_len=" + std::to_string(len));
        beta = std::span<const float>(beta_copy.data(), m);
    }
    const auto g = a.g.row_major();
    const std::span<float> y(a.y.data(), a.y.size());
    // y is updated in place without the lock; beta_copy, when used, lives until this call returns.
    py::without_gil([&] { accumulate_genotype_effects(y, g.data(), beta); });
    return py::None{};
}

const py::Function sim_trait_accumulate_i8_f32_fn = py::function<&sim_trait_accumulate_i8_f32>(
    "sim_trait_accumulate_i8_f32",
    py::params(required(&SimTraitAccumulateArgs::y, "y"), required(&SimTraitAccumulateArgs::g, "g"),
               required(&SimTraitAccumulateArgs::beta, "beta")));

}  // namespace
}  // namespace tavrel
