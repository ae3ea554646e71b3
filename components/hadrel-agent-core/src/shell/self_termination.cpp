#include <hadrel_agent_core/shell/self_termination.hpp>

#include <filesystem>
#include <system_error>
#include <vector>

#include <hadrel_agent_core/shell/risk_paths.hpp>
#include <hadrel_util/text.hpp>
#include <hadrel_util/utf8_lossy.hpp>

namespace hadrel::agent_core {

namespace self_termination_detail {

// Length of the white-space character at `i` (ASCII or the Unicode spaces), 0 if none.
std::size_t space_length(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view kUnicodeSpaces[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
      "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (std::string_view space : kUnicodeSpaces) {
    if (text.substr(i).starts_with(space)) return space.size();
  }
  return 0;
}

std::vector<std::string> guard_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  char quote = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        current.push_back(c);
      }
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      ++i;
      continue;
    }
    if (const std::size_t n = space_length(text, i)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
      i += n;
      continue;
    }
    current.push_back(c);
    ++i;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

bool is_switch(std::string_view word) {
  const std::string_view t = util::trim_unicode(word);
  return !t.empty() && (t[0] == '-' || t[0] == '/');
}

std::string own_image_name() {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return util::utf8_lossy(path.filename().string());
}

}  // namespace self_termination_detail

std::string normalise_image_name(std::string_view name) {
  std::string_view text = util::trim_unicode(name);
  while (!text.empty() && (text.front() == '\'' || text.front() == '"')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\'' || text.back() == '"')) text.remove_suffix(1);
  if (auto cut = text.find_last_of("/\\"); cut != std::string_view::npos) text.remove_prefix(cut + 1);
  return strip_exe_suffix(util::ascii_lower(text));
}

std::optional<std::string> guard_self_termination(std::string_view command, std::optional<std::string_view> own_image) {
  using namespace self_termination_detail;
  const std::string own = own_image ? std::string(*own_image) : own_image_name();
  if (util::is_blank(own)) return std::nullopt;
  const std::vector<std::string> words = guard_words(command);
  if (words.empty() || normalise_image_name(words.front()) != "taskkill") return std::nullopt;
  std::vector<std::string> images;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string lower = util::ascii_lower(words[i]);
    bool bare = lower == "/im";
    if (!bare && (lower.starts_with("/im:") || lower.starts_with("/im="))) {
      if (lower.size() == 4) {
        bare = true;
      } else {
        images.push_back(words[i].substr(4));
      }
    }
    if (bare && i + 1 < words.size() && !is_switch(words[i + 1])) images.push_back(words[++i]);
  }
  const std::string own_name = normalise_image_name(own);
  for (const std::string& image : images) {
    if (normalise_image_name(image) == own_name) return std::string(kSelfTerminationRefusal);
  }
  return std::nullopt;
}

}  // namespace hadrel::agent_core
