#include <hadrel_repos/plugin_install_ledger.hpp>

#include "repos_test_store.hpp"

#include <hadrel_db/connection.hpp>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace hadrel::repos {
namespace plugin_install_ledger_test {

class PluginLedger : public repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    run("INSERT INTO plugin_sources (source_id, scope, source_kind, locator, trust_class, created_at, updated_at) "
        "VALUES ('src', 'user', 'git', 'https://example.invalid/p.git', 'community', 1, 1)");
    add_installation("inst1", "notes", 4, 100);
    add_revision("inst1", "rev1", "sha256:aa");
    add_revision("inst1", "rev2", "sha256:bb");
    add_installation("inst2", "calendar", 0, 100);
    add_revision("inst2", "rev9", "sha256:cc");
  }
  void run(std::string_view sql) {
    auto done = conn().execute(sql);
    ASSERT_TRUE(done) << done.error().text();
  }
  void add_installation(std::string_view id, std::string_view name, std::int64_t generation, std::int64_t updated_at) {
    run(fmt::format("INSERT INTO plugin_installations (installation_id, source_id, name, scope, desired_state, "
                    "generation, created_at, updated_at) VALUES ('{}', 'src', '{}', 'user', 'enabled', {}, 1, {})",
                    id, name, generation, updated_at));
  }
  void add_revision(std::string_view installation, std::string_view revision, std::string_view digest) {
    run(fmt::format("INSERT INTO plugin_revisions (revision_id, installation_id, digest, display_version, "
                    "package_root, descriptor_json, capability_profile, created_at) "
                    "VALUES ('{}', '{}', '{}', '1.0', '/pkg', '{{}}', 'standard', 5)",
                    revision, installation, digest));
  }

  static NewPluginOperation new_operation(std::string_view id, std::string_view key, std::string_view state = "resolving") {
    NewPluginOperation op;
    op.operation_id = std::string(id);
    op.idempotency_key = std::string(key);
    op.kind = "install";
    op.state = std::string(state);
    op.payload_json = R"({"ref":"main"})";
    op.installation_id = "inst1";
    op.target_revision_id = "rev1";
    op.created_at = 10;
    return op;
  }
  PluginOperationRecord begin(const NewPluginOperation& op) {
    auto started = begin_plugin_operation(conn(), op);
    EXPECT_TRUE(started) << started.error().text();
    return started ? *started : PluginOperationRecord{};
  }
  static PluginOperationTransition step(std::string_view from, std::string_view to) {
    PluginOperationTransition t;
    t.operation_id = "op1";
    t.from = std::string(from);
    t.to = std::string(to);
    t.updated_at = 20;
    return t;
  }
  static PluginActivationWrite activation(std::string_view workspace, std::string_view revision = "rev1") {
    PluginActivationWrite w;
    w.installation_id = "inst1";
    w.workspace_id = std::string(workspace);
    w.revision_id = std::string(revision);
    w.enabled = true;
    w.selected_components_json = R"(["skills"])";
    w.grant_summary_json = "{}";
    w.config_json = R"({"k":1})";
    w.now = 50;
    return w;
  }
};

void expect_error(const PluginLedgerError& error, PluginLedgerErrorKind kind, std::string_view text) {
  EXPECT_EQ(error.kind(), kind);
  EXPECT_EQ(error.text(), text);
}

TEST(PluginOperationStates, TransitionRules) {
  struct Case {
    std::string_view from;
    std::string_view to;
    std::string_view refusal;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"resolving", "prepared", ""},
      {"resolving", "resolving", ""},
      {"activating", "succeeded", ""},
      {"materializing", "failed", ""},
      {"prepared", "cancelled", ""},
      {"succeeded", "succeeded", ""},
      {"prepared", "validating", "operation state cannot move backwards"},
      {"prepared", "succeeded", "operation can only succeed after activation"},
      {"resolving", "succeeded", "operation can only succeed after activation"},
      {"succeeded", "failed", "terminal operation cannot transition"},
      {"cancelled", "resolving", "terminal operation cannot transition"},
      {"Resolving", "prepared", "invalid operation state"},
      {"resolving", "done", "invalid operation state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {}", c.from, c.to));
    auto checked = check_operation_transition(c.from, c.to);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      expect_error(checked.error(), PluginLedgerErrorKind::Conflict, c.refusal);
    }
  }
}

