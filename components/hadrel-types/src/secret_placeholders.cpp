#include <hadrel_types/secret_placeholders.hpp>

#include <hadrel_util/text.hpp>

namespace hadrel::types {

bool is_secret_placeholder(std::string_view text) noexcept {
  const std::string_view trimmed = util::trim_unicode(text);
  return trimmed.empty() || trimmed == kKeyringPlaceholder || trimmed == kLocalStoragePlaceholder ||
         trimmed == kSubscriptionOauthPlaceholder;
}

bool is_subscription_oauth_placeholder(std::string_view text) noexcept {
  return util::trim_unicode(text) == kSubscriptionOauthPlaceholder;
}

}  // namespace hadrel::types
