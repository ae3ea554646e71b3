// The compact view of a session: what stands for its older history after a
// compaction (a summary, the id of the first message still shown in full,
// and the optional continuation state and user context), kept as
// `compact-view.json` in the session's folder, and its rendering into the
// history the model sees. Thread-safe; the writer replaces the file in one step.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_repos/message_record.hpp>

namespace hadrel::agent_core {

inline constexpr std::string_view kCompactViewSource = "compact_view";
inline constexpr std::string_view kLlmCompactSource = "llm_compact";
// Messages kept when the view's first kept message is gone.
inline constexpr std::size_t kCompactViewFallbackKeep = 12;

struct CompactView {
  std::string summary;
  std::string first_kept_message_id;
  std::int64_t created_at = 0;
  std::optional<std::string> instructions;
  std::optional<nlohmann::json> continuation_state;
  std::optional<nlohmann::json> user_context;
  bool operator==(const CompactView&) const = default;
};

std::filesystem::path compact_view_path(const std::filesystem::path& data_root, std::string_view session_id);

// None when the file is missing, unreadable or not a valid view.
std::optional<CompactView> read_compact_view(const std::filesystem::path& data_root, std::string_view session_id);

// Error texts: "创建 compact 目录失败: ", "创建 compact-view 临时文件失败: " or
// "提交 compact-view 失败，保留原视图: " followed by the system's text.
std::expected<void, std::string> write_compact_view(const std::filesystem::path& data_root,
                                                     std::string_view session_id, const CompactView& view);

// The view's JSON object (members in file order, absent ones left out).
nlohmann::ordered_json compact_view_json(const CompactView& view);

// One view message (role "system", source "compact_view") followed by the
// messages from the first kept message on (the last 12 when it is gone).
std::vector<repos::MessageRecord> render_compact_view(const std::vector<repos::MessageRecord>& messages,
                                                      const CompactView& view);

}  // namespace hadrel::agent_core