TEST_F(PluginLedger, BeginIsIdempotentPerKey) {
  const PluginOperationRecord first = begin(new_operation("op1", "key-1"));
  EXPECT_EQ(first.operation_id, "op1");
  EXPECT_EQ(first.state, "resolving");
  EXPECT_EQ(first.created_at, 10);
  EXPECT_EQ(first.updated_at, 10);
  EXPECT_EQ(first.finished_at, std::nullopt);

  // Same key and target: the stored record, also after its state moved on.
  ASSERT_TRUE(transition_plugin_operation(conn(), step("resolving", "prepared")));
  const PluginOperationRecord replay = begin(new_operation("op-other", "key-1", "materializing"));
  EXPECT_EQ(replay.operation_id, "op1");
  EXPECT_EQ(replay.state, "prepared");

  auto changed = new_operation("op2", "key-1");
  changed.payload_json = R"({"ref":"dev"})";
  auto refused = begin_plugin_operation(conn(), changed);
  ASSERT_FALSE(refused);
  expect_error(refused.error(), PluginLedgerErrorKind::Conflict,
               "idempotency key reused for a different operation target");
  auto count = conn().query_row("SELECT COUNT(*) FROM plugin_operations");
  EXPECT_EQ((*count)->get_i64(0).value(), 1);
}

TEST_F(PluginLedger, BeginRefusesBadStatesAndReusedIds) {
  struct Case {
    std::string_view state;
    std::string_view refusal;
  };
  for (const Case& c : {Case{"succeeded", "operation cannot begin terminal"},
                        Case{"cancelled", "operation cannot begin terminal"},
                        Case{"started", "invalid operation state"}}) {
    auto refused = begin_plugin_operation(conn(), new_operation("op1", "key-1", c.state));
    ASSERT_FALSE(refused) << c.state;
    expect_error(refused.error(), PluginLedgerErrorKind::Conflict, c.refusal);
  }

  begin(new_operation("op1", "key-1"));
  // Another key under an id already taken: the unique key decides, no replay.
  auto clash = begin_plugin_operation(conn(), new_operation("op1", "key-2"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind(), PluginLedgerErrorKind::Conflict);
  EXPECT_NE(clash.error().text().find("UNIQUE constraint failed"), std::string::npos) << clash.error().text();
}

TEST_F(PluginLedger, BeginGivesUpAfterBusyRetries) {
  // A connection without a busy timeout, so that each attempt fails at once.
  auto writer = db::connect_shared_database(path_);
  ASSERT_TRUE(writer) << writer.error().text();
  run("BEGIN IMMEDIATE");
  auto blocked = begin_plugin_operation(*writer, new_operation("op1", "key-1"));
  run("ROLLBACK");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), PluginLedgerErrorKind::Database);
  ASSERT_TRUE(blocked.error().db_error());
  EXPECT_TRUE(db::db_error_is_busy(*blocked.error().db_error())) << blocked.error().text();
  auto absent = get_plugin_operation(conn(), "op1");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST_F(PluginLedger, TransitionsMoveForwardAndFreezeTerminalFacts) {
  begin(new_operation("op1", "key-1"));
  for (auto [from, to] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"resolving", "prepared"}, {"prepared", "activating"}}) {
    auto moved = transition_plugin_operation(conn(), step(from, to));
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(moved->state, to);
  }
  auto done_step = step("activating", "succeeded");
  done_step.finished_at = 30;
  auto done = transition_plugin_operation(conn(), done_step);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->state, "succeeded");
  EXPECT_EQ(done->finished_at, std::optional<std::int64_t>(30));
  EXPECT_EQ(done->updated_at, 20);

  // The same final transition again is a replay of the stored record.
  auto replay_step = done_step;
  replay_step.updated_at = 99;
  auto replay = transition_plugin_operation(conn(), replay_step);
  ASSERT_TRUE(replay) << replay.error().text();
  EXPECT_EQ(*replay, *done);

  auto other_time = done_step;
  other_time.finished_at = 31;
  auto refused = transition_plugin_operation(conn(), other_time);
  ASSERT_FALSE(refused);
  expect_error(refused.error(), PluginLedgerErrorKind::Conflict, "terminal operation facts are immutable");

  auto to_failed = step("succeeded", "failed");
  auto refused_fail = transition_plugin_operation(conn(), to_failed);
  ASSERT_FALSE(refused_fail);
  expect_error(refused_fail.error(), PluginLedgerErrorKind::Conflict, "terminal operation cannot transition");

  // A caller that still believes the operation is activating.
  auto late = step("activating", "failed");
  late.error_code = "E";
  auto refused_late = transition_plugin_operation(conn(), late);
  ASSERT_FALSE(refused_late);
  expect_error(refused_late.error(), PluginLedgerErrorKind::Conflict, "terminal operation facts are immutable");

  auto stored = get_plugin_operation(conn(), "op1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, *done);
}

