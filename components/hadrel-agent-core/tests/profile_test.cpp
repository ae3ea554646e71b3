#include <gtest/gtest.h>

#include <hadrel_agent_core/profile/identifier_check.hpp>
#include <hadrel_agent_core/profile/profile_catalog.hpp>
#include <hadrel_agent_core/profile/profile_resolution.hpp>
#include <hadrel_util/digest.hpp>

namespace hadrel::agent_core {
namespace profile_test {

using Kind = AgentProfileError::Kind;

ProviderSpec spec(std::vector<std::string> deps = {}, bool sealed = false, bool hints = true,
                  std::vector<std::string> conflicts = {}) {
  return ProviderSpec{"1.0", std::move(deps), std::move(conflicts), sealed, hints, ProviderKind::Prompt};
}

struct Fixture {
  std::shared_ptr<ProviderCatalogue> providers = std::make_shared<ProviderCatalogue>();
  std::shared_ptr<BundleCatalogue> bundles = std::make_shared<BundleCatalogue>();
  ProfileDefinition definition;

  Fixture() {
    (*providers)["core"] = spec();
    (*providers)["sealed"] = spec({}, true);
    (*providers)["strict"] = spec({}, false, false);
    (*providers)["dep"] = spec();
    (*providers)["needs-dep"] = spec({"dep"});
    (*providers)["report-p"] = spec();
    (*providers)["office-p"] = spec();
    (*providers)["a"] = spec({}, false, true, {"b"});
    (*providers)["b"] = spec();
    (*bundles)["report"] = BundleSpec{{"report-p"}, {}, {}};
    (*bundles)["office"] = BundleSpec{{"office-p"}, {"report"}, {}};
    (*bundles)["lonely"] = BundleSpec{{}, {}, {"office"}};
    definition.profile_id = "base";
    definition.schema_version = 1;
    definition.base = ProviderLayer{{"core", "sealed"}, {}};
    definition.hosts["office"] = ProviderLayer{};
    definition.mode = ProfileMode::Modular;
  }

  ProfileResult<std::shared_ptr<const ProfileCatalog>> build() { return build_profile_catalog(definition, providers, bundles); }

  ProfileResult<ResolvedProfile> resolve(const ProfileRequest& request) {
    auto catalog = build();
    EXPECT_TRUE(catalog);
    return resolve_agent_profile(**catalog, request);
  }
};

TEST(IdentifierCheck, DefectsInOrder) {
  EXPECT_FALSE(validate_identifier("ok-id"));
  EXPECT_EQ(validate_identifier("  "), IdentifierDefect::Empty);
  EXPECT_EQ(validate_identifier(" x"), IdentifierDefect::SurroundingWhitespace);
  EXPECT_EQ(validate_identifier("a\x01" "b"), IdentifierDefect::ControlCharacter);
  EXPECT_EQ(validate_identifier("a\u0085b"), IdentifierDefect::ControlCharacter);
  EXPECT_EQ(fmt_identifier_error("profile id", IdentifierDefect::Empty), "profile id must not be empty");
  EXPECT_EQ(fmt_identifier_error("provider id", IdentifierDefect::SurroundingWhitespace),
            "provider id must not contain surrounding whitespace");
  EXPECT_EQ(fmt_identifier_error("x", IdentifierDefect::ControlCharacter), "x must not contain control characters");
}

TEST(BuildProfileCatalog, ChecksInOrder) {
  {
    Fixture f;
    f.definition.profile_id = " base";
    f.definition.schema_version = 0;
    const auto r = f.build();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::InvalidId);
    EXPECT_EQ(r.error().location, "profile id");
    EXPECT_EQ(r.error().reason, "profile id must not contain surrounding whitespace");
  }
  {
    Fixture f;
    f.definition.schema_version = 0;
    f.definition.base.enable.push_back("missing");
    EXPECT_EQ(f.build().error().kind, Kind::InvalidSchemaVersion);
  }
  {
    Fixture f;
    f.definition.base = ProviderLayer{{"core", "core"}, {"core"}};
    const auto r = f.build();
    EXPECT_EQ(r.error().kind, Kind::DuplicateProviderReference);
    EXPECT_EQ(r.error().location, "base");
  }
  {
    Fixture f;
    f.definition.base = ProviderLayer{{"core", "missing"}, {"core"}};
    EXPECT_EQ(f.build().error().kind, Kind::UnknownProvider);
  }
  {
    Fixture f;
    f.definition.base = ProviderLayer{{"core"}, {"core"}};
    EXPECT_EQ(f.build().error().kind, Kind::ContradictoryOperation);
  }
  {
    Fixture f;
    f.definition.hosts["office"] = ProviderLayer{{"missing"}, {}};
    const auto r = f.build();
    EXPECT_EQ(r.error().kind, Kind::UnknownProvider);
    EXPECT_EQ(r.error().location, "host office");
  }
  {
    Fixture f;
    f.definition.sources[" im"] = ProviderLayer{};
    const auto r = f.build();
    EXPECT_EQ(r.error().kind, Kind::InvalidId);
    EXPECT_EQ(r.error().location, "source selector");
    EXPECT_EQ(r.error().reason, "must not have surrounding whitespace");
  }
  {
    Fixture f;
    f.definition.default_bundles = {"nowhere"};
    const auto r = f.build();
    EXPECT_EQ(r.error().kind, Kind::UnknownBundle);
    EXPECT_EQ(r.error().location, "default bundles");
  }
  EXPECT_TRUE(Fixture().build());
}

TEST(CatalogueCycles, ReportedAsClosedPaths) {
  BundleCatalogue bundles;
  bundles["a"] = BundleSpec{{}, {"b"}, {}};
  bundles["b"] = BundleSpec{{}, {"a"}, {}};
  const auto r = check_bundle_cycles(bundles);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::BundleCycle);
  EXPECT_EQ(r.error().cycle, (std::vector<std::string>{"a", "b", "a"}));

