#include <hadrel_core/run_hooks_settings_writer.hpp>

#include <gtest/gtest.h>

#include <hadrel_repos/settings_values.hpp>

#include "core_test_store.hpp"

namespace hadrel::core {
namespace run_hooks_settings_writer_test {

using repos::RunHookCommand;
using repos::RunHookGroup;
using repos::RunHookHttp;
using repos::RunHooksSettings;

class RunHooksSettingsWriter : public core_test_store::CoreStateStore {
 protected:
  std::optional<std::string> stored() {
    auto value = repos::get_setting_value(conn(), "hooks");
    EXPECT_TRUE(value);
    return value ? *value : std::nullopt;
  }
};

TEST_F(RunHooksSettingsWriter, StoresTheCompactDocumentWithNullsAndSortedEvents) {
  RunHooksSettings hooks;
  RunHookCommand command{"notify.sh"};
  hooks.hooks["RunWaiting"].push_back(RunHookGroup{std::nullopt, {command}});
  hooks.hooks["RunFailed"].push_back(
      RunHookGroup{"m", {RunHookHttp{"http://127.0.0.1:9/h", {{"X-B", "2"}, {"X-A", "1"}}, 7}}});
  auto saved = save_run_hooks_settings(state_, hooks);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, hooks);
  EXPECT_EQ(stored(),
            R"({"hooks":{"RunFailed":[{"matcher":"m","hooks":[{"type":"http","url":"http://127.0.0.1:9/h",)"
            R"("headers":{"X-A":"1","X-B":"2"},"timeout":7}]}],"RunWaiting":[{"matcher":null,"hooks":[{"type":"command",)"
            R"("command":"notify.sh","args":null,"shell":null,"timeout":5,"async":false}]}]}})");
  EXPECT_EQ(*repos::parse_run_hooks_settings(*stored()), hooks);

  ASSERT_TRUE(save_run_hooks_settings(state_, RunHooksSettings{}));
  EXPECT_EQ(stored(), R"({"hooks":{}})");
}

TEST_F(RunHooksSettingsWriter, RejectedDocumentLeavesTheStoredOne) {
  RunHooksSettings good;
  good.hooks["RunStarted"].push_back(RunHookGroup{std::nullopt, {RunHookCommand{"a"}}});
  ASSERT_TRUE(save_run_hooks_settings(state_, good));
  const auto before = stored();

  RunHooksSettings too_many;
  for (int i = 0; i < 65; ++i) too_many.hooks["RunStarted"].push_back(RunHookGroup{std::nullopt, {RunHookCommand{"x"}}});
  auto rejected = save_run_hooks_settings(state_, too_many);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), "hook handler count exceeds 64");
  RunHooksSettings bad_event;
  bad_event.hooks["Started"] = {};
  EXPECT_EQ(save_run_hooks_settings(state_, bad_event).error(), "unsupported hook event: Started");
  EXPECT_EQ(stored(), before);
}

TEST_F(RunHooksSettingsWriter, DatabaseErrorIsReturnedAsText) {
  ASSERT_TRUE(conn().execute("DROP TABLE settings"));
  auto failed = save_run_hooks_settings(state_, RunHooksSettings{});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("settings"), std::string::npos) << failed.error();
}

TEST(HookTestJournalEvent, EventNamesAndOutcomes) {
  struct Case {
    std::string input;
    std::string name;
    std::optional<RunLifecycleOutcome> terminal;
  };
  const std::string reason = "Tolvane hook test event";
  const std::vector<Case> cases = {
      {"RunStarted", "RunStarted", std::nullopt},
      {"RunWaiting", "RunWaiting", std::nullopt},
      {"RunResumed", "RunResumed", std::nullopt},
      {"RunFinished", "RunSucceeded", RunLifecycleOutcome{"succeeded", std::nullopt, std::nullopt}},
      {"RunSucceeded", "RunSucceeded", RunLifecycleOutcome{"succeeded", std::nullopt, std::nullopt}},
      {"RunFailed", "RunFailed", RunLifecycleOutcome{"failed", "HOOK_TEST", reason}},
      {"RunCancelled", "RunCancelled", RunLifecycleOutcome{"cancelled", "CANCELLED", reason}},
      {"RunNeedsReconciliation", "RunNeedsReconciliation",
       RunLifecycleOutcome{"needs_reconciliation", "NEEDS_RECONCILIATION", reason}},
  };
  auto context = new_run_hook_context({}, hook_test_run_identity("/w", 42),
                                      [](const repos::RunHooksSettings&, RunLifecycleEvent) {});
  ASSERT_TRUE(context);
  for (const Case& c : cases) {
    auto test = hook_test_journal_event(c.input);
    ASSERT_TRUE(test) << c.input;
    EXPECT_EQ(test->name, c.name);
    const RunLifecycleEvent event = build_hook_test_event(**context, *test);
    EXPECT_EQ(event.hook_event_name, c.name);
    EXPECT_EQ(event.terminal, c.terminal) << c.input;
    EXPECT_EQ(event.run_id, "hook-test-42");
    EXPECT_EQ(event.session_id, "hook-test");
    EXPECT_EQ(event.source, "test");
    EXPECT_EQ(event.permission_mode, "default");
  }
  for (const std::string bad : {"runfailed", "RunFailed ", "", "Stop"}) {
    EXPECT_EQ(hook_test_journal_event(bad).error(), "unsupported hook event: " + bad);
  }
}

}  // namespace run_hooks_settings_writer_test
}  // namespace hadrel::core
