#include <hadrel_agent_core/tools_policy/argument_repair.hpp>

#include <fmt/format.h>
#include <re2/re2.h>

#include <hadrel_util/text.hpp>

#include "../text_chars.hpp"

// Unicode white space as a character-class body (RE2's \s is ASCII only).
#define TOLVANE_REPAIR_WS "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

namespace hadrel::agent_core {

namespace argument_repair_detail {

struct Patterns {
  RE2 fence{"(?s)^```(?:json|JSON)?[" TOLVANE_REPAIR_WS "]*\\n?(.*?)\\n?```[" TOLVANE_REPAIR_WS "]*$"};
  RE2 trailing_comma{",([" TOLVANE_REPAIR_WS "]*[}\\]])"};
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

std::string first_chars(std::string_view text, std::size_t n) { return std::string(text_chars::char_prefix(text, n)); }

// The parser's message without its exception-id prefix.
std::string parse_error_text(const nlohmann::json::parse_error& error) {
  std::string_view what = error.what();
  if (what.starts_with("[json.exception.")) {
    if (const auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

std::expected<nlohmann::json, std::string> parse(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(parse_error_text(e));
  }
}

ArgumentRepairResult type_check(nlohmann::json value, std::string_view parsed_text) {
  if (value.is_object()) return value;
  std::string_view kind = "array";
  if (value.is_null()) {
    kind = "null";
  } else if (value.is_boolean()) {
    kind = "boolean";
  } else if (value.is_number()) {
    kind = "number";
  } else if (value.is_string()) {
    kind = "string";
  }
  return std::unexpected(fmt::format("工具参数必须是 JSON 对象，但收到 {}：{}", kind, first_chars(parsed_text, 200)));
}

std::string repaired_form(std::string_view received, int pass) {
  std::string text(util::trim_unicode(received));
  std::string inner;
  if (RE2::FullMatch(text, patterns().fence, &inner)) text = std::string(util::trim_unicode(inner));
  if (pass == 1) {
    for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{"“", "\""}, {"”", "\""},
                                   {"‘", "'"}, {"’", "'"}}) {
      std::string replaced;
      std::size_t pos = 0;
      while (true) {
        const std::size_t found = text.find(from, pos);
        if (found == std::string::npos) break;
        replaced.append(text, pos, found - pos);
        replaced.append(to);
        pos = found + from.size();
      }
      replaced.append(text, pos);
      text = std::move(replaced);
    }
  }
  {
    std::string spaced;
    std::size_t pos = 0;
    while (true) {
      const std::size_t found = text.find("\u00A0", pos);
      if (found == std::string::npos) break;
      spaced.append(text, pos, found - pos);
      spaced.push_back(' ');
      pos = found + 2;
    }
    spaced.append(text, pos);
    text = std::move(spaced);
  }
  RE2::GlobalReplace(&text, patterns().trailing_comma, "\\1");
  const BracketScan scan = scan_brackets(text);
  if (!scan.in_string) {
    if (scan.open_braces > 0) text.append(static_cast<std::size_t>(scan.open_braces), '}');
    if (scan.open_brackets > 0) text.append(static_cast<std::size_t>(scan.open_brackets), ']');
  }
  return text;
}

// Decodes the quoted value starting after its opening quote at `pos`.
std::optional<std::string> decode_string_value(std::string_view text, std::size_t pos, bool allow_unterminated) {
  std::string out;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') return out;
    if (c != '\\') {
      out.push_back(c);
      ++pos;
      continue;
    }
    ++pos;
    if (pos >= text.size()) break;
    const char escaped = text[pos];
    if (escaped == 'u') {
      char32_t cp = 0;
      for (std::size_t i = 1; i <= 4; ++i) {
        if (pos + i >= text.size()) return allow_unterminated ? std::optional<std::string>(out) : std::nullopt;
        const char h = text[pos + i];
        cp <<= 4;
        if (h >= '0' && h <= '9') {
          cp |= static_cast<char32_t>(h - '0');
        } else if (h >= 'a' && h <= 'f') {
          cp |= static_cast<char32_t>(h - 'a' + 10);
        } else if (h >= 'A' && h <= 'F') {
          cp |= static_cast<char32_t>(h - 'A' + 10);
        } else {
          return std::nullopt;
        }
      }
      if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
      util::append_utf8(out, cp);
      pos += 5;
      continue;
    }
    if (escaped == 'n') {
      out.push_back('\n');
    } else if (escaped == 'r') {
      out.push_back('\r');
    } else if (escaped == 't') {
      out.push_back('\t');
    } else {
      out.push_back(escaped);
    }
    ++pos;
  }
  if (allow_unterminated) return out;
  return std::nullopt;
}

std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  return text.size() - text_chars::trim_leading_white_space(text.substr(pos)).size();
}

}  // namespace argument_repair_detail

