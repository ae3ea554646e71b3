// Agent runs over stdio against the loopback fake provider, for each wire format.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include <hadrel_db/connection.hpp>

#include <fake_llm_server.hpp>
#include <fake_llm_wires.hpp>

#include "agent_run_driver.hpp"

namespace tolvane::e2e {
namespace {

namespace fake_llm = tolvane::testing::fake_llm;
using fake_llm::Wire;
using nlohmann::json;

class AgentRuns : public AgentRunTest {
 protected:
  void SetUp() override {
    start();
    session_ = create_session();
    ASSERT_FALSE(session_.empty());
  }

  // The run ledger and journal are written under this profile.
  void use_ledger_profile() {
    auto conn = hadrel::db::open_db_connection(data_dir_.path() + "/db/hadrel.sqlite");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute(
        R"(INSERT OR REPLACE INTO settings (key, value) VALUES ('system', '{"orchestrationProfile":"ledger-shadow"}'))"));
  }

  void use_provider(Wire wire) { save_default_provider(server_.url(fake_llm::wire_base(wire)), fake_llm::wire_style(wire)); }

  json context(const std::string& run_id) {
    // The settings command that names the default provider is not in this build: the run names it.
    return {{"sessionId", session_}, {"runId", run_id}, {"modelSelection", {{"providerId", "fake"}, {"modelId", "fake-model"}}}};
  }

  // True when the run ended because this build has no turn loop yet.
  static bool turn_loop_missing(const std::vector<json>& events) {
    for (const auto& e : events) {
      const auto& p = e["params"]["payload"];
      if (p.value("type", "") == "error" && p.value("code", "") == "NOT_AVAILABLE_IN_BUILD") return true;
    }
    return false;
  }

  static std::optional<json> payload_of(const std::vector<json>& events, const std::string& type) {
    for (const auto& e : events) {
      if (agent_event_type(e) == type) return e["params"]["payload"];
    }
    return std::nullopt;
  }

  // The bodies of the requests the fake received on the wire's path, in order.
  std::vector<std::string> requests_on(Wire wire) const {
    std::vector<std::string> bodies;
    for (const auto& r : server_.requests()) {
      if (r.path == fake_llm::wire_path(wire)) bodies.push_back(r.body);
    }
    return bodies;
  }

