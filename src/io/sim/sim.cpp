/*
 * Validates the simulation settings into a generator state and fills chunks of int8 dosages, one
 * row per SNP and one column per individual. Allele frequencies come from one sequential
 * generator, while each SNP k reads its own ChaCha12 keystream seeded from seed_mix and k, so rows
 * can be filled in parallel under any split and give the same values. Sires and dams follow
 * Hardy–Weinberg proportions, children inherit from them, and normal effects from a separate
 * generator are added into a trait vector. generate_genotype_chunk takes generated_snps as its
 * first SNP index, so the caller advances it after each chunk.
 */
#include "io/sim/sim.hpp"

#include "io/sim/kernels.hpp"

#include <math.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <stdexcept>

#include "base/checked.hpp"
#include "base/pool.hpp"

namespace tavrel {

namespace {

// XORed into the seed to form seed_mix, from which every per-SNP keystream seed is derived;
// maf_rng is seeded with the unmixed seed.
constexpr uint64_t kSeedMixer = 0xa5a55a5ad3c1ba7eULL;

std::string out_of_range_text(const char* what, uint64_t index, uint64_t nidv) {
    return std::string(what) + " index out of range: " + std::to_string(index) + " >= " + std::to_string(nidv);
}

// The first index of a list that is not below nidv, if any.
const uint64_t* first_out_of_range(const std::vector<uint64_t>& v, uint64_t nidv) {
    for (const uint64_t& x : v)
        if (x >= nidv) return &x;
    return nullptr;
}

// (w >> 8)·2^-24, exactly as uniform_f32 forms it; w >> 8 < 2^24 converts exactly through int32.
inline float word_to_uniform(uint32_t w) { return static_cast<float>(static_cast<int32_t>(w >> 8)) * 0x1p-24f; }

// The keystream of one SNP's generator, produced many blocks at a time: the same words, in the same order, as
// SeededRng::next_u32 of a generator seeded with the same value. It never produces more blocks than the row needs.
class SnpKeystream {
public:
    // Each refill holds at most 64 blocks of 16 words, 1024 words in all.
    static constexpr size_t kBlocks = 64;

    // The block count rounds up: 37 words need 3 blocks.
    SnpKeystream(uint64_t seed, uint64_t words_needed)
        : key_(chacha_key_from_seed(seed)), blocks_needed_((words_needed + 15) / 16) {}

    float uniform() {
        if (pos_ == end_) refill();
        return word_to_uniform(buf_[pos_++]);
    }
    // Up to `want` consecutive words (at least one).
    const uint32_t* take(size_t want, size_t& got) {
        if (pos_ == end_) refill();
        got = std::min(want, end_ - pos_);
        const uint32_t* p = buf_ + pos_;
        pos_ += got;
        return p;
    }

private:
    void refill() {
        // Each refill asks for at most 64 of the blocks the row still needs, so 100 needed blocks
        // arrive as 64 and then 36. Once all of them are out, further refills produce one block at
        // a time.
        const uint64_t left = blocks_needed_ > next_block_ ? blocks_needed_ - next_block_ : 1;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlocks, left));
        chacha12_blocks(key_.data(), next_block_, n, buf_);
        next_block_ += n;
        pos_ = 0;
        end_ = n * 16;
    }

    std::array<uint32_t, 8> key_;
    uint64_t blocks_needed_;
    uint64_t next_block_ = 0;
    size_t pos_ = 0, end_ = 0;
    uint32_t buf_[kBlocks * 16];
};

// Hardy–Weinberg (or homozygous) dosages of a run of consecutive individuals, one word each.
void draw_unrelated_run(const uint32_t* w, size_t n, int8_t* out, float q0, float q1, float p, bool homo) {
    if (homo) {
        for (size_t t = 0; t < n; ++t) out[t] = static_cast<int8_t>(word_to_uniform(w[t]) < p ? 2 : 0);
    } else {
        // u < q0 gives 0, q0 <= u < q1 gives 1, else 2 (q0 <= q1 always).
        for (size_t t = 0; t < n; ++t) {
            const float u = word_to_uniform(w[t]);
            out[t] = static_cast<int8_t>(static_cast<int>(u >= q0) + static_cast<int>(u >= q1));
        }
    }
}