BracketScan scan_brackets(std::string_view text) {
  BracketScan scan;
  char quote = 0;
  bool escape = false;
  for (const char c : text) {
    if (escape) {
      escape = false;
      continue;
    }
    if (c == '\\') {
      escape = true;
      continue;
    }
    if (scan.in_string) {
      if (c == quote) scan.in_string = false;
      continue;
    }
    switch (c) {
      case '"':
      case '\'':
        scan.in_string = true;
        quote = c;
        break;
      case '[': ++scan.open_brackets; break;
      case ']': --scan.open_brackets; break;
      case '{': ++scan.open_braces; break;
      case '}': --scan.open_braces; break;
      default: break;
    }
  }
  return scan;
}

bool arguments_look_truncated(std::string_view text) {
  const BracketScan scan = scan_brackets(util::trim_unicode(text));
  return scan.in_string || scan.open_braces > 0 || scan.open_brackets > 0;
}

ArgumentRepairResult repair_tool_arguments(std::string_view arguments) {
  namespace d = argument_repair_detail;
  if (arguments.empty()) return nlohmann::json::object();
  auto parsed = d::parse(arguments);
  if (parsed) return d::type_check(std::move(*parsed), arguments);
  const std::string first_error = parsed.error();
  std::string latest_error = first_error;
  bool changed_form_failed = false;
  for (int pass = 0; pass < 2; ++pass) {
    const std::string repaired = d::repaired_form(arguments, pass);
    if (repaired == arguments) continue;
    auto reparsed = d::parse(repaired);
    if (reparsed) return d::type_check(std::move(*reparsed), repaired);
    latest_error = reparsed.error();
    changed_form_failed = true;
  }
  if (arguments_look_truncated(arguments)) {
    return std::unexpected(fmt::format(
        "{}工具参数不完整（共 {} 个字符，末尾字符串或括号未闭合），本次工具尚未执行。请为同一工具重新提供完整的 JSON "
        "对象；可缩短本次参数，依据实际工具结果判断是否需要分步操作。",
        kArgsTruncatedPrefix, text_chars::char_count(arguments)));
  }
  if (changed_form_failed) {
    return std::unexpected(fmt::format("工具参数 JSON 解析失败（已尝试自动修复仍未通过）：{}。原文前 200 字：{}（原始错误：{}）",
                                       latest_error, d::first_chars(arguments, 200), first_error));
  }
  return std::unexpected(fmt::format("工具参数无法解析为 JSON（修复未发现可改的形式）：{}（原始错误：{}）",
                                     d::first_chars(arguments, 200), first_error));
}

ArgumentRepairResult repair_write_file_arguments(std::string_view arguments) {
  auto repaired = repair_tool_arguments(arguments);
  if (repaired || !arguments_look_truncated(arguments)) return repaired;
  const auto path = extract_json_string_field(arguments, "path", false);
  if (!path || util::is_blank(*path)) return repaired;
  auto content = extract_json_string_field(arguments, "content", true);
  if (!content || content->empty()) return repaired;
  nlohmann::json salvaged = nlohmann::json::object();
  salvaged["path"] = *path;
  salvaged["content"] = std::move(*content);
  if (const auto mode = extract_json_string_field(arguments, "mode", false);
      mode && (*mode == "overwrite" || *mode == "append")) {
    salvaged["mode"] = *mode;
  }
  salvaged[std::string(kTruncatedSalvageKey)] = true;
  return salvaged;
}

ArgumentRepairResult repair_tool_call_arguments(std::string_view tool_name, std::string_view arguments) {
  return tool_name == "write_file" ? repair_write_file_arguments(arguments) : repair_tool_arguments(arguments);
}

std::optional<std::string> extract_json_string_field(std::string_view text, std::string_view key,
                                                     bool allow_unterminated) {
  namespace d = argument_repair_detail;
  const std::string needle = "\"" + std::string(key) + "\"";
  std::size_t search = 0;
  while (true) {
    const std::size_t found = text.find(needle, search);
    if (found == std::string_view::npos) return std::nullopt;
    std::size_t pos = d::skip_white_space(text, found + needle.size());
    if (pos < text.size() && text[pos] == ':') {
      pos = d::skip_white_space(text, pos + 1);
      if (pos >= text.size() || text[pos] != '"') return std::nullopt;
      return d::decode_string_value(text, pos + 1, allow_unterminated);
    }
    search = found + 1;
  }
}

}  // namespace hadrel::agent_core