  fake_llm::FakeLlmServer server_;
  std::string session_;
};

struct Refusal {
  std::string name;
  json context;  // "$session" is replaced with the session id
  int code;
  std::string message;
};

TEST_F(AgentRuns, RefusalsOfAgentRunCarryTheirCodesAndTexts) {
  const std::vector<Refusal> cases = {
      {"context not an object", json::array(), -32602, "context.sessionId is required by the production backend"},
      {"blank session", {{"sessionId", "   "}}, -32602, "context.sessionId is required by the production backend"},
      {"mode with a space", {{"sessionId", "$session"}, {"mode", " plan"}}, -32602,
       "context.mode must be execute|plan|resume"},
      {"handoff id with a slash", {{"sessionId", "$session"}, {"workHandoffOperationId", "a/b"}}, -32602,
       "invalid work handoff operation ID"},
      {"handoff id too long", {{"sessionId", "$session"}, {"workHandoffOperationId", std::string(129, 'a')}}, -32602,
       "invalid work handoff operation ID"},
      {"handoff without a run id",
       {{"sessionId", "$session"}, {"workHandoffOperationId", "op-1"}, {"idempotencyKey", "op-1"}}, -32602,
       "invalid work handoff run identity"},
      {"continuation version 2",
       {{"sessionId", "$session"}, {"runId", "r"}, {"ownedWorkHandoffContinuationVersion", 2}, {"idempotencyKey", "k"}},
       -32602, "invalid owned handoff follow-up"},
      {"continuation as a float",
       {{"sessionId", "$session"}, {"runId", "r"}, {"ownedWorkHandoffContinuationVersion", 1.0}, {"idempotencyKey", "k"}},
       -32602, "invalid owned handoff follow-up"},
      {"bad model selection", {{"sessionId", "$session"}, {"modelSelection", 5}}, -32602, "invalid context.modelSelection: "},
  };
  for (auto c : cases) {
    if (c.context.is_object() && c.context.value("sessionId", "") == "$session") c.context["sessionId"] = session_;
    const auto answer = start_run("goal", c.context);
    ASSERT_TRUE(answer.contains("error")) << c.name << ": " << answer.dump();
    EXPECT_EQ(answer["error"]["code"], c.code) << c.name;
    EXPECT_EQ(answer["error"]["message"].get<std::string>().rfind(c.message, 0), 0u)
        << c.name << ": " << answer["error"]["message"];
    EXPECT_FALSE(answer["error"].contains("data")) << c.name;
  }
  const auto blank_goal = start_run("  ", {{"sessionId", session_}});
  EXPECT_EQ(blank_goal["error"]["message"], "goal must not be empty");
  EXPECT_EQ(blank_goal["error"]["code"], -32602);
}

TEST_F(AgentRuns, ControlWithoutRunsAnswersTheSelectionErrors) {
  const auto pause = request("agent.pause", json::object());
  EXPECT_EQ(pause["error"]["code"], -32002);
  EXPECT_EQ(pause["error"]["message"], "no running agent to pause");
  const auto resume = request("agent.resume", json::object());
  EXPECT_EQ(resume["error"]["code"], -32003);
  EXPECT_EQ(resume["error"]["message"], "agent is not paused");
  const auto stop = request("agent.stop", json::object());
  EXPECT_EQ(stop["error"]["code"], -32602);
  EXPECT_EQ(stop["error"]["message"], "runId is required when no RPC run is active");
  EXPECT_EQ(request("agent.pause", {{"runId", "nobody"}})["error"]["message"], "no running agent to pause");
  EXPECT_EQ(request("agent.resume", {{"runId", "nobody"}})["error"]["message"], "agent is not paused");
  // Any run id can be stopped.
  EXPECT_EQ(result_of("agent.stop", {{"runId", "nobody"}}), json({{"status", "stopped"}}));
  EXPECT_TRUE(result_of("run.get", {{"runId", "nobody"}}).is_null());
  EXPECT_EQ(result_of("run.events", {{"runId", "nobody"}}), json::array());
}

// Whatever a run ends with, run.get and run.events read back what its ledger and journal hold.
TEST_F(AgentRuns, TheRunLedgerAndJournalAreReadBack) {
  use_ledger_profile();
  server_.script(fake_llm::wire_path(Wire::chat), {fake_llm::wire_text_reply(Wire::chat, {"ok"})});
  use_provider(Wire::chat);
  ASSERT_EQ(start_run("read back", context("read-1"))["result"], json({{"runId", "read-1"}}));
  const auto events = collect_until_done("read-1");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(agent_event_type(events.back()), "done");
  const auto run = result_of("run.get", {{"runId", "read-1"}});
  EXPECT_EQ(run["runId"], "read-1");
  EXPECT_EQ(run["sessionId"], session_);
  EXPECT_EQ(run["source"], "local");
  EXPECT_EQ(run["mode"], "execute");
  EXPECT_NE(run["finishedAt"], nullptr) << run.dump();
  const auto journal = result_of("run.events", {{"runId", "read-1"}});
  ASSERT_GE(journal.size(), 2u) << journal.dump();
  for (const auto& entry : journal) {
    EXPECT_EQ(entry["runId"], "read-1");
    EXPECT_EQ(entry["sessionId"], session_);
    EXPECT_TRUE(entry.contains("payload") && entry.contains("journalId") && entry.contains("eventType"));
  }
  EXPECT_EQ(result_of("run.events", {{"sessionId", session_}, {"limit", 0}}).size(), 1u);
  const auto after = result_of("run.events", {{"runId", "read-1"}, {"afterCursor", journal.front()["journalId"]}});
  EXPECT_EQ(after.size() + 1, journal.size());
  EXPECT_EQ(result_of("run.events", {{"sessionId", "another"}}), json::array());
  // The ended run left the stdio registry: the same id may run again.
  // It leaves the registry when its end is complete, a moment after `done`; a
  // stop meanwhile finds it ended and removes it, so the next one finds no run.
  auto stop = request("agent.stop", json::object());
  if (stop.contains("result")) stop = request("agent.stop", json::object());
  EXPECT_EQ(stop["error"]["message"], "runId is required when no RPC run is active");
  expect_no_key_leak(events);
}

// A plain text answer: events in order, the run row, the journal replay and the stored messages.
TEST_F(AgentRuns, APlainTextAnswerOnEachWire) {
  use_ledger_profile();
  for (Wire wire : fake_llm::all_wires()) {
    SCOPED_TRACE(fake_llm::wire_style(wire));
    server_.script(fake_llm::wire_path(wire), {fake_llm::wire_text_reply(wire, {"Hel", "lo"})});
    use_provider(wire);
    const std::string run_id = "plain-" + fake_llm::wire_style(wire);
    const auto started = start_run("say hello", context(run_id));
    ASSERT_EQ(started["result"], json({{"runId", run_id}})) << started.dump();
    const auto events = collect_until_done(run_id);
    expect_no_key_leak(events);
    if (turn_loop_missing(events)) GTEST_SKIP() << "the turn loop is not in this build";
    const auto types = types_of(events);
    const auto at = [&](const std::string& t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
    ASSERT_LT(at("run_started"), static_cast<long>(types.size()));
    EXPECT_LT(at("run_started"), at("done"));
    EXPECT_EQ(types.back(), "done");
    EXPECT_EQ(payload_of(events, "error"), std::nullopt);

    const auto run = result_of("run.get", {{"runId", run_id}});
    EXPECT_EQ(run["status"], "succeeded") << run.dump();
    EXPECT_EQ(run["sessionId"], session_);
    const auto journal = result_of("run.events", {{"runId", run_id}});
    ASSERT_TRUE(journal.is_array());
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back()["runId"], run_id);
    const auto page = result_of("run.events", {{"sessionId", session_}, {"limit", 1}});
    EXPECT_EQ(page.size(), 1u);
    const auto after = result_of("run.events", {{"runId", run_id}, {"afterCursor", journal.front()["journalId"]}});
    EXPECT_EQ(after.size() + 1, journal.size());

    const auto messages = result_of("session.messages", {{"sessionId", session_}});
    const std::string dumped = messages.dump();
    EXPECT_NE(dumped.find("Hello"), std::string::npos) << dumped;
    EXPECT_NE(dumped.find("say hello"), std::string::npos) << dumped;
  }
}

// A tool result goes back to the model: the run samples again after `think`
// and ends when the model calls `finish`, without asking for approval.
TEST_F(AgentRuns, ThinkThenFinishOnEachWire) {
  use_ledger_profile();
  for (Wire wire : fake_llm::all_wires()) {
    SCOPED_TRACE(fake_llm::wire_style(wire));
    session_ = create_session();  // each wire's run starts from an empty conversation
    server_.script(fake_llm::wire_path(wire),
                   {fake_llm::wire_tool_call_reply(wire, "call_t", "think", {{"thought", "plan the answer"}}),
                    fake_llm::wire_tool_call_reply(wire, "call_f", "finish", {{"summary", "all done"}})});
    use_provider(wire);
    const auto before = requests_on(wire);
    const std::string run_id = "think-" + fake_llm::wire_style(wire);
    ASSERT_TRUE(start_run("think first", context(run_id)).contains("result"));
    const auto events = collect_until_done(run_id);
    expect_no_key_leak(events);
    EXPECT_EQ(payload_of(events, "error"), std::nullopt);
    EXPECT_EQ(payload_of(events, "permission_request"), std::nullopt);
    const auto types = types_of(events);
    EXPECT_EQ(std::count(types.begin(), types.end(), "tool_result"), 2);
    const bool turn_complete = std::any_of(events.begin(), events.end(), [](const json& e) {
      const auto& p = e["params"]["payload"];
      return p.value("phase", "") == "turn_complete" && p.value("detail", "") == "optional_finish";
    });
    EXPECT_TRUE(turn_complete);
    EXPECT_EQ(result_of("run.get", {{"runId", run_id}})["status"], "succeeded");

    // Two requests; the second carries the think call and its result.
    const auto bodies = requests_on(wire);
    ASSERT_EQ(bodies.size(), before.size() + 2);
    const std::string second = bodies.back();
    EXPECT_NE(second.find("call_t"), std::string::npos) << second;
    EXPECT_NE(second.find("plan the answer"), std::string::npos) << second;
    EXPECT_EQ(bodies[before.size()].find("call_t"), std::string::npos);
    // Each request carries the assembled context: the permission and sandbox
    // facts and the situation block with the user's wording.
    for (std::size_t i = before.size(); i < bodies.size(); ++i) {
      const std::string body = json::parse(bodies[i]).dump();
      EXPECT_NE(body.find("标准权限："), std::string::npos) << body;
      EXPECT_NE(body.find("沙箱档：workspace（"), std::string::npos) << body;
      EXPECT_NE(body.find("<situation>"), std::string::npos) << body;
      EXPECT_NE(body.find("1. think first"), std::string::npos) << body;
    }
  }
}

// Holds the fake's first reply of a run at its first chunk until the test lets
// it go, and notes a request that came while the run was to be paused.
struct HeldReply {
  std::promise<void> arrived;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> resumed{false};
  std::atomic<bool> sampled_while_paused{false};
};

// A think call held at its first chunk, then a text answer that records whether it came before the resume.
std::vector<fake_llm::FakeReply> held_think_then_text(const std::shared_ptr<HeldReply>& held) {
  auto think = fake_llm::wire_tool_call_reply(Wire::chat, "call_p", "think", {{"thought", "wait for me"}});
  think.before_chunk_write = [held](std::size_t i) {
    if (i != 0) return;
    held->arrived.set_value();
    held->released.wait_for(std::chrono::seconds(20));
  };
  auto text = fake_llm::wire_text_reply(Wire::chat, {"after the pause"});
  text.before_chunk_write = [held](std::size_t i) {
    if (i == 0 && !held->resumed.load()) held->sampled_while_paused = true;
  };
  return {std::move(think), std::move(text)};
}

// The pause gate sits before any wire is spoken, so one wire shows it.
TEST_F(AgentRuns, APausedRunMakesNoRequestUntilResumedAndAStopEndsIt) {
  use_ledger_profile();
  use_provider(Wire::chat);
  for (const bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "resumed" : "stopped");
    auto held = std::make_shared<HeldReply>();
    server_.script(fake_llm::wire_path(Wire::chat), held_think_then_text(held));
    const auto before = requests_on(Wire::chat).size();
    const std::string run_id = resume ? "pause-resume" : "pause-stop";
    ASSERT_TRUE(start_run("pause me", context(run_id)).contains("result"));
    ASSERT_EQ(held->arrived.get_future().wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(result_of("agent.pause", {{"runId", run_id}}), json({{"status", "paused"}}));
    held->release.set_value();
    // The think call runs; the next request waits at the pause gate.
    ASSERT_TRUE(wait_for_event(run_id, {"tool_result"}));
    EXPECT_EQ(requests_on(Wire::chat).size(), before + 1);
    if (resume) {
      held->resumed = true;
      EXPECT_EQ(result_of("agent.resume", {{"runId", run_id}}), json({{"status", "running"}}));
    } else {
      EXPECT_EQ(result_of("agent.stop", {{"runId", run_id}}), json({{"status", "stopped"}}));
    }
    const auto events = collect_until_done(run_id);
    const auto done = payload_of(events, "done");
    ASSERT_NE(done, std::nullopt);
    EXPECT_FALSE(held->sampled_while_paused.load());
    EXPECT_EQ(payload_of(events, "error"), std::nullopt);
    if (resume) {
      EXPECT_EQ(requests_on(Wire::chat).size(), before + 2);
      EXPECT_EQ(result_of("run.get", {{"runId", run_id}})["status"], "succeeded");
      // Past the gate the request announces itself: its context usage, then its phase.
      const auto usage = payload_of(events, "context_usage");
      ASSERT_NE(usage, std::nullopt);
      EXPECT_GT((*usage)["snapshot"]["usedTokens"].get<std::uint64_t>(), 0u) << usage->dump();
      const auto types = types_of(events);
      EXPECT_NE(std::find(types.begin(), types.end(), "run_phase"), types.end());
      auto conn = hadrel::db::open_db_connection(data_dir_.path() + "/db/hadrel.sqlite");
      ASSERT_TRUE(conn);
      auto row = conn->query_row("SELECT run_id FROM session_context_usage WHERE session_id = '" + session_ + "'");
      ASSERT_TRUE(row && *row);
      EXPECT_EQ((*row)->get_string(0).value_or(""), run_id);
    } else {
      EXPECT_EQ((*done)["cancelReason"], "userRequested") << done->dump();
      EXPECT_EQ(requests_on(Wire::chat).size(), before + 1);
    }
  }
}

// A request too large for the model is retried with a compaction note, twice
// a run; the third overflow ends the run with the overflow's code.
TEST_F(AgentRuns, AContextOverflowIsRetriedTwiceThenEndsTheRun) {
  use_ledger_profile();
  use_provider(Wire::chat);
  const auto overflow = [] { return fake_llm::http_error_reply(413, "request too large for this model"); };
  server_.script(fake_llm::wire_path(Wire::chat), {overflow(), fake_llm::wire_text_reply(Wire::chat, {"fits now"})});
  ASSERT_TRUE(start_run("a long task", context("overflow-once")).contains("result"));
  const auto recovered = collect_until_done("overflow-once");
  EXPECT_EQ(payload_of(recovered, "error"), std::nullopt);
  EXPECT_EQ(result_of("run.get", {{"runId", "overflow-once"}})["status"], "succeeded");
  const auto bodies = requests_on(Wire::chat);
  ASSERT_EQ(bodies.size(), 2u);
  // The retry carries the compaction note.
  EXPECT_NE(bodies[1].find("上下文已压缩。若还有下一步请继续；否则给出当前结论。"), std::string::npos);

  server_.script(fake_llm::wire_path(Wire::chat), {overflow(), overflow(), overflow()});
  ASSERT_TRUE(start_run("a longer task", context("overflow-thrice")).contains("result"));
  const auto failed = collect_until_done("overflow-thrice");
  const auto error = payload_of(failed, "error");
  ASSERT_NE(error, std::nullopt);
  EXPECT_EQ((*error)["code"], "PROVIDER_HTTP_4XX") << error->dump();
  EXPECT_EQ((*error)["message"].get<std::string>().rfind("模型调用失败: ", 0), 0u) << error->dump();
  EXPECT_EQ(requests_on(Wire::chat).size(), 5u);
}

// A run whose settings allow two sampling steps: the third step ends the run
// before its request, with the limit's text, and the model is asked twice.
class AgentRunsWithLimits : public AgentRuns {
 protected:
  void SetUp() override {
    start({{"HADREL_RUN_MAX_TURNS", "2"}});
    session_ = create_session();
    ASSERT_FALSE(session_.empty());
  }
};

TEST_F(AgentRunsWithLimits, ARunThatCrossesItsTurnLimitEndsWithTheLimitText) {
  use_ledger_profile();
  use_provider(Wire::chat);
  server_.script(fake_llm::wire_path(Wire::chat),
                 {fake_llm::wire_tool_call_reply(Wire::chat, "call_1", "think", {{"thought", "one"}}),
                  fake_llm::wire_tool_call_reply(Wire::chat, "call_2", "think", {{"thought", "two"}}),
                  fake_llm::wire_text_reply(Wire::chat, {"never asked"})});
  ASSERT_TRUE(start_run("keep thinking", context("budget-turns")).contains("result"));
  const auto events = collect_until_done("budget-turns");
  const auto error = payload_of(events, "error");
  ASSERT_NE(error, std::nullopt) << types_of(events).size();
  EXPECT_EQ((*error)["code"], "INTERNAL") << error->dump();
  EXPECT_EQ((*error)["message"], "已达运行上限（已达最大轮次上限）。") << error->dump();
  EXPECT_EQ(requests_on(Wire::chat).size(), 2u);
  EXPECT_EQ(result_of("run.get", {{"runId", "budget-turns"}})["status"], "failed");
}

// The file a run wrote under the data directory (its workspace lives there), or "" when none.
std::string written_file(const std::string& root, const std::string& name) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().filename() == name) {
      std::ifstream in(entry.path());
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
  }
  return "";
}

