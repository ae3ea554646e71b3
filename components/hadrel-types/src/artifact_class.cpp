#include <hadrel_types/artifact_class.hpp>

#include <hadrel_util/text.hpp>

#include <array>
#include <locale.h>
#include <wctype.h>

namespace hadrel::types {
namespace artifact_class_detail {

constexpr std::array<std::string_view, 3> kHiddenExts = {"pyc", "pyo", "gitkeep"};
constexpr std::array<std::string_view, 35> kCodeExts = {
    "c",    "h",    "js",   "ts",    "py",   "rs",   "go",   "kt",   "cc",   "cs",   "rb",   "sh",
    "mjs",  "cjs",  "jsx",  "tsx",   "pyw",  "cpp",  "hpp",  "php",  "zsh",  "bat",  "cmd",  "ps1",
    "vue",  "sql",  "java", "bash",  "fish", "scss", "sass", "less", "toml", "swift", "svelte"};
constexpr std::array<std::string_view, 7> kDocumentExts = {"doc", "xls", "ppt", "pdf", "docx", "xlsx", "pptx"};
constexpr std::array<std::string_view, 10> kImageExts = {"png", "jpg", "jpeg", "gif", "bmp",
                                                         "webp", "svg", "ico", "tif", "tiff"};
constexpr std::array<std::string_view, 6> kVideoExts = {"mp4", "mov", "m4v", "mkv", "ogv", "webm"};
constexpr std::array<std::string_view, 7> kAudioExts = {"wav", "m4a", "mp3", "aac", "ogg", "flac", "opus"};
constexpr std::array<std::string_view, 10> kDataExts = {"txt",   "log",   "csv", "tsv", "json",
                                                        "ndjson", "jsonl", "xml", "yaml", "yml"};
constexpr std::array<std::string_view, 2> kHtmlExts = {"html", "htm"};
constexpr std::array<std::string_view, 8> kArchiveExts = {"7z", "gz", "xz", "zip", "rar", "tar", "tgz", "bz2"};

template <std::size_t N>
bool is_member(const std::array<std::string_view, N>& table, std::string_view word) noexcept {
  for (auto w : table) {
    if (w == word) return true;
  }
  return false;
}

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_lower_char(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

bool is_quote_char(char c) noexcept { return c == '"' || c == '\'' || c == '`'; }

std::vector<std::string_view> split_slash(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto pos = text.find('/', start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string replace_backslashes(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// One decoded code point; len 0 marks a malformed byte.
struct CodePoint {
  char32_t cp;
  std::size_t len;
};

CodePoint decode_at(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07;
  } else {
    return {0, 0};
  }
  if (i + len > s.size()) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}


// The C library's UTF-8 character tables carry the Unicode simple case
// mappings; created once and never changed, so sharing it is safe.
locale_t utf8_ctype_locale() noexcept {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool is_cased(char32_t cp, locale_t loc) noexcept {
  const auto wc = static_cast<wint_t>(cp);
  return iswupper_l(wc, loc) || iswlower_l(wc, loc);
}

// Full Unicode lower-casing: the simple mappings plus the two unconditional
// special cases (dotted capital I and final sigma).
std::string unicode_lower(std::string_view text) {
  const locale_t loc = utf8_ctype_locale();
  if (loc == static_cast<locale_t>(nullptr)) return hadrel::util::ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  char32_t prev = 0;
  while (i < text.size()) {
    const auto d = decode_at(text, i);
    if (d.len == 0) {
      out.push_back(text[i]);
      ++i;
      prev = 0;
      continue;
    }
    if (d.cp == 0x130) {
      out += "i\xCC\x87";
    } else if (d.cp == 0x3A3) {
      const bool after_cased = prev != 0 && is_cased(prev, loc);
      bool before_cased = false;
      if (i + d.len < text.size()) {
        const auto next = decode_at(text, i + d.len);
        before_cased = next.len != 0 && is_cased(next.cp, loc);
      }
      hadrel::util::append_utf8(out, after_cased && !before_cased ? 0x3C2 : 0x3C3);
    } else if (d.cp < 0x80) {
      out.push_back(ascii_lower_char(static_cast<char>(d.cp)));
    } else {
      hadrel::util::append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(d.cp), loc)));
    }
    prev = d.cp;
    i += d.len;
  }
  return out;
}

// Index of the last component equal to "outputs", or none.
std::optional<std::size_t> last_outputs_index(const std::vector<std::string_view>& parts) {
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (ascii_iequals(parts[i], "outputs")) return i;
  }
  return std::nullopt;
}

}  // namespace artifact_class_detail

namespace acd = artifact_class_detail;

std::string_view artifact_kind_word(ArtifactKind kind) noexcept {
  switch (kind) {
    case ArtifactKind::image: return "image";
    case ArtifactKind::video: return "video";
    case ArtifactKind::audio: return "audio";
    case ArtifactKind::data: return "data";
    case ArtifactKind::markdown: return "markdown";
    case ArtifactKind::html: return "html";
    case ArtifactKind::code: return "code";
    case ArtifactKind::document: return "document";
    case ArtifactKind::other: return "other";
    case ArtifactKind::hidden_code: return "hidden-code";
  }
  return "other";
}

std::string_view artifact_role_word(ArtifactRole role) noexcept {
  switch (role) {
    case ArtifactRole::primary: return "primary";
    case ArtifactRole::intermediate: return "intermediate";
    case ArtifactRole::hidden: return "hidden";
  }
  return "intermediate";
}

std::string normalize_path_lexically(std::string_view path) {
  std::string_view t = hadrel::util::trim_unicode(path);
  while (!t.empty() && acd::is_quote_char(t.front())) t.remove_prefix(1);
  while (!t.empty() && acd::is_quote_char(t.back())) t.remove_suffix(1);
  if (t.empty()) return {};

  const bool drive_like = t.size() > 1 && acd::is_ascii_letter(t[0]) && t[1] == ':';
  std::string text = (drive_like || t.starts_with("\\\\")) ? acd::replace_backslashes(t) : std::string(t);

  // "//?/C:/..." is a verbatim drive path: the prefix adds nothing once separators are unified.
  if (text.size() >= 7 && text.starts_with("//?/") && acd::is_ascii_letter(text[4]) && text[5] == ':' &&
      text[6] == '/') {
    text.erase(0, 4);
  }

  enum class Start { relative, unc, absolute, drive };
  Start start = Start::relative;
  std::string drive;
  std::string_view rest = text;
  if (text.starts_with("//")) {
    start = Start::unc;
    rest.remove_prefix(2);
  } else if (text.starts_with("/")) {
    start = Start::absolute;
    rest.remove_prefix(1);
  } else if (text.size() >= 2 && acd::is_ascii_letter(text[0]) && text[1] == ':') {
    start = Start::drive;
    drive = text.substr(0, 2);
    rest.remove_prefix(2);
  }
  const bool rooted = start != Start::relative;

  std::vector<std::string_view> kept;
  for (auto part : acd::split_slash(rest)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }

  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined.push_back('/');
    joined.append(kept[i]);
  }
  switch (start) {
    case Start::drive: return drive + "/" + joined;
    case Start::unc: return "//" + joined;
    case Start::absolute: return "/" + joined;
    case Start::relative: break;
  }
  return joined;
}

