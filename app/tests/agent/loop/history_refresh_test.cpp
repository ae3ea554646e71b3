#include <gtest/gtest.h>

#include <hadrel_lib/agent/loop/history_refresh.hpp>
#include <hadrel_lib/agent/loop/loop_state.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_util/ids.hpp>

#include "../../agent_run/agent_run_fakes.hpp"
#include "../scratch_main_store.hpp"

namespace hadrel::app::agent_loop {
namespace {

using agent_run::agent_run_fakes::run_sync;

class HistoryRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = "hr-" + util::generate_nanoid(util::kNanoidAlphabet, 8);
    main_.exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('" + session_ + "', 't', 1, 1)");
    task_.run.run_id = "r1";
    task_.run.session_id = session_;
    task_.store = main_.store();
    loop_.task = &task_;
  }
  void store(const std::string& id, std::int64_t at) {
    main_.exec("INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('" + session_ + id + "', '" +
               session_ + "', 'user', 'text " + id + "', " + std::to_string(at) + ")");
  }
  void refresh() {
    auto done = run_sync(refresh_history(loop_));
    ASSERT_TRUE(done) << done.error().text();
  }
  std::vector<repos::MessageRecord> listed() {
    core::CoreDbLock lock(*main_.store());
    return *repos::list_session_messages(lock.connection(), session_);
  }

  agent_test_support::ScratchMainStore main_{"history-refresh-"};
  std::string session_;
  agent_run::RegularTaskState task_;
  LoopState loop_;
};

// Whatever a step did to its working history (pruned, dropped, compacted) and
// whatever the store gained or lost, a refresh gives the store's history.
TEST_F(HistoryRefresh, EachRefreshGivesTheStoredHistoryWhateverTheStepRewrote) {
  store("a", 10);
  store("b", 20);
  refresh();
  EXPECT_EQ(loop_.history, listed());

  loop_.history[0].content = "pruned";
  loop_.history.pop_back();
  store("c", 30);
  refresh();
  EXPECT_EQ(loop_.history, listed());
  ASSERT_EQ(loop_.history.size(), 3u);
  EXPECT_EQ(loop_.history[0].content, "text a");

  main_.exec("DELETE FROM messages WHERE id = '" + session_ + "a'");
  loop_.context_compacted = true;
  refresh();
  EXPECT_EQ(loop_.history, listed());
  EXPECT_EQ(loop_.history.size(), 2u);
}

repos::MessageRecord sync_message(std::string id, std::string content) {
  repos::MessageRecord message;
  message.id = std::move(id);
  message.role = "tool";
  message.content = std::move(content);
  return message;
}

// Every way a step leaves its working copy: afterwards it prints exactly as
// the kept history, JSON numbers of another kind included.
TEST(SyncWorkingHistory, TheWorkingCopyEndsAsTheKeptOne) {
  using History = std::vector<repos::MessageRecord>;
  const History kept = [] {
    History h = {sync_message("a", "one"), sync_message("b", "two"), sync_message("c", "three")};
    h[0].provider_data = nlohmann::json{{"n", 1}};
    h[1].tool_calls = std::vector<repos::ToolCall>{{"t1", "read_file", "{}", nlohmann::json{{"w", 2}}}};
    h[2].run_hints.emplace();
    h[2].run_hints->showcase.emplace();
    h[2].run_hints->showcase->inputs["k"] = 3;
    return h;
  }();
  History float_data = kept;
  float_data[0].provider_data = nlohmann::json{{"n", 1.0}};
  History float_call = kept;
  (*float_call[1].tool_calls)[0].provider_data = nlohmann::json{{"w", 2.0}};
  History float_input = kept;
  float_input[2].run_hints->showcase->inputs["k"] = 3.0;
  History pruned = kept;
  pruned[1].content = "[pruned]";
  History longer = kept;
  longer.push_back(sync_message("d", "extra"));
  const std::pair<const char*, History> cases[] = {
      {"empty", {}},          {"same", kept},          {"shorter", {kept[0]}}, {"longer", longer},
      {"pruned", pruned},     {"float data", float_data}, {"float call", float_call}, {"float input", float_input},
      {"compacted", {sync_message("v", "summary")}},
  };
  for (const auto& [name, start] : cases) {
    History working = start;
    sync_working_history(working, kept);
    ASSERT_EQ(working.size(), kept.size()) << name;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(working[i], kept[i]) << name << " " << i;
      EXPECT_EQ(working[i].provider_data.value_or(nullptr).dump(), kept[i].provider_data.value_or(nullptr).dump()) << name;
    }
    EXPECT_EQ((*working[1].tool_calls)[0].provider_data->dump(), "{\"w\":2}") << name;
    EXPECT_EQ(working[2].run_hints->showcase->inputs.at("k").dump(), "3") << name;
  }
}

TEST_F(HistoryRefresh, WithoutAStoreTheHistoryIsEmpty) {
  loop_.history.resize(2);
  task_.store = nullptr;
  refresh();
  EXPECT_TRUE(loop_.history.empty());
}

}  // namespace
}  // namespace hadrel::app::agent_loop
