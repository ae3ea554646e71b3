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
  // Short keys show nothing of themselves: four characters would be too much of them.
  constexpr std::size_t kShownTail = 4;
  constexpr std::size_t kMinLengthForTail = 12;
  std::string masked = "****";
  if (trimmed.size() >= kMinLengthForTail) {
    std::string_view tail = trimmed.substr(trimmed.size() - kShownTail);
    // Never cut a multi-byte character in half.
    while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) tail.remove_prefix(1);
    masked += tail;
  }
  return MaskedApiKey{.configured = true, .masked = std::move(masked)};
}

}  // namespace hadrel::repos
