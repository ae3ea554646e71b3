#include <hadrel_lib/host/rpc_run_host.hpp>

#include <hadrel_util/ids.hpp>
#include <hadrel_util/text.hpp>

#include <array>
#include <charconv>

namespace hadrel::app {
namespace rpc_run_request_detail {

constexpr std::int32_t kInvalidParams = -32602;

device_agent::RpcError invalid(std::string message) {
  return device_agent::RpcError{kInvalidParams, std::move(message), std::nullopt};
}

const nlohmann::json* member(const nlohmann::json& context, std::string_view key) {
  if (!context.is_object()) return nullptr;
  auto it = context.find(key);
  return it == context.end() ? nullptr : &*it;
}

// 1 to 128 bytes of ASCII letters, digits, "_", ".", ":" and "-".
bool valid_operation_id(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 128) return false;
  for (unsigned char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The camel-case key wins over the snake-case one.
std::optional<std::string> text_of_either(const nlohmann::json& context, std::string_view camel,
                                          std::string_view snake) {
  if (auto text = runs::read_non_blank_text(context, camel)) return text;
  return runs::read_non_blank_text(context, snake);
}

}  // namespace rpc_run_request_detail

std::optional<std::string> entry_surface_name(std::string_view entry) {
  static constexpr std::array<std::string_view, 10> kSurfaces = {
      "composer",     "screenshot", "document", "open_target", "file_drop",
      "self_key",     "ai_browser", "knowledge", "meeting",    "settings"};
  const auto trimmed = util::trim_unicode(entry);
  for (auto surface : kSurfaces) {
    if (trimmed == surface) return std::string(surface);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> context_window_value(const nlohmann::json& context) {
  const auto* v = rpc_run_request_detail::member(context, "contextWindow");
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    return n == 0 ? std::nullopt : std::optional(n);
  }
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    return n > 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(n)) : std::nullopt;
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // Truncated toward zero; what does not fit in 64 bits counts as absent.
    if (!(d >= 1.0) || d >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(d);
  }
  if (v->is_string()) {
    std::string_view text = v->get_ref<const std::string&>();
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::expected<RpcRunStartRequest, device_agent::RpcError> read_rpc_run_request(std::string goal,
                                                                             const nlohmann::json& context) {
  namespace d = rpc_run_request_detail;
  RpcRunStartRequest r;
  r.goal = std::move(goal);

  auto session = runs::read_non_blank_text(context, "sessionId");
  if (!session) return std::unexpected(d::invalid("context.sessionId is required by the production backend"));
  r.session_id = std::move(*session);

  if (auto run_id = runs::read_non_blank_text(context, "runId")) {
    r.run_id = std::move(*run_id);
    r.run_id_given = true;
  } else {
    r.run_id = util::generate_nanoid(util::kNanoidAlphabet, kRpcRunIdLength);
  }

  if (auto mode = runs::read_non_blank_text(context, "mode")) {
    if (*mode != "execute" && *mode != "plan" && *mode != "resume") {
      return std::unexpected(d::invalid("context.mode must be execute|plan|resume"));
    }
    r.mode = std::move(*mode);
  }

  const auto* idempotency = d::member(context, "idempotencyKey");
  const auto* handoff = d::member(context, "workHandoffOperationId");
  if (handoff) {
    if (!d::valid_operation_id(*handoff)) return std::unexpected(d::invalid("invalid work handoff operation ID"));
    const bool identity = r.mode == "execute" && r.run_id_given && idempotency && idempotency->is_string() &&
                          idempotency->get_ref<const std::string&>() == handoff->get_ref<const std::string&>();
    if (!identity) return std::unexpected(d::invalid("invalid work handoff run identity"));
    r.work_handoff_context = context;
  }

  if (const auto* version = d::member(context, "ownedWorkHandoffContinuationVersion")) {
    const bool is_one = (version->is_number_unsigned() || version->is_number_integer()) &&
                        version->get<std::int64_t>() == 1;
    const bool keyed = idempotency && idempotency->is_string() &&
                       !util::is_blank(idempotency->get_ref<const std::string&>());
    if (!is_one || handoff || r.mode != "execute" || !r.run_id_given || !keyed) {
      return std::unexpected(d::invalid("invalid owned handoff follow-up"));
    }
    r.continuation = true;
  }

  r.permission_mode = runs::read_non_blank_text(context, "permissionMode");
  r.model_tier = runs::read_non_blank_text(context, "modelTier");
  auto options = runs::read_run_options(context);
  if (!options) return std::unexpected(device_agent::RpcError{options.error().code, options.error().message, std::nullopt});
  r.options = std::move(*options);
  r.context_window = context_window_value(context);
  r.options.knowledge_context = d::text_of_either(context, "knowledgeContext", "knowledge_context");
  r.options.browser_context = d::text_of_either(context, "browserContext", "browser_context");
  r.options.scene_context = d::text_of_either(context, "sceneContext", "scene_context");
  r.options.entry = r.options.entry ? entry_surface_name(*r.options.entry) : std::nullopt;
  return r;
}

}  // namespace hadrel::app
