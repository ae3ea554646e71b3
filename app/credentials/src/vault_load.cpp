#include <hadrel_credentials/vault_load.hpp>

#include <fmt/format.h>

#include <hadrel_credentials/account_token.hpp>
#include <hadrel_credentials/delivery_master_key.hpp>
#include <hadrel_credentials/host_identity.hpp>
#include <hadrel_credentials/im_secrets.hpp>
#include <hadrel_credentials/local_credentials.hpp>
#include <hadrel_credentials/tenant_key.hpp>
#include <hadrel_credentials/vault_rows.hpp>
#include <hadrel_credentials/vault_state.hpp>
#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/text.hpp>

#include "credential_registry.hpp"
#include "tenant_stores.hpp"
#include "vault_record.hpp"

namespace hadrel::credentials {

namespace vault_load_detail {

constexpr std::string_view kAllRowsSql =
    "SELECT id, kind, ciphertext, nonce, key_version FROM secret_vault ORDER BY id ASC";

// Diagnostics name ids, kinds and error texts, never a plaintext.
void vault_line(std::string_view text) { util::write_stderr_line(fmt::format("[tolvane::vault] {}", text)); }

struct LoadedRow {
  std::string id;
  std::string kind;
  std::vector<std::uint8_t> ciphertext;
  std::vector<std::uint8_t> nonce;
  std::int64_t key_version = 0;
};

db::DbResult<LoadedRow> decode_row(const db::DbRow& row) {
  LoadedRow out;
  auto id = row.get_string(0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto kind = row.get_string(1);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto ciphertext = vault::vault_blob_column(row, 2, "ciphertext");
  if (!ciphertext) return std::unexpected(std::move(ciphertext.error()));
  auto nonce = vault::vault_blob_column(row, 3, "nonce");
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  auto version = row.get_i64(4);
  if (!version) return std::unexpected(std::move(version.error()));
  out.id = std::move(*id);
  out.kind = std::move(*kind);
  out.ciphertext.assign(ciphertext->begin(), ciphertext->end());
  out.nonce.assign(nonce->begin(), nonce->end());
  out.key_version = *version;
  return out;
}

std::string strip_prefix(std::string_view id, std::string_view prefix) {
  if (id.starts_with(prefix)) id.remove_prefix(prefix.size());
  return std::string(id);
}

void wipe_pairs(std::vector<std::pair<std::string, std::string>>& pairs) noexcept {
  for (auto& pair : pairs) wipe_string(pair.second);
}

}  // namespace vault_load_detail

TextStatus load_vault_into_stores(db::DbConnection& conn, const std::optional<std::string>& tenant_key,
                                  const CredentialContextPtr& context) {
  using namespace vault_load_detail;
  vault::VaultUseHold hold;
  if (auto format = vault::vault_require_current_format(conn); !format) return std::unexpected(format.error().text());
  if (!vault::vault_is_initialized()) return std::unexpected(std::string(vault::kVaultUninitialized));
  auto rows = conn.query_rows(kAllRowsSql);
  if (!rows) return std::unexpected(rows.error().text());
  std::vector<db::DbResult<LoadedRow>> decoded;
  decoded.reserve(rows->size());
  for (const db::DbRow& row : *rows) decoded.push_back(decode_row(row));

  const std::string tenant = tenant_key ? *tenant_key : current_tenant_key(context);
  ImSecretPairs im_secrets;
  ImSecretPairs local_creds;
  std::optional<std::string> delivery_key;
  for (const auto& entry : decoded) {
    if (!entry) {
      vault_line(fmt::format("skip unreadable row: {}", entry.error().text()));
      continue;
    }
    const LoadedRow& row = *entry;
    auto plain = vault::vault_open_record(row.id, row.key_version, row.nonce, row.ciphertext);
    if (!plain) {
      vault_line(fmt::format("decrypt failed id={}: {}", row.id, plain.error()));
      continue;
    }
    if (!util::is_valid_utf8(plain->view())) {
      vault_line(fmt::format("non-utf8 plaintext id={}", row.id));
      continue;
    }
    const std::string_view text = plain->view();
    if (row.kind == "account_user_id" && row.id == "account:user-id") {
      (void)remember_identity_for(tenant, text, !tenant_key.has_value(), context);
    } else if (row.kind == "account_token") {
      auto set = tenant_key ? account_token_set_for(*tenant_key, text) : account_token_set(text, context);
      if (!set) vault_line(fmt::format("account token hydrate: {}", set.error()));
    } else if (row.kind == "im_secret") {
      im_secrets.emplace_back(strip_prefix(row.id, kImSecretVaultPrefix), std::string(text));
    } else if (row.kind == "local_credential") {
      local_creds.emplace_back(strip_prefix(row.id, "cred:"), std::string(text));
    } else if (row.kind == "im_delivery_key") {
      if (delivery_key) wipe_string(*delivery_key);
      delivery_key = std::string(text);
    } else if (row.kind == "account_session") {
      // Accepted and dropped: nothing in this build keeps it.
    } else {
      vault_line(fmt::format("unknown kind={} id={}", row.kind, row.id));
    }
  }

  for (const auto& [name, value] : local_creds) {
    (void)(tenant_key ? local_credential_set_for(*tenant_key, name, value) : local_credential_set(name, value, context));
  }
  if (delivery_key) {
    // The key belongs to the tenant being loaded, also when that is not the current one.
    (void)(tenant_key ? delivery_master_key_set_for(*tenant_key, *delivery_key)
                      : delivery_master_key_set(*delivery_key, context));
    wipe_string(*delivery_key);
  }
  (void)(tenant_key ? hydrate_im_secrets_for(*tenant_key, im_secrets) : hydrate_im_secrets(im_secrets, context));
  wipe_pairs(local_creds);
  wipe_pairs(im_secrets);
  return {};
}

TextStatus load_tenant_vault(const CredentialContext& context) {
  vault::VaultSwitch vault_switch;
  if (auto pointed = vault_switch.point_to(context.data_dir); !pointed) return pointed;
  const std::string store_path = (std::filesystem::path(context.data_dir) / "hadrel.sqlite").string();
  auto conn = db::open_direct_db_connection(store_path);
  if (!conn) return std::unexpected(conn.error().text());
  return load_vault_into_stores(*conn, context.tenant_key);
}

void remove_tenant_from_stores(std::string_view tenant_key) {
  im_secret_store().remove_tenant(tenant_key);
  delivery_master_key_store().remove_tenant(tenant_key);
  account_token_store().remove_tenant(tenant_key);
  local_credential_store().remove_tenant(tenant_key);
  remembered_identity_store().remove_tenant(tenant_key);
}

void release_tenant_context(const CredentialContext& context) noexcept { release_registered_context(context); }

}  // namespace hadrel::credentials
