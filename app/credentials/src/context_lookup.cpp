#include <hadrel_credentials/context_lookup.hpp>

#include <hadrel_credentials/account_token.hpp>
#include <hadrel_credentials/im_secrets.hpp>
#include <hadrel_credentials/local_credentials.hpp>

namespace hadrel::credentials {

std::expected<std::optional<std::string>, CredentialError> ContextCredentialLookup::lookup_account_token() const {
  return account_token_lookup(context_->tenant_key);
}

std::expected<std::optional<std::string>, CredentialError> ContextCredentialLookup::lookup_local_credential(
    std::string_view name) const {
  return local_credential_lookup(context_->tenant_key, name);
}

std::expected<std::optional<std::string>, CredentialError> ContextCredentialLookup::lookup_im_secret(
    std::string_view secret_ref) const {
  auto secret = im_secret_lookup(context_->tenant_key, secret_ref);
  if (!secret) return std::unexpected(CredentialError{std::move(secret.error()), kCredentialCache});
  return std::move(*secret);
}

}  // namespace hadrel::credentials
