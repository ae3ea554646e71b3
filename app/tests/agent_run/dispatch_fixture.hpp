// A dispatch over the fake run store: a read-only, parallel-safe read_file,
// a write_file and finish, the turn's frozen catalogue, and the stored result
// of each call.
#pragma once

#include <algorithm>

#include <hadrel_lib/agent/run/tool_dispatch_pipeline.hpp>
#include <hadrel_tools_core/catalog/tool_spec_index.hpp>

#include "agent_run_fakes.hpp"

namespace hadrel::app::agent_run::agent_run_fakes {

class DispatchFixture : public RunStore {
 protected:
  void SetUp() override {
    RunStore::SetUp();
    policy_ = std::make_shared<agent_run_fakes::ScriptedPolicy>();
    state_.approval_policy = policy_;
    reader_ = FakeTool::make("read_file", true, false, true);
    writer_ = FakeTool::make("write_file");
    finisher_ = FakeTool::make("finish", true);
    tools({reader_, writer_, finisher_});
  }

  // The run's table and the frozen specifications of the turn.
  void tools(std::vector<std::shared_ptr<FakeTool>> table, std::vector<std::string> exposed = {}) {
    std::vector<tools_core::ToolHandle> handles(table.begin(), table.end());
    state_.registry = std::make_shared<tools_core::ToolRegistry>(handles);
    std::vector<llm::LlmToolDef> specs;
    for (const auto& tool : table) {
      if (exposed.empty() || std::find(exposed.begin(), exposed.end(), tool->name) != exposed.end()) {
        specs.push_back(tools_core::to_llm_tool_def(tool->definition()));
      }
    }
    generation_ = tools_core::freeze_sample_catalog(specs)->generation;
    state_.frozen_specs = std::make_shared<const std::vector<llm::LlmToolDef>>(std::move(specs));
  }

  DispatchOutcome dispatch(std::vector<llm::LlmToolCall> calls, DispatchOptions options = {}) {
    state_.completion.tool_calls = std::move(calls);
    return run_sync(dispatch_tool_calls(&state_, generation_, std::string("msg-1"), options));
  }

  std::string result_of(const std::string& call_id) {
    return text("SELECT content FROM messages WHERE role = 'tool' AND tool_call_id = '" + call_id + "'");
  }

  std::shared_ptr<agent_run_fakes::ScriptedPolicy> policy_;
  std::shared_ptr<FakeTool> reader_;
  std::shared_ptr<FakeTool> writer_;
  std::shared_ptr<FakeTool> finisher_;
  std::uint64_t generation_ = 0;
};

}  // namespace hadrel::app::agent_run::agent_run_fakes
