#include <hadrel_lib/agent/tools/request_tool_exposure_memo.hpp>

#include <functional>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include <hadrel_agent_core/context/token_economy.hpp>

#include "tool_list_fakes.hpp"

namespace hadrel::app::agent_tools {
namespace request_tool_exposure_memo_test {

using agent_core::ExposureSwitches;

// A tool whose definition and version the test moves; it counts how often it is asked.
struct Movable {
  std::string description = "first";
  std::optional<std::uint64_t> version;
  int asked = 0;
};

class MovableTool final : public tools_core::AgentTool {
 public:
  MovableTool(std::string name, std::shared_ptr<Movable> state) : name_(std::move(name)), state_(std::move(state)) {}
  std::optional<std::uint64_t> definition_version() const override { return state_->version; }
  tools_core::ToolDefinition definition() const override {
    ++state_->asked;
    tools_core::ToolDefinition d;
    d.name = name_;
    d.description = state_->description;
    d.input_schema = tool_list_fakes::plain_schema();
    return d;
  }
  boost::asio::awaitable<tools_core::ToolOutput> execute(nlohmann::json, const tools_core::ToolContext&) const override {
    co_return tools_core::tool_output_text("ran");
  }

 private:
  std::string name_;
  std::shared_ptr<Movable> state_;
};

repos::MessageRecord user(std::string text) {
  repos::MessageRecord m;
  m.role = "user";
  m.source = "local";
  m.content = std::move(text);
  return m;
}

std::vector<std::string> names_of(const tools_core::SharedToolDefinitions& table) {
  std::vector<std::string> names;
  for (const auto& d : *table) names.push_back(d.name);
  return names;
}

// One run's requests through one memo; every part of the input can be moved between requests.
class ExposureMemo : public ::testing::Test {
 public:
  ExposureMemo() {
    tools_ = {tool_list_fakes::named("read_file"), tool_list_fakes::named("job_output"),
              tool_list_fakes::named("job_list"), tool_list_fakes::named("web_fetch"),
              tool_list_fakes::named("image_search"), tool_list_fakes::named("task"),
              std::make_shared<MovableTool>("notes", movable_)};
    history_ = {user("hello")};
    switches_.defer = true;
  }
  ~ExposureMemo() override { agent_core::forget_tool_exposure_run(run_); }

  RequestToolExposureInput input(const std::string& run) {
    RequestToolExposureInput in;
    in.run_id = run;
    in.session_id = "memo-session";
    in.run_mode = mode_;
    in.tools = tools_;
    in.messages = history_;
    in.computer_use_active = computer_use_;
    in.count_running_session_jobs = [this](std::string_view) { return jobs_; };
    return in;
  }
  tools_core::SharedToolDefinitions expose() { return memo_.expose(input(run_), switches_); }
  // The same input through a memo of its own, on a run with the same activations: what the table must hold.
  std::vector<llm::LlmToolDef> fresh() {
    const std::string run = run_ + "-fresh";
    const std::set<std::string> active = agent_core::activated_tool_names(run_);
    agent_core::activate_deferred_tools(run, std::vector<std::string>(active.begin(), active.end()));
    std::vector<llm::LlmToolDef> table = expose_request_tools_with(input(run), switches_);
    agent_core::forget_tool_exposure_run(run);
    return table;
  }

