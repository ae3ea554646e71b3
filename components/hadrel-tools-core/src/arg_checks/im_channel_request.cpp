#include <hadrel_tools_core/arg_checks/im_channel_request.hpp>

#include <array>

#include <hadrel_types/edition.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::tools_core {

namespace im_channel_request_detail {

constexpr std::array<std::string_view, 11> kActionWords = {"list",        "inspect",     "install",    "configure",
                                                           "start",       "stop",        "begin_auth", "auth_status",
                                                           "cancel_auth", "disconnect",  "uninstall"};
constexpr std::array<std::string_view, 6> kSupportedConnectors = {"telegram", "slack",   "discord",
                                                                  "whatsapp", "msteams", "teams"};
constexpr std::size_t kMaxIdBytes = 256;
constexpr std::size_t kMaxDisplayNameChars = 80;

enum class Selector : std::uint8_t { optional, forbidden, target };

struct SelectorRule {
  Selector connector;
  Selector account;
  Selector operation;
  bool revision_allowed;
};

SelectorRule rule_of(ImChannelAction action) {
  using enum Selector;
  switch (action) {
    case ImChannelAction::list:
    case ImChannelAction::inspect:
      return {optional, optional, forbidden, false};
    case ImChannelAction::install:
    case ImChannelAction::begin_auth:
    case ImChannelAction::uninstall:
      return {target, forbidden, forbidden, false};
    case ImChannelAction::configure:
      return {forbidden, target, forbidden, true};
    case ImChannelAction::start:
    case ImChannelAction::stop:
    case ImChannelAction::disconnect:
      return {forbidden, target, forbidden, false};
    case ImChannelAction::auth_status:
    case ImChannelAction::cancel_auth:
      return {forbidden, forbidden, target, false};
  }
  return {forbidden, forbidden, forbidden, false};
}

bool is_valid_id(const std::string& id) {
  return !id.empty() && id.size() <= kMaxIdBytes && util::trim_unicode(id) == id;
}

bool target_missing(Selector rule, const std::optional<std::string>& value) {
  return rule == Selector::target && (!value || util::is_blank(*value));
}

}  // namespace im_channel_request_detail

std::string_view im_channel_action_word(ImChannelAction action) noexcept {
  return im_channel_request_detail::kActionWords[static_cast<std::size_t>(action)];
}

bool is_invalid_display_name(const std::optional<std::string>& display_name) {
  if (!display_name) return false;
  return util::is_blank(*display_name) ||
         util::code_points(*display_name).size() > im_channel_request_detail::kMaxDisplayNameChars;
}

std::optional<std::string_view> check_im_channel_request(const ImChannelRequest& request, bool intl_edition) {
  using namespace im_channel_request_detail;
  if (request.account_id && !is_valid_id(*request.account_id)) return "IM_INVALID_ID";
  if (request.operation_id && !is_valid_id(*request.operation_id)) return "IM_INVALID_ID";

  const SelectorRule rule = rule_of(request.action);
  if ((rule.connector == Selector::forbidden && request.connector_id) ||
      (rule.account == Selector::forbidden && request.account_id) ||
      (rule.operation == Selector::forbidden && request.operation_id) ||
      (!rule.revision_allowed && request.expected_updated_at)) {
    return "IM_UNEXPECTED_SELECTOR";
  }

  if (request.connector_id) {
    bool supported = false;
    if (intl_edition) {
      for (const std::string_view id : kSupportedConnectors) supported = supported || id == *request.connector_id;
    }
    if (!supported) return "IM_UNSUPPORTED_CONNECTOR";
  }

  if (target_missing(rule.connector, request.connector_id) || target_missing(rule.account, request.account_id) ||
      target_missing(rule.operation, request.operation_id)) {
    return "IM_TARGET_REQUIRED";
  }
  if (request.action == ImChannelAction::inspect && !request.connector_id && !request.account_id) {
    return "IM_TARGET_REQUIRED";
  }

  if (request.action != ImChannelAction::configure) {
    if (request.config) return "IM_CONFIG_NOT_ALLOWED";
    return std::nullopt;
  }
  if (!request.config) return "IM_CONFIG_REQUIRED";
  const ImChannelConfigPatch& config = *request.config;
  if (!config.display_name && !config.media_enabled && !config.experimental_enabled) return "IM_EMPTY_CONFIG";
  if (!request.expected_updated_at) return "IM_REVISION_REQUIRED";
  if (is_invalid_display_name(config.display_name)) return "IM_INVALID_DISPLAY_NAME";
  return std::nullopt;
}

std::optional<std::string_view> check_im_channel_request(const ImChannelRequest& request) {
  return check_im_channel_request(request, types::is_intl_edition());
}

}  // namespace hadrel::tools_core
