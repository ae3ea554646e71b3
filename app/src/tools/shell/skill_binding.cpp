#include <hadrel_lib/tools/shell/skill_binding.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include <hadrel_db/connection.hpp>
#include <hadrel_extensions/skill_roots.hpp>
#include <hadrel_hooks/child_command.hpp>
#include <hadrel_runtime/runtime_resolution.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::shell_tool {

namespace skill_binding_detail {

namespace fs = std::filesystem;

// Names a skill's configuration may not set (any ASCII case).
constexpr std::array<std::string_view, 28> kReservedNames = {
    "PATH",          "PATHEXT",         "PYTHONHOME",          "PYTHONPATH",
    "PYTHONEXECUTABLE", "LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH",  "DYLD_FALLBACK_LIBRARY_PATH",
    "SYSTEMROOT",    "WINDIR",          "COMSPEC",             "TEMP",
    "TMP",           "TMPDIR",          "HOME",                "USERPROFILE",
    "HOMEDRIVE",     "HOMEPATH",        "PLAYWRIGHT_BROWSERS_PATH", "PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD",
    "HADREL_CHROMIUM_BIN", "HADREL_BROWSER_BIN", "CHROMIUM_BIN", "HADREL_SKILL_DATA_DIR",
    "SKILL_DATA_DIR", "SKILL_ROOT",     "HADREL_DATA_DIR",     "HADREL_USER_DIR"};

constexpr std::array<std::string_view, 4> kRootPlaceholders = {"${SKILL_ROOT}", "$env:SKILL_ROOT", "%SKILL_ROOT%",
                                                               "$SKILL_ROOT"};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_configurable_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || !(name.front() == '_' || is_ascii_letter(name.front()))) return false;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c == '_' || is_ascii_letter(c) || is_ascii_digit(c); })) {
    return false;
  }
  const std::string upper = [&] {
    std::string out(name);
    for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
  }();
  return std::find(kReservedNames.begin(), kReservedNames.end(), upper) == kReservedNames.end();
}

