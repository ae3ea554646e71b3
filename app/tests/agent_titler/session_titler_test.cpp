#include <hadrel_device/model_profiles.hpp>
#include <hadrel_lib/agent/titler/session_titler.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_repos/sessions_repo.hpp>
#include <hadrel_util/stderr_line.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <mutex>

#include "../agent_setup/run_setup_fixture.hpp"

namespace hadrel::app::agent_titler {
namespace {

using run_setup_fixture::KeepingSink;

TEST(SessionTitleText, CleansModelAnswers) {
  struct Case {
    std::string answer;
    std::optional<std::string> title;
  };
  const std::vector<Case> cases = {
      {"```json\n{\"title\":\"写周报\"}\n```", "写周报"},
      {"标题：「写周报」", "写周报"},
      {"标题:\"分析销量数据\"", "分析销量数据"},
      {"[\"写周报\"]", std::nullopt},
      {"{\"name\":\"写周报\"}", std::nullopt},
      {"{\"title\":3}", std::nullopt},
      {"  “”「」  ", std::nullopt},
      {"", std::nullopt},
      {"修 React 路由 bug\r\n解释：……", "修 React 路由 bug"},
      {std::string(40, 'a'), std::string(24, 'a')},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六", "一二三四五六七八九十一二三四五六七八九十一二三四"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_model_title(c.answer), c.title) << c.answer;
}

TEST(SessionTitleText, FallsBackToTheQuestion) {
  EXPECT_EQ(fallback_title_from_question(std::string(30, 'x')), std::string(24, 'x') + "…");
  EXPECT_EQ(fallback_title_from_question(std::string(24, 'x')), std::string(24, 'x'));
  EXPECT_EQ(fallback_title_from_question("  写\t\n 周报  "), "写 周报");
  EXPECT_EQ(fallback_title_from_question(" \n\t\u3000"), std::nullopt);
}

device::ModelProfile profile(std::string id, std::string tier, double priority, bool reasoning = false,
                             std::vector<std::string> strengths = {}) {
  device::ModelProfile p;
  p.id = std::move(id);
  p.tier = std::move(tier);
  p.priority = priority;
  p.reasoning = reasoning;
  p.strengths = std::move(strengths);
  return p;
}

TEST(SessionTitleModel, PicksTheFastModel) {
  device::ModelProfiles doc;
  doc.profiles = {profile("a", "fast", 5), profile("b", "fast", 5), profile("c", "premium", 9)};
  // Equal highest priority: the later one.
  EXPECT_EQ(choose_title_model(doc, {"a", "b", "c"}, true), "b");
  // Only available ids count; none available: none.
  EXPECT_EQ(choose_title_model(doc, {"a", "c"}, true), "a");
  EXPECT_EQ(choose_title_model(doc, {}, true), std::nullopt);

  // Reasoning models leave unless nothing else is fast.
  doc.profiles = {profile("r", "fast", 9, true), profile("n", "fast", 1)};
  EXPECT_EQ(choose_title_model(doc, {"r", "n"}, true), "n");
  EXPECT_EQ(choose_title_model(doc, {"r"}, true), "r");

  // The international edition drops auto-biased models unless they are the Auto default.
  doc.profiles = {profile("biased", "fast", 9, false, {"auto_bias"}), profile("plain", "fast", 1)};
  EXPECT_EQ(choose_title_model(doc, {"biased", "plain"}, true), "plain");
  EXPECT_EQ(choose_title_model(doc, {"biased", "plain"}, false), "biased");
  doc.auto_default = "biased";
  EXPECT_EQ(choose_title_model(doc, {"biased", "plain"}, true), "biased");

  // No fast model: helpers by priority, the earlier of equal priorities.
  doc.auto_default.clear();
  doc.profiles = {profile("x", "standard", 3, false, {"intent"}), profile("y", "standard", 3, false, {"file_read"}),
                  profile("z", "premium", 8)};
  EXPECT_EQ(choose_title_model(doc, {"x", "y", "z"}, true), "x");
  EXPECT_EQ(choose_title_model(doc, {"z"}, true), std::nullopt);
}

// A model client that answers from a script and keeps each request.
class ScriptedModel final : public agent_core::LlmModelClient {
 public:
  enum class Mode { answer, fail_invalid, fail_network, hang };
  static llm::LlmCallError error(std::string kind) {
    llm::LlmCallError e;
    e.kind = std::move(kind);
    e.message = "failed";
    return e;
  }
  struct Step {
    Mode mode = Mode::answer;
    std::string text;
  };
  explicit ScriptedModel(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  boost::asio::awaitable<agent_core::ModelCallResult> complete(agent_core::ModelCompletionRequest request,
                                                               llm::LlmEventSink) override {
    Step step;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (!steps_.empty()) {
        step = steps_.front();
        if (steps_.size() > 1) steps_.pop_front();
      }
    }
    if (step.mode == Mode::hang) {
      co_await request.cancel.cancelled();
      co_return std::unexpected(error("cancelled"));
    }
    if (step.mode == Mode::fail_invalid) co_return std::unexpected(error("invalid_input"));
    if (step.mode == Mode::fail_network) co_return std::unexpected(error("network"));
    llm::LlmCompletion completion;
    completion.text = step.text;
    co_return completion;
  }

  std::vector<agent_core::ModelCompletionRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Step> steps_;
  std::vector<agent_core::ModelCompletionRequest> requests_;
};

class FakeGateway final : public TitlerGateway {
 public:
  std::optional<std::vector<std::string>> cached;
  std::vector<std::string> resolved;
  std::optional<std::vector<std::string>> cached_model_ids(std::string_view) override { return cached; }
  std::expected<llm::Provider, std::string> resolve_provider(std::string_view key, const std::string& model) override {
    resolved.push_back(model);
    llm::Provider p;
    p.id = "tolvane-velmora";
    p.api_key = std::string(key);
    p.model = model;
    return p;
  }
};

class SessionTitlerTest : public run_setup_fixture::RunSetupStore {
 protected:
  void SetUp() override {
    RunSetupStore::SetUp();
    if (HasFatalFailure()) return;
    exec("UPDATE sessions SET auto_title_status = 'running' WHERE id = '" + session_ + "'");
  }

  SessionTitlerInput input(std::shared_ptr<ScriptedModel> model, std::string question = "帮我写一份本周的周报") {
    SessionTitlerInput in;
    in.selection.provider_id = "fake";
    in.selection.provider.id = "fake";
    in.selection.model_id = "fake-model";
    in.question = std::move(question);
    in.profile_dir = state_.paths.data_dir;
    in.db_path = path_;
    in.model_client = std::move(model);
    in.session_id = session_;
    in.run_id = "run-t";
    in.sink = sink_;
    in.start_delay = std::chrono::milliseconds(0);
    return in;
  }

  void run(SessionTitlerInput in) { runtime_->block_on(session_titler_task(std::move(in))); }

  std::string column(const std::string& name) {
    auto row = conn().query_row("SELECT " + name + " FROM sessions WHERE id = '" + session_ + "'");
    return row && *row ? (**row).get_string(0).value_or("") : "";
  }
};

TEST_F(SessionTitlerTest, WritesTheModelTitleAndTellsTheShell) {
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Step>{{ScriptedModel::Mode::answer, "标题：「写周报」"}});
  run(input(model));
  EXPECT_EQ(column("title"), "写周报");
  EXPECT_EQ(column("auto_title_status"), "completed");
  auto renamed = sink_->of_type("session_renamed");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].json["title"], "写周报");
  EXPECT_EQ(renamed[0].json["sessionId"], session_);
  EXPECT_EQ(renamed[0].json["runId"], "run-t");