// Under "restricted" a write_file call waits for the user: approved, the file
// is written and the run finishes; denied, nothing is written, the tool result
// says so and the run goes on to its answer.
TEST_F(AgentRuns, ARestrictedWriteIsApprovedOrDeniedOnEachWire) {
  use_ledger_profile();
  for (Wire wire : fake_llm::all_wires()) {
    for (const bool approve : {true, false}) {
      const std::string label = fake_llm::wire_style(wire) + (approve ? "-approved" : "-denied");
      SCOPED_TRACE(label);
      const std::string file = label + ".txt";
      server_.script(fake_llm::wire_path(wire),
                     {fake_llm::wire_tool_call_reply(wire, "call_w", "write_file",
                                                     {{"path", "outputs/" + file}, {"content", "written " + label}}),
                      fake_llm::wire_text_reply(wire, {approve ? "Saved." : "Not saved."})});
      use_provider(wire);
      json run_context = context("write-" + label);
      run_context["permissionMode"] = "restricted";
      ASSERT_TRUE(start_run("save a note", run_context).contains("result"));
      const auto asked = wait_for_event("write-" + label, {"permission_request", "done"});
      ASSERT_TRUE(asked);
      ASSERT_EQ(agent_event_type(*asked), "permission_request") << asked->dump();
      const auto& request_payload = (*asked)["params"]["payload"];
      EXPECT_EQ(request_payload["tool"], "write_file");
      EXPECT_EQ(result_of("approval.resolve", {{"requestId", request_payload["requestId"]}, {"approved", approve}}),
                json({{"resolved", true}}));
      const auto events = collect_until_done("write-" + label);
      expect_no_key_leak(events);
      EXPECT_EQ(payload_of(events, "error"), std::nullopt);
      const auto result = payload_of(events, "tool_result");
      ASSERT_NE(result, std::nullopt);
      EXPECT_EQ((*result)["isError"], !approve) << result->dump();
      if (approve) {
        EXPECT_EQ(written_file(data_dir_.path(), file), "written " + label);
      } else {
        EXPECT_EQ(written_file(data_dir_.path(), file), "");
        EXPECT_NE((*result)["result"].get<std::string>().find("拒绝"), std::string::npos) << result->dump();
      }
      EXPECT_EQ(result_of("run.get", {{"runId", "write-" + label}})["status"], "succeeded");
      const std::string answer = json(events).dump();
      EXPECT_NE(answer.find(approve ? "Saved." : "Not saved."), std::string::npos);
    }
  }
}

