// The sandbox policies of the runs of this process, by run id, from a run's
// creation to its end: approval answers add folders to a running run's user
// path grants here. Safe for concurrent use; the lock covers one map update.
#pragma once

#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace hadrel::agent_core {

struct RunSandboxPolicy {
  std::shared_ptr<const SandboxPolicy> policy;
  // Set when the run may get no new grants: a title and its reason.
  std::optional<std::pair<std::string, std::string>> grant_refusal;
};

void register_run_sandbox_policy(std::string run_id, RunSandboxPolicy policy);
void remove_run_sandbox_policy(std::string_view run_id);
std::optional<RunSandboxPolicy> find_run_sandbox_policy(std::string_view run_id);

// Removes the run's entry when dropped.
class RunSandboxPolicyGuard {
 public:
  RunSandboxPolicyGuard(std::string run_id, RunSandboxPolicy policy);
  RunSandboxPolicyGuard(const RunSandboxPolicyGuard&) = delete;
  RunSandboxPolicyGuard& operator=(const RunSandboxPolicyGuard&) = delete;
  ~RunSandboxPolicyGuard();

 private:
  std::string run_id_;
};

}  // namespace hadrel::agent_core
