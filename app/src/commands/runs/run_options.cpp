#include <hadrel_lib/commands/runs/run_options.hpp>

#include <hadrel_types/shared_enums.hpp>
#include <hadrel_util/text.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace hadrel::app::runs {
namespace run_options_detail {

// How the decoder names an unexpected value in its messages.
std::string unexpected_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_value(v), expected);
}

RunOptionError option_error(std::string_view key, std::string_view decoder_text) {
  return RunOptionError{kInvalidParamsCode, fmt::format("invalid context.{}: {}", key, decoder_text)};
}

// The value under `key`, or none for a missing key, null, or a context that is not an object.
const nlohmann::json* present(const nlohmann::json& context, std::string_view key) {
  if (!context.is_object()) return nullptr;
  auto it = context.find(key);
  if (it == context.end() || it->is_null()) return nullptr;
  return &*it;
}

std::expected<std::string, std::string> read_string(const nlohmann::json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<repos::ModelAssignment, std::string> decode_assignment(const nlohmann::json& v) {
  if (v.is_array()) {
    if (v.size() < 2) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct ModelAssignment with 2 elements", v.size()));
    }
    if (v.size() > 2) return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    auto provider = read_string(v[0]);
    if (!provider) return std::unexpected(provider.error());
    auto model = read_string(v[1]);
    if (!model) return std::unexpected(model.error());
    return repos::ModelAssignment{std::move(*provider), std::move(*model)};
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct ModelAssignment"));
  repos::ModelAssignment a;
  for (const auto& [field, out] : {std::pair<const char*, std::string*>{"providerId", &a.provider_id},
                                   std::pair<const char*, std::string*>{"modelId", &a.model_id}}) {
    auto it = v.find(field);
    if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", field));
    auto text = read_string(*it);
    if (!text) return std::unexpected(text.error());
    *out = std::move(*text);
  }
  return a;
}

template <class T, class Decode>
std::expected<std::map<std::string, T>, std::string> decode_map(const nlohmann::json& v, Decode decode) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, T> out;
  for (const auto& [key, value] : v.items()) {
    auto decoded = decode(value);
    if (!decoded) return std::unexpected(decoded.error());
    out.insert_or_assign(key, *decoded);
  }
  return out;
}

}  // namespace run_options_detail

using namespace run_options_detail;

RunOptionResult<std::optional<repos::ModelAssignment>> read_model_selection(const nlohmann::json& context) {
  const auto* v = present(context, "modelSelection");
  if (!v) return std::nullopt;
  auto decoded = decode_assignment(*v);
  if (!decoded) return std::unexpected(option_error("modelSelection", decoded.error()));
  return std::move(*decoded);
}

RunOptionResult<std::optional<std::vector<std::string>>> read_auto_disabled_model_ids(const nlohmann::json& context) {
  const auto* v = present(context, "autoDisabledModelIds");
  if (!v) return std::nullopt;
  if (!v->is_array()) return std::unexpected(option_error("autoDisabledModelIds", invalid_type(*v, "a sequence")));
  std::vector<std::string> ids;
  for (const auto& item : *v) {
    auto text = read_string(item);
    if (!text) return std::unexpected(option_error("autoDisabledModelIds", text.error()));
    ids.push_back(std::move(*text));
  }
  return ids;
}

RunOptionResult<std::optional<std::vector<repos::Attachment>>> read_attachments(const nlohmann::json& context) {
  const auto* v = present(context, "attachments");
  if (!v) return std::nullopt;
  if (!v->is_array()) return std::unexpected(option_error("attachments", invalid_type(*v, "a sequence")));
  std::vector<repos::Attachment> list;
  for (const auto& item : *v) {
    auto attachment = repos::attachment_from_value(item);
    if (!attachment) return std::unexpected(option_error("attachments", attachment.error().message));
    list.push_back(std::move(*attachment));
  }
  return list;
}

RunOptionResult<std::optional<std::map<std::string, bool>>> read_model_thinking_enabled(const nlohmann::json& context) {
  const auto* v = present(context, "modelThinkingEnabled");
  if (!v) return std::nullopt;
  auto map = decode_map<bool>(*v, [](const nlohmann::json& value) -> std::expected<bool, std::string> {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
  });
  if (!map) return std::unexpected(option_error("modelThinkingEnabled", map.error()));
  return std::move(*map);
}