// A file the run writes is verified at the end of its turn, stored as an
// artifact revision and reported once as delivered, in the journal and to the shell.
TEST_F(AgentRuns, AWrittenFileIsDeliveredOnceAtTheEndOfTheTurn) {
  use_ledger_profile();
  use_provider(Wire::chat);
  server_.script(fake_llm::wire_path(Wire::chat),
                 {fake_llm::wire_tool_call_reply(Wire::chat, "call_w", "write_file",
                                                 {{"path", "outputs/report.md"}, {"content", "# report"}}),
                  fake_llm::wire_text_reply(Wire::chat, {"Written."})});
  ASSERT_TRUE(start_run("write the report", context("deliver-1")).contains("result"));
  const auto events = collect_until_done("deliver-1");
  EXPECT_EQ(payload_of(events, "error"), std::nullopt);
  const auto delivered = payload_of(events, "artifact_delivered");
  ASSERT_NE(delivered, std::nullopt) << json(types_of(events)).dump();
  EXPECT_TRUE((*delivered)["path"].get<std::string>().ends_with("/outputs/report.md")) << delivered->dump();
  EXPECT_EQ((*delivered)["sizeBytes"], 8);
  EXPECT_EQ((*delivered)["revision"], 1);
  EXPECT_EQ((*delivered)["contentSha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(result_of("run.get", {{"runId", "deliver-1"}})["status"], "succeeded");

  auto conn = hadrel::db::open_db_connection(data_dir_.path() + "/db/hadrel.sqlite");
  ASSERT_TRUE(conn);
  auto journal = conn->query_rows(
      "SELECT payload_json FROM run_events WHERE run_id = 'deliver-1' AND event_type = 'artifact.delivered'");
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->size(), 1u);
  const json entry = json::parse(journal->at(0).get_string(0).value_or("{}"));
  EXPECT_EQ(entry["artifactId"], (*delivered)["artifactId"]);
  auto rows = conn->query_rows("SELECT title FROM artifacts WHERE run_id = 'deliver-1'");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).get_string(0).value_or(""), "report.md");
}

