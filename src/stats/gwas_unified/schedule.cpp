/*
 * Builds the trait-by-model plans. Model names are trimmed, names left empty are dropped, and
 * ASCII letters are lower-cased; "farmcpu" may then be appended. expand crosses every trait with
 * every model into flat entries that carry their indices and layout flags. The dispatching variant
 * first keeps only lm, lmm and fastlmm, then attaches a route name per model from dispatch_route.
 */
#include "stats/gwas_unified/schedule.hpp"

#include "base/checked.hpp"
#include "base/env.hpp"

namespace tavrel {
namespace {

constexpr std::string_view kFarmCpu = "farmcpu";

// Maps a normalised model name to its route name; fastlmm picks its packed or streaming route from
// the flag. In the dispatching plan only these four names reach here, so the empty result does not
// arise there.
std::optional<std::string_view> dispatch_route(std::string_view model, bool use_packed_fastlmm) {
    if (model == "lm") return "lm_packed";
    if (model == "lmm") return "lmm_packed";
    if (model == "fastlmm") return use_packed_fastlmm ? "fastlmm_packed" : "fastlmm_stream";
    if (model == kFarmCpu) return "farmcpu";
    return std::nullopt;
}

// The traits outer, the models inner; `routes` is empty for the plain plan, else one route per model.
std::vector<ScheduleEntry> expand(const std::vector<std::string>& models,
                                  const std::vector<std::optional<std::string_view>>& routes,
                                  const std::vector<std::string>& traits) {
    std::vector<ScheduleEntry> out;
    if (models.empty() || traits.empty()) return out;
    // An impossible size becomes MemoryError at the boundary (length_error) rather than a wrapped product.
    out.reserve(saturating_mul(models.size(), traits.size()));
    for (size_t t = 0; t < traits.size(); ++t) {
        // Traits are trimmed but keep their case, unlike model names.
        const std::string trait(trim_unicode_ws(traits[t]));
        const bool last_trait = t + 1 == traits.size();
        for (size_t m = 0; m < models.size(); ++m) {
            ScheduleEntry e;
            e.model = models[m];
            if (!routes.empty()) e.route = routes[m];
            e.trait = trait;
            e.trait_idx = t;
            e.model_idx = m;
            // With traits {A, B} and models {lm, lmm, farmcpu} there are six entries: the header
            // flag is set on entries 0 and 3, and the blank flag only on entry 2, since B is the
            // last trait.
            e.emit_trait_header = m == 0;
            e.emit_blank_after = m + 1 == models.size() && !last_trait;
            e.is_farmcpu = models[m] == kFarmCpu;
            out.push_back(std::move(e));
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> normalize_model_names(std::span<const std::string> models) {
    std::vector<std::string> out;
    out.reserve(models.size());
    for (const std::string& name : models) {
        const std::string_view trimmed = trim_unicode_ws(name);
        if (!trimmed.empty()) out.push_back(ascii_lower(trimmed));
    }
    return out;
}

std::vector<ScheduleEntry> run_gwas_trait_model_schedule(const GwasTraitModelScheduleArgs& a) {
    std::vector<std::string> models = normalize_model_names(a.models);
    // Appended after normalising, so "farmcpu" is each trait's last model; a "farmcpu" the caller
    // already listed stays as well.
    if (a.include_farmcpu) models.emplace_back(kFarmCpu);
    return expand(models, {}, a.traits);
}

std::vector<ScheduleEntry> run_gwas_trait_model_dispatch_v2(const GwasTraitModelDispatchV2Args& a) {
    std::vector<std::string> models;
    for (std::string& name : normalize_model_names(a.models))
        if (name == "lm" || name == "lmm" || name == "fastlmm") models.push_back(std::move(name));
    if (a.include_farmcpu) models.emplace_back(kFarmCpu);
    std::vector<std::optional<std::string_view>> routes;
    routes.reserve(models.size());
    for (const std::string& name : models) routes.push_back(dispatch_route(name, a.use_packed_fastlmm));
    return expand(models, routes, a.traits);
}

}  // namespace tavrel