// The number of keystream words one SNP consumes.
uint64_t words_per_snp(const SimGeneratorState& s) {
    const uint64_t k = s.child_groups.size();
    const uint64_t per_child = s.homo ? 1 : 2;
    return saturating_add(saturating_add(saturating_mul(s.n_pairs, 2), saturating_mul(saturating_mul(s.n_pairs, k), per_child)),
                          s.n_unrelated);
}

}  // namespace

// Returns the first rule that is broken. The rules are: nsnp and nidv nonzero; chunk_size nonzero;
// 0 < maf_low < maf_high ≤ 0.5, which a NaN bound fails; sire and dam lists of equal length; every
// child group as long as them; and every index below nidv. Repeated or overlapping indices are not
// rejected.
Result<SimGeneratorState> create_sim_generator(SimGeneratorArgs a) {
    if (a.nsnp == 0 || a.nidv == 0) return value_error(kSimNsnpNidvText);
    if (a.chunk_size == 0) return value_error(kSimChunkSizeText);
    if (!(a.maf_low > 0.0f && a.maf_low < a.maf_high && a.maf_high <= 0.5f)) return value_error(kSimMafBoundsText);
    if (a.sire_idx.size() != a.dam_idx.size()) return value_error(kSimSireDamLengthText);
    if (const uint64_t* x = first_out_of_range(a.sire_idx, a.nidv)) return value_error(out_of_range_text("sire", *x, a.nidv));
    if (const uint64_t* x = first_out_of_range(a.dam_idx, a.nidv)) return value_error(out_of_range_text("dam", *x, a.nidv));
    const uint64_t n_pairs = a.sire_idx.size();
    for (size_t g = 0; g < a.child_groups.size(); ++g) {
        const auto& group = a.child_groups[g];
        if (group.size() != n_pairs)
            return value_error("child_groups[" + std::to_string(g) + "] length mismatch: got " +
                               std::to_string(group.size()) + ", expected " + std::to_string(n_pairs));
        if (const uint64_t* x = first_out_of_range(group, a.nidv)) return value_error(out_of_range_text("child", *x, a.nidv));
    }
    if (const uint64_t* x = first_out_of_range(a.unrelated_idx, a.nidv))
        return value_error(out_of_range_text("unrelated", *x, a.nidv));

    SimGeneratorState s;
    s.maf_rng = SeededRng::seed(a.seed);
    s.nsnp = a.nsnp;
    s.nidv = a.nidv;
    s.chunk_size = a.chunk_size;
    s.seed_mix = a.seed ^ kSeedMixer;
    s.n_pairs = n_pairs;
    s.maf_low = a.maf_low;
    s.maf_high = a.maf_high;
    s.homo = a.homo;
    s.sire_idx = std::move(a.sire_idx);
    s.dam_idx = std::move(a.dam_idx);
    s.child_groups = std::move(a.child_groups);
    if (a.unrelated_idx.empty()) {
        // The default range assumes the families fill the first columns; the actual indices are not consulted.
        const uint64_t first = saturating_mul(n_pairs, saturating_add(s.child_groups.size(), 2));
        s.unrelated_consecutive = true;
        s.unrelated_first = first;
        s.n_unrelated = first < a.nidv ? a.nidv - first : 0;
    } else {
        s.n_unrelated = a.unrelated_idx.size();
        s.unrelated_first = a.unrelated_idx[0];
        s.unrelated_consecutive = true;
        // A given list that counts up by one from its first index, such as 5, 6, 7, is kept only
        // as its first index and count and takes the run path in simulate_snp_genotypes. Any other
        // list is stored and filled one index at a time.
        for (size_t i = 0; i < a.unrelated_idx.size(); ++i)
            if (a.unrelated_idx[i] != s.unrelated_first + i) {
                s.unrelated_consecutive = false;
                break;
            }
        if (!s.unrelated_consecutive) s.unrelated_idx = std::move(a.unrelated_idx);
    }
    return s;
}

// 120000 SNPs in chunks of 50000 give 50000, 50000 and 20000 rows, then 0.
uint64_t sim_next_rows(const SimGeneratorState& s) {
    if (s.generated_snps >= s.nsnp) return 0;
    return std::min(s.nsnp - s.generated_snps, s.chunk_size);
}

