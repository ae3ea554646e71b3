#include <hadrel_lib/host/credential_secret_store.hpp>

#include <hadrel_credentials/local_credentials.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app {

std::optional<std::string> CredentialSecretStore::local_credential(std::string_view name) {
  return credentials::local_credential_get(name, context_);
}

std::expected<std::optional<std::string>, std::string> CredentialSecretStore::vault_credential(db::DbConnection& conn,
                                                                                               std::string_view name) {
  return credentials::vault_get_local_credential(conn, name);
}

// The vault first: memory only follows a key that is durably kept.
std::expected<void, std::string> CredentialSecretStore::seal_credential(db::DbConnection& conn, std::string_view name,
                                                                        std::string_view value) {
  if (auto sealed = credentials::vault_put_local_credential(conn, name, value); !sealed)
    return std::unexpected(std::move(sealed.error()));
  if (util::is_blank(value)) {
    credentials::local_credential_remove(util::trim_unicode(name), context_);
    return {};
  }
  return credentials::local_credential_set(name, value, context_);
}

}  // namespace hadrel::app
