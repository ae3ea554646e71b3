// The contract of the IM channel management tool's request: which selectors
// each action takes, which target it needs and when a configuration patch is
// allowed. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::tools_core {

enum class ImChannelAction : std::uint8_t {
  list,
  inspect,
  install,
  configure,
  start,
  stop,
  begin_auth,
  auth_status,
  cancel_auth,
  disconnect,
  uninstall,
};

// "list", "inspect", "install", "configure", "start", "stop", "begin_auth",
// "auth_status", "cancel_auth", "disconnect", "uninstall".
std::string_view im_channel_action_word(ImChannelAction action) noexcept;

struct ImChannelConfigPatch {
  std::optional<std::string> display_name;
  std::optional<bool> media_enabled;
  std::optional<bool> experimental_enabled;
};

struct ImChannelRequest {
  ImChannelAction action = ImChannelAction::list;
  std::optional<std::string> connector_id;
  std::optional<std::string> account_id;
  std::optional<std::string> operation_id;
  std::optional<ImChannelConfigPatch> config;
  std::optional<std::int64_t> expected_updated_at;
};

// The first broken rule as its code ("IM_INVALID_ID", "IM_UNEXPECTED_SELECTOR",
// "IM_UNSUPPORTED_CONNECTOR", "IM_TARGET_REQUIRED", "IM_CONFIG_NOT_ALLOWED",
// "IM_CONFIG_REQUIRED", "IM_EMPTY_CONFIG", "IM_REVISION_REQUIRED",
// "IM_INVALID_DISPLAY_NAME"), or none when the request keeps its action's contract.
std::optional<std::string_view> check_im_channel_request(const ImChannelRequest& request);
// The same with the edition switch given (the connectors are offered only in the international edition).
std::optional<std::string_view> check_im_channel_request(const ImChannelRequest& request, bool intl_edition);

// True for a present name that is blank after trimming or longer than 80 characters.
bool is_invalid_display_name(const std::optional<std::string>& display_name);

}  // namespace hadrel::tools_core
