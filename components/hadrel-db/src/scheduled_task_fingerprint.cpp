#include "hadrel_db/scheduled_task_fingerprint.hpp"

#include <hadrel_util/digest.hpp>
#include <hadrel_util/text.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>

namespace hadrel::db {

namespace scheduled_task_fingerprint_detail {

// Bytes other than quote, backslash and controls pass through unchanged, so
// text that is not valid UTF-8 still gets a stable literal.
void append_json_literal(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += fmt::format("\\u00{:02x}", byte);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string json_literal(std::string_view text) {
  std::string out;
  append_json_literal(out, text);
  return out;
}

void append_canonical(std::string& out, const nlohmann::json& value) {
  using value_t = nlohmann::json::value_t;
  switch (value.type()) {
    case value_t::object: {
      // The parser keeps the last of duplicate names; std::map orders names by
      // their bytes, which is the order the digest needs.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (member.is_null()) continue;
        if (!first) out.push_back(',');
        first = false;
        append_json_literal(out, key);
        out.push_back(':');
        append_canonical(out, member);
      }
      out.push_back('}');
      return;
    }
    case value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        append_canonical(out, element);
      }
      out.push_back(']');
      return;
    }
    case value_t::string:
      append_json_literal(out, value.get_ref<const std::string&>());
      return;
    case value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      out += fmt::format("{}", value.get<std::int64_t>());
      return;
    case value_t::number_unsigned:
      out += fmt::format("{}", value.get<std::uint64_t>());
      return;
    case value_t::number_float:
      // Shortest round-trip digits.
      out += value.dump();
      return;
    case value_t::null:
    case value_t::binary:
    case value_t::discarded:
      out += "null";
      return;
  }
}

std::string canonical_json(std::string_view text) {
  const std::string_view trimmed = util::trim_unicode(text);
  nlohmann::json parsed = nlohmann::json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return json_literal(trimmed);
  std::string out;
  append_canonical(out, parsed);
  return out;
}

// Absent or blank → null; otherwise the trimmed text as a literal.
std::string optional_literal(std::optional<std::string_view> text) {
  if (!text) return "null";
  const std::string_view trimmed = util::trim_unicode(*text);
  if (trimmed.empty()) return "null";
  return json_literal(trimmed);
}

std::string work_dir_value(std::optional<std::string_view> work_dir) {
  if (!work_dir) return "null";
  std::string_view trimmed = util::trim_unicode(*work_dir);
  if (trimmed.empty()) return "null";
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  return json_literal(trimmed);
}

std::string mode_value(std::string_view mode) {
  const std::string_view trimmed = util::trim_unicode(mode);
  return json_literal(trimmed.empty() ? std::string_view{"execute"} : trimmed);
}

std::string run_hints_value(std::optional<std::string_view> run_hints) {
  if (!run_hints || util::trim_unicode(*run_hints).empty()) return "null";
  return canonical_json(*run_hints);
}

}  // namespace scheduled_task_fingerprint_detail

std::string scheduled_task_fingerprint_text(std::string_view name,
                                            std::string_view prompt,
                                            std::string_view schedule_kind,
                                            std::string_view schedule_config,
                                            std::optional<std::string_view> work_dir,
                                            std::string_view mode,
                                            std::optional<std::string_view> model_tier,
                                            std::optional<std::string_view> run_hints,
                                            std::optional<std::string_view> target_session_id) {
  namespace d = scheduled_task_fingerprint_detail;
  return fmt::format(
      "v2\nname:{}\nprompt:{}\nkind:{}\nconfig:{}\nworkDir:{}\nmode:{}\nmodelTier:{}\nrunHints:{}\ntargetSession:{}",
      d::json_literal(util::trim_unicode(name)), d::json_literal(util::trim_unicode(prompt)),
      d::json_literal(util::trim_unicode(schedule_kind)), d::canonical_json(schedule_config),
      d::work_dir_value(work_dir), d::mode_value(mode), d::optional_literal(model_tier),
      d::run_hints_value(run_hints), d::optional_literal(target_session_id));
}

std::string scheduled_task_fingerprint(std::string_view name,
                                       std::string_view prompt,
                                       std::string_view schedule_kind,
                                       std::string_view schedule_config,
                                       std::optional<std::string_view> work_dir,
                                       std::string_view mode,
                                       std::optional<std::string_view> model_tier,
                                       std::optional<std::string_view> run_hints,
                                       std::optional<std::string_view> target_session_id) {
  return util::sha256_hex(scheduled_task_fingerprint_text(name, prompt, schedule_kind, schedule_config,
                                                          work_dir, mode, model_tier, run_hints,
                                                          target_session_id));
}

}  // namespace hadrel::db
