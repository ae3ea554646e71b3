#include <hadrel_lib/agent/korrin/decision_start.hpp>

#include <hadrel_lib/agent/run/params.hpp>
#include <hadrel_lib/agent/setup/model_resolution.hpp>
#include <hadrel_lib/agent/setup/run_assembly.hpp>
#include <hadrel_repos/message_record.hpp>
#include <hadrel_util/ids.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "../../agent_run/agent_run_fakes.hpp"

namespace hadrel::app::agent_korrin {
namespace {

using agent_run::agent_run_fakes::FakeTool;

// Answers every POST with the scripted body and keeps what it was sent.
class ScriptedHttp final : public KorrinHttp {
 public:
  boost::asio::awaitable<std::expected<KorrinHttpReply, KorrinError>> post(KorrinHttpRequest request) override {
    sent.push_back(std::move(request));
    co_return KorrinHttpReply{200, std::nullopt, body};
  }
  std::vector<KorrinHttpRequest> sent;
  std::string body;
};

struct StartFixture {
  agent_run::RunParams run;
  agent_setup::RunAssembly assembly;
  std::vector<repos::MessageRecord> messages;
  std::vector<agent_core::ModelSelection> candidates;
  std::shared_ptr<ScriptedHttp> http = std::make_shared<ScriptedHttp>();

  StartFixture() {
    run.run_id = "run-" + util::generate_nanoid(util::kNanoidAlphabet, 10);
    run.mode = "work";
    auto details = std::make_shared<agent_setup::RunModelDetails>();
    details->auto_chosen = "big";
    details->auto_secondary = "small";
    run.model_details = details;
    assembly.korrin.switches.selection = true;
    types::KorrinSettings settings = types::default_korrin_settings();
    settings.base_url = "https://korrin.test";
    settings.api_key = "secret-key";
    assembly.korrin_settings = settings;
    assembly.tools = {FakeTool::make("read_file"), FakeTool::make("write_file")};
    repos::MessageRecord question;
    question.role = "user";
    question.source = "local";
    question.content = "fix the login bug";
    messages.push_back(question);
    agent_core::ModelSelection primary;
    primary.model_id = "big";
    candidates.push_back(primary);
  }
  DecisionPorts ports() {
    DecisionPorts p;
    p.http = http;
    p.env = KorrinClientEnvironment{};
    return p;
  }
};

TEST(DecisionStartRun, AnAutomaticRunAsksAboutTheTierAndTheTools) {
  StartFixture f;
  f.http->body = R"({"answers":{"model":{"choice":"r1","probability":0.9},"tool":{"choice":"read_file","probability":0.7}},"model":"k"})";
  boost::asio::io_context io;
  auto spawner = util::TaskSpawner::create_on(io.get_executor());
  EXPECT_EQ(start_run_decision(f.run, f.assembly, f.messages, f.candidates, spawner, f.ports()), DecisionStart::scheduled);
  io.run();
  ASSERT_EQ(f.http->sent.size(), 1u);
  EXPECT_EQ(f.http->sent[0].url, "https://korrin.test/v1/korrin");
  auto body = nlohmann::json::parse(f.http->sent[0].body);
  EXPECT_EQ(body["state"]["task"], "fix the login bug");
  EXPECT_TRUE(body["questions"].contains("model"));
  EXPECT_EQ(body["questions"]["tool"]["criteria"].size(), 2u);
  EXPECT_EQ(body["model"], types::kDefaultKorrinModel);
  // The key goes only into its header.
  EXPECT_EQ(f.http->sent[0].body.find("secret-key"), std::string::npos);

  ASSERT_TRUE(decision_take(f.run.run_id));
  auto record = read_run_decision(f.run.run_id);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->route, TierRoute::FastNow);
  EXPECT_EQ(record->strong_model, "big");
  EXPECT_EQ(record->regular_model, "small");
  EXPECT_EQ(record->suggestions.size(), 1u);
}

TEST(DecisionStartRun, AModelThePersonChoseIsNotQuestioned) {
  StartFixture f;
  f.run.model_details = std::make_shared<agent_setup::RunModelDetails>();
  f.http->body = R"({"answers":{"tool":{"choice":"read_file","probability":0.7}}})";
  boost::asio::io_context io;
  auto spawner = util::TaskSpawner::create_on(io.get_executor());
  start_run_decision(f.run, f.assembly, f.messages, f.candidates, spawner, f.ports());
  io.run();
  ASSERT_EQ(f.http->sent.size(), 1u);
  EXPECT_FALSE(nlohmann::json::parse(f.http->sent[0].body)["questions"].contains("model"));
}

TEST(DecisionStartRun, NoSettingsOrTheRetiredHostMeansNoDecision) {
  StartFixture f;
  f.assembly.korrin_settings.reset();
  EXPECT_EQ(start_run_decision(f.run, f.assembly, f.messages, f.candidates, std::nullopt, f.ports()), DecisionStart::off);
  for (std::string url : {"http://10.86.103.21:8080/v1", ""}) {
    types::KorrinSettings settings = types::default_korrin_settings();
    settings.base_url = url;
    f.assembly.korrin_settings = settings;
    EXPECT_EQ(start_run_decision(f.run, f.assembly, f.messages, f.candidates, std::nullopt, f.ports()), DecisionStart::off)
        << url;
  }
  EXPECT_TRUE(f.http->sent.empty());
}

}  // namespace
}  // namespace hadrel::app::agent_korrin