  auto requests = model->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0].role, "system");
  EXPECT_EQ(r.messages[0].content, kTitlerSystemPrompt);
  EXPECT_EQ(kTitlerSystemPrompt.size(), 475u);
  EXPECT_EQ(r.messages[1].content, "用户首问：\n帮我写一份本周的周报");
  EXPECT_TRUE(r.tools.empty());
  ASSERT_TRUE(r.options);
  EXPECT_EQ(*r.options, (nlohmann::json{{"max_tokens", 64}}));  // no reasoning object in this edition
}

TEST_F(SessionTitlerTest, QuestionIsCutTo500Characters) {
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Step>{{ScriptedModel::Mode::answer, "长问题"}});
  std::string question;
  for (int i = 0; i < 600; ++i) question += "问";
  run(input(model, question));
  auto requests = model->requests();
  ASSERT_EQ(requests.size(), 1u);
  std::string expected = "用户首问：\n";
  for (int i = 0; i < 500; ++i) expected += "问";
  EXPECT_EQ(requests[0].messages[1].content, expected);
}

TEST_F(SessionTitlerTest, FailedModelGivesTheFallbackTitle) {
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Step>{{ScriptedModel::Mode::fail_network, ""}});
  run(input(model, "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十"));
  EXPECT_EQ(column("title"), "一二三四五六七八九十一二三四五六七八九十一二三四…");
  EXPECT_EQ(sink_->of_type("session_renamed").size(), 1u);
}

