#include <hadrel_lib/host/credential_secret_store.hpp>

#include <hadrel_credentials/local_credentials.hpp>
#include <hadrel_credentials/vault_state.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app {

std::optional<std::string> CredentialSecretStore::local_credential(std::string_view name) {
  return credentials::local_credential_get(name, context_);
}

std::expected<std::optional<std::string>, std::string> CredentialSecretStore::vault_credential(db::DbConnection& conn,
                                                                                               std::string_view name) {
  return credentials::vault_get_local_credential(conn, name);
}

// Memory first: the key serves this process even when the vault could not be
// initialised; the vault then keeps it across restarts when it is there.
std::expected<void, std::string> CredentialSecretStore::seal_credential(db::DbConnection& conn, std::string_view name,
                                                                        std::string_view value) {
  if (util::is_blank(value)) {
    credentials::local_credential_remove(util::trim_unicode(name), context_);
    // Removing a row needs no key, so an earlier key never comes back through the vault.
    return credentials::vault_put_local_credential(conn, name, value);
  }
  if (auto kept = remember_credential(name, value); !kept) return kept;
  if (!credentials::vault::vault_is_initialized()) return {};
  return credentials::vault_put_local_credential(conn, name, value);
}

std::expected<void, std::string> CredentialSecretStore::remember_credential(std::string_view name,
                                                                            std::string_view value) {
  return credentials::local_credential_set(name, value, context_);
}

void CredentialSecretStore::remember_credentials(std::span<const std::pair<std::string, std::string>> pairs) {
  credentials::local_credential_set_many(pairs, context_);
}

}  // namespace hadrel::app
