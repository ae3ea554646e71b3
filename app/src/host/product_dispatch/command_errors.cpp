#include <hadrel_lib/host/product_dispatch/command_errors.hpp>

#include <limits>

#include <fmt/format.h>

#include <hadrel_core/core_state.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::product_dispatch {

namespace {
constexpr std::int32_t kCommandFailureCode = -32603;
}  // namespace

std::string product_command_error(std::string_view code, std::string_view message,
                                  std::optional<std::string_view> hint) {
  // nlohmann::json keeps members sorted by key, which is the wire order.
  nlohmann::json error{{"code", code}, {"message", message}};
  if (hint) error["hint"] = *hint;
  return error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string not_available_in_build(std::string_view group, std::string_view command) {
  return product_command_error(kNotAvailableInBuild,
                               fmt::format("{} commands are not available in this build ({})", group, command));
}

const nlohmann::json* args_member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto member = args.find(key);
  return member == args.end() ? nullptr : &*member;
}

std::optional<std::int64_t> args_opt_i64(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* member = args_member(args, key);
  if (member == nullptr || !member->is_number_integer()) return std::nullopt;
  if (member->is_number_unsigned() &&
      member->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return member->get<std::int64_t>();
}

std::optional<std::string> args_opt_trimmed_str(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* member = args_member(args, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  const std::string_view trimmed = util::trim_unicode(member->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<std::string, std::string> args_required_trimmed_str(const nlohmann::json& args,
                                                                  std::string_view key) {
  if (auto value = args_opt_trimmed_str(args, key)) return std::move(*value);
  return std::unexpected(fmt::format("{} required", key));
}

std::expected<void, std::string> require_session_in_tenant(const core::CoreState& core, std::string_view session_id) {
  auto found = core::core_find_session(core, session_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    return std::unexpected(product_command_error("session-not-found", "session not found in this tenant",
                                                 "queue ops require a session owned by the current host DB"));
  }
  return {};
}

device_agent::RpcError command_failure_to_rpc_error(const std::string& failure) {
  if (!failure.empty() && failure.front() == '{') {
    auto parsed = nlohmann::json::parse(failure, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
      const auto code = parsed.find("code");
      if (code != parsed.end() && code->is_string()) {
        const auto message = parsed.find("message");
        std::string text = message != parsed.end() && message->is_string()
                               ? message->get<std::string>()
                               : failure;
        return device_agent::RpcError{kCommandFailureCode, std::move(text), std::move(parsed)};
      }
    }
  }
  return device_agent::RpcError{kCommandFailureCode, failure, std::nullopt};
}

}  // namespace hadrel::app::product_dispatch
