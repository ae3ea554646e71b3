#include <hadrel_credentials/credential_context.hpp>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include <hadrel_credentials/vault_load.hpp>
#include <hadrel_util/text.hpp>

#include "credential_registry.hpp"
#include "tenant_stores.hpp"

namespace hadrel::credentials {

namespace credential_context_detail {

struct RegistryEntry {
  std::weak_ptr<const CredentialContext> context;
  const CredentialContext* address = nullptr;  // identifies the context after it expired
};

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, RegistryEntry, std::less<>>& registry() {
  static std::map<std::string, RegistryEntry, std::less<>> r;
  return r;
}

void release_and_delete(const CredentialContext* context) noexcept {
  release_tenant_context(*context);
  delete context;
}

}  // namespace credential_context_detail

CredentialError invalid_credential_context(std::string message) {
  return CredentialError{std::move(message), kInvalidCredentialContext};
}

std::expected<CredentialContextPtr, CredentialError> bind_credential_context(std::string_view tenant_id,
                                                                              std::string_view data_dir) {
  using namespace credential_context_detail;
  const std::string_view dir = util::trim_unicode(data_dir);
  const std::string_view id = util::trim_unicode(tenant_id);
  if (dir.empty()) return std::unexpected(invalid_credential_context("data_dir 不能为空"));
  if (id.empty()) return std::unexpected(invalid_credential_context("tenant_id 不能为空"));
  // Declared before the lock: a last reference dropped here must run its
  // release (which takes the registry mutex) after the lock is gone.
  CredentialContextPtr live;
  CredentialContextPtr created;
  {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(id);
    if (it != registry().end()) live = it->second.context.lock();
    if (!live) {
      const std::string tenant_key = fmt::format("tenant:{}", id);
      if (it != registry().end()) {
        // The previous context is gone but its release has not run yet: its
        // entries are cleared now, and the late release will leave the new
        // context's entries alone.
        remove_tenant_from_stores(tenant_key);
      }
      created = CredentialContextPtr(new CredentialContext{std::string(id), std::string(dir), tenant_key},
                                     &release_and_delete);
      registry().insert_or_assign(std::string(id), RegistryEntry{created, created.get()});
    }
  }
  if (created) return created;
  if (live->data_dir != dir) {
    return std::unexpected(CredentialError{kTenantDataDirConflictMessage, kTenantDataDirConflict});
  }
  return live;
}

CredentialContextPtr registered_credential_context(std::string_view tenant_id) {
  using namespace credential_context_detail;
  CredentialContextPtr live;
  {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(tenant_id);
    if (it != registry().end()) live = it->second.context.lock();
  }
  return live;
}

void release_registered_context(const CredentialContext& context) noexcept {
  using namespace credential_context_detail;
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(context.tenant_id);
  // A newer context of the same tenant id owns the entries now.
  if (it == registry().end() || it->second.address != &context) return;
  remove_tenant_from_stores(context.tenant_key);
  registry().erase(it);
}

}  // namespace hadrel::credentials
