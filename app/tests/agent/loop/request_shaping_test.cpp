#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include <hadrel_agent_core/context/token_economy.hpp>
#include <hadrel_lib/agent/loop/provider_native_marker.hpp>
#include <hadrel_lib/agent/loop/request_fingerprints.hpp>
#include <hadrel_lib/agent/loop/sample_guards.hpp>
#include <hadrel_lib/agent/loop/tool_entry_profile.hpp>
#include <hadrel_util/siphash.hpp>
#include <scoped_env.hpp>

#include "../../agent_run/agent_run_fakes.hpp"
#include "../../observation_recorder.hpp"

namespace hadrel::app::agent_loop {
namespace request_shaping_test {

std::vector<llm::LlmToolDef> defs(std::initializer_list<const char*> names) {
  std::vector<llm::LlmToolDef> out;
  for (const char* name : names) {
    llm::LlmToolDef def;
    def.name = name;
    def.description = std::string("does ") + name;
    def.parameters = {{"type", "object"}};
    out.push_back(std::move(def));
  }
  return out;
}

std::vector<std::string> names_of(const std::vector<llm::LlmToolDef>& definitions) {
  std::vector<std::string> names;
  for (const auto& def : definitions) names.push_back(def.name);
  return names;
}

repos::MessageRecord user(std::string text, std::string source = "local") {
  repos::MessageRecord message;
  message.role = "user";
  message.content = std::move(text);
  message.source = std::move(source);
  return message;
}

class EntryProfile : public ::testing::Test {
 protected:
  ToolEntryInput input(const std::vector<repos::MessageRecord>& messages) {
    ToolEntryInput in;
    in.run_id = "entry-run";
    in.session_id = "entry-session";
    in.run_mode = "execute";
    in.messages = messages;
    in.registered_tools = {"read_file", "run_command", "web_fetch"};
    in.non_deferrable = {"finish"};
    in.deferral = true;
    in.light_switch = true;
    return in;
  }
  const std::vector<llm::LlmToolDef> all_ = defs({"read_file", "run_command", "finish", "browser_advance", "web_fetch"});
  SampleState sample_;
};

TEST_F(EntryProfile, APlainFirstQuestionGetsTheLightEntryUntilASampleCompletes) {
  observation_recorder::ObservationRecorder observations;
  const std::vector<repos::MessageRecord> messages{user("What is the capital of France?")};
  auto first = apply_tool_entry_profile(sample_, input(messages), all_);
  EXPECT_EQ(names_of(first), (std::vector<std::string>{"read_file", "finish", "browser_advance"}));
  EXPECT_EQ(sample_.entry_state, ToolEntryState::light);
  sample_.sticky_tools = std::make_shared<const std::vector<llm::LlmToolDef>>(first);
  sample_.completed_samples = 1;
  auto second = apply_tool_entry_profile(sample_, input(messages), all_);
  EXPECT_EQ(second.size(), all_.size());
  EXPECT_EQ(sample_.entry_state, ToolEntryState::ordinary);
  EXPECT_FALSE(sample_.sticky_tools);
  const auto seen = observations.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, "tool_entry_profile");
  EXPECT_EQ(seen[0].code, "light_entry");
  EXPECT_EQ(seen[0].payload["toolCount"], 3);
  EXPECT_EQ(seen[0].payload["completedSamples"], 0);
  EXPECT_EQ(seen[1].code, "ordinary");
}

TEST_F(EntryProfile, SignsOfWorkMakeTheRunOrdinaryFromTheStart) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(ToolEntryInput&)> tweak;
  };
  const Case cases[] = {
      {"names a registered tool", "please Run_Command for me", {}},
      {"asks for a skill", "make it with /skill:office-docx", {}},
      {"known skill word", "use office-pptx here", {}},
      {"resume in upper case", "/RESUME", {}},
      {"scheduled run", "hello", [](ToolEntryInput& in) { in.source = types::RunSource::scheduler; }},
      {"plan mode", "hello", [](ToolEntryInput& in) { in.run_mode = "plan"; }},
      {"pending jobs", "hello", [](ToolEntryInput& in) { in.pending_work = true; }},
      {"hinted run", "hello", [](ToolEntryInput& in) { in.run_hints = repos::RunHints{}; in.run_hints->resume = true; }},
  };
  for (const auto& c : cases) {
    SampleState sample;
    const std::vector<repos::MessageRecord> messages{user(c.text)};
    ToolEntryInput in = input(messages);
    if (c.tweak) c.tweak(in);
    EXPECT_EQ(apply_tool_entry_profile(sample, in, all_).size(), all_.size()) << c.name;
    EXPECT_EQ(sample.entry_state, ToolEntryState::ordinary) << c.name;
  }
}

