#include <hadrel_agent_core/sandbox/run_sandbox_registry.hpp>

#include <map>
#include <mutex>

namespace hadrel::agent_core {
namespace run_sandbox_registry_detail {

struct Registry {
  std::mutex mutex;
  std::map<std::string, RunSandboxPolicy, std::less<>> policies;  // guarded by mutex
};

// Never destroyed: runs may end while static objects are torn down.
Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

}  // namespace run_sandbox_registry_detail

void register_run_sandbox_policy(std::string run_id, RunSandboxPolicy policy) {
  auto& r = run_sandbox_registry_detail::registry();
  std::lock_guard lock(r.mutex);
  r.policies.insert_or_assign(std::move(run_id), std::move(policy));
}

void remove_run_sandbox_policy(std::string_view run_id) {
  auto& r = run_sandbox_registry_detail::registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.policies.find(run_id); it != r.policies.end()) r.policies.erase(it);
}

std::optional<RunSandboxPolicy> find_run_sandbox_policy(std::string_view run_id) {
  auto& r = run_sandbox_registry_detail::registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.policies.find(run_id); it != r.policies.end()) return it->second;
  return std::nullopt;
}

RunSandboxPolicyGuard::RunSandboxPolicyGuard(std::string run_id, RunSandboxPolicy policy) : run_id_(std::move(run_id)) {
  register_run_sandbox_policy(run_id_, std::move(policy));
}

RunSandboxPolicyGuard::~RunSandboxPolicyGuard() { remove_run_sandbox_policy(run_id_); }

}  // namespace hadrel::agent_core
