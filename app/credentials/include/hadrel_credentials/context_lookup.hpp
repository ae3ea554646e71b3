// Reading secrets on behalf of one bound tenant, for code handed a context.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_credentials/credential_context.hpp>
#include <hadrel_credentials/credential_error.hpp>

namespace hadrel::credentials {

// Keeps its context alive; REQUIRES a non-null context. Safe for concurrent use.
class ContextCredentialLookup {
 public:
  explicit ContextCredentialLookup(CredentialContextPtr context) : context_(std::move(context)) {}

  const CredentialContextPtr& context() const noexcept { return context_; }

  std::expected<std::optional<std::string>, CredentialError> lookup_account_token() const;
  std::expected<std::optional<std::string>, CredentialError> lookup_local_credential(std::string_view name) const;
  // An invalid reference is a CREDENTIAL_CACHE error.
  std::expected<std::optional<std::string>, CredentialError> lookup_im_secret(std::string_view secret_ref) const;

 private:
  CredentialContextPtr context_;
};

}  // namespace hadrel::credentials