TEST_F(EntryProfile, WithTheSwitchOffNothingIsObserved) {
  observation_recorder::ObservationRecorder observations;
  const std::vector<repos::MessageRecord> messages{user("hello")};
  ToolEntryInput in = input(messages);
  in.light_switch = false;
  EXPECT_EQ(apply_tool_entry_profile(sample_, in, all_).size(), all_.size());
  EXPECT_EQ(sample_.entry_state, ToolEntryState::ordinary);
  EXPECT_TRUE(observations.seen().empty());
}

TEST(ProviderNativeMarkers, OnlyDeferrableActivatedToolsWithAMarkerCarryOne) {
  const std::string run = "marker-run";
  agent_core::store_tool_catalogue(run, {{"finish", "", "", {}, false, false}, {"web_fetch", "", "", {}, false, true},
                                         {"web_search", "", "", {}, false, true}});
  const std::vector<std::string> marked{"finish", "web_fetch"};
  agent_core::record_tool_activation(run, marked, "search-1");
  auto stale = defs({"finish", "web_fetch", "web_search"});
  stale[2].link_id = "old";
  auto on = apply_provider_native_markers(stale, run, true, true);
  EXPECT_FALSE(on[0].link_id);  // not deferrable
  EXPECT_EQ(on[1].link_id, "search-1");
  EXPECT_FALSE(on[2].link_id);  // activated without a marker
  for (const auto& [deferral, native] : {std::pair{false, true}, std::pair{true, false}}) {
    for (const auto& def : apply_provider_native_markers(on, run, deferral, native)) EXPECT_FALSE(def.link_id);
  }
  agent_core::forget_tool_exposure_run(run);
}