TEST_F(SessionTitlerTest, CancelledRunSkipsTheModel) {
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Step>{{ScriptedModel::Mode::answer, "不该用"}});
  auto in = input(model, "整理会议纪要");
  in.start_delay = std::chrono::hours(1);  // only the cancellation ends the delay
  in.run_cancel.cancel();
  run(std::move(in));
  EXPECT_TRUE(model->requests().empty());
  EXPECT_EQ(column("title"), "整理会议纪要");
  EXPECT_EQ(sink_->of_type("session_renamed").size(), 1u);
}

TEST_F(SessionTitlerTest, LockedSessionKeepsItsTitle) {
  exec("UPDATE sessions SET title = 'mine', title_locked = 1 WHERE id = '" + session_ + "'");
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Step>{{ScriptedModel::Mode::answer, "写周报"}});
  run(input(model));
  EXPECT_EQ(column("title"), "mine");
  EXPECT_TRUE(sink_->of_type("session_renamed").empty());
}

TEST_F(SessionTitlerTest, BlankQuestionWithoutModelTitleFails) {
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Step>{{ScriptedModel::Mode::answer, "[]"}});
  run(input(model, "  \n "));
  EXPECT_EQ(column("auto_title_status"), "failed");
  EXPECT_TRUE(sink_->of_type("session_renamed").empty());
}

TEST_F(SessionTitlerTest, OutsideTheInternationalEditionTheRequestIsBoundedAndRetriedWithoutReasoning) {
  // A rejected parameter: one retry without the reasoning object.
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Step>{
      {ScriptedModel::Mode::fail_invalid, ""}, {ScriptedModel::Mode::answer, "分析销量数据"}});
  auto in = input(model);
  in.intl_edition = false;
  run(std::move(in));
  auto requests = model->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ((*requests[0].options)["reasoning"], (nlohmann::json{{"effort", "none"}}));
  EXPECT_FALSE(requests[1].options->contains("reasoning"));
  EXPECT_EQ(column("title"), "分析销量数据");

  // Another failure is final.
  exec("UPDATE sessions SET auto_title_status = 'running' WHERE id = '" + session_ + "'");
  auto failing = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Step>{{ScriptedModel::Mode::fail_network, ""}});
  auto again = input(failing, "另一个问题");
  again.intl_edition = false;
  run(std::move(again));
  EXPECT_EQ(failing->requests().size(), 1u);

  // A model slower than the bound: the fallback title.
  exec("UPDATE sessions SET auto_title_status = 'running' WHERE id = '" + session_ + "'");
  auto slow = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Step>{{ScriptedModel::Mode::hang, ""}});
  auto bounded = input(slow, "慢模型的问题");
  bounded.intl_edition = false;
  bounded.generation_bound = std::chrono::milliseconds(20);
  run(std::move(bounded));
  EXPECT_EQ(column("title"), "慢模型的问题");
}