TEST_F(PluginLedger, StaleOrMissingTransitionChangesNothing) {
  begin(new_operation("op1", "key-1"));
  ASSERT_TRUE(transition_plugin_operation(conn(), step("resolving", "validating")));

  auto failed = step("materializing", "failed");
  failed.error_code = "E_FETCH";
  failed.error_message_redacted = "fetch failed";
  failed.finished_at = 25;
  auto stale = transition_plugin_operation(conn(), failed);
  ASSERT_FALSE(stale);
  expect_error(stale.error(), PluginLedgerErrorKind::Conflict, "stale operation state");
  auto stored = get_plugin_operation(conn(), "op1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->state, "validating");
  EXPECT_EQ((*stored)->error_code, std::nullopt);

  auto unknown = step("resolving", "prepared");
  unknown.operation_id = "nope";
  auto missing = transition_plugin_operation(conn(), unknown);
  ASSERT_FALSE(missing);
  expect_error(missing.error(), PluginLedgerErrorKind::Missing, "nope");

  // The connection is free again after the refused transitions.
  failed.from = "validating";
  auto moved = transition_plugin_operation(conn(), failed);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->error_code, std::optional<std::string>("E_FETCH"));
  EXPECT_EQ(moved->error_message_redacted, std::optional<std::string>("fetch failed"));
}

TEST_F(PluginLedger, DesiredStateIsGenerationChecked) {
  ASSERT_TRUE(upsert_plugin_activation(conn(), activation("ws-a")));
  ASSERT_TRUE(upsert_plugin_activation(conn(), activation("ws-b")));

  // Another connection changes the installation first.
  auto other = db::open_db_connection(path_);
  ASSERT_TRUE(other) << other.error().text();
  auto disabled = set_plugin_desired_state(*other, "inst1", "disabled", 4, 70);
  ASSERT_TRUE(disabled) << disabled.error().text();
  EXPECT_EQ(disabled->generation, 5);
  EXPECT_EQ(disabled->desired_state, "disabled");
  EXPECT_EQ(disabled->updated_at, 70);
  for (std::string_view ws : {"ws-a", "ws-b"}) {
    auto act = get_plugin_activation(conn(), "inst1", ws);
    ASSERT_TRUE(act && *act);
    EXPECT_EQ((*act)->generation, 1) << ws;
    EXPECT_EQ((*act)->updated_at, 70);
  }

  auto stale = set_plugin_desired_state(conn(), "inst1", "enabled", 4, 80);
  ASSERT_FALSE(stale);
  expect_error(stale.error(), PluginLedgerErrorKind::Conflict, "stale installation generation");

  // Enabling moves the installation on but leaves the activations alone.
  auto enabled = set_plugin_desired_state(conn(), "inst1", "enabled", 5, 90);
  ASSERT_TRUE(enabled) << enabled.error().text();
  EXPECT_EQ(enabled->generation, 6);
  auto act = get_plugin_activation(conn(), "inst1", "ws-a");
  ASSERT_TRUE(act && *act);
  EXPECT_EQ((*act)->generation, 1);

  auto missing = set_plugin_desired_state(conn(), "nope", "removed", 0, 1);
  ASSERT_FALSE(missing);
  expect_error(missing.error(), PluginLedgerErrorKind::Missing, "nope");
  auto bad_word = set_plugin_desired_state(conn(), "inst1", "Enabled", 6, 1);
  ASSERT_FALSE(bad_word);
  expect_error(bad_word.error(), PluginLedgerErrorKind::Conflict, "invalid desired state");
}

