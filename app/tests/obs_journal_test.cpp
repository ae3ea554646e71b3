#include <hadrel_lib/agent/run/context_windows.hpp>
#include <hadrel_lib/agent/run/obs_journal.hpp>

#include <gtest/gtest.h>

#include <hadrel_repos/run_journal.hpp>

#include "../../components/hadrel-repos/tests/repos_test_store.hpp"
#include "observation_recorder.hpp"
#include "run_event_recorder.hpp"

namespace hadrel::app::agent_run {
namespace obs_journal_test {

using nlohmann::json;
using nlohmann::ordered_json;

class GateVerdicts : public repos::repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 't', 1, 1)");
    exec("INSERT INTO agent_runs (run_id, session_id, source, status, mode, created_at, updated_at) "
         "VALUES ('r1', 's1', 'local', 'running', 'work', 1, 1)");
  }
  void exec(const std::string& sql) { ASSERT_TRUE(conn().execute(sql)) << sql; }
  std::vector<repos::RunJournalEntry> journal() {
    repos::RunEventQuery query;
    query.run_id = "r1";
    return repos::list_run_events_after(conn(), query).value();
  }
  observation_recorder::ObservationRecorder observations;
};

TEST_F(GateVerdicts, AreObservedAndJournaled) {
  record_gate_verdict(conn(), {"r1", "s1"}, "request_manifest", false, std::nullopt, json{{"bytes", 12}});
  record_gate_verdict(conn(), {"r1", "s1"}, "answer_strategy", true, std::string("quick"), json::array({1}));

  const auto seen = observations.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first_id, "r1");
  EXPECT_EQ(seen[0].second_id, "s1");
  EXPECT_EQ(seen[0].kind, "request_manifest");
  EXPECT_FALSE(seen[0].code);
  EXPECT_FALSE(seen[0].flag);
  EXPECT_EQ(seen[0].payload, (ordered_json{{"bytes", 12}}));
  EXPECT_EQ(seen[1].code, "quick");

  const auto rows = journal();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].event_type, "gate.verdict");
  EXPECT_EQ(rows[0].payload,
            (json{{"gate", "request_manifest"}, {"ok", false}, {"reason", nullptr}, {"metadata", {{"bytes", 12}}}}));
  EXPECT_EQ(rows[1].payload["reason"], "quick");
  EXPECT_EQ(rows[1].payload["metadata"], json::array({1}));
}

TEST_F(GateVerdicts, AJournalFailureStaysWithTheRecorder) {
  // No such run: the row is refused, the observation still goes out.
  record_gate_verdict(conn(), {"r-missing", "s1"}, "request_manifest", true, std::nullopt, json::object());
  EXPECT_EQ(observations.seen().size(), 1u);
  EXPECT_TRUE(journal().empty());
}

TEST(ModelRecovery, TerminalFollowsThePhase) {
  observation_recorder::ObservationRecorder observations;
  report_model_recovery({"r1", "s1"}, "switching", true, ordered_json{{"terminal", true}, {"errorKind", "network"}});
  report_model_recovery({"r1", "s1"}, "exhausted", false, ordered_json{{"terminal", false}});
  report_model_recovery({"r1", "s1"}, "recovered", true, ordered_json::object());
  const auto seen = observations.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, "llm_model_recovery");
  EXPECT_EQ(seen[0].code, "switching");
  EXPECT_EQ(seen[0].payload.dump(), R"({"terminal":false,"errorKind":"network"})");
  EXPECT_TRUE(seen[0].flag);
  EXPECT_EQ(seen[1].payload["terminal"], true);
  EXPECT_FALSE(seen[1].flag);
  EXPECT_EQ(seen[2].payload["terminal"], true);
}

agent_core::ModelSelection selection(std::string provider_id, std::string provider_name, std::string model) {
  agent_core::ModelSelection s;
  s.provider_id = std::move(provider_id);
  s.provider_name = std::move(provider_name);
  s.model_id = std::move(model);
  return s;
}

