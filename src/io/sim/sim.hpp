// Seeded simulation of SNP-major int8 genotype chunks (unrelated individuals and sire × dam families) and of trait
// values accumulated chunk by chunk as y += Gᵀβ.
//
// Reproducibility: SNP k is drawn from a ChaCha12 generator of its own, seeded from the user's seed and k, and its
// allele frequency is the k-th draw of one frequency generator; effects are drawn in SNP order from one effect
// generator. Nothing depends on the chunk size (except the pairing of effect draws after an odd chunk) or on the
// number of worker threads. All arithmetic is float32 without fused multiply-add.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/rng.hpp"
#include "base/uninit.hpp"
#include "io/gfreader/siteinfo.hpp"

namespace tavrel {

inline constexpr const char* kSimNsnpNidvText = "nsnp and nidv must be > 0";
inline constexpr const char* kSimChunkSizeText = "chunk_size must be > 0";
inline constexpr const char* kSimMafBoundsText = "maf bounds must satisfy 0 < maf_low < maf_high <= 0.5";
inline constexpr const char* kSimSireDamLengthText = "sire_idx and dam_idx length mismatch";
inline constexpr const char* kSimBetaSdText = "beta_sd must be finite and >= 0";
inline constexpr const char* kSimYLayoutText = "y must be contiguous float32 1D";

// The constructor values of SimChunkGenerator (the first eleven of SimEngine).
struct SimGeneratorArgs {
    uint64_t nsnp = 0;
    uint64_t nidv = 0;
    uint64_t chunk_size = 50000;
    float maf_low = 0.02f;
    float maf_high = 0.45f;
    uint64_t seed = 1;
    bool homo = false;
    std::vector<uint64_t> sire_idx;
    std::vector<uint64_t> dam_idx;
    std::vector<std::vector<uint64_t>> child_groups;
    std::vector<uint64_t> unrelated_idx;
};

struct SimGeneratorState {
    SeededRng maf_rng = SeededRng::seed(1);
    uint64_t nsnp = 0;
    uint64_t nidv = 0;
    uint64_t chunk_size = 0;
    uint64_t generated_snps = 0;
    uint64_t seed_mix = 0;
    uint64_t n_pairs = 0;
    uint64_t n_unrelated = 0;
    std::vector<uint64_t> sire_idx, dam_idx;
    std::vector<std::vector<uint64_t>> child_groups;  // K slot lists of n_pairs individuals each
    std::vector<uint64_t> unrelated_idx;
    float maf_low = 0.0f, maf_high = 0.0f;
    bool homo = false;
    // Derived: the unrelated list is the consecutive range unrelated_first, unrelated_first + 1, ... (then the
    // per-SNP loop writes one contiguous run of the row).
    bool unrelated_consecutive = false;
    uint64_t unrelated_first = 0;
};

// One generated chunk: rows × nidv dosages in row-major order and one site per row.
struct SimChunk {
    uint64_t rows = 0;
    UninitVector<int8_t> geno;
    std::vector<SiteInfo> sites;
};

// The checks of the constructor in their order (ValueError with the first failure's message), then the state.
Result<SimGeneratorState> create_sim_generator(SimGeneratorArgs a);

// The row count of the next chunk (0 when every SNP was produced).
uint64_t sim_next_rows(const SimGeneratorState& s);

// The chunk's buffer, allocated before anything is drawn: MemoryError when rows × nidv overflows or cannot be
// allocated.
Result<SimChunk> allocate_sim_chunk(const SimGeneratorState& s, uint64_t rows);

// Draws the allele frequencies of the next rows SNPs from maf_rng into maf (rows values).
void draw_snp_mafs(SimGeneratorState& s, std::span<float> maf);

// Fills the chunk's rows (SNPs generated_snps + r) on the default worker pool and builds its sites; does not move
// generated_snps. Runs without the interpreter lock.
void generate_genotype_chunk(const SimGeneratorState& s, std::span<const float> maf, SimChunk& chunk);

// The seed of SNP k's own generator.
uint64_t snp_stream_seed(uint64_t seed_mix, uint64_t k);

// Fills one zero-filled row of nidv dosages for SNP k with allele frequency p.
void simulate_snp_genotypes(const SimGeneratorState& s, uint64_t k, float p, int8_t* row);

// ---- effects and accumulation ---------------------------------------------------------------------------------

// ValueError kSimBetaSdText unless beta_sd is finite and not below zero (-0.0 passes).
Status check_beta_sd(float beta_sd);

// m effects into out (m values, already zero): Box–Muller in float32 with the platform's logf, cosf and sinf;
// nothing drawn when sd <= 0. Takes 2·⌈m/2⌉ draws of rng.
void draw_normal_effects(std::span<float> out, float sd, SeededRng& rng);

// y[j] = (Σ_i float(g[i·n + j]) · beta[i], summed in SNP order in float32) + y[j] for every j, on the default
// worker pool (split over individuals). g is row-major m × n.
void accumulate_genotype_effects(std::span<float> y, const int8_t* g, std::span<const float> beta);

struct SimTraitState {
    SeededRng beta_rng = SeededRng::seed(1);
    float beta_sd = 0.0f;
};

struct SimTraitArgs {
    uint64_t seed = 1;
    float beta_sd = 0.0f;
};
Result<SimTraitState> run_sim_trait_accumulator_new(const SimTraitArgs& a);

struct SimEngineArgs : SimGeneratorArgs {
    uint64_t beta_seed = 1;
    float beta_sd = 0.0f;
};

struct SimEngineState {
    SimGeneratorState gen;
    SimTraitState trait;
};
Result<SimEngineState> create_sim_engine(const SimEngineArgs& a);

}  // namespace tavrel