TEST_F(SessionTitlerTest, GatewayRunsAskTheCachedFastModel) {
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Step>{{ScriptedModel::Mode::answer, "网关标题"}});
  auto gateway = std::make_shared<FakeGateway>();
  device::ModelProfiles doc;
  doc.profiles = {profile("fast-1", "fast", 2), profile("fast-2", "fast", 7), profile("big", "premium", 9)};
  std::filesystem::create_directories(state_.paths.data_dir);
  {
    std::ofstream out(state_.paths.data_dir / device::kOverrideProfilesFile);
    out << device::model_profiles_to_json(doc).dump();
  }
  auto in = input(model);
  in.selection.provider.id = "tolvane-velmora";
  in.selection.provider.api_key = " gw-key ";
  in.gateway = gateway;
  in.disabled_model_ids = {"fast-2"};

  // No cached list: no request, fallback title.
  run(in);
  EXPECT_TRUE(model->requests().empty());
  EXPECT_EQ(column("title"), "帮我写一份本周的周报");

  exec("UPDATE sessions SET auto_title_status = 'running' WHERE id = '" + session_ + "'");
  gateway->cached = std::vector<std::string>{"auto", "fast-1", "fast-2", "big"};
  run(in);
  ASSERT_EQ(gateway->resolved, (std::vector<std::string>{"fast-1"}));  // fast-2 is disabled
  auto requests = model->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].selection.model_id, "fast-1");
  EXPECT_EQ(column("title"), "网关标题");
}

TEST_F(SessionTitlerTest, StartClaimsOnceAndNeedsASupervisor) {
  exec("UPDATE sessions SET auto_title_status = 'pending' WHERE id = '" + session_ + "'");
  repos::MessageRecord message;
  message.id = "m1";
  message.session_id = session_;
  message.role = "user";
  message.content = "  ";
  ASSERT_TRUE(repos::insert_message_row(conn(), message));
  message.id = "m2";
  message.content = "第一个问题";
  message.created_at = 5;
  ASSERT_TRUE(repos::insert_message_row(conn(), message));

  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Step>{{ScriptedModel::Mode::answer, "x"}});
  int made = 0;
  auto make = [&] {
    ++made;
    return input(model, "ignored");
  };
  // No supervisor: the title fails at once.
  claim_and_start_session_titler(conn(), session_, std::nullopt, make);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(column("auto_title_status"), "failed");
  // Already claimed: nothing more.
  claim_and_start_session_titler(conn(), session_, std::nullopt, make);
  EXPECT_EQ(made, 1);

  // A locked session is never claimed.
  exec("UPDATE sessions SET auto_title_status = 'pending', title_locked = 1 WHERE id = '" + session_ + "'");
  claim_and_start_session_titler(conn(), session_, std::nullopt, make);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(column("auto_title_status"), "pending");
}

TEST(SessionTitleQuestion, FirstUserAuthoredTextCounts) {
  std::vector<repos::MessageRecord> messages(3);
  messages[0].role = "assistant";
  messages[0].content = "hi";
  messages[1].role = "user";
  messages[1].content = " \n";
  messages[2].role = "user";
  messages[2].content = "问题";
  EXPECT_EQ(first_question(messages), "问题");
  messages.pop_back();
  EXPECT_EQ(first_question(messages), std::nullopt);
}

}  // namespace
}  // namespace hadrel::app::agent_titler

namespace hadrel::app::agent_titler {
namespace {

TEST_F(SessionTitlerTest, TheSupervisorRunsTheTitlerTask) {
  exec("UPDATE sessions SET auto_title_status = 'pending' WHERE id = '" + session_ + "'");
  repos::MessageRecord message;
  message.id = "m1";
  message.session_id = session_;
  message.role = "user";
  message.content = "写周报";
  ASSERT_TRUE(repos::insert_message_row(conn(), message));
  // Model title and fallback agree, so the outcome does not depend on when shutdown cancels the task.
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Step>{{ScriptedModel::Mode::answer, "写周报"}});
  auto spawner = util::TaskSpawner::create_on(runtime_->executor());
  claim_and_start_session_titler(conn(), session_, spawner, [&] { return input(model, "ignored"); });
  auto report = runtime_->block_on(spawner.shutdown(std::chrono::seconds(10)));
  EXPECT_EQ(report.accepted, 1u);
  EXPECT_EQ(report.panicked, 0u);
  EXPECT_EQ(column("title"), "写周报");
  EXPECT_EQ(column("auto_title_status"), "completed");

  // A supervisor that no longer takes tasks: the title fails at once.
  exec("UPDATE sessions SET auto_title_status = 'pending' WHERE id = '" + session_ + "'");
  claim_and_start_session_titler(conn(), session_, spawner, [&] { return input(model, "ignored"); });
  EXPECT_EQ(column("auto_title_status"), "failed");
}

}  // namespace
}  // namespace hadrel::app::agent_titler
