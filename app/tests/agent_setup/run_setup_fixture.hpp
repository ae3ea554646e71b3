// What the run set-up tests share: a migrated store with a session, run
// parameters over it, a sink that keeps every event with its journal
// position.
#pragma once

#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_lib/agent/run/params.hpp>
#include <hadrel_lib/agent/setup/run_cells.hpp>
#include <hadrel_orchestration/run_manager/orchestration_profile.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../run_start_fixture.hpp"

namespace hadrel::app::run_setup_fixture {

struct SeenEvent {
  nlohmann::json json;
  std::optional<std::int64_t> journal_id;  // journaled events only
};

// Safe for concurrent use.
class KeepingSink final : public agent_runtime::RunEventSink {
 public:
  void emit(agent_runtime::RunEvent event) override { keep(event, std::nullopt); }
  void emit_at(agent_runtime::RunEvent event, std::uint64_t, std::uint64_t) override { keep(event, std::nullopt); }
  void emit_journaled(const agent_runtime::JournaledRunEvent& entry) override { keep(entry.event, entry.journal_id); }

  std::vector<SeenEvent> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : all()) out.push_back(e.json["type"].get<std::string>());
    return out;
  }
  std::vector<SeenEvent> of_type(const std::string& type) const {
    std::vector<SeenEvent> out;
    for (const auto& e : all())
      if (e.json["type"] == type) out.push_back(e);
    return out;
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : of_type("run_phase")) out.push_back(e.json["phase"].get<std::string>());
    return out;
  }

 private:
  void keep(const agent_runtime::RunEvent& event, std::optional<std::int64_t> journal_id) {
    auto json = agent_runtime::serialize_run_event(event);
    std::lock_guard lock(mutex_);
    events_.push_back(SeenEvent{json ? *json : nlohmann::json(), journal_id});
  }
  mutable std::mutex mutex_;
  std::vector<SeenEvent> events_;
};

class RunSetupStore : public run_start_fixture::RunStartStore {
 protected:
  void SetUp() override {
    RunStartStore::SetUp();
    if (HasFatalFailure()) return;
    session_ = make_session();
  }

  // Parameters of a run of the fixture's session under a profile.
  std::shared_ptr<agent_run::RunParams> params(const std::string& run_id, std::string_view profile = "legacy") {
    auto p = std::make_shared<agent_run::RunParams>();
    p->run_id = run_id;
    p->session_id = session_;
    p->mode = "execute";
    p->paths = state_.paths;
    p->core = core_;
    p->profile = orchestration::resolve_orchestration_profile(profile).profile;
    p->features = orchestration::resolve_orchestration_profile(profile).features;
    p->sink = sink_;
    return p;
  }

  std::shared_ptr<KeepingSink> sink_ = std::make_shared<KeepingSink>();
  std::string session_;
};

}  // namespace hadrel::app::run_setup_fixture
