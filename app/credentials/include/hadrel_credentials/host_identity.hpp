// Who the signed-in user is: the process-wide host identity that the desktop
// shell supplies for request signing, the user id remembered per tenant, and
// the user id's vault row "account:user-id".
//
// Thread safety: safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_credentials/credential_context.hpp>
#include <hadrel_credentials/credential_error.hpp>
#include <hadrel_db/connection.hpp>

namespace hadrel::credentials {

// Texts are kept trimmed; an empty text is kept as absent.
struct HostAccountIdentity {
  std::optional<std::string> user_id;
  std::optional<std::string> sn_code;
  std::optional<std::string> language;
  std::optional<std::string> version;
  std::optional<std::string> biz_type;
  std::optional<std::uint64_t> custom;
  std::optional<std::int32_t> timezone_offset;

  bool operator==(const HostAccountIdentity&) const = default;
};

// The canonical decimal form of a positive unsigned 64-bit id (one leading
// "+" and leading zeros dropped), or none.
std::optional<std::string> normalize_user_id(std::string_view text);

HostAccountIdentity host_account_identity_snapshot();
void store_host_account_identity(const HostAccountIdentity& identity);
// Non-blank texts and present numbers of `update` replace the stored ones; the
// result is stored, and its user id is remembered for the current tenant.
HostAccountIdentity merge_host_account_identity(const HostAccountIdentity& update,
                                                const CredentialContextPtr& context = {});

void remembered_identity_set_for(std::string_view tenant_key, const std::optional<std::string>& user_id);
std::optional<std::string> remembered_identity_lookup(std::string_view tenant_key);
std::optional<std::string> remembered_identity(const CredentialContextPtr& context = {});
// Remembers the normalised id for the tenant and, with `also_host`, merges it
// into the host identity; the id, or none when the text does not normalise.
std::optional<std::string> remember_identity_for(std::string_view tenant_key, std::string_view text, bool also_host,
                                                 const CredentialContextPtr& context = {});
std::optional<std::string> remember_identity(std::string_view text, const CredentialContextPtr& context = {});
void forget_identity(const CredentialContextPtr& context = {});
std::optional<std::string> restore_remembered_identity(const CredentialContextPtr& context = {});

// A blank id removes the row; memory is not touched.
TextStatus vault_put_account_user_id(db::DbConnection& conn, std::string_view user_id);

}  // namespace hadrel::credentials