  std::string run_ = "memo-run";
  std::string mode_ = "execute";
  bool computer_use_ = false;
  std::size_t jobs_ = 0;
  std::shared_ptr<Movable> movable_ = std::make_shared<Movable>();
  ToolList tools_;
  std::vector<repos::MessageRecord> history_;
  ExposureSwitches switches_;
  RequestToolExposureMemo memo_;
};

TEST_F(ExposureMemo, NothingChangedGivesTheSameTableWithoutStoringOrAskingAgain) {
  const auto first = expose();
  EXPECT_EQ(names_of(first), (std::vector<std::string>{"read_file", "job_output", "web_fetch"}));
  const std::uint64_t revision = agent_core::tool_exposure_revision(run_);
  const int asked = movable_->asked;
  // A longer history with the same latest request decides nothing new.
  history_.push_back(user("hello"));
  history_.front().content = "older";
  EXPECT_EQ(expose(), first);
  EXPECT_EQ(agent_core::tool_exposure_revision(run_), revision);
  // A tool without a version is asked each time; one with a version only when it moves.
  EXPECT_EQ(movable_->asked, asked + 1);
  movable_->version = 7;
  movable_->description = "second";
  EXPECT_NE(expose(), first);
  const int asked_with_version = movable_->asked;
  expose();
  EXPECT_EQ(movable_->asked, asked_with_version);
}

// Each change of what decides the table builds it again, as a fresh exposure would.
TEST_F(ExposureMemo, EveryDecidingChangeBuildsTheTableAgain) {
  switches_.defer = false;
  const std::vector<std::pair<std::string, std::function<void(ExposureMemo&)>>> changes = {
      {"definition", [](ExposureMemo& t) { t.movable_->description = "changed"; }},
      {"versioned definition",
       [](ExposureMemo& t) {
         t.movable_->version = 1;
         t.movable_->description = "versioned";
       }},
      {"tool added", [](ExposureMemo& t) { t.tools_.push_back(tool_list_fakes::named("list_dir")); }},
      {"tool removed", [](ExposureMemo& t) { t.tools_.pop_back(); }},
      // Deferral on from here: only with it do the request and the situation decide anything.
      {"deferral", [](ExposureMemo& t) { t.switches_.defer = true; }},
      {"latest request", [](ExposureMemo& t) { t.history_.push_back(user("use image_search")); }},
      {"direct fetch", [](ExposureMemo& t) { t.switches_.fetch_direct = !t.switches_.fetch_direct; }},
      {"output retrieval", [](ExposureMemo& t) { t.switches_.output_retrieve = !t.switches_.output_retrieve; }},
      {"run mode", [](ExposureMemo& t) { t.mode_ = "plan"; }},
      {"computer use", [](ExposureMemo& t) { t.computer_use_ = true; }},
      {"running jobs", [](ExposureMemo& t) { t.jobs_ = 1; }},
      {"activation elsewhere",
       [](ExposureMemo& t) {
         const std::vector<std::string> names{"web_fetch"};
         agent_core::activate_deferred_tools(t.run_, names);
       }},
      {"state dropped", [](ExposureMemo& t) { agent_core::forget_tool_exposure_run(t.run_); }},
  };
  auto previous = expose();
  for (const auto& [name, change] : changes) {
    change(*this);
    const auto now = expose();
    EXPECT_NE(now, previous) << name;
    EXPECT_EQ(*now, fresh()) << name;
    EXPECT_EQ(expose(), now) << name;
    EXPECT_FALSE(agent_core::tool_catalogue(run_).empty()) << name;
    previous = now;
  }
}

TEST_F(ExposureMemo, AChangedDefinitionIsStoredInTheCatalogue) {
  expose();
  ASSERT_EQ(agent_core::tool_catalogue(run_).back().description, "first");
  movable_->description = "second";
  expose();
  EXPECT_EQ(agent_core::tool_catalogue(run_).back().description, "second");
  // A catalogue replaced elsewhere is stored again even when the tools did not move.
  agent_core::store_tool_catalogue(run_, {});
  expose();
  EXPECT_EQ(agent_core::tool_catalogue(run_).size(), tools_.size());
}

TEST(ToolExposureRevision, MovesOnlyWhenTheRunsStateChanges) {
  const std::string run = "revision-run";
  EXPECT_EQ(agent_core::tool_exposure_revision(run), 0u);
  agent_core::store_tool_catalogue(run, {agent_core::ToolCatalogueEntry{"a", "", "", {}, false, true}});
  const std::uint64_t stored = agent_core::tool_exposure_revision(run);
  EXPECT_NE(stored, 0u);
  const std::vector<std::string> a{"a"};
  agent_core::activate_deferred_tools(run, a);
  const std::uint64_t activated = agent_core::tool_exposure_revision(run);
  EXPECT_NE(activated, stored);
  // Activating what is active already, or clearing nothing, changes nothing.
  agent_core::activate_deferred_tools(run, a);
  agent_core::activate_wanted_deferrable_tools(run, {"a"});
  EXPECT_EQ(agent_core::tool_exposure_revision(run), activated);
  agent_core::record_tool_activation(run, a, "m1");
  const std::uint64_t marked = agent_core::tool_exposure_revision(run);
  EXPECT_NE(marked, activated);
  agent_core::record_tool_activation(run, a, "m1");
  EXPECT_EQ(agent_core::tool_exposure_revision(run), marked);
  agent_core::record_tool_activation(run, a, "m2");
  EXPECT_NE(agent_core::tool_exposure_revision(run), marked);
  agent_core::clear_tool_exposure_state(run);
  const std::uint64_t cleared = agent_core::tool_exposure_revision(run);
  agent_core::clear_tool_exposure_state(run);
  EXPECT_EQ(agent_core::tool_exposure_revision(run), cleared);
  // A dropped state and a new one never repeat an earlier value.
  agent_core::forget_tool_exposure_run(run);
  EXPECT_EQ(agent_core::tool_exposure_revision(run), 0u);
  agent_core::store_tool_catalogue(run, {});
  for (std::uint64_t seen : {stored, activated, marked, cleared}) EXPECT_NE(agent_core::tool_exposure_revision(run), seen);
  agent_core::forget_tool_exposure_run(run);
}

}  // namespace request_tool_exposure_memo_test
}  // namespace hadrel::app::agent_tools
