#include <hadrel_core/core_state.hpp>

#include <gtest/gtest.h>

#include <hadrel_core/legacy_history_source.hpp>
#include <hadrel_repos/settings_values.hpp>

#include "core_test_store.hpp"

namespace hadrel::core {
namespace core_state_test {

class CoreStateTest : public core_test_store::CoreStateStore {
 protected:
  void exec(const std::string& sql) { ASSERT_TRUE(conn().execute(sql)) << sql; }
  void add_session(const std::string& id) {
    exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('" + id + "', 't', 1, 1)");
  }
};

TEST_F(CoreStateTest, SharedHoldsCountAndBlockDestructiveOperations) {
  add_session("s1");
  auto first = acquire_session_guard(state_, "s1");
  auto second = acquire_session_guard(state_, "s1");
  ASSERT_TRUE(first && second);
  auto deletion = acquire_session_exclusive_guard(state_, "s1", "删除");
  ASSERT_FALSE(deletion);
  EXPECT_EQ(deletion.error(), "会话仍有进行中的任务，无法删除（session-has-active-run）");
  release_session_guard(*first);
  EXPECT_FALSE(acquire_session_exclusive_guard(state_, "s1", "删除"));  // one holder left
  release_session_guard(*second);
  auto exclusive = acquire_session_exclusive_guard(state_, "s1", "删除");
  ASSERT_TRUE(exclusive);
  auto run = acquire_session_guard(state_, "s1");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "会话仍有进行中的任务，无法启动（session-has-active-run）");
  release_session_exclusive_guard(*exclusive);
  auto after = acquire_session_exclusive_guard(state_, "s1", "回退");
  ASSERT_TRUE(after);
  release_session_exclusive_guard(*after);
}

TEST_F(CoreStateTest, ActiveRunInTheStoreBlocksExclusiveHolds) {
  add_session("s1");
  exec("INSERT INTO agent_runs (run_id, session_id, source, status, mode, created_at, updated_at) "
       "VALUES ('r1', 's1', 'local', 'waiting_user', 'work', 1, 1)");
  exec("INSERT INTO agent_runs (run_id, session_id, source, status, mode, created_at, updated_at) "
       "VALUES ('r0', 's1', 'local', 'succeeded', 'work', 1, 1)");
  auto revert = acquire_session_exclusive_guard(state_, "s1", "回退");
  ASSERT_FALSE(revert);
  EXPECT_EQ(revert.error(), session_has_active_run_text("回退"));
  exec("UPDATE agent_runs SET status = 'succeeded' WHERE run_id = 'r1'");
  auto again = acquire_session_exclusive_guard(state_, "s1", "回退");  // the failed try left nothing behind
  ASSERT_TRUE(again);
  release_session_exclusive_guard(*again);
}

TEST_F(CoreStateTest, UnknownSessionLeavesNoGuard) {
  auto run = acquire_session_guard(state_, "nope");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "session not found");
  auto exclusive = acquire_session_exclusive_guard(state_, "nope", "删除");
  ASSERT_TRUE(exclusive);
  release_session_exclusive_guard(*exclusive);
}

TEST_F(CoreStateTest, FindSessionCarriesItsLegacyOrigin) {
  add_session("s1");
  add_session("s2");
  LedgerEntry entry{"abc", "s1", "work", 10, 5, "h", 0, std::nullopt};
  ASSERT_TRUE(repos::put_setting_value(conn(), "legacy-history-source:abc", ledger_entry_compact_json(entry)));
  ASSERT_TRUE(repos::put_setting_value(conn(), "legacy-history-source:bad", "{\"originId\":1}"));
  auto found = core_find_session(state_, "s1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->origin_id, "abc");
  auto other = core_find_session(state_, "s2");
  ASSERT_TRUE(other && *other);
  EXPECT_FALSE((*other)->origin_id);
  auto strict = list_legacy_sources(conn());
  EXPECT_FALSE(strict);
}

TEST_F(CoreStateTest, GuardKeysFollowLinksToTheDatabase) {
  const auto link = dir_ / "link.sqlite";
  std::filesystem::create_symlink(path_, link);
  EXPECT_EQ(session_guard_key(link, "s"), session_guard_key(path_, "s"));
}

TEST(LedgerEntryText, RequiredFieldsDefaultsAndForms) {
  auto entry = parse_ledger_entry(
      R"({"sessionId":"s","originId":"o","interactionMode":"work","sourceBytes":3,"sourceMtimeMs":4,"contentHash":"h","x":1})");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->projection_revision, 0u);
  EXPECT_EQ(ledger_entry_compact_json(*entry),
            R"({"originId":"o","sessionId":"s","interactionMode":"work","sourceBytes":3,"sourceMtimeMs":4,"contentHash":"h","projectionRevision":0})");
  EXPECT_FALSE(parse_ledger_entry(R"({"sessionId":"s","originId":"o","interactionMode":"work","sourceBytes":3,"sourceMtimeMs":4})"));
  entry->last_imported_title = "t";
  EXPECT_EQ(parse_ledger_entry(ledger_entry_pretty_json(*entry)).value(), *entry);
  EXPECT_EQ(ledger_entry_pretty_json(*entry).back(), '}');
}

TEST(SessionDeleteHooks, RegisterOnce) {
  static int calls = 0;
  SessionDeleteHook hook = [](std::string_view) { ++calls; };
  register_session_delete_hook(hook);
  register_session_delete_hook(hook);
  EXPECT_EQ(std::ranges::count(session_delete_hooks(), hook), 1);
}

}  // namespace core_state_test
}  // namespace hadrel::core
