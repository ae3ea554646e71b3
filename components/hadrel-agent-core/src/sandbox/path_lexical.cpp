#include <hadrel_agent_core/sandbox/tool_path_access.hpp>

#include <filesystem>
#include <system_error>
#include <vector>

namespace hadrel::agent_core {

namespace path_lexical_detail {

// Components of a "/"-separated text with "." and ".." resolved; a ".." with no
// normal component before it is kept only when `keep_leading_up` and the text is relative.
std::string normalize_components(std::string_view text, bool keep_leading_up) {
  const bool absolute = !text.empty() && text.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute && keep_leading_up) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace path_lexical_detail

std::string normalize_path_lexically(std::string_view path) {
  return path_lexical_detail::normalize_components(path, false);
}

std::string normalize_under(std::string_view base, std::string_view path) {
  if (!path.empty() && path.front() == '/') return path_lexical_detail::normalize_components(path, true);
  std::string joined(base);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += path;
  return path_lexical_detail::normalize_components(joined, true);
}

std::expected<GrantPathIdentity, std::string> canonicalize_grant_path(std::string_view path) {
  namespace fs = std::filesystem;
  constexpr int kMaxLinkHops = 40;
  if (path.empty()) return std::unexpected(std::string("路径为空"));
  std::string absolute(path);
  if (absolute.front() != '/') {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    absolute = (ec ? fs::path(".") : cwd).string() + "/" + absolute;
  }
  GrantPathIdentity identity;
  identity.lexical = normalize_path_lexically(absolute);
  fs::path current(identity.lexical);
  std::vector<fs::path> missing_tail;
  int hops = 0;
  while (true) {
    std::error_code ec;
    fs::path resolved = fs::canonical(current, ec);
    if (!ec) {
      bool climbs = false;
      for (auto it = missing_tail.rbegin(); it != missing_tail.rend(); ++it) {
        climbs = climbs || *it == "..";
        resolved /= *it;
      }
      identity.canonical = climbs ? normalize_path_lexically(resolved.string()) : resolved.string();
      return identity;
    }
    // A dangling link names its target: a write through it creates the target.
    std::error_code link_ec;
    if (fs::is_symlink(fs::symlink_status(current, link_ec)) && !link_ec) {
      fs::path target = fs::read_symlink(current, link_ec);
      if (link_ec || ++hops > kMaxLinkHops) {
        return std::unexpected("无法定位路径的存在祖先：" + std::string(path));
      }
      while (!target.has_filename() && target.has_relative_path()) target = target.parent_path();  // "dir/"
      current = target.is_absolute() ? target : current.parent_path() / target;
      continue;
    }
    fs::path parent = current.parent_path();
    if (current.filename().empty() || parent == current || parent.empty()) {
      return std::unexpected("无法定位路径的存在祖先：" + std::string(path));
    }
    missing_tail.push_back(current.filename());
    current = std::move(parent);
  }
}

}  // namespace hadrel::agent_core
