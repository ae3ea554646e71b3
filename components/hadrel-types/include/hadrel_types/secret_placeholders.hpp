// The markers stored configuration keeps where a secret used to be, and the
// test every store applies before treating a text as a real secret.
// Pure; thread-safe.
#pragma once

#include <string_view>

namespace hadrel::types {

inline constexpr std::string_view kKeyringPlaceholder = "__KEYRING__";
inline constexpr std::string_view kLocalStoragePlaceholder = "__LOCAL_STORAGE__";
inline constexpr std::string_view kSubscriptionOauthPlaceholder = "__SUBSCRIPTION_OAUTH__";

// Blank, or exactly one of the three markers once trimmed (case-sensitive).
bool is_secret_placeholder(std::string_view text) noexcept;
bool is_subscription_oauth_placeholder(std::string_view text) noexcept;

}  // namespace hadrel::types