RunOptionResult<std::optional<std::map<std::string, std::uint64_t>>> read_model_context_windows(
    const nlohmann::json& context) {
  const auto* v = present(context, "modelContextWindows");
  if (!v) return std::nullopt;
  auto map = decode_map<std::uint64_t>(*v, [](const nlohmann::json& value) -> std::expected<std::uint64_t, std::string> {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
      const auto n = value.get<std::int64_t>();
      if (n >= 0) return static_cast<std::uint64_t>(n);
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", n));
    }
    return std::unexpected(invalid_type(value, "u64"));
  });
  if (!map) return std::unexpected(option_error("modelContextWindows", map.error()));
  return std::move(*map);
}

RunOptionResult<std::optional<repos::RunHints>> read_run_hints(const nlohmann::json& context) {
  const auto* v = present(context, "runHints");
  if (!v) return std::nullopt;
  auto hints = repos::run_hints_from_json_value(*v);
  if (!hints) return std::unexpected(option_error("runHints", hints.error().message));
  return std::move(*hints);
}

TriState read_lenient_bool(const nlohmann::json& context, std::string_view key) {
  const auto* v = present(context, key);
  if (!v) return TriState::unset;
  if (v->is_boolean()) return v->get<bool>() ? TriState::on : TriState::off;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return TriState::unset;
    return n == 0 ? TriState::off : TriState::on;
  }
  if (v->is_number_integer()) return v->get<std::int64_t>() == 0 ? TriState::off : TriState::on;
  if (v->is_string()) {
    const std::string lowered = util::ascii_lower(util::trim_unicode(v->get_ref<const std::string&>()));
    if (lowered == "1" || lowered == "true") return TriState::on;
    if (lowered == "0" || lowered == "false") return TriState::off;
  }
  return TriState::unset;
}

std::optional<std::string> read_non_blank_text(const nlohmann::json& context, std::string_view key) {
  const auto* v = present(context, key);
  if (!v || !v->is_string()) return std::nullopt;
  const auto& text = v->get_ref<const std::string&>();
  if (util::is_blank(text)) return std::nullopt;
  return text;
}

std::optional<std::string> read_language(const nlohmann::json& context) {
  const auto* v = present(context, "language");
  if (!v || !v->is_string()) return std::nullopt;
  return types::normalize_language_code(v->get_ref<const std::string&>());
}

RunOptionResult<RunOptions> read_run_options(const nlohmann::json& context) {
  RunOptions o;
  auto selection = read_model_selection(context);
  if (!selection) return std::unexpected(selection.error());
  o.model_selection = std::move(*selection);
  auto attachments = read_attachments(context);
  if (!attachments) return std::unexpected(attachments.error());
  o.attachments = std::move(*attachments);
  auto hints = read_run_hints(context);
  if (!hints) return std::unexpected(hints.error());
  o.run_hints = std::move(*hints);
  auto windows = read_model_context_windows(context);
  if (!windows) return std::unexpected(windows.error());
  o.model_context_windows = std::move(*windows);
  auto disabled = read_auto_disabled_model_ids(context);
  if (!disabled) return std::unexpected(disabled.error());
  o.auto_disabled_model_ids = std::move(*disabled);
  o.enable_thinking = read_lenient_bool(context, "enableThinking");
  auto thinking = read_model_thinking_enabled(context);
  if (!thinking) return std::unexpected(thinking.error());
  o.model_thinking_enabled = std::move(*thinking);
  o.unattended = read_lenient_bool(context, "unattended");
  o.interactive_approval = read_lenient_bool(context, "interactiveApproval");
  o.knowledge_context = read_non_blank_text(context, "knowledgeContext");
  o.browser_context = read_non_blank_text(context, "browserContext");
  o.scene_context = read_non_blank_text(context, "sceneContext");
  o.entry = read_non_blank_text(context, "entry");
  o.language = read_language(context);
  return o;
}

}  // namespace hadrel::app::runs