TEST(ProviderSwitch, AnnouncesToShellAndModel) {
  run_event_recorder::RecordingRunEventSink sink;
  std::vector<std::string> notes;
  announce_provider_switch(sink, "r1", notes, selection("p1", "Alpha", "m-1"), selection("p2", "Beta", "m-2"),
                           "服务繁忙");
  announce_provider_switch(sink, "r1", notes, selection("p1", "Alpha", "m-1"), selection("p1", "Alpha", "m-3"),
                           "服务繁忙");
  EXPECT_EQ(sink.types(),
            (std::vector<std::string>{"attempt_reset", "provider_switch", "attempt_reset", "provider_switch"}));
  EXPECT_EQ(sink.json()[3], (json{{"type", "provider_switch"},
                                  {"runId", "r1"},
                                  {"fromProvider", "Alpha"},
                                  {"fromProviderId", "p1"},
                                  {"fromModel", "m-1"},
                                  {"toProvider", "Alpha"},
                                  {"toProviderId", "p1"},
                                  {"toModel", "m-3"},
                                  {"reason", "服务繁忙"}}));
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "[系统] 主供应商「Alpha（m-1）」多次失败：服务繁忙 已切换到备用供应商「Beta（m-2）」重试。");
  EXPECT_EQ(notes[1], "[系统] 模型「m-1」多次失败：服务繁忙 已切换到「m-3」重试。");
  EXPECT_EQ(agent_core::route_id_pairs({selection("p1", "A", "x"), selection("p2", "B", "y")}),
            (std::vector<std::pair<std::string, std::string>>{{"p1", "x"}, {"p2", "y"}}));
}

class Windows : public ::testing::Test {
 protected:
  ContextWindowInputs inputs;
  ContextWindowCatalogs catalogs;
  std::map<std::string, std::uint64_t> cached;  // gateway cache: model -> window
  std::map<std::string, std::uint64_t> content;

  void SetUp() override {
    inputs.current_provider_id = "openai";
    inputs.current_model_id = "gpt-x";
    catalogs.gateway_cached = [this](std::string_view, std::string_view model) -> std::uint64_t {
      auto it = cached.find(std::string(model));
      return it == cached.end() ? 0 : it->second;
    };
    catalogs.content_service = [this](std::string_view model) -> std::optional<std::uint64_t> {
      auto it = content.find(std::string(model));
      if (it == content.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST_F(Windows, CurrentModelTakesTheSmallerOfCatalogueAndConfigured) {
  inputs.current_provider_id = "brantle";
  inputs.current_model_id = "b-1";
  inputs.configured_window = 200000;
  inputs.user_window = 200000;
  content["b-1"] = 128000;
  EXPECT_EQ(resolve_context_windows(inputs, selection("brantle", "B", "b-1"), catalogs),
            (ContextWindows{128000, 128000, 200000}));
}

TEST_F(Windows, FallbackModelsUseTheUserMapOrNothing) {
  inputs.user_windows["fb-1"] = 64000;
  EXPECT_EQ(resolve_context_windows(inputs, selection("other", "O", "fb-1"), catalogs),
            (ContextWindows{64000, 0, 64000}));
  EXPECT_EQ(resolve_context_windows(inputs, selection("other", "O", "fb-2"), catalogs), (ContextWindows{0, 0, 0}));
}

TEST_F(Windows, GatewayCatalogueIsTheSmallerOfMapAndCache) {
  inputs.gateway_windows["g-1"] = 1000000;
  cached["g-1"] = 262144;
  EXPECT_EQ(resolve_context_windows(inputs, selection("tolvane-velmora", "V", "g-1"), catalogs).catalog, 262144u);
  cached.erase("g-1");
  EXPECT_EQ(resolve_context_windows(inputs, selection("tolvane-velmora", "V", "g-1"), catalogs).catalog, 1000000u);
  // Surrounding white space passes the gateway test but skips the map.
  cached["g-1"] = 262144;
  inputs.gateway_windows["g-1"] = 100000;
  EXPECT_EQ(resolve_context_windows(inputs, selection(" tolvane-velmora ", "V", "g-1"), catalogs).catalog, 262144u);
}

}  // namespace obs_journal_test
}  // namespace hadrel::app::agent_run
