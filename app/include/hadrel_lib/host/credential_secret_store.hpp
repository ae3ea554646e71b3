// The credential store behind the settings documents: provider keys and the
// decision-model key go to the secret vault and the tenant's local credentials.
#pragma once

#include <hadrel_credentials/credential_context.hpp>
#include <hadrel_repos/provider_secrets.hpp>

namespace hadrel::app {

class CredentialSecretStore final : public repos::ProviderSecretStore {
 public:
  // Without a context the store works for the tenant the vault points at.
  explicit CredentialSecretStore(credentials::CredentialContextPtr context = {}) : context_(std::move(context)) {}

  std::optional<std::string> local_credential(std::string_view name) override;
  std::expected<std::optional<std::string>, std::string> vault_credential(db::DbConnection& conn,
                                                                          std::string_view name) override;
  std::expected<void, std::string> seal_credential(db::DbConnection& conn, std::string_view name,
                                                   std::string_view value) override;
  std::expected<void, std::string> remember_credential(std::string_view name, std::string_view value) override;
  void remember_credentials(std::span<const std::pair<std::string, std::string>> pairs) override;

 private:
  credentials::CredentialContextPtr context_;
};

}  // namespace hadrel::app