std::string normalize_artifact_path(std::string_view path) {
  if (path.size() >= 4 && (path.starts_with("\\\\?\\") || path.starts_with("//?/"))) {
    std::string unified = acd::replace_backslashes(path);
    // Windows drops a trailing dot or blank from a name unless the path is verbatim,
    // so stripping the prefix would name another file.
    for (auto part : acd::split_slash(std::string_view(unified).substr(4))) {
      if (part == "." || part == "..") continue;
      if (part.ends_with('.') || part.ends_with(' ')) return acd::unicode_lower(unified);
    }
  }

  std::string result = normalize_path_lexically(path);

  if (result.size() >= 8 && acd::ascii_iequals(std::string_view(result).substr(0, 8), "//?/UNC/")) {
    const std::string_view rest = std::string_view(result).substr(8);
    bool inner_slash = false;
    for (std::size_t i = 1; i + 1 < rest.size(); ++i) {
      if (rest[i] == '/') {
        inner_slash = true;
        break;
      }
    }
    if (inner_slash) result = "//" + std::string(rest);
  }

  if (result.size() >= 2 && result[1] == ':') return acd::unicode_lower(result);
  return result;
}

bool path_has_component(std::string_view path, std::string_view word) {
  const std::string normalized = normalize_path_lexically(path);
  for (auto part : acd::split_slash(normalized)) {
    if (acd::ascii_iequals(part, word)) return true;
  }
  return false;
}

