// The heterozygosity settings shared by the chunk readers and the BED filters: one reading of model and
// het_threshold, the model checked first.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "io/gfcore/qc.hpp"

using namespace tavrel;

namespace {

// Packs the two optional settings into the SiteModelArgs that resolve_site_het_test reads; an
// empty optional leaves that setting unset, which is how the default cases below are built.
SiteModelArgs model_args(std::optional<std::string> model, std::optional<float> het) {
    SiteModelArgs a;
    a.model = std::move(model);
    a.het_threshold = het;
    return a;
}

}  // namespace

TEST(GfcoreQc, SiteHetTestFromModelAndThreshold) {
    struct Case {
        std::optional<std::string> model;
        std::optional<float> het;
        bool enabled;
        float want_het;
    };
    // Read together, the rows give the rules: an unset threshold becomes 0.02; "add", matched
    // regardless of case, leaves the test disabled but still keeps a given threshold; "Dom", "rec"
    // and "het" enable it; 0.0 is an accepted threshold.
    const Case cases[] = {{std::nullopt, std::nullopt, false, 0.02f}, {"add", 0.3f, false, 0.3f},
                          {"ADD", std::nullopt, false, 0.02f},        {"Dom", std::nullopt, true, 0.02f},
                          {"rec", 0.0f, true, 0.0f},                  {"het", 0.5f, true, 0.5f}};
    for (const Case& c : cases) {
        auto t = resolve_site_het_test(model_args(c.model, c.het));
        // ASSERT rather than EXPECT, because the two checks below dereference the result and would
        // be invalid on a refusal.
        ASSERT_TRUE(t.ok()) << c.model.value_or("None");
        EXPECT_EQ(t->enabled, c.enabled) << c.model.value_or("None");
        EXPECT_EQ(t->het, c.want_het) << c.model.value_or("None");
    }
}

TEST(GfcoreQc, SiteHetTestRefusals) {
    struct Case {
        std::optional<std::string> model;
        std::optional<float> het;
        std::string_view message;
    };
    // With 0.5 accepted above, these rows bound the threshold to 0 through 0.5 inclusive; NaN,
    // which fails every comparison, is refused too.
    const Case cases[] = {{" add", std::nullopt, kMsgGeneticModel},      // not trimmed
                          {"additive", 0.9f, kMsgGeneticModel},          // the model is checked first
                          {std::nullopt, 0.51f, kMsgHetThreshold},
                          {"dom", -0.01f, kMsgHetThreshold},
                          {std::nullopt, std::nanf(""), kMsgHetThreshold}};
    for (const Case& c : cases) {
        auto t = resolve_site_het_test(model_args(c.model, c.het));
        ASSERT_FALSE(t.ok());
        EXPECT_EQ(t.error().kind(), ErrorKind::Value);
        EXPECT_EQ(t.error().display_text(), c.message);
    }
}
