#include <hadrel_product_shell/plugins/installation_state.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <hadrel_product_shell/plugins/component_kinds.hpp>

#include "../../hadrel-repos/tests/repos_test_store.hpp"

namespace hadrel::product_shell::plugins {
namespace plugin_installation_state_test {

using nlohmann::json;

const std::string kPermission(64, 'a');

std::string grant(const json& selected, std::string package = "sha256:new", std::string permission = kPermission) {
  return json{{"packageDigest", package}, {"permissionDigest", permission}, {"selectedComponents", selected}}.dump();
}

class PluginInstallationStateTest : public repos::repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    if (HasFatalFailure()) return;
    run("INSERT INTO plugin_sources (source_id, scope, source_kind, locator, trust_class, created_at, updated_at) "
        "VALUES ('src', 'user', 'git', 'https://example.invalid/p.git', 'community', 1, 1)");
    run("INSERT INTO plugin_installations (installation_id, source_id, name, scope, active_revision_id, desired_state, "
        "created_at, updated_at) VALUES ('inst', 'src', 'notes', 'local-user', 'new', 'enabled', 1, 1)");
    for (const auto& [revision, digest] : {std::pair{"old", "sha256:old"}, std::pair{"new", "sha256:new"}}) {
      auto done = conn().execute_with(
          "INSERT INTO plugin_revisions (revision_id, installation_id, digest, package_root, descriptor_json, "
          "capability_profile, created_at) VALUES (?, 'inst', ?, '/pkg', '{}', 'standard', 1)",
          revision, digest);
      ASSERT_TRUE(done) << done.error().text();
    }
  }
  void run(std::string_view sql) {
    auto done = conn().execute(sql);
    ASSERT_TRUE(done) << done.error().text();
  }
  void activate(const std::string& revision, const std::string& selected, const std::string& grant_json,
                bool enabled = true) {
    auto done = conn().execute_with(
        "INSERT OR REPLACE INTO plugin_activations (installation_id, workspace_id, revision_id, enabled, "
        "selected_components_json, grant_summary_json, created_at, updated_at) VALUES ('inst', 'ws', ?, ?, ?, ?, 1, 1)",
        revision, enabled ? 1 : 0, selected, grant_json);
    ASSERT_TRUE(done) << done.error().text();
  }
  repos::PluginInstallationRecord installation(std::string desired = "enabled") {
    auto found = repos::get_plugin_installation(conn(), "inst");
    EXPECT_TRUE(found && *found);
    repos::PluginInstallationRecord record = **found;
    record.desired_state = std::move(desired);
    return record;
  }
  PluginInstallationState resolve(const repos::PluginInstallationRecord& record,
                                  std::optional<std::string> workspace = "ws") {
    auto state = resolve_plugin_installation_state(conn(), workspace, record);
    EXPECT_TRUE(state) << state.error().text();
    return state ? *state : PluginInstallationState{};
  }
};

TEST_F(PluginInstallationStateTest, AVerifiedActivationOfTheActiveRevisionIsActive) {
  activate("new", R"(["hooks","skills"])", grant(json{"skills", "hooks", "skills"}));
  const PluginInstallationState state = resolve(installation());
  EXPECT_TRUE(state.active);
  EXPECT_TRUE(state.revision_matches);
  ASSERT_TRUE(state.active_revision);
  EXPECT_EQ(state.active_revision->digest, "sha256:new");
  ASSERT_TRUE(state.activation);
  EXPECT_EQ(state.activation->workspace_id, "ws");
}

TEST_F(PluginInstallationStateTest, WhatLeavesAPluginInactive) {
  struct Case {
    std::string name;
    std::string revision;
    std::string selected;
    std::string grant;
    bool enabled;
    std::string desired;
  };
  const std::string hooks = R"(["hooks"])";
  const std::vector<Case> cases = {
      {"older revision", "old", hooks, grant(json{"hooks"}, "sha256:old"), true, "enabled"},
      {"uppercase permission digest", "new", hooks, grant(json{"hooks"}, "sha256:new", std::string(64, 'A')), true, "enabled"},
      {"63-character permission digest", "new", hooks, grant(json{"hooks"}, "sha256:new", std::string(63, 'a')), true, "enabled"},
      {"package digest of another revision", "new", hooks, grant(json{"hooks"}, "sha256:old"), true, "enabled"},
      {"no selected components", "new", hooks,
       json{{"packageDigest", "sha256:new"}, {"permissionDigest", kPermission}}.dump(), true, "enabled"},
      {"a number among the components", "new", hooks, grant(json{"hooks", 3}), true, "enabled"},
      {"another selection", "new", hooks, grant(json{"hooks", "apps"}), true, "enabled"},
      {"unreadable stored selection", "new", "[\"plugins\"]", grant(json{"hooks"}), true, "enabled"},
      {"grant not an object", "new", hooks, "[]", true, "enabled"},
      {"grant not JSON", "new", hooks, "{", true, "enabled"},
      {"activation switched off", "new", hooks, grant(json{"hooks"}), false, "enabled"},
      {"installation disabled", "new", hooks, grant(json{"hooks"}), true, "disabled"},
  };
  for (const Case& c : cases) {
    activate(c.revision, c.selected, c.grant, c.enabled);
    const PluginInstallationState state = resolve(installation(c.desired));
    EXPECT_FALSE(state.active) << c.name;
    EXPECT_TRUE(state.activation.has_value()) << c.name;
    EXPECT_EQ(state.revision_matches, c.revision == "new") << c.name;
  }
}