Result<SimChunk> allocate_sim_chunk(const SimGeneratorState& s, uint64_t rows) {
    SimChunk c;
    c.rows = rows;
    // buffer_elems refuses a rows × nidv product that does not fit, before anything is allocated.
    TV_ASSIGN(const size_t n, buffer_elems(rows, s.nidv, "simulated genotype chunk"));
    TV_ASSIGN(c.geno, try_alloc_uninit<int8_t>(n, "simulated genotype chunk"));
    advise_huge_pages(c.geno.data(), n);
    // The sites vector is the one allocation here that throws, so its failures are turned into
    // memory errors like the others.
    try {
        c.sites.resize(rows);
    } catch (const std::bad_alloc&) {
        return memory_error("simulated genotype chunk: out of memory");
    } catch (const std::length_error&) {
        return memory_error("simulated genotype chunk: buffer size overflows");
    }
    return c;
}

// Draws one uniform per SNP in SNP order, so a given SNP's frequency does not depend on how the
// SNPs were split into chunks.
void draw_snp_mafs(SimGeneratorState& s, std::span<float> maf) {
    const float width = s.maf_high - s.maf_low;
    for (float& m : maf) {
        const float scaled = uniform_f32(s.maf_rng) * width;
        m = scaled + s.maf_low;
    }
}

// Depends only on seed_mix and k, which lets any thread regenerate SNP k on its own. The multiply
// and xor-shift steps spread neighbouring values of k over unrelated seeds.
uint64_t snp_stream_seed(uint64_t seed_mix, uint64_t k) {
    uint64_t z = (0x9e3779b97f4a7c15ULL * k) ^ seed_mix;
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z;
}

void simulate_snp_genotypes(const SimGeneratorState& s, uint64_t k, float p, int8_t* row) {
    // words_per_snp matches the words read below, so the keystream computes only the blocks this
    // row reads.
    SnpKeystream rng(snp_stream_seed(s.seed_mix, k), words_per_snp(s));
    const float one_minus_p = 1.0f - p;
    const float q0 = one_minus_p * one_minus_p;
    const float pp = p + p;
    const float het = pp * one_minus_p;
    const float q1 = het + q0;
    const bool homo = s.homo;
    auto parent = [&](float u) -> int8_t {
        if (homo) return u < p ? 2 : 0;
        return u < q0 ? 0 : (u < q1 ? 1 : 2);
    };
    const size_t n_slots = s.child_groups.size();
    for (uint64_t i = 0; i < s.n_pairs; ++i) {
        const int8_t sire = parent(rng.uniform());
        const int8_t dam = parent(rng.uniform());
        // When indices repeat, the later write wins; columns named in no list keep the zero the
        // caller wrote.
        row[s.sire_idx[i]] = sire;
        row[s.dam_idx[i]] = dam;
        const float fs = static_cast<float>(sire), fd = static_cast<float>(dam);
        for (size_t c = 0; c < n_slots; ++c) {
            const uint64_t j = s.child_groups[c][i];
            if (homo) {
                row[j] = rng.uniform() < 0.5f ? sire : dam;
            } else {
                const float u1 = rng.uniform();
                const float u2 = rng.uniform();
                // A parent passes its allele with probability dosage / 2, tested as dosage > 2u.
                // Dosage 1 passes when u < 0.5, dosage 2 always passes because u < 1, and dosage 0
                // never does. In homozygous mode the child copies one whole parent, each chosen
                // with probability one half.
                row[j] = static_cast<int8_t>((fs > u1 + u1 ? 1 : 0) + (fd > u2 + u2 ? 1 : 0));
            }
        }
    }
    if (s.n_unrelated == 0) return;
    if (s.unrelated_consecutive) {
        int8_t* out = row + s.unrelated_first;
        uint64_t left = s.n_unrelated;
        while (left > 0) {
            size_t got = 0;
            // The consecutive unrelated are drawn straight from the buffered keystream, one word
            // each, in as many pieces as the refills require. The min keeps the count within
            // size_t.
            const uint32_t* w = rng.take(static_cast<size_t>(std::min<uint64_t>(left, SIZE_MAX)), got);
            draw_unrelated_run(w, got, out, q0, q1, p, homo);
            out += got;
            left -= got;
        }
    } else {
        for (const uint64_t j : s.unrelated_idx) row[j] = parent(rng.uniform());
    }
}

