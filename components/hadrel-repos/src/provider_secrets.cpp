#include <hadrel_repos/provider_secrets.hpp>

#include <hadrel_util/text.hpp>

namespace hadrel::repos {

namespace provider_secrets_detail {
constexpr std::string_view kStoreUnavailable = "the credential store is not available in this build";
}  // namespace provider_secrets_detail

bool is_api_key_placeholder(std::string_view key) noexcept {
  const std::string_view trimmed = util::trim_unicode(key);
  return trimmed.empty() || trimmed == kKeyringPlaceholder || trimmed == kLocalStoragePlaceholder;
}

bool is_real_api_key(std::string_view key) noexcept {
  return !is_api_key_placeholder(key) && util::trim_unicode(key) != kSubscriptionOauthMarker;
}

std::expected<void, std::string> UnavailableSecretStore::seal_credential(db::DbConnection&, std::string_view,
                                                                        std::string_view value) {
  if (util::is_blank(value)) return {};
  return std::unexpected(std::string(provider_secrets_detail::kStoreUnavailable));
}

std::expected<void, std::string> UnavailableSecretStore::remember_credential(std::string_view,
                                                                            std::string_view value) {
  if (util::is_blank(value)) return {};
  return std::unexpected(std::string(provider_secrets_detail::kStoreUnavailable));
}

MaskedApiKey mask_api_key(std::string_view key) {
  const std::string_view trimmed = util::trim_unicode(key);
  if (trimmed == kSubscriptionOauthMarker) return MaskedApiKey{.configured = true, .masked = std::string(trimmed)};
  if (!is_real_api_key(key)) return MaskedApiKey{};
  // Nothing of the key itself: the placeholder, which also reads back as "keep the stored key".
  return MaskedApiKey{.configured = true, .masked = std::string(kKeyringPlaceholder)};
}

}  // namespace hadrel::repos
