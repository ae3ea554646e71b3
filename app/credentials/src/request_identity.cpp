#include <hadrel_credentials/request_identity.hpp>

#include <hadrel_credentials/host_identity.hpp>
#include <hadrel_credentials/tenant_key.hpp>

namespace hadrel::credentials {

RequestIdentity resolve_request_identity(const std::optional<std::string_view>& explicit_user_id,
                                         const CredentialContextPtr& context) {
  if (explicit_user_id) {
    if (auto id = normalize_user_id(*explicit_user_id)) return {std::move(id), "run_params"};
  }
  // A bound tenant never borrows the desktop user's identity.
  if (current_host_identity(context)) {
    auto remembered = remembered_identity_lookup(context->tenant_key);
    if (remembered) {
      if (auto id = normalize_user_id(*remembered)) return {std::move(id), "remembered"};
    }
    return {std::nullopt, "none"};
  }
  if (auto host = host_account_identity_snapshot().user_id) {
    if (auto id = normalize_user_id(*host)) return {std::move(id), "host_identity"};
  }
  if (auto remembered = remembered_identity()) {
    if (auto id = normalize_user_id(*remembered)) {
      (void)remember_identity(*id);
      return {std::move(id), "remembered"};
    }
  }
  return {std::nullopt, "none"};
}

}  // namespace hadrel::credentials
