#include <hadrel_credentials/im_secrets.hpp>

#include <fmt/format.h>

#include <hadrel_credentials/tenant_key.hpp>
#include <hadrel_credentials/vault_rows.hpp>
#include <hadrel_credentials/vault_state.hpp>
#include <hadrel_util/digest.hpp>
#include <hadrel_util/text.hpp>

#include "tenant_stores.hpp"
#include "vault_record.hpp"

namespace hadrel::credentials {

namespace im_secrets_detail {

constexpr std::string_view kDigestFormatTag = "hadrel-im-secret-v1";
constexpr std::string_view kSecretKind = "credential";

// Each field as its byte length (8 bytes, big-endian) followed by its bytes,
// so no two field lists share an encoding.
void append_field(std::string& out, std::string_view field) {
  const std::uint64_t n = field.size();
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out.append(field);
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string vault_id(std::string_view secret_ref) { return fmt::format("{}{}", kImSecretVaultPrefix, secret_ref); }

}  // namespace im_secrets_detail

TenantStore<SecretMap>& im_secret_store() {
  static TenantStore<SecretMap> store;
  return store;
}

TextResult<std::string> im_secret_ref_for(std::string_view connector_id, std::string_view account_id) {
  using namespace im_secrets_detail;
  const std::string_view connector = util::trim_unicode(connector_id);
  const std::string_view account = util::trim_unicode(account_id);
  if (connector.empty()) return std::unexpected(std::string("connectorId 不能为空"));
  if (account.empty()) return std::unexpected(std::string("accountId 不能为空"));
  std::string material;
  append_field(material, kDigestFormatTag);
  append_field(material, connector);
  append_field(material, account);
  append_field(material, kSecretKind);
  return fmt::format("{}{}", kImSecretRefPrefix, util::sha256_hex(material));
}

bool is_local_storage_secret_ref(std::string_view text) {
  const std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.starts_with("keychain:")) return false;
  return trimmed.starts_with(kImSecretRefPrefix);
}

TextResult<std::string> parse_im_secret_ref(std::string_view text) {
  using namespace im_secrets_detail;
  if (text.size() < kImSecretRefPrefix.size() || !text.starts_with(kImSecretRefPrefix)) {
    return std::unexpected(std::string("无效的 IM SecretRef 前缀"));
  }
  const std::string_view digest = text.substr(kImSecretRefPrefix.size());
  if (text.size() != kImSecretRefLength || !std::all_of(digest.begin(), digest.end(), is_hex_digit)) {
    return std::unexpected(std::string("无效的 IM SecretRef 摘要"));
  }
  return std::string(text);
}

TextResult<std::optional<std::string>> im_secret_lookup(std::string_view tenant_key, std::string_view secret_ref) {
  if (!is_local_storage_secret_ref(secret_ref)) return std::optional<std::string>();
  if (auto parsed = parse_im_secret_ref(secret_ref); !parsed) return std::unexpected(std::move(parsed.error()));
  return im_secret_store().with([&](auto& map) -> std::optional<std::string> {
    auto tenant = map.find(tenant_key);
    if (tenant == map.end()) return std::nullopt;
    auto entry = tenant->second.find(secret_ref);
    if (entry == tenant->second.end()) return std::nullopt;
    return entry->second;
  });
}

TextResult<std::optional<std::string>> im_secret_get(std::string_view secret_ref, const CredentialContextPtr& context) {
  return im_secret_lookup(current_tenant_key(context), secret_ref);
}

TextStatus im_secret_forget(std::string_view secret_ref, const CredentialContextPtr& context) {
  if (!is_local_storage_secret_ref(secret_ref)) return {};
  if (auto parsed = parse_im_secret_ref(secret_ref); !parsed) return std::unexpected(std::move(parsed.error()));
  const std::string tenant_key = current_tenant_key(context);
  im_secret_store().with([&](auto& map) {
    auto tenant = map.find(tenant_key);
    if (tenant == map.end()) return;
    auto entry = tenant->second.find(secret_ref);
    if (entry == tenant->second.end()) return;
    wipe_string(entry->second);
    tenant->second.erase(entry);
  });
  return {};
}

TextStatus hydrate_im_secrets_for(std::string_view tenant_key, const ImSecretPairs& pairs) {
  // Everything is checked before anything is stored.
  for (const auto& [ref, secret] : pairs) {
    if (secret.empty()) continue;
    if (!is_local_storage_secret_ref(ref)) return std::unexpected(fmt::format("无法 hydrate 无效 SecretRef：{}", ref));
    if (auto parsed = parse_im_secret_ref(ref); !parsed) return std::unexpected(std::move(parsed.error()));
  }
  im_secret_store().with([&](auto& map) {
    auto& tenant = map[std::string(tenant_key)];
    for (const auto& [ref, secret] : pairs) {
      if (secret.empty()) continue;
      auto& slot = tenant[ref];
      wipe_string(slot);
      slot = secret;
    }
  });
  return {};
}

TextStatus hydrate_im_secrets(const ImSecretPairs& pairs, const CredentialContextPtr& context) {
  return hydrate_im_secrets_for(current_tenant_key(context), pairs);
}

TextStatus vault_put_im_secret(db::DbConnection& conn, std::string_view secret_ref, std::string_view secret) {
  const std::string_view ref = util::trim_unicode(secret_ref);
  if (ref.empty()) return std::unexpected(std::string("secret_ref 不能为空"));
  if (auto parsed = parse_im_secret_ref(ref); !parsed) return std::unexpected(std::move(parsed.error()));
  const std::string id = im_secrets_detail::vault_id(ref);
  if (secret.empty()) return vault::vault_delete(conn, id);
  return vault::vault_put(conn, id, "im_secret", secret);
}

TextResult<std::optional<std::string>> vault_get_im_secret(db::DbConnection& conn, std::string_view secret_ref) {
  const std::string_view ref = util::trim_unicode(secret_ref);
  if (auto parsed = parse_im_secret_ref(ref); !parsed) return std::unexpected(std::move(parsed.error()));
  return vault::vault_get_text(conn, im_secrets_detail::vault_id(ref));
}

TextResult<std::string> store_im_secret(db::DbConnection& conn, std::string_view connector_id,
                                        std::string_view account_id, std::string_view secret,
                                        const CredentialContextPtr& context) {
  if (secret.empty()) return std::unexpected(std::string("IM secret 不能为空"));
  auto ref = im_secret_ref_for(connector_id, account_id);
  if (!ref) return ref;
  // One hold across the vault write and the memory insert, so the tenant key
  // computed for memory belongs to the vault that sealed the row.
  vault::VaultUseHold hold;
  if (auto put = vault_put_im_secret(conn, *ref, secret); !put) return std::unexpected(std::move(put.error()));
  const std::string tenant_key = current_tenant_key(context);
  im_secret_store().with([&](auto& map) {
    auto& slot = map[tenant_key][*ref];
    wipe_string(slot);
    slot = std::string(secret);
  });
  return ref;
}

TextStatus delete_im_secret(db::DbConnection& conn, std::string_view secret_ref, const CredentialContextPtr& context) {
  // Trimmed like the write, so a padded reference removes the row it names.
  const std::string_view ref = util::trim_unicode(secret_ref);
  vault::VaultUseHold hold;
  if (auto removed = vault::vault_delete(conn, im_secrets_detail::vault_id(ref)); !removed) return removed;
  return im_secret_forget(ref, context);
}

}  // namespace hadrel::credentials