TEST_F(PluginInstallationStateTest, ComponentsMayBeWrittenAsUnitObjects) {
  activate("new", R"(["skills"])", grant(json{{{"skills", nullptr}}}));
  EXPECT_TRUE(resolve(installation()).active);
  EXPECT_FALSE(grant_summary_verified(grant(json{{{"skills", 1}}}), "sha256:new", R"(["skills"])"));
  EXPECT_FALSE(grant_summary_verified(grant(json{{{"skills", nullptr}, {"hooks", nullptr}}}), "sha256:new", R"(["skills"])"));
}

TEST_F(PluginInstallationStateTest, WithoutAWorkspaceOrActiveRevision) {
  activate("new", R"(["hooks"])", grant(json{"hooks"}));
  const PluginInstallationState no_workspace = resolve(installation(), std::nullopt);
  EXPECT_FALSE(no_workspace.active);
  EXPECT_FALSE(no_workspace.revision_matches);
  EXPECT_FALSE(no_workspace.activation.has_value());
  EXPECT_TRUE(no_workspace.active_revision.has_value());

  repos::PluginInstallationRecord unset = installation();
  unset.active_revision_id.reset();
  const PluginInstallationState state = resolve(unset);
  EXPECT_FALSE(state.active_revision.has_value());
  EXPECT_FALSE(state.revision_matches);
  EXPECT_FALSE(state.active);

  const std::vector<repos::PluginInstallationRecord> list = {installation(), installation("removed")};
  auto states = resolve_plugin_installation_states(conn(), std::string("ws"), list);
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 2u);
  EXPECT_TRUE((*states)[0].active);
  EXPECT_FALSE((*states)[1].active);
}

TEST_F(PluginInstallationStateTest, ADatabaseErrorEndsTheResolution) {
  run("DROP TABLE plugin_activations");
  auto state = resolve_plugin_installation_state(conn(), std::string("ws"), installation());
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind(), repos::PluginLedgerErrorKind::Database);
  auto states = resolve_plugin_installation_states(conn(), std::string("ws"), {installation(), installation()});
  EXPECT_FALSE(states);
}

TEST(PluginComponentKinds, ParseAndNormalise) {
  using K = ComponentKind;
  auto kinds = parse_component_kinds(R"(["apps", {"skills": null}, "mcpServers", "apps"])");
  ASSERT_TRUE(kinds);
  EXPECT_EQ(*kinds, (std::vector<K>{K::apps, K::skills, K::mcp_servers, K::apps}));
  EXPECT_EQ(normalize_component_set(*kinds), (std::vector<K>{K::skills, K::mcp_servers, K::apps}));
  EXPECT_EQ(parse_component_kinds(R"(["tools"])").error(),
            "unknown variant `tools`, expected one of `skills`, `hooks`, `mcpServers`, `apps`");
  EXPECT_FALSE(parse_component_kinds("{}"));
  EXPECT_FALSE(parse_component_kinds("[1]"));
  EXPECT_FALSE(parse_component_kinds("["));
}

TEST(PluginHostScope, BoundedNonBlankWithoutControlCharacters) {
  EXPECT_TRUE(check_host_scope("workspaceId", "local-user"));
  EXPECT_TRUE(check_host_scope("workspaceId", std::string(512, 'w')));
  for (const std::string& bad : {std::string(513, 'w'), std::string("   "), std::string(""), std::string("a\tb"),
                                 std::string("a\u0085b"), std::string("a\x7f")}) {
    auto refused = check_host_scope("workspaceId", bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), (PluginError{"PLUGIN_INVALID_REQUEST", "workspaceId must be a non-empty bounded host scope"}));
  }
}

TEST(PluginClock, SecondsSinceTheEpochOrAnError) {
  using namespace std::chrono;
  EXPECT_EQ(checked_unix_seconds(system_clock::time_point(seconds(1700000000) + milliseconds(999))).value(), 1700000000);
  auto before = checked_unix_seconds(system_clock::time_point(seconds(-1)));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(), "system clock is outside the supported range");
  EXPECT_GT(utc_now_checked().value(), 1700000000);
}

}  // namespace plugin_installation_state_test
}  // namespace hadrel::product_shell::plugins
