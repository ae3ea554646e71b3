#include <hadrel_lib/agent/loop/goal_attachments.hpp>

#include <algorithm>
#include <filesystem>
#include <set>

#include <hadrel_agent_core/context/shortcuts.hpp>
#include <hadrel_core/history_visibility.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_loop {
namespace goal_attachments_detail {

// Files smaller than this without a recognised name may be hash stubs.
constexpr std::int64_t kPlaceholderBytes = 64;

bool user_authored(const repos::MessageRecord& message) {
  return core::is_user_authored_message(message.role, message.source, message.content);
}

// The extension of the name's last component, at most 8 characters, names a known attachment kind.
bool has_recognised_extension(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || last.size() - dot - 1 > 8) return false;
  return agent_core::attachment_kind_for_path(last) != "other";
}

std::optional<std::string> shortcut_target(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto shortcut = agent_core::resolve_shortcut(path);
  if (!shortcut) return std::nullopt;
  if (shortcut->local_target) return shortcut->local_target;
  return shortcut->target;
}

bool is_placeholder(const AttachmentView& view) {
  if (has_recognised_extension(view.label) || view.size >= kPlaceholderBytes) return false;
  const std::string file_name = std::filesystem::path(view.path).filename().string();
  return file_name.empty() || !util::is_valid_utf8(file_name);
}

bool readable(const AttachmentView& view) {
  const std::string kind = util::ascii_lower(util::trim_ascii(view.kind));
  if (kind == "folder" || kind == "dir") return true;
  std::error_code ec;
  if (!util::is_blank(view.path) && std::filesystem::is_directory(view.path, ec)) return true;
  if (shortcut_target(view.path)) return true;
  return !is_placeholder(view);
}

// One comparison key for spellings of the same path.
std::string path_key(const std::string& path) {
  std::string key = std::filesystem::path(path).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace goal_attachments_detail

const repos::MessageRecord* find_goal_message(const std::vector<repos::MessageRecord>& messages,
                                              const std::optional<std::string>& message_id) {
  using goal_attachments_detail::user_authored;
  if (message_id && !messages.empty()) {
    for (const auto& message : messages) {
      if (message.id == *message_id && user_authored(message)) return &message;
    }
  }
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (user_authored(*it)) return &*it;
  }
  return nullptr;
}

std::vector<AttachmentView> attachment_views(const std::vector<repos::Attachment>& attachments) {
  std::vector<AttachmentView> views;
  views.reserve(attachments.size());
  for (const auto& a : attachments) {
    views.push_back(AttachmentView{util::is_blank(a.name) ? a.path : a.name, a.kind, a.size, a.path});
  }
  return views;
}

std::optional<std::string> check_attachments_readable(const std::vector<AttachmentView>& views) {
  if (views.empty()) return std::nullopt;
  if (std::ranges::any_of(views, goal_attachments_detail::readable)) return std::nullopt;
  return std::string(kNoReadableAttachment);
}

std::vector<std::string> goal_attachment_paths(const std::vector<repos::MessageRecord>& messages,
                                               const std::optional<std::string>& message_id,
                                               const PathResolver& resolve) {
  namespace d = goal_attachments_detail;
  const repos::MessageRecord* goal = find_goal_message(messages, message_id);
  if (!goal || !goal->attachments) return {};
  std::vector<std::string> collected;
  std::set<std::string> keys;
  const auto collect = [&](const std::string& path) {
    if (path.empty() || !keys.insert(d::path_key(path)).second) return;
    collected.push_back(path);
  };
  for (const auto& a : *goal->attachments) {
    collect(a.path);
    if (a.original_path) collect(*a.original_path);
    if (auto target = d::shortcut_target(a.path)) collect(*target);
  }
  std::vector<std::string> paths;
  for (const auto& path : collected) {
    auto resolved = resolve ? resolve(path) : std::optional<std::string>(path);
    if (resolved && std::ranges::find(paths, *resolved) == paths.end()) paths.push_back(std::move(*resolved));
  }
  return paths;
}

bool has_entry_after_goal(const std::vector<std::string>& ids, std::string_view goal_message_id) {
  auto it = ids.begin();
  while (it != ids.end() && *it == goal_message_id) ++it;
  return it != ids.end();
}

}  // namespace hadrel::app::agent_loop