TEST(ToolStickiness, TheTableStaysUntilActivationsGrowOrTheSwitchIsOff) {
  EXPECT_TRUE(tools_sticky_enabled(std::nullopt));
  EXPECT_FALSE(tools_sticky_enabled(" Off "));
  EXPECT_FALSE(tools_sticky_enabled("0"));
  EXPECT_TRUE(tools_sticky_enabled("no"));
  const std::string run = "sticky-run";
  SampleState sample;
  auto first = apply_tool_stickiness(sample, run, defs({"a", "b"}), true);
  auto second = apply_tool_stickiness(sample, run, defs({"b", "a", "c"}), true);
  EXPECT_EQ(second, first);
  EXPECT_EQ(apply_tool_stickiness(sample, run, defs({"a", "b"}), true), first);
  ASSERT_TRUE(sample.sticky_tools);
  EXPECT_EQ(*sample.sticky_tools, first);
  const std::vector<std::string> activated{"c"};
  agent_core::activate_deferred_tools(run, activated);
  EXPECT_EQ(names_of(apply_tool_stickiness(sample, run, defs({"b", "a", "c"}), true)),
            (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(names_of(apply_tool_stickiness(sample, run, defs({"x"}), false)), std::vector<std::string>{"x"});
  EXPECT_FALSE(sample.sticky_tools);
  agent_core::forget_tool_exposure_run(run);
}

// One run's request shaping after its entry profile is settled: each step
// changes one thing that the shaped table depends on, or nothing.
class ShapedTable : public ::testing::Test {
 public:
  ShapedTable() {
    task_.run.run_id = "shaped-run";
    task_.run.session_id = "shaped-session";
    task_.run.run_mode = "execute";
    loop_.task = &task_;
    loop_.sample.entry_state = ToolEntryState::ordinary;
    agent_core::store_tool_catalogue(task_.run.run_id, {agent_core::ToolCatalogueEntry{"b", "", "", {}, false, true}});
  }
  ~ShapedTable() override { agent_core::forget_tool_exposure_run(task_.run.run_id); }
  SharedToolTable shape() {
    SharedToolTable shaped = shape_request_tools(loop_, exposed_);
    EXPECT_NE(shaped, nullptr);  // the request reads its tools from it
    // The request fingerprints take the table, as the step does.
    note_tools_table_fingerprint(loop_.sample, "shaped-run", "shaped-session", shaped, loop_.sample.tools_sticky);
    return shaped;
  }

  tolvane::testing::ScopedEnv defer_{"HADREL_TOOL_DEFER", "1"};
  std::optional<tolvane::testing::ScopedEnv> native_{std::in_place, "HADREL_PROVIDER_NATIVE_DEFERRED", "1"};
  std::optional<tolvane::testing::ScopedEnv> sticky_{std::in_place, "HADREL_TOOLS_STICKY", static_cast<const char*>(nullptr)};
  agent_run::RegularTaskState task_;
  LoopState loop_;
  SharedToolTable exposed_ = std::make_shared<const std::vector<llm::LlmToolDef>>(defs({"a", "b"}));
};

TEST_F(ShapedTable, TheSameInputsGiveTheSameTableAndEachChangeShapesItAgain) {
  struct Step {
    std::string name;
    std::function<void(ShapedTable&)> change;
    bool same_table;
    std::vector<std::string> names;
    std::optional<std::string> marker_of_b;
  };
  const std::vector<Step> steps = {
      {"nothing", [](ShapedTable&) {}, true, {"a", "b"}, std::nullopt},
      // A new exposed table stays behind the sticky one.
      {"new exposed table",
       [](ShapedTable& t) { t.exposed_ = std::make_shared<const std::vector<llm::LlmToolDef>>(defs({"a"})); },
       true, {"a", "b"}, std::nullopt},
      {"activation with a marker",
       [](ShapedTable& t) {
         const std::vector<std::string> b{"b"};
         agent_core::record_tool_activation(t.task_.run.run_id, b, "mk");
         t.exposed_ = std::make_shared<const std::vector<llm::LlmToolDef>>(defs({"a", "b"}));
       },
       false, {"a", "b"}, "mk"},
      {"nothing after the change", [](ShapedTable&) {}, true, {"a", "b"}, "mk"},
      // The sticky table keeps the marker the switch no longer gives.
      {"native switch off",
       [](ShapedTable& t) {
         t.native_.reset();
         t.native_.emplace("HADREL_PROVIDER_NATIVE_DEFERRED", "0");
       },
       true, {"a", "b"}, "mk"},
      {"sticky switch off",
       [](ShapedTable& t) {
         t.sticky_.reset();
         t.sticky_.emplace("HADREL_TOOLS_STICKY", "0");
       },
       false, {"a", "b"},
       std::nullopt},
      {"nothing without stickiness", [](ShapedTable&) {}, true, {"a", "b"}, std::nullopt},
      {"new table without stickiness",
       [](ShapedTable& t) { t.exposed_ = std::make_shared<const std::vector<llm::LlmToolDef>>(defs({"b"})); }, false,
       {"b"}, std::nullopt},
      {"sticky switch on again",
       [](ShapedTable& t) {
         t.sticky_.reset();
         t.sticky_.emplace("HADREL_TOOLS_STICKY", static_cast<const char*>(nullptr));
       },
       false, {"b"}, std::nullopt},
  };
  SharedToolTable previous = shape();
  for (const Step& step : steps) {
    step.change(*this);
    const SharedToolTable shaped = shape();
    ASSERT_NE(shaped, nullptr) << step.name;
    EXPECT_EQ(shaped == previous, step.same_table) << step.name;
    EXPECT_EQ(names_of(*shaped), step.names) << step.name;
    const auto b = std::find_if(shaped->begin(), shaped->end(), [](const auto& d) { return d.name == "b"; });
    if (b != shaped->end()) {
      EXPECT_EQ(b->link_id, step.marker_of_b) << step.name;
    }
    previous = shaped;
  }
}

TEST(RequestFingerprints, FirstRequestIsInitialAndChangesAreObserved) {
  observation_recorder::ObservationRecorder observations;
  SampleState sample;
  note_system_prompt_fingerprint(sample, "r", "s", "You are helpful.");
  note_tools_table_fingerprint(sample, "r", "s", defs({"a"}), true);
  note_system_prompt_fingerprint(sample, "r", "s", "You are helpful!");
  note_tools_table_fingerprint(sample, "r", "s", defs({"a"}), true);
  note_tools_table_fingerprint(sample, "r", "s", defs({"a", "b"}), false);
  const auto seen = observations.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, "tools_table_fingerprint");
  EXPECT_EQ(seen[0].code, "tools_table_initial");
  EXPECT_EQ(seen[0].payload["count"], 1);
  EXPECT_EQ(seen[1].kind, "system_prompt_hash");
  EXPECT_EQ(seen[1].code, "system_prefix_changed");
  EXPECT_NE(seen[1].payload["prev"], seen[1].payload["next"]);
  EXPECT_EQ(seen[1].payload["len"], 16);
  EXPECT_EQ(seen[2].code, "tools_table_changed");
  EXPECT_EQ(seen[2].payload["sticky"], false);
  // The fingerprint form: 16 hex digits, ":len=" and the table text's length.
  const std::string print = tools_table_fingerprint(defs({"a"}));
  EXPECT_EQ(print.substr(16, 5), ":len=");
  EXPECT_EQ(print, util::default_hash_str("n=1\na\t" + util::default_hash_str("does a") + "\t" +
                                          util::default_hash_str(R"({"type":"object"})")));
}

// The fingerprint of an unchanged table is reused; any change that alters the
// printed table (a description, a schema value, even 1 becoming 1.0) is seen.
TEST(RequestFingerprints, EveryChangeOfTheTableIsSeenAfterAReusedPrint) {
  const auto changed = [](const std::function<void(std::vector<llm::LlmToolDef>&)>& edit) {
    observation_recorder::ObservationRecorder observations;
    SampleState sample;
    auto table = defs({"a", "b"});
    table[1].parameters["properties"] = {{"n", {{"type", "integer"}, {"minimum", 1}}}};
    note_tools_table_fingerprint(sample, "r", "s", table, true);
    note_tools_table_fingerprint(sample, "r", "s", table, true);
    edit(table);
    note_tools_table_fingerprint(sample, "r", "s", table, true);
    EXPECT_EQ(sample.tools_table_fingerprint, tools_table_fingerprint(table));
    const auto seen = observations.seen();
    return seen.size() == 2 && seen[1].code == "tools_table_changed";
  };
  EXPECT_FALSE(changed([](auto&) {}));
  EXPECT_TRUE(changed([](auto& t) { t[0].description += "!"; }));
  EXPECT_TRUE(changed([](auto& t) { t[1].name = "c"; }));
  EXPECT_TRUE(changed([](auto& t) { t[1].parameters["properties"]["n"]["minimum"] = 2; }));
  EXPECT_TRUE(changed([](auto& t) { t[1].parameters["properties"]["n"]["minimum"] = 1.0; }));
  EXPECT_TRUE(changed([](auto& t) { t[1].parameters["properties"]["n"]["type"] = "number"; }));
  EXPECT_TRUE(changed([](auto& t) { t.pop_back(); }));
}

// The run's frozen table is copied only when this says the tables differ.
TEST(RequestFingerprints, SameToolDefinitionsSeesEveryPrintedDifference) {
  auto base = defs({"a", "b"});
  base[1].parameters["properties"] = {{"n", {{"type", "integer"}, {"minimum", 1}}}};
  const std::pair<const char*, std::function<void(std::vector<llm::LlmToolDef>&)>> edits[] = {
      {"type", [](auto& t) { t[0].type = "custom"; }},
      {"name", [](auto& t) { t[1].name = "c"; }},
      {"description", [](auto& t) { t[0].description += "!"; }},
      {"link id", [](auto& t) { t[0].link_id = "l"; }},
      {"integer to float", [](auto& t) { t[1].parameters["properties"]["n"]["minimum"] = 1.0; }},
      {"value", [](auto& t) { t[1].parameters["properties"]["n"]["minimum"] = 2; }},
      {"order", [](auto& t) { std::swap(t[0], t[1]); }},
      {"length", [](auto& t) { t.pop_back(); }},
  };
  EXPECT_TRUE(same_tool_definitions(base, base));
  for (const auto& [name, edit] : edits) {
    auto changed = base;
    edit(changed);
    EXPECT_FALSE(same_tool_definitions(base, changed)) << name;
    // A shared table stands for a list only when they are the same.
    const SharedToolTable kept = std::make_shared<const std::vector<llm::LlmToolDef>>(base);
    EXPECT_EQ(share_tool_table(kept, base), kept) << name;
    const SharedToolTable fresh = share_tool_table(kept, changed);
    ASSERT_NE(fresh, kept) << name;
    EXPECT_EQ(*fresh, changed) << name;
  }
  // Zero and negative zero print differently, so one cannot stand for the other.
  auto positive = base;
  positive[1].parameters["properties"]["n"]["minimum"] = 0.0;
  auto negative = base;
  negative[1].parameters["properties"]["n"]["minimum"] = -0.0;
  EXPECT_FALSE(same_tool_definitions(positive, negative));
  EXPECT_TRUE(same_tool_definitions(positive, positive));
}

// A table shared between requests is known again by its pointer, an equal one
// by comparing, and a changed one is observed.
TEST(RequestFingerprints, ASharedTableIsFingerprintedOnce) {
  observation_recorder::ObservationRecorder observations;
  SampleState sample;
  const SharedToolTable table = std::make_shared<const std::vector<llm::LlmToolDef>>(defs({"a", "b"}));
  note_tools_table_fingerprint(sample, "r", "s", table, true);
  EXPECT_EQ(sample.tools_table_fingerprint, tools_table_fingerprint(*table));
  note_tools_table_fingerprint(sample, "r", "s", table, true);
  note_tools_table_fingerprint(sample, "r", "s", std::make_shared<const std::vector<llm::LlmToolDef>>(*table), true);
  note_tools_table_fingerprint(sample, "r", "s", *table, true);
  const SharedToolTable changed = std::make_shared<const std::vector<llm::LlmToolDef>>(defs({"a"}));
  note_tools_table_fingerprint(sample, "r", "s", changed, true);
  EXPECT_EQ(sample.fingerprinted_tools, changed);
  EXPECT_EQ(sample.tools_table_fingerprint, tools_table_fingerprint(*changed));
  const auto seen = observations.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].code, "tools_table_initial");
  EXPECT_EQ(seen[1].code, "tools_table_changed");
  EXPECT_EQ(seen[1].payload["prev"], tools_table_fingerprint(*table));
}