// Every row is zeroed, filled from its own keystream and labelled independently, so the split of
// rows among threads does not change the chunk. Sites are on chromosome 1, at a position equal to
// the SNP index counted from 0, with alleles A and T.
void generate_genotype_chunk(const SimGeneratorState& s, std::span<const float> maf, SimChunk& chunk) {
    const size_t n = static_cast<size_t>(s.nidv);
    const uint64_t first = s.generated_snps;
    int8_t* geno = chunk.geno.data();
    run_in_pool(PoolRef{}, [&] {
        parallel_ranges(0, static_cast<size_t>(chunk.rows), [&](size_t lo, size_t hi) {
            for (size_t r = lo; r < hi; ++r) {
                int8_t* row = geno + r * n;
                std::fill(row, row + n, int8_t{0});
                simulate_snp_genotypes(s, first + r, maf[r], row);
                SiteInfo& site = chunk.sites[r];
                site.chrom = "1";
                // Positions from 2^31 on keep their low 32 bits.
                site.pos = static_cast<int32_t>(static_cast<uint32_t>(first + r));
                site.ref_allele = "A";
                site.alt_allele = "T";
            }
        });
    });
}

// ---- effects and accumulation ---------------------------------------------------------------------------------

Status check_beta_sd(float beta_sd) {
    // Zero is accepted and means no effects are drawn; NaN, infinities and negatives are refused.
    if (!std::isfinite(beta_sd) || beta_sd < 0.0f) return value_error(kSimBetaSdText);
    return ok_status();
}

void draw_normal_effects(std::span<float> out, float sd, SeededRng& rng) {
    const size_t m = out.size();
    // When sd is not positive or there is nothing to fill, out is left as it is and rng does not
    // advance.
    if (!(sd > 0.0f) || m == 0) return;
    // u1 is clamped into [2^-126, 1 − 2^-23], so logf always gets a positive argument and the
    // radius stays finite.
    constexpr float kMaxU = 1.0f - 0x1p-23f;
    constexpr float kMinU = 0x1p-126f;
    constexpr float kTwoPi = 6.2831855f;
    auto radius_angle = [&](float& r, float& theta) {
        const float u1 = uniform_f32(rng);
        const float u2 = uniform_f32(rng);
        const float c = std::min(kMaxU, std::max(kMinU, u1));
        const float minus_two_log = -2.0f * ::logf(c);
        r = ::sqrtf(minus_two_log) * sd;
        theta = u2 * kTwoPi;
    };
    size_t i = 0;
    // Box–Muller: each pair of uniforms gives a cosine value and a sine value sharing one radius
    // and angle.
    for (; i + 1 < m; i += 2) {
        float r, theta;
        radius_angle(r, theta);
        out[i] = ::cosf(theta) * r;
        out[i + 1] = ::sinf(theta) * r;
    }
    // An odd last value still draws two uniforms and keeps only the cosine, so m = 5 consumes six
    // uniforms.
    if (i < m) {
        float r, theta;
        radius_angle(r, theta);
        out[i] = r * ::cosf(theta);
    }
}

void accumulate_genotype_effects(std::span<float> y, const int8_t* g, std::span<const float> beta) {
    const size_t n = y.size();
    const size_t m = beta.size();
    if (n == 0 || m == 0) return;
    // Each task owns a run of columns and sums them over every row, so each y[j] has one fixed order.
    constexpr size_t kCols = 512;
    run_in_pool(PoolRef{}, [&] {
        parallel_chunks(0, n, kCols, [&](size_t lo, size_t hi) {
            // g is passed with its row length n and row count m, and this task touches only
            // columns lo to hi − 1.
            accumulate_columns(g, n, m, beta.data(), lo, hi - lo, y.data());
        });
    });
}

Result<SimTraitState> run_sim_trait_accumulator_new(const SimTraitArgs& a) {
    // beta_sd is checked before anything is built; the seed has no restriction.
    TV_TRY(check_beta_sd(a.beta_sd));
    SimTraitState t;
    t.beta_rng = SeededRng::seed(a.seed);
    t.beta_sd = a.beta_sd;
    return t;
}

Result<SimEngineState> create_sim_engine(const SimEngineArgs& a) {
    // Generator arguments are checked first, so their error takes precedence over a bad beta_sd.
    // The effect generator has its own seed, separate from maf_rng and the per-SNP streams.
    TV_ASSIGN(SimGeneratorState gen, create_sim_generator(static_cast<const SimGeneratorArgs&>(a)));
    TV_TRY(check_beta_sd(a.beta_sd));
    SimEngineState e;
    e.gen = std::move(gen);
    e.trait.beta_rng = SeededRng::seed(a.beta_seed);
    e.trait.beta_sd = a.beta_sd;
    return e;
}

}  // namespace tavrel