// A skill id that may name a directory: 1 to 80 of letters, digits, "-", "." and "_", without "..".
bool is_safe_skill_id(std::string_view id) {
  if (id.empty() || id.size() > 80 || id.find("..") != std::string_view::npos) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_'; });
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool starts_candidate_after(char32_t cp) {
  return util::is_unicode_white_space(cp) ||
         (cp < 0x80 && std::string_view("`\"&'(,;=[|").find(static_cast<char>(cp)) != std::string_view::npos);
}

bool ends_unquoted_candidate(char32_t cp) {
  return util::is_unicode_white_space(cp) ||
         (cp < 0x80 && std::string_view("`\"&'();<>|").find(static_cast<char>(cp)) != std::string_view::npos);
}

// "skills" in any ASCII case, then "/" or "\".
bool starts_skill_path(std::string_view text) {
  return text.size() >= 7 && util::ascii_lower(text.substr(0, 6)) == "skills" && (text[6] == '/' || text[6] == '\\');
}

// The one real location of a skill path under the bound roots, if there is exactly one.
std::optional<std::string> locate_skill_path(std::string candidate, std::string_view work_dir,
                                             const std::vector<std::string>& roots) {
  std::replace(candidate.begin(), candidate.end(), '\\', '/');
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= candidate.size();) {
    const std::size_t slash = std::min(candidate.find('/', start), candidate.size());
    if (slash > start) parts.push_back(std::string_view(candidate).substr(start, slash - start));
    start = slash + 1;
  }
  if (parts.size() < 3 || path_exists(fs::path(work_dir) / candidate)) return std::nullopt;
  std::vector<std::string> found;
  auto consider = [&found](const fs::path& path) {
    if (!path_exists(path)) return;
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    found.push_back(ec ? path.string() : canonical.string());
  };
  for (const std::string& root : roots) consider(fs::path(root) / candidate);
  if (candidate.starts_with("skills/")) {
    const std::string_view rest = std::string_view(candidate).substr(7);
    const std::size_t slash = rest.find('/');
    const std::string_view skill = rest.substr(0, slash);
    const std::string_view inner = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    for (const std::string& root : roots) {
      if (fs::path(root).filename() == skill) consider(fs::path(root) / inner);
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

std::string bind_skill_paths(std::string_view command, std::string_view work_dir, const std::vector<std::string>& roots) {
  std::string out;
  std::size_t pos = 0;
  char32_t previous = 0;
  bool at_start = true;
  while (pos < command.size()) {
    const bool after_quote = !at_start && (previous == '\'' || previous == '"');
    const bool candidate_start = at_start || starts_candidate_after(previous);
    if (candidate_start && starts_skill_path(command.substr(pos))) {
      std::size_t end = pos;
      if (after_quote) {
        end = command.find(static_cast<char>(previous), pos);
        if (end == std::string_view::npos) end = command.size();
      } else {
        while (end < command.size()) {
          std::size_t next = end;
          if (ends_unquoted_candidate(util::next_code_point(command, next))) break;
          end = next;
        }
      }
      const std::string_view candidate = command.substr(pos, end - pos);
      if (auto located = locate_skill_path(std::string(candidate), work_dir, roots)) {
        if (after_quote) {
          const char quote = static_cast<char>(previous);
          out += extensions::shell_quote_path(*located, true);
          out.push_back(quote);
          if (end < command.size()) ++end;  // the candidate's own closing quote
        } else {
          out += extensions::shell_quote_path(*located, false);
        }
      } else {
        out.append(candidate);
      }
      pos = end;
      at_start = false;
      previous = pos > 0 ? static_cast<unsigned char>(command[pos - 1]) : 0;
      continue;
    }
    const std::size_t at = pos;
    previous = util::next_code_point(command, pos);
    out.append(command.substr(at, pos - at));
    at_start = false;
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void remove_child_env(hooks::ChildCommand& child, std::string_view name) {
  std::erase_if(child.env, [name](const auto& entry) { return entry.first == name; });
}

}  // namespace skill_binding_detail

std::string bind_skill_root(std::string_view command, std::string_view work_dir, const tools_core::ToolContext& context) {
  using namespace skill_binding_detail;
  const std::vector<std::string> roots = extensions::bound_skill_roots(context.bound_skill_dirs);
  std::string bound = !roots.empty() && util::ascii_lower(command).find("skills") != std::string::npos
                          ? bind_skill_paths(command, work_dir, roots)
                          : std::string(command);
  if (auto sole = extensions::sole_bound_skill_root(context.bound_skill_dirs)) {
    replace_all(bound, "{baseDir}", extensions::shell_quote_path(*sole, false));
    for (std::string_view placeholder : kRootPlaceholders) replace_all(bound, placeholder, *sole);
  }
  return bound;
}

void apply_skill_environment(hooks::ChildCommand& child, const tools_core::ToolContext& context) {
  using namespace skill_binding_detail;
  for (const auto& [name, value] : runtime::managed_runtime_env()) hooks::set_child_env(child, name, value);
  const std::vector<std::string> roots = extensions::bound_skill_roots(context.bound_skill_dirs);
  const std::optional<std::string> sole = extensions::sole_bound_skill_root(context.bound_skill_dirs);
  std::vector<std::pair<std::string, std::string>> variables;
  std::optional<std::string> sole_id;
  if (sole) {
    variables.emplace_back("SKILL_ROOT", *sole);
    sole_id = extensions::skill_id_for_root(*sole);
    const std::string id = sole_id ? std::string(util::trim_unicode(*sole_id)) : std::string();
    if (is_safe_skill_id(id) && !context.data_dir.empty()) {
      const fs::path data_dir = fs::path(context.data_dir) / "skill-data" / id;
      std::error_code ec;
      fs::create_directories(data_dir, ec);
      if (!ec) {
        variables.emplace_back("HADREL_SKILL_DATA_DIR", data_dir.string());
        variables.emplace_back("SKILL_DATA_DIR", data_dir.string());
      }
    }
  }
  std::vector<std::string> ids;
  for (std::string& id : extensions::skill_ids_for_roots(roots)) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end() && id != sole_id) ids.push_back(std::move(id));
  }
  if (sole_id) ids.push_back(*sole_id);
  if (!ids.empty() && !context.main_db_path.empty()) {
    if (auto connection = db::open_db_connection(context.main_db_path)) {
      std::map<std::string, std::string> configured;
      std::vector<std::string> order;
      for (const std::string& id : ids) {
        for (const auto& [name, value] : extensions::read_skill_config(*connection, id)) {
          if (value.empty() || !is_configurable_name(name)) continue;
          if (!configured.contains(name)) order.push_back(name);
          configured[name] = value;
        }
      }
      for (const std::string& name : order) variables.emplace_back(name, configured[name]);
    }
  }
  for (const auto& [name, value] : variables) hooks::set_child_env(child, name, value);
  const runtime::RuntimeRoot root = runtime::registered_runtime_root();
  remove_child_env(child, "HADREL_BROWSER_BIN");
  for (const runtime::BrowserCandidate& browser : runtime::discover_browsers(root)) {
    if (!runtime::browser_usable(browser.path)) continue;
    hooks::set_child_env(child, "HADREL_BROWSER_BIN", browser.path.string());
    break;
  }
  remove_child_env(child, "HADREL_STDIO_TOKEN");
  remove_child_env(child, "HADREL_STDIO_INTERRUPTED_RUNS");
}

}  // namespace hadrel::app::shell_tool