  ProviderCatalogue providers;
  providers["x"] = spec({"y"});
  providers["y"] = spec({"z"});
  providers["z"] = spec({"y"});
  const auto p = check_provider_cycles(providers);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().cycle, (std::vector<std::string>{"y", "z", "y"}));

  providers["z"] = spec({"gone"});
  EXPECT_EQ(check_provider_cycles(providers).error().kind, Kind::UnknownProvider);
}

TEST(ResolveAgentProfile, BundlesExpandRequirementsFirstOnce) {
  Fixture f;
  const auto one = f.resolve(ProfileRequest{{"office"}, {}, {}, {}, {}});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one->bundles, (std::vector<std::string>{"report", "office"}));
  const auto both = f.resolve(ProfileRequest{{"office", "report"}, {}, {}, {}, {}});
  ASSERT_TRUE(both);
  EXPECT_EQ(*both->bundles, (std::vector<std::string>{"report", "office"}));
  ASSERT_EQ(both->stages->size(), 4u);
  EXPECT_EQ((*both->stages)[1], LayerSource::bundle("report"));
  EXPECT_EQ((*both->stages)[3], LayerSource::run_hints());
}

TEST(ResolveAgentProfile, SelectionErrors) {
  Fixture f;
  f.definition.default_bundles = {"report"};
  auto dup = f.resolve(ProfileRequest{{"report"}, {}, {}, {}, {}});
  EXPECT_EQ(dup.error().kind, Kind::DuplicateBundleReference);
  EXPECT_EQ(dup.error().location, "resolved bundle selection");
  EXPECT_EQ(f.resolve(ProfileRequest{{}, {}, {}, std::string("desk"), {}}).error().kind, Kind::UnknownHost);
  EXPECT_EQ(f.resolve(ProfileRequest{{}, {}, {}, {}, std::string("im")}).error().kind, Kind::UnknownSource);
  const auto conflict = f.resolve(ProfileRequest{{"office", "lonely"}, {}, {}, {}, {}});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, Kind::BundleConflict);
  EXPECT_EQ(conflict.error().id, "lonely");
  EXPECT_EQ(conflict.error().other, "office");
  const auto hint_bundle = f.resolve(ProfileRequest{{}, {}, {" x"}, {}, {}});
  EXPECT_EQ(hint_bundle.error().location, "RunHints bundles");
}