TEST_F(AgentRuns, ServerErrorsAreRetriedThenRecoverOrExhaust) {
  use_ledger_profile();
  for (Wire wire : fake_llm::all_wires()) {
    SCOPED_TRACE(fake_llm::wire_style(wire));
    use_provider(wire);
    server_.script(fake_llm::wire_path(wire), {fake_llm::http_error_reply(429, "slow down", "rate_limit_error"),
                                               fake_llm::http_error_reply(500, "boom"),
                                               fake_llm::wire_text_reply(wire, {"recovered"})});
    const std::string ok_id = "retry-ok-" + fake_llm::wire_style(wire);
    ASSERT_TRUE(start_run("retry", context(ok_id)).contains("result"));
    const auto recovered = collect_until_done(ok_id);
    expect_no_key_leak(recovered);
    if (turn_loop_missing(recovered)) GTEST_SKIP() << "the turn loop is not in this build";
    EXPECT_NE(payload_of(recovered, "retrying"), std::nullopt);
    EXPECT_EQ(result_of("run.get", {{"runId", ok_id}})["status"], "succeeded");

    server_.script(fake_llm::wire_path(wire), {fake_llm::http_error_reply(500, "always down")});
    const std::string bad_id = "retry-bad-" + fake_llm::wire_style(wire);
    ASSERT_TRUE(start_run("retry", context(bad_id)).contains("result"));
    const auto exhausted = collect_until_done(bad_id);
    const auto error = payload_of(exhausted, "error");
    ASSERT_NE(error, std::nullopt);
    const auto run = result_of("run.get", {{"runId", bad_id}});
    EXPECT_EQ(run["status"], "failed");
    EXPECT_EQ(run["errorCode"], (*error)["code"]);
  }
}