std::string_view file_name_of_path(std::string_view path) noexcept {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const auto pos = path.find_last_of("/\\");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

bool is_office_extension_suffix(std::string_view lname) noexcept {
  for (std::string_view suffix : {".doc", ".xls", ".ppt", ".docx", ".xlsx", ".pptx", ".docm", ".xlsm", ".pptm"}) {
    if (lname.ends_with(suffix)) return true;
  }
  return false;
}

bool is_office_lock_file_name(std::string_view path) {
  const std::string lname = hadrel::util::ascii_lower(file_name_of_path(path));
  if (lname.size() <= 1) return false;
  if (lname.starts_with("~$")) return true;
  if (lname.size() > 2 && lname.starts_with(".~$")) return true;
  if (lname.size() > 6 && lname.starts_with(".~lock.")) return true;
  if (lname.size() > 3 && lname.starts_with("~wrl")) return true;
  if (lname.starts_with(".~")) return is_office_extension_suffix(lname);
  return false;
}

bool is_intermediate_file_name(std::string_view lname) noexcept {
  if (lname == "spec.json" || lname == "theme-brief.json") return true;
  if (lname.size() > 9 && (lname.ends_with("-spec.json") || lname.ends_with("_spec.json"))) return true;
  if (lname.size() > 10 && (lname.ends_with("-audit.json") || lname.ends_with("_audit.json"))) return true;
  return lname.size() >= 7 && (lname.starts_with("search-") || lname.starts_with("search_"));
}

bool is_generated_image_name(std::string_view lname) noexcept {
  return lname.starts_with("generated-image-") || lname.starts_with("edited-image-");
}

bool is_archive_extension(std::string_view ext) noexcept { return acd::is_member(acd::kArchiveExts, ext); }

ArtifactClass classify_artifact_path(std::string_view path, std::string_view kind_hint) {
  const std::string_view name = file_name_of_path(path);
  const std::string lname = hadrel::util::ascii_lower(name);
  const std::string lhint = hadrel::util::ascii_lower(kind_hint);
  const auto dot = lname.rfind('.');
  const std::string_view ext =
      dot == std::string::npos ? std::string_view(lname) : std::string_view(lname).substr(dot + 1);

  const bool hidden = acd::is_member(acd::kHiddenExts, ext) || lname == ".gitkeep" ||
                      (lname.size() >= 11 && lname.ends_with(".hadrel-bak")) || lname == "__pycache__" ||
                      path_has_component(path, "__pycache__") || is_office_lock_file_name(path) ||
                      is_office_lock_file_name(name);
  if (hidden) return {ArtifactKind::hidden_code, ArtifactRole::hidden};

  const bool markdown = lname.ends_with(".md") || lname.ends_with(".markdown") || lhint == "markdown";
  const bool html = acd::is_member(acd::kHtmlExts, ext) || lhint == "html";
  const bool code = acd::is_member(acd::kCodeExts, ext) || lhint == "code";
  const bool document = acd::is_member(acd::kDocumentExts, ext) || lhint == "document" || lhint == "docx" ||
                        lhint == "xlsx" || lhint == "pptx" || lhint == "pdf";
  const bool image = acd::is_member(acd::kImageExts, ext) || lhint == "image";
  const bool video = acd::is_member(acd::kVideoExts, ext) || lhint == "video";
  const bool audio = acd::is_member(acd::kAudioExts, ext) || lhint == "audio";
  const bool data = acd::is_member(acd::kDataExts, ext) || lhint == "text" || lhint == "data";

  ArtifactClass result;
  if (markdown) result.kind = ArtifactKind::markdown;
  else if (html) result.kind = ArtifactKind::html;
  else if (code) result.kind = ArtifactKind::code;
  else if (document) result.kind = ArtifactKind::document;
  else if (image) result.kind = ArtifactKind::image;
  else if (video) result.kind = ArtifactKind::video;
  else if (audio) result.kind = ArtifactKind::audio;
  else if (data) result.kind = ArtifactKind::data;
  else result.kind = ArtifactKind::other;

  // The role rules read the raw flags, not the kind: a ".py" hinted "pdf" is code
  // yet counts as a document for its role.
  const bool intermediate_name = is_intermediate_file_name(lname);
  if (is_outputs_scratch_path(path)) {
    result.role = ArtifactRole::intermediate;
  } else if (path_has_component(path, "outputs")) {
    if (code && !document) result.role = ArtifactRole::intermediate;
    else if (intermediate_name && !markdown && !document && !html) result.role = ArtifactRole::intermediate;
    else result.role = ArtifactRole::primary;
  } else if (path_has_component(path, "qa") || path_has_component(path, "work") || intermediate_name) {
    result.role = ArtifactRole::intermediate;
  } else if (code) {
    result.role = ArtifactRole::intermediate;
  } else if (markdown || document || html || (image && is_generated_image_name(lname))) {
    result.role = ArtifactRole::primary;
  } else if (is_archive_extension(ext)) {
    result.role = ArtifactRole::primary;
  } else {
    result.role = ArtifactRole::intermediate;
  }
  return result;
}

std::optional<std::vector<std::string>> dirs_below_outputs(std::string_view path) {
  const std::string normalized = normalize_artifact_path(path);
  const auto parts = acd::split_slash(normalized);
  const auto idx = acd::last_outputs_index(parts);
  if (!idx || *idx + 1 >= parts.size()) return std::nullopt;
  std::vector<std::string> dirs;
  for (std::size_t i = *idx + 1; i + 1 < parts.size(); ++i) dirs.emplace_back(parts[i]);
  return dirs;
}

bool is_outputs_scratch_path(std::string_view path) {
  const auto dirs = dirs_below_outputs(path);
  if (!dirs) return false;
  for (const auto& dir : *dirs) {
    const std::string lower = hadrel::util::ascii_lower(dir);
    if (lower == "qa" || lower == "work" || lower == "cache" || lower == "preview" || lower.starts_with(".render-")) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> first_folder_under_outputs(std::string_view path) {
  const std::string normalized = normalize_artifact_path(path);
  const auto parts = acd::split_slash(normalized);
  const auto idx = acd::last_outputs_index(parts);
  if (!idx || *idx + 2 >= parts.size()) return std::nullopt;
  std::string prefix;
  for (std::size_t i = 0; i <= *idx + 1; ++i) {
    if (i > 0) prefix.push_back('/');
    prefix.append(parts[i]);
  }
  return prefix;
}

}  // namespace hadrel::types