// A prompt seen again keeps its fingerprint; each change, also back to an
// earlier prompt, is observed.
TEST(RequestFingerprints, EveryPromptChangeIsObservedOnce) {
  observation_recorder::ObservationRecorder observations;
  SampleState sample;
  for (const char* prompt : {"A", "A", "B", "B", "A"}) note_system_prompt_fingerprint(sample, "r", "s", prompt);
  EXPECT_EQ(sample.system_prompt_fingerprint, util::default_hash_str("A"));
  const auto seen = observations.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].payload["prev"], util::default_hash_str("A"));
  EXPECT_EQ(seen[0].payload["next"], util::default_hash_str("B"));
  EXPECT_EQ(seen[1].payload["prev"], util::default_hash_str("B"));
  EXPECT_EQ(seen[1].payload["next"], util::default_hash_str("A"));
}

TEST(RequestPhase, APlanRunAnnouncesPlanning) {
  agent_run::agent_run_fakes::RecordingSink sink;
  emit_request_phase(sink, "r", "plan");
  emit_request_phase(sink, "r", "execute");
  const auto phases = sink.of<agent_runtime::RunPhaseEvent>();
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_EQ(phases[0].phase, "planning");
  EXPECT_EQ(phases[1].phase, "analyzing");
  EXPECT_FALSE(phases[0].detail);
}

}  // namespace request_shaping_test
}  // namespace hadrel::app::agent_loop