TEST(ResolveAgentProfile, LayerErrors) {
  Fixture f;
  f.definition.default_bundles = {"report"};
  f.definition.base.enable.push_back("report-p");
  const auto dup = f.resolve({});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, Kind::DuplicateSelection);
  EXPECT_EQ(dup.error().first, LayerSource::base());
  EXPECT_EQ(dup.error().duplicate, LayerSource::bundle("report"));

  Fixture g;
  EXPECT_EQ(g.resolve(ProfileRequest{{}, ProviderLayer{{}, {"sealed"}}, {}, {}, {}}).error().kind,
            Kind::SealedProviderDisabled);
  EXPECT_EQ(g.resolve(ProfileRequest{{}, ProviderLayer{{"strict"}, {}}, {}, {}, {}}).error().kind, Kind::RunHintDenied);
  const auto inactive = g.resolve(ProfileRequest{{}, ProviderLayer{{}, {"b"}}, {}, {}, {}});
  EXPECT_EQ(inactive.error().kind, Kind::InactiveProviderDisabled);
  EXPECT_EQ(inactive.error().stage, LayerSource::run_hints());
  const auto conflict = g.resolve(ProfileRequest{{}, ProviderLayer{{"a", "b"}, {}}, {}, {}, {}});
  EXPECT_EQ(conflict.error().kind, Kind::ProviderConflict);
  EXPECT_EQ(conflict.error().id, "a");
  EXPECT_EQ(conflict.error().other, "b");
  g.definition.hosts["office"] = ProviderLayer{{}, {"sealed"}};
  EXPECT_EQ(g.resolve(ProfileRequest{{}, {}, {}, std::string("office"), {}}).error().kind, Kind::SealedProviderDisabled);
}

TEST(ResolveAgentProfile, DependenciesActivateFirstWithProvenance) {
  Fixture f;
  const auto profile = f.resolve(ProfileRequest{{}, ProviderLayer{{"needs-dep"}, {}}, {}, {}, {}});
  ASSERT_TRUE(profile);
  const auto& providers = *profile->providers;
  ASSERT_EQ(providers.size(), 4u);
  EXPECT_EQ(providers[2].provider_id, "dep");
  EXPECT_EQ(providers[2].dependency_of, "needs-dep");
  EXPECT_EQ(providers[2].introduced_by, LayerSource::run_hints());
  EXPECT_EQ(providers[3].provider_id, "needs-dep");
  EXPECT_FALSE(providers[3].dependency_of);

  const std::string json = profile_fingerprint_json(*profile);
  EXPECT_EQ(json,
            R"({"profileId":"base","schemaVersion":1,"mode":"modular","host":null,"source":null,"bundles":[],"providers":[)"
            R"({"providerId":"core","version":"1.0","kind":"prompt","provenance":{"introducedBy":{"kind":"base"}}},)"
            R"({"providerId":"sealed","version":"1.0","kind":"prompt","provenance":{"introducedBy":{"kind":"base"}}},)"
            R"({"providerId":"dep","version":"1.0","kind":"prompt","provenance":{"introducedBy":{"kind":"run_hints"},"dependencyOf":"needs-dep"}},)"
            R"({"providerId":"needs-dep","version":"1.0","kind":"prompt","provenance":{"introducedBy":{"kind":"run_hints"}}}],)"
            R"("stages":[{"kind":"base"},{"kind":"run_hints"}]})");
  EXPECT_EQ(profile->fingerprint, "sha256:" + util::sha256_hex(json));
  EXPECT_FALSE(validate_identifier(profile->fingerprint));
}

TEST(ResolveAgentProfile, FingerprintIsDeterministicAndOrderSensitive) {
  Fixture f;
  (*f.bundles)["extra"] = BundleSpec{{"b"}, {}, {}};
  const ProfileRequest request{{"report", "extra"}, {}, {}, std::string("office"), {}};
  const auto a = f.resolve(request);
  const auto b = f.resolve(request);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->fingerprint, b->fingerprint);
  const auto swapped = f.resolve(ProfileRequest{{"extra", "report"}, {}, {}, std::string("office"), {}});
  ASSERT_TRUE(swapped);
  EXPECT_NE(swapped->fingerprint, a->fingerprint);
  EXPECT_NE(profile_fingerprint_json(*a).find(R"("host":"office")"), std::string::npos);
}

TEST(ResolveAgentProfile, DependencyCycleIsRefusedNotRecursed) {
  Fixture f;
  (*f.providers)["loop-a"] = spec({"loop-b"});
  (*f.providers)["loop-b"] = spec({"loop-a"});
  const auto r = f.resolve(ProfileRequest{{}, ProviderLayer{{"loop-a"}, {}}, {}, {}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::ProviderCycle);
}

}  // namespace profile_test
}  // namespace hadrel::agent_core
