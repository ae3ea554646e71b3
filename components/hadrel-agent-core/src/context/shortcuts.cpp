#include <hadrel_agent_core/context/shortcuts.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <hadrel_util/text.hpp>

#include "context_strings.hpp"

namespace hadrel::agent_core {

namespace shortcuts_detail {

constexpr std::size_t kLinkFileCap = 65536;

using context_strings::last_component;
using context_strings::lower_extension;

std::optional<std::string> read_capped(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return std::nullopt;
  std::string bytes(kLinkFileCap, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

bool exists(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

// Key=value lines of one INI section (first occurrence of each key wins).
std::optional<std::string> ini_value(std::string_view text, std::string_view section, std::string_view key) {
  bool inside = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = util::trim_unicode(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.starts_with('[')) {
      inside = line.size() == section.size() + 2 && line.ends_with(']') && line.substr(1, section.size()) == section;
      continue;
    }
    if (!inside) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (util::trim_unicode(line.substr(0, eq)) == key) return std::string(util::trim_unicode(line.substr(eq + 1)));
  }
  return std::nullopt;
}

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && util::is_blank(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> local_path_of_url(std::string_view url) {
  if (url.starts_with("file://")) return std::string(url.substr(7));
  return std::nullopt;
}

void set_url_target(ResolvedShortcut& out, std::string url) {
  if (auto local = local_path_of_url(url)) {
    out.target_exists = exists(*local);
    out.local_target = *local;
  } else {
    out.target_exists = true;  // a web address: nothing to check on disk
  }
  out.target = std::move(url);
}

std::optional<ResolvedShortcut> internet_shortcut(std::string_view path, std::string_view text) {
  auto url = non_empty(ini_value(text, "InternetShortcut", "URL"));
  if (!url) return std::nullopt;
  ResolvedShortcut out{"Internet 快捷方式", std::string(path)};
  set_url_target(out, std::move(*url));
  return out;
}

std::optional<ResolvedShortcut> desktop_launcher(std::string_view path, std::string_view text) {
  const auto type = ini_value(text, "Desktop Entry", "Type");
  if (!type) return std::nullopt;
  ResolvedShortcut out{"桌面启动器", std::string(path)};
  out.name = non_empty(ini_value(text, "Desktop Entry", "Name"));
  out.working_dir = non_empty(ini_value(text, "Desktop Entry", "Path"));
  if (*type == "Link") {
    auto url = non_empty(ini_value(text, "Desktop Entry", "URL"));
    if (!url) return std::nullopt;
    set_url_target(out, std::move(*url));
    return out;
  }
  auto exec = non_empty(ini_value(text, "Desktop Entry", "Exec"));
  if (!exec) return std::nullopt;
  const std::size_t space = exec->find(' ');
  std::string program = exec->substr(0, space);
  if (space != std::string::npos) out.arguments = non_empty(std::string(util::trim_unicode(std::string_view(*exec).substr(space + 1))));
  out.target_exists = exists(program);
  if (program.starts_with('/')) out.local_target = program;
  out.target = std::move(program);
  return out;
}

std::optional<ResolvedShortcut> web_clip(std::string_view path, std::string_view text) {
  const std::size_t key = text.find("<key>URL</key>");
  if (key == std::string_view::npos) return std::nullopt;
  const std::size_t open = text.find("<string>", key);
  const std::size_t close = open == std::string_view::npos ? open : text.find("</string>", open);
  if (close == std::string_view::npos) return std::nullopt;
  std::string url(util::trim_unicode(text.substr(open + 8, close - open - 8)));
  if (url.empty()) return std::nullopt;
  ResolvedShortcut out{"macOS 网页剪辑", std::string(path)};
  set_url_target(out, std::move(url));
  return out;
}

// --- Windows shell links ---

struct LinkReader {
  std::string_view b;
  bool has(std::size_t at, std::size_t n) const { return at <= b.size() && b.size() - at >= n; }
  std::uint32_t u16(std::size_t at) const {
    return static_cast<unsigned char>(b[at]) | static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
  }
  std::uint32_t u32(std::size_t at) const { return u16(at) | u16(at + 2) << 16; }
  std::optional<std::string> ansi_z(std::size_t at) const {
    if (at >= b.size()) return std::nullopt;
    const std::size_t end = b.find('\0', at);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(b.substr(at, end - at));
  }
};

std::string utf16le_to_utf8(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t unit = static_cast<unsigned char>(bytes[i]) | static_cast<char32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t low =
          static_cast<unsigned char>(bytes[i + 2]) | static_cast<char32_t>(static_cast<unsigned char>(bytes[i + 3])) << 8;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    util::append_utf8(out, unit);
  }
  return out;
}

std::optional<ResolvedShortcut> windows_shortcut(std::string_view path, std::string_view bytes) {
  const LinkReader r{bytes};
  if (!r.has(0, 0x4C) || r.u32(0) != 0x4C) return std::nullopt;
  const std::uint32_t flags = r.u32(0x14);
  std::size_t pos = 0x4C;
  if (flags & 0x1) {
    if (!r.has(pos, 2)) return std::nullopt;
    pos += 2 + r.u16(pos);
  }
  ResolvedShortcut out{"Windows 快捷方式", std::string(path)};
  if (flags & 0x2) {
    if (!r.has(pos, 28)) return std::nullopt;
    const std::size_t info = pos;
    const std::uint32_t size = r.u32(info);
    const std::uint32_t info_flags = r.u32(info + 8);
    if (size < 28 || !r.has(info, size)) return std::nullopt;
    if (info_flags & 0x1) {
      auto base = r.ansi_z(info + r.u32(info + 16));
      auto suffix = r.ansi_z(info + r.u32(info + 24));
      if (base) out.target = *base + suffix.value_or("");
    }
    pos += size;
  }
  const bool unicode = (flags & 0x80) != 0;
  auto read_string = [&]() -> std::optional<std::string> {
    if (!r.has(pos, 2)) return std::nullopt;
    const std::size_t count = r.u16(pos);
    const std::size_t length = unicode ? count * 2 : count;
    if (!r.has(pos + 2, length)) return std::nullopt;
    const std::string_view raw = bytes.substr(pos + 2, length);
    pos += 2 + length;
    return unicode ? utf16le_to_utf8(raw) : std::string(raw);
  };
  std::optional<std::string> relative;
  if (flags & 0x4) out.name = non_empty(read_string());
  if (flags & 0x8) relative = non_empty(read_string());
  if (flags & 0x10) out.working_dir = non_empty(read_string());
  if (flags & 0x20) out.arguments = non_empty(read_string());
  if (!out.target && relative) out.target = relative;
  if (out.target) {
    out.target_exists = exists(*out.target);
    out.local_target = out.target;
  }
  return out;
}

}  // namespace shortcuts_detail

bool is_os_shortcut_path(std::string_view path) {
  const std::string_view name = shortcuts_detail::last_component(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 8) return false;
  const std::string lower = util::ascii_lower(ext);
  return lower == "desktop" || lower == "webloc" || lower == "lnk" || lower == "url";
}

std::string_view attachment_kind_for_path(std::string_view path) {
  const std::string ext = shortcuts_detail::lower_extension(path);
  for (std::string_view e : {"png", "jpg", "jpeg", "webp", "gif"}) {
    if (ext == e) return "image";
  }
  for (std::string_view e : {"xls", "ppt", "doc", "pdf", "xlsx", "xlsm", "pptx", "docx"}) {
    if (ext == e) return "document";
  }
  for (std::string_view e : {"md", "txt", "csv", "xml", "htm", "log", "json", "html"}) {
    if (ext == e) return "text";
  }
  return "other";
}

std::optional<ResolvedShortcut> resolve_shortcut(std::string_view path) {
  namespace d = shortcuts_detail;
  if (path.empty()) return std::nullopt;
  const std::string owned(path);
  struct stat st {};
  if (::lstat(owned.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(owned.c_str(), target.data(), target.size());
    if (n <= 0) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    std::filesystem::path resolved(target);
    if (resolved.is_relative()) resolved = std::filesystem::path(owned).parent_path() / resolved;
    ResolvedShortcut out{"符号链接", owned};
    out.target = target;
    out.target_exists = d::exists(owned);
    out.local_target = resolved.lexically_normal().string();
    return out;
  }
  if (!S_ISREG(st.st_mode) || !is_os_shortcut_path(path)) return std::nullopt;
  auto bytes = d::read_capped(path);
  if (!bytes) return std::nullopt;
  const std::string ext = d::lower_extension(path);
  if (ext == "url") return d::internet_shortcut(path, *bytes);
  if (ext == "desktop") return d::desktop_launcher(path, *bytes);
  if (ext == "webloc") return d::web_clip(path, *bytes);
  if (ext == "lnk") return d::windows_shortcut(path, *bytes);
  return std::nullopt;
}

std::optional<std::string> shortcut_local_target(const ResolvedShortcut& shortcut) { return shortcut.local_target; }

}  // namespace hadrel::agent_core