// The fake holds the stream open after its first text, which still reaches
// the shell; agent.stop ends the run, and no further request is made.
TEST_F(AgentRuns, AStalledStreamIsStoppedOnEachWire) {
  for (Wire wire : fake_llm::all_wires()) {
    SCOPED_TRACE(fake_llm::wire_style(wire));
    use_provider(wire);
    server_.script(fake_llm::wire_path(wire), {fake_llm::wire_stalled_reply(wire, {"partial"})});
    const std::string run_id = "stall-" + fake_llm::wire_style(wire);
    ASSERT_TRUE(start_run("stall", context(run_id)).contains("result"));
    // The first text has arrived: the stream is held open now.
    const auto first = wait_for_event(run_id, {"message_delta", "done"});
    ASSERT_TRUE(first);
    if (agent_event_type(*first) == "done") GTEST_SKIP() << "the turn loop is not in this build";
    const auto requests_before = server_.requests().size();
    EXPECT_EQ(result_of("agent.stop", {{"runId", run_id}}), json({{"status", "stopped"}}));
    const auto events = collect_until_done(run_id);
    expect_no_key_leak(events);
    const auto done = payload_of(events, "done");
    ASSERT_NE(done, std::nullopt);
    EXPECT_EQ((*done)["cancelReason"], "userRequested") << done->dump();
    EXPECT_EQ(server_.requests().size(), requests_before);
    // The stopped run no longer counts as active.
    EXPECT_EQ(request("agent.stop", json::object())["error"]["message"], "runId is required when no RPC run is active");
  }
}

