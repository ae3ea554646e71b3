#include <hadrel_credentials/host_identity.hpp>

#include <charconv>
#include <limits>
#include <mutex>

#include <hadrel_credentials/tenant_key.hpp>
#include <hadrel_credentials/vault_rows.hpp>
#include <hadrel_util/text.hpp>

#include "tenant_stores.hpp"

namespace hadrel::credentials {

namespace host_identity_detail {

constexpr std::string_view kAccountUserIdVaultId = "account:user-id";

std::mutex& identity_mutex() {
  static std::mutex m;
  return m;
}

HostAccountIdentity& identity() {
  static HostAccountIdentity value;
  return value;
}

std::optional<std::string> clean_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = util::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

HostAccountIdentity cleaned(const HostAccountIdentity& in) {
  HostAccountIdentity out = in;
  out.user_id = clean_text(in.user_id);
  out.sn_code = clean_text(in.sn_code);
  out.language = clean_text(in.language);
  out.version = clean_text(in.version);
  out.biz_type = clean_text(in.biz_type);
  return out;
}

std::optional<std::string> merged_text(const std::optional<std::string>& update, const std::optional<std::string>& current) {
  if (auto text = clean_text(update)) return text;
  return current;
}

}  // namespace host_identity_detail

TenantStore<std::string>& remembered_identity_store() {
  static TenantStore<std::string> store;
  return store;
}

std::optional<std::string> normalize_user_id(std::string_view text) {
  std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty() || trimmed == "+" || trimmed == "-") return std::nullopt;
  if (trimmed.front() == '+') trimmed.remove_prefix(1);
  if (trimmed.empty()) return std::nullopt;
  for (char c : trimmed) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (ec != std::errc() || end != trimmed.data() + trimmed.size() || value == 0) return std::nullopt;
  return std::to_string(value);
}

HostAccountIdentity host_account_identity_snapshot() {
  using namespace host_identity_detail;
  std::lock_guard lock(identity_mutex());
  return identity();
}

void store_host_account_identity(const HostAccountIdentity& value) {
  using namespace host_identity_detail;
  HostAccountIdentity clean = cleaned(value);
  std::lock_guard lock(identity_mutex());
  identity() = std::move(clean);
}

HostAccountIdentity merge_host_account_identity(const HostAccountIdentity& update, const CredentialContextPtr& context) {
  using namespace host_identity_detail;
  HostAccountIdentity merged;
  {
    // Read, merge and store under one hold, so concurrent merges keep each other's fields.
    std::lock_guard lock(identity_mutex());
    const HostAccountIdentity& current = identity();
    merged.user_id = merged_text(update.user_id, current.user_id);
    merged.sn_code = merged_text(update.sn_code, current.sn_code);
    merged.language = merged_text(update.language, current.language);
    merged.version = merged_text(update.version, current.version);
    merged.biz_type = merged_text(update.biz_type, current.biz_type);
    merged.custom = update.custom ? update.custom : current.custom;
    merged.timezone_offset = update.timezone_offset ? update.timezone_offset : current.timezone_offset;
    merged = cleaned(merged);
    identity() = merged;
  }
  if (merged.user_id) remembered_identity_set_for(current_tenant_key(context), merged.user_id);
  return merged;
}

void remembered_identity_set_for(std::string_view tenant_key, const std::optional<std::string>& user_id) {
  if (!user_id) {
    remembered_identity_store().remove_tenant(tenant_key);
    return;
  }
  remembered_identity_store().with([&](auto& map) { map[std::string(tenant_key)] = *user_id; });
}

std::optional<std::string> remembered_identity_lookup(std::string_view tenant_key) {
  return remembered_identity_store().with([&](auto& map) -> std::optional<std::string> {
    auto it = map.find(tenant_key);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<std::string> remembered_identity(const CredentialContextPtr& context) {
  return remembered_identity_lookup(current_tenant_key(context));
}

std::optional<std::string> remember_identity_for(std::string_view tenant_key, std::string_view text, bool also_host,
                                                 const CredentialContextPtr& context) {
  auto id = normalize_user_id(text);
  if (!id) return std::nullopt;
  remembered_identity_set_for(tenant_key, id);
  if (also_host) {
    HostAccountIdentity update;
    update.user_id = id;
    merge_host_account_identity(update, context);
  }
  return id;
}

std::optional<std::string> remember_identity(std::string_view text, const CredentialContextPtr& context) {
  return remember_identity_for(current_tenant_key(context), text, true, context);
}

void forget_identity(const CredentialContextPtr& context) {
  using namespace host_identity_detail;
  remembered_identity_set_for(current_tenant_key(context), std::nullopt);
  std::lock_guard lock(identity_mutex());
  identity().user_id.reset();
}

std::optional<std::string> restore_remembered_identity(const CredentialContextPtr& context) {
  auto id = remembered_identity(context);
  if (id) (void)remember_identity(*id, context);
  return id;
}

TextStatus vault_put_account_user_id(db::DbConnection& conn, std::string_view user_id) {
  using host_identity_detail::kAccountUserIdVaultId;
  if (util::is_blank(user_id)) return vault::vault_delete(conn, kAccountUserIdVaultId);
  return vault::vault_put(conn, kAccountUserIdVaultId, "account_user_id", user_id);
}

}  // namespace hadrel::credentials
