// The trait-by-model work plan of a multi-trait, multi-model GWAS: one entry per (trait, model) pair, traits outer
// and models inner. Pure functions: nothing is read and no state is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// One (trait, model) pair of the plan. `route` is set by the dispatching plan only.
struct ScheduleEntry {
    std::string model;
    std::optional<std::string_view> route;
    std::string trait;
    uint64_t trait_idx = 0;
    uint64_t model_idx = 0;
    bool emit_trait_header = false;  // first model of its trait
    bool emit_blank_after = false;   // last model of a trait that is not the last trait
    bool is_farmcpu = false;
};

struct GwasTraitModelScheduleArgs {
    std::vector<std::string> models;
    std::vector<std::string> traits;
    bool include_farmcpu = false;
};

struct GwasTraitModelDispatchV2Args : GwasTraitModelScheduleArgs {
    bool use_packed_fastlmm = true;
};

// Trims Unicode white space, drops names left empty and lower-cases ASCII letters; keeps order and repeats.
std::vector<std::string> normalize_model_names(std::span<const std::string> models);

// Every normalised model name, then "farmcpu" once more when asked.
std::vector<ScheduleEntry> run_gwas_trait_model_schedule(const GwasTraitModelScheduleArgs& a);
// Only the models the packed scans serve ("lm", "lmm", "fastlmm"), then "farmcpu" when asked; each with its route.
std::vector<ScheduleEntry> run_gwas_trait_model_dispatch_v2(const GwasTraitModelDispatchV2Args& a);

}  // namespace tavrel
