#include <hadrel_agent_core/shell/output_sanitize.hpp>

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

#include <re2/re2.h>

#include <hadrel_util/char_count.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {

namespace output_sanitize_detail {

constexpr std::size_t kLongThreshold = 500;
constexpr std::size_t kElidedHead = 160;

// RE2's "\b" is the ASCII word boundary already, so the written rule table is
// the one the redaction uses.
struct Rule {
  std::string_view label;
  std::string_view pattern;
  std::string_view replacement;  // RE2 rewrite: "\\1" is the first group
};

constexpr std::array<Rule, 8> kRules = {{
    {"redact bearer", R"((?i)\b(Bearer|Token)\s+[A-Za-z0-9._\-+/=]{16,})", R"(\1 <redacted>)"},
    {"redact jwt", R"(\beyJ[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,})", "<redacted-jwt>"},
    {"redact aws", R"(\b(?:AKIA|ASIA)[0-9A-Z]{16}\b)", "<redacted-aws-key>"},
    {"redact gh", R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{20,}\b)", "<redacted-gh-token>"},
    {"redact anthropic", R"(\bsk-ant-[A-Za-z0-9_\-]{20,}\b)", "<redacted-anthropic-key>"},
    {"redact openai", R"(\bsk-[A-Za-z0-9_\-]{20,}\b)", "<redacted-openai-key>"},
    {"redact slack", R"(\bxox[abprs]-[A-Za-z0-9\-]{10,}\b)", "<redacted-slack-token>"},
    {"redact key=value",
     R"((?i)\b((?:api|access|refresh|secret|client|auth)[_-]?(?:key|token|secret|password))(\s*[:=]\s*)['"]?[A-Za-z0-9._\-+/=]{12,}['"]?)",
     R"(\1\2<redacted>)"},
}};

std::unique_ptr<const RE2> compile(std::string_view pattern, std::string_view name) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_dot_nl(true);
  auto re = std::make_unique<const RE2>(pattern, options);
  // A pattern that does not compile is a defect of the build.
  if (!re->ok()) throw std::logic_error(std::string(name));
  return re;
}

struct Patterns {
  std::unique_ptr<const RE2> csi = compile(R"(\x1b\[[0-?]*[ -/]*[@-~])", "ANSI_CSI");
  std::unique_ptr<const RE2> osc = compile(R"(\x1b\][^\x07\x1b]*(?:\x07|\x1b\\))", "ANSI_OSC");
  std::unique_ptr<const RE2> dcs = compile(R"(\x1b[PX^_][\s\S]*?\x1b\\)", "ANSI_DCS");
  std::unique_ptr<const RE2> backspace = compile(R"([^\n]\x08)", "BACKSPACE");
  std::unique_ptr<const RE2> ctrl = compile(R"([\x00-\x08\x0B\x0C\x0E-\x1F\x7F])", "CTRL_BYTES");
  std::unique_ptr<const RE2> pem = compile(R"(-----BEGIN [A-Z ]+-----[\s\S]*?-----END [A-Z ]+-----)", "PEM_BLOCK");
  std::vector<std::unique_ptr<const RE2>> rules = [] {
    std::vector<std::unique_ptr<const RE2>> out;
    for (const Rule& rule : kRules) out.push_back(compile(rule.pattern, rule.label));
    return out;
  }();
};

const Patterns& patterns() {
  static const Patterns built;
  return built;
}

void replace_all(std::string& text, const RE2& re, std::string_view rewrite) {
  RE2::GlobalReplace(&text, re, re2::StringPiece(rewrite.data(), rewrite.size()));
}

// Pieces split at every line feed (an empty piece after a final one counts),
// each mapped, joined with line feeds again.
template <class Fn>
std::string map_lines(std::string_view text, Fn fn) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = text.find('\n', pos);
    out += fn(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    out += '\n';
    pos = end + 1;
  }
  return out;
}

bool raw_switch_on() {
  const auto value = util::env_var("DRAVIK_BASH_RAW");
  return value && *value == "1";
}

}  // namespace output_sanitize_detail

std::string collapse_carriage_returns(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::size_t last = line.rfind('\r');
  if (last != std::string_view::npos) line = line.substr(last + 1);
  return std::string(line);
}

std::string elide_long_line(std::string_view line) {
  using namespace output_sanitize_detail;
  const std::size_t chars = util::char_count(line);
  if (chars <= kLongThreshold) return std::string(line);
  std::string out(line.substr(0, util::char_offset(line, kElidedHead)));
  out += "…<elided ";
  out += std::to_string(chars - kElidedHead);
  out += " chars>";
  return out;
}

std::string strip_terminal_controls(std::string_view text) {
  using namespace output_sanitize_detail;
  const Patterns& p = patterns();
  std::string out(text);
  replace_all(out, *p.csi, "");
  replace_all(out, *p.osc, "");
  replace_all(out, *p.dcs, "");
  while (true) {
    const std::size_t before = out.size();
    replace_all(out, *p.backspace, "");
    if (out.size() == before) break;
  }
  replace_all(out, *p.ctrl, "");
  return out;
}

std::string redact_secrets(std::string_view text) {
  using namespace output_sanitize_detail;
  const Patterns& p = patterns();
  std::string out(text);
  replace_all(out, *p.pem, "<redacted-pem-block>");
  for (std::size_t i = 0; i < kRules.size(); ++i) replace_all(out, *p.rules[i], kRules[i].replacement);
  return out;
}

std::string sanitize_shell_output(std::string_view text, std::string_view command_line, bool enabled) {
  using namespace output_sanitize_detail;
  if (!enabled || text.empty() || raw_switch_on()) return std::string(text);
  if (command_line.find("# nofilter") != std::string_view::npos || command_line.find("# raw") != std::string_view::npos) {
    return std::string(text);
  }
  std::string out = text.find('\r') != std::string_view::npos ? map_lines(text, collapse_carriage_returns)
                                                              : std::string(text);
  out = redact_secrets(strip_terminal_controls(out));
  if (util::char_count(out) > kLongThreshold) out = map_lines(out, elide_long_line);
  return out;
}

}  // namespace hadrel::agent_core