TEST_F(PluginLedger, ActivationsAreCreatedOnceAndUpdatedByGeneration) {
  auto created = upsert_plugin_activation(conn(), activation("ws-a"));
  ASSERT_TRUE(created) << created.error().text();
  const PluginActivationRecord expected{"inst1", "ws-a", "rev1", true, R"(["skills"])", "{}", R"({"k":1})", 0, 50, 50};
  EXPECT_EQ(*created, expected);

  auto twice = upsert_plugin_activation(conn(), activation("ws-a"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), PluginLedgerErrorKind::Conflict);
  EXPECT_NE(twice.error().text().find("UNIQUE constraint failed"), std::string::npos) << twice.error().text();

  auto update = activation("ws-a", "rev2");
  update.enabled = false;
  update.expected_generation = 0;
  update.now = 60;
  auto updated = upsert_plugin_activation(conn(), update);
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->revision_id, "rev2");
  EXPECT_FALSE(updated->enabled);
  EXPECT_EQ(updated->generation, 1);
  EXPECT_EQ(updated->created_at, 50);
  EXPECT_EQ(updated->updated_at, 60);

  // A second writer that read generation 0 loses, on its own connection.
  auto other = db::open_db_connection(path_);
  ASSERT_TRUE(other) << other.error().text();
  auto stale = upsert_plugin_activation(*other, update);
  ASSERT_FALSE(stale);
  expect_error(stale.error(), PluginLedgerErrorKind::Conflict, "stale activation generation");

  auto never_created = activation("ws-new");
  never_created.expected_generation = 0;
  auto absent = upsert_plugin_activation(conn(), never_created);
  ASSERT_FALSE(absent);
  expect_error(absent.error(), PluginLedgerErrorKind::Conflict, "stale activation generation");
}

TEST_F(PluginLedger, ActivationChecksComeFirst) {
  auto empty = upsert_plugin_activation(conn(), activation(""));
  ASSERT_FALSE(empty);
  expect_error(empty.error(), PluginLedgerErrorKind::Conflict, "workspace marker must be explicit");

  auto foreign = upsert_plugin_activation(conn(), activation("ws-a", "rev9"));
  ASSERT_FALSE(foreign);
  expect_error(foreign.error(), PluginLedgerErrorKind::Missing, "revision rev9 for inst1");

  auto rows = conn().query_row("SELECT COUNT(*) FROM plugin_activations");
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ((*rows)->get_i64(0).value(), 0);
  EXPECT_TRUE(conn().execute("BEGIN"));
  EXPECT_TRUE(conn().execute("ROLLBACK"));
}

TEST_F(PluginLedger, ReadsAndListing) {
  add_installation("inst0", "alpha", 0, 100);
  add_installation("inst3", "zeta", 0, 300);
  auto listed = list_plugin_installations(conn(), "user");
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> ids;
  for (const auto& i : *listed) ids.push_back(i.installation_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"inst3", "inst0", "inst1", "inst2"}));
  auto other_scope = list_plugin_installations(conn(), "workspace");
  ASSERT_TRUE(other_scope);
  EXPECT_TRUE(other_scope->empty());

  auto by_id = get_plugin_revision(conn(), "inst1", "rev2");
  auto by_digest = get_plugin_revision_by_digest(conn(), "inst1", "sha256:bb");
  ASSERT_TRUE(by_id && *by_id && by_digest && *by_digest);
  EXPECT_EQ(**by_id, **by_digest);
  auto elsewhere = get_plugin_revision_by_digest(conn(), "inst2", "sha256:bb");
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(*elsewhere);

  auto installation = get_plugin_installation(conn(), "inst1");
  ASSERT_TRUE(installation && *installation);
  EXPECT_EQ((*installation)->generation, 4);
  EXPECT_EQ((*installation)->config_json, "{}");
  auto none = get_plugin_installation(conn(), "nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(PluginRevisionMetadata, ComparesAllButCreationTime) {
  const PluginRevisionRecord base{"r", "i", "d", std::string("1.0"), std::nullopt, "/p", "{}", "standard", 1};
  auto later = base;
  later.created_at = 2;
  EXPECT_TRUE(same_revision_metadata(base, later));
  auto committed = base;
  committed.source_commit = "abc";
  EXPECT_FALSE(same_revision_metadata(base, committed));
  auto other_root = base;
  other_root.package_root = "/q";
  EXPECT_FALSE(same_revision_metadata(base, other_root));
}

}  // namespace plugin_install_ledger_test
}  // namespace hadrel::repos
