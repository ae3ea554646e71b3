#include <hadrel_extensions/skills/user_paths.hpp>

#include <algorithm>
#include <cctype>

#include <hadrel_util/text.hpp>

namespace hadrel::extensions {
namespace user_paths_detail {

// Punctuation that ends a sentence or clause around a path written in running text.
bool ends_token(char32_t cp) {
  static constexpr std::u32string_view kStops = U"，。；：！？、（）“”‘’「」『』【】《》";
  return util::is_unicode_white_space(cp) || kStops.find(cp) != std::u32string_view::npos;
}

bool trailing_ascii_punctuation(char c) {
  return std::string_view(".,;:!?)]}>\"'`").find(c) != std::string_view::npos;
}

bool is_drive_start(std::string_view rest) {
  return rest.size() >= 3 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':' &&
         (rest[2] == '\\' || rest[2] == '/');
}

bool looks_like_path(std::string_view text) {
  return text.starts_with('/') || text.starts_with('~') || is_drive_start(text);
}

// The closing quote of an opening one, or none when `cp` opens no quotation.
std::optional<char32_t> closing_quote(char32_t cp) {
  switch (cp) {
    case U'"':
    case U'\'':
    case U'`':
      return cp;
    case U'“':
      return U'”';
    case U'‘':
      return U'’';
    case U'「':
      return U'」';
    case U'『':
      return U'』';
    default:
      return std::nullopt;
  }
}

}  // namespace user_paths_detail

namespace upd = user_paths_detail;

std::vector<std::string> extract_path_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  bool after_space = true;  // the start counts as a boundary
  bool after_word = false;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = util::next_code_point(text, pos);
    if (auto close = upd::closing_quote(cp)) {
      // A quoted path: everything up to the matching quote.
      std::size_t scan = pos;
      std::size_t end = std::string_view::npos;
      while (scan < text.size()) {
        const std::size_t at = scan;
        if (util::next_code_point(text, scan) == *close) {
          end = at;
          break;
        }
      }
      if (end != std::string_view::npos) {
        const std::string_view inner = util::trim_unicode(text.substr(pos, end - pos));
        if (upd::looks_like_path(inner)) {
          tokens.emplace_back(inner);
          pos = scan;
          after_space = false;
          after_word = false;
          continue;
        }
      }
    }
    const std::string_view rest = text.substr(start);
    const bool posix_start = after_space && (rest.starts_with('/') || rest.starts_with('~'));
    const bool drive_start = !after_word && upd::is_drive_start(rest);
    if (posix_start || drive_start) {
      std::size_t scan = start;
      std::size_t end = start;
      while (scan < text.size()) {
        if (upd::ends_token(util::next_code_point(text, scan))) break;
        end = scan;
      }
      std::string_view token = text.substr(start, end - start);
      while (!token.empty() && upd::trailing_ascii_punctuation(token.back())) token.remove_suffix(1);
      if (!token.empty()) tokens.emplace_back(token);
      pos = end;
      after_space = false;
      after_word = true;
      continue;
    }
    after_space = util::is_unicode_white_space(cp);
    after_word = cp < 0x80 && std::isalnum(static_cast<int>(cp));
  }
  return tokens;
}

std::optional<std::vector<std::string>> path_components_for_compare(std::string_view path) {
  std::string_view text = util::trim_unicode(path);
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  std::string normalised = util::ascii_lower(text);
  std::replace(normalised.begin(), normalised.end(), '\\', '/');
  if (normalised.size() < 3) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= normalised.size()) {
    const std::size_t slash = normalised.find('/', start);
    const std::size_t end = slash == std::string::npos ? normalised.size() : slash;
    std::string part = normalised.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

bool path_covered_by_user_paths(std::string_view user_message, std::string_view candidate) {
  const auto target = path_components_for_compare(candidate);
  if (!target) return false;
  for (const std::string& token : extract_path_tokens(user_message)) {
    const auto named = path_components_for_compare(token);
    if (!named || named->size() > target->size()) continue;
    if (std::equal(named->begin(), named->end(), target->begin())) return true;
  }
  return false;
}

}  // namespace hadrel::extensions
