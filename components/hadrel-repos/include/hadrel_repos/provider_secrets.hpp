// Secrets of the stored settings: the port through which provider keys and the
// decision-model key reach the credential store, the placeholders that stand
// for a key kept elsewhere, and the masked form shown to the desktop shell.
// The credential store lives above the repositories; the app wires the port.
#pragma once

#include <hadrel_db/connection.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <hadrel_types/secret_placeholders.hpp>

namespace hadrel::repos {

// Stored in place of a key that lives in the local credential store.
using types::kKeyringPlaceholder;
using types::kLocalStoragePlaceholder;
// A provider that signs in with a subscription instead of a key; never resolved.
inline constexpr std::string_view kSubscriptionOauthMarker = types::kSubscriptionOauthPlaceholder;
// The credential name of the decision-model service key. Provider keys share
// the credential names, keyed by provider id; a control character is one
// thing a provider id may never hold, so no provider can take this name.
inline constexpr std::string_view kDecisionModelCredential = "\x1f" "decision-model";
// Where earlier builds kept that key: still read (when no provider owns the
// name) until the next write of the system settings moves it.
inline constexpr std::string_view kLegacyDecisionModelCredential = "korrin";

// Where keys are kept outside the settings rows. Implementations are safe for
// concurrent use; `conn` calls run on the caller's connection (and inside the
// caller's transaction when one is open).
class ProviderSecretStore {
 public:
  virtual ~ProviderSecretStore() = default;
  // The process-wide local credential of `name` (a provider id, or
  // kDecisionModelCredential); absent when none is held or it cannot be read.
  virtual std::optional<std::string> local_credential(std::string_view name) = 0;
  // The vault entry of the local credential `name`; absent when there is none
  // or the vault is not open. An error text when the vault cannot be read.
  virtual std::expected<std::optional<std::string>, std::string> vault_credential(db::DbConnection& conn,
                                                                                   std::string_view name) = 0;
  // Keeps `value` as the local credential `name`: in the local store, then in
  // the vault when one is open. A blank value removes both. An error text when
  // it cannot be kept (the local store may then already hold it).
  virtual std::expected<void, std::string> seal_credential(db::DbConnection& conn, std::string_view name,
                                                           std::string_view value) = 0;
  // Keeps a non-blank `value` in the local store only, for this process.
  virtual std::expected<void, std::string> remember_credential(std::string_view name, std::string_view value) = 0;
  // Keeps a batch in the local store only, skipping blank names and
  // placeholder values; a store that can, makes the batch visible at once.
  virtual void remember_credentials(std::span<const std::pair<std::string, std::string>> pairs) {
    for (const auto& [name, value] : pairs) (void)remember_credential(name, value);
  }
};

// The secret store of a build without a credential store: it holds nothing,
// and refuses to keep a key rather than pretending to (removing one succeeds).
class UnavailableSecretStore final : public ProviderSecretStore {
 public:
  std::optional<std::string> local_credential(std::string_view) override { return std::nullopt; }
  std::expected<std::optional<std::string>, std::string> vault_credential(db::DbConnection&,
                                                                          std::string_view) override {
    return std::optional<std::string>{};
  }
  std::expected<void, std::string> seal_credential(db::DbConnection&, std::string_view,
                                                   std::string_view value) override;
  std::expected<void, std::string> remember_credential(std::string_view, std::string_view value) override;
};

// Blank after trimming, or "__KEYRING__" / "__LOCAL_STORAGE__" after trimming
// (exact case): the text holds no key of its own.
bool is_api_key_placeholder(std::string_view key) noexcept;

// A real key: none of the placeholders and not the subscription marker.
bool is_real_api_key(std::string_view key) noexcept;

// What the shell may see of a key: whether one is configured, and a masked
// text: "__KEYRING__" for a key, the subscription marker as it is, empty when
// there is no key. Sent back, the masked text keeps the stored key.
struct MaskedApiKey {
  bool configured = false;
  std::string masked{};
  bool operator==(const MaskedApiKey&) const = default;
};
MaskedApiKey mask_api_key(std::string_view key);

}  // namespace hadrel::repos
