#include <hadrel_credentials/delivery_master_key.hpp>

#include <fmt/format.h>

#include <hadrel_credentials/tenant_key.hpp>
#include <hadrel_credentials/vault_rows.hpp>
#include <hadrel_util/text.hpp>

#include "std_base64.hpp"
#include "tenant_stores.hpp"
#include "vault_record.hpp"

namespace hadrel::credentials {

namespace delivery_master_key_detail {

constexpr std::size_t kDeliveryKeyBytes = 32;

void store_for(std::string_view tenant_key, std::string normalised) {
  delivery_master_key_store().with([&](auto& map) {
    auto& slot = map[std::string(tenant_key)];
    wipe_string(slot);
    slot = std::move(normalised);
  });
}

}  // namespace delivery_master_key_detail

TenantStore<std::string>& delivery_master_key_store() {
  static TenantStore<std::string> store;
  return store;
}

TextResult<std::string> normalize_delivery_master_key(std::string_view text) {
  std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty()) return std::unexpected(std::string("IM delivery master key 不能为空"));
  while (!trimmed.empty() && trimmed.back() == '=') trimmed.remove_suffix(1);
  auto bytes = std_base64::decode_unpadded(trimmed);
  if (!bytes) return std::unexpected(fmt::format("IM delivery master key Base64 无效: {}", bytes.error()));
  if (bytes->size() != delivery_master_key_detail::kDeliveryKeyBytes) {
    return std::unexpected(std::string("IM delivery master key 必须是 256 bit"));
  }
  return std_base64::encode_unpadded(bytes->span());
}

TextStatus delivery_master_key_set_for(std::string_view tenant_key, std::string_view text) {
  auto normalised = normalize_delivery_master_key(text);
  if (!normalised) return std::unexpected(std::move(normalised.error()));
  delivery_master_key_detail::store_for(tenant_key, std::move(*normalised));
  return {};
}

TextStatus delivery_master_key_set(std::string_view text, const CredentialContextPtr& context) {
  return delivery_master_key_set_for(current_tenant_key(context), text);
}

TextStatus delivery_master_key_replace(const std::optional<std::string>& text, const CredentialContextPtr& context) {
  if (text) return delivery_master_key_set(*text, context);
  delivery_master_key_store().remove_tenant(current_tenant_key(context));
  return {};
}

std::optional<std::string> delivery_master_key_lookup(std::string_view tenant_key) {
  return delivery_master_key_store().with([&](auto& map) -> std::optional<std::string> {
    auto it = map.find(tenant_key);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<std::string> delivery_master_key_get(const CredentialContextPtr& context) {
  return delivery_master_key_lookup(current_tenant_key(context));
}

TextStatus vault_put_delivery_master_key(db::DbConnection& conn, std::string_view text) {
  if (util::is_blank(text)) return vault::vault_delete(conn, kDeliveryMasterKeyVaultId);
  auto normalised = normalize_delivery_master_key(text);
  if (!normalised) return std::unexpected(std::move(normalised.error()));
  auto put = vault::vault_put(conn, kDeliveryMasterKeyVaultId, "im_delivery_key", *normalised);
  wipe_string(*normalised);
  return put;
}

TextResult<std::optional<std::string>> vault_get_delivery_master_key(db::DbConnection& conn) {
  return vault::vault_get_text(conn, kDeliveryMasterKeyVaultId);
}

TextResult<std::string> require_delivery_key_read_back(const std::optional<std::string>& text) {
  if (!text) return std::unexpected(std::string("IM delivery master key 写入后回读为空"));
  return *text;
}

}  // namespace hadrel::credentials
