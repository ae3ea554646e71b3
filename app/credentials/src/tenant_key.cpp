#include <hadrel_credentials/tenant_key.hpp>

#include <fmt/format.h>

#include <hadrel_credentials/vault_state.hpp>
#include <hadrel_util/utf8_lossy.hpp>

namespace hadrel::credentials {

std::string current_tenant_key(const CredentialContextPtr& context) {
  if (context) return context->tenant_key;
  if (auto dir = vault::vault_data_dir()) return fmt::format("data-dir:{}", util::utf8_lossy(dir->native()));
  return kLegacyDefaultTenantKey;
}

CredentialContextPtr current_host_identity(const CredentialContextPtr& context) { return context; }

}  // namespace hadrel::credentials
