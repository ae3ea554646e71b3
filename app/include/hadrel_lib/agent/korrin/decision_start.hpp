// Loop setup's start of a run's Korrin decision: reads what the run already
// holds (Korrin settings and switches, tools, session messages, model routes,
// the shell's declared channels) and hands it to the decision start. Never
// fails the run. Runs on the run's task.
#pragma once

#include <hadrel_lib/agent/korrin/decision_task.hpp>
#include <hadrel_lib/agent/korrin/korrin_client.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace hadrel::agent_core {
struct ModelSelection;
}
namespace hadrel::repos {
struct MessageRecord;
}
namespace hadrel::app::agent_run {
struct RunParams;
}
namespace hadrel::app::agent_setup {
struct RunAssembly;
}

namespace hadrel::app::agent_korrin {

// What the run's decision reaches beyond the run itself; each none in this build.
struct DecisionPorts {
  std::shared_ptr<KorrinHostTransport> host_channel;  // the desktop shell's Korrin channel
  std::shared_ptr<KorrinHttp> http;                   // none: the libcurl route
  std::function<std::vector<SkillCandidate>(const std::string& task)> skills;
  KorrinClientEnvironment env = KorrinClientEnvironment::read();
};

DecisionStart start_run_decision(const agent_run::RunParams& run, const agent_setup::RunAssembly& assembly,
                                 const std::vector<repos::MessageRecord>& messages,
                                 const std::vector<agent_core::ModelSelection>& candidates,
                                 std::optional<util::TaskSpawner> spawner, DecisionPorts ports = {});

}  // namespace hadrel::app::agent_korrin