// Input queued with the run input queue commands while a run answers is drained
// at the end of its turn and continues the run with another model request.
TEST_F(AgentRuns, SteerInputQueuedDuringARunContinuesIt) {
  use_ledger_profile();
  use_provider(Wire::chat);
  auto held = std::make_shared<HeldReply>();
  auto first = fake_llm::wire_text_reply(Wire::chat, {"first answer"});
  first.before_chunk_write = [held](std::size_t i) {
    if (i != 0) return;
    held->arrived.set_value();
    held->released.wait_for(std::chrono::seconds(20));
  };
  std::vector<fake_llm::FakeReply> replies;
  replies.push_back(std::move(first));
  replies.push_back(fake_llm::wire_text_reply(Wire::chat, {"second answer"}));
  server_.script(fake_llm::wire_path(Wire::chat), std::move(replies));
  const std::string run_id = "steer-continues";
  ASSERT_TRUE(start_run("answer me", context(run_id)).contains("result"));
  ASSERT_EQ(held->arrived.get_future().wait_for(kWait), std::future_status::ready);
  const auto queued = result_of("command.invoke", {{"command", "enqueue_run_input"},
                                                   {"args",
                                                    {{"sessionId", session_},
                                                     {"runId", run_id},
                                                     {"mode", "steer"},
                                                     {"text", "also mention the weather"}}}});
  ASSERT_TRUE(queued.is_object()) << queued.dump();
  held->release.set_value();

  const auto events = collect_until_done(run_id);
  EXPECT_EQ(payload_of(events, "error"), std::nullopt);
  const auto injected = payload_of(events, "user_message_injected");
  ASSERT_NE(injected, std::nullopt);
  EXPECT_EQ((*injected)["content"], "also mention the weather");
  EXPECT_EQ((*injected)["source"], "steer");
  EXPECT_EQ((*injected)["messageId"], "msg_" + queued["id"].get<std::string>());
  const auto update = payload_of(events, "run_queue_update");
  ASSERT_NE(update, std::nullopt);
  EXPECT_EQ((*update)["reason"], "drained_steer");
  // The continued run asks the model again with the steer message in its history.
  const auto bodies = requests_on(Wire::chat);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find("also mention the weather"), std::string::npos);
  EXPECT_EQ(result_of("command.invoke", {{"command", "list_run_input_queue"}, {"args", {{"sessionId", session_}}}}),
            json::array());
}

}  // namespace
}  // namespace tolvane::e2e
