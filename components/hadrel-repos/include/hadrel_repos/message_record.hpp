// One `messages` row as the messages repository reads and writes it. The
// queue id of a queued input is not part of it. Plain values; thread-compatible.
#pragma once

#include <hadrel_repos/message_json_columns.hpp>
#include <hadrel_repos/run_hints.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hadrel::repos {

struct MessageRecord {
  std::string id{};
  std::string session_id{};
  std::string role{};
  std::string content{};
  std::optional<std::string> run_id{};
  std::optional<std::vector<ToolCall>> tool_calls{};
  std::optional<std::string> tool_call_id{};
  std::optional<std::string> thinking{};
  std::optional<bool> tool_is_error{};
  std::int64_t created_at = 0;
  std::optional<std::vector<Attachment>> attachments{};
  std::optional<RunHints> run_hints{};
  std::optional<std::string> source{};
  std::optional<nlohmann::json> provider_data{};

  bool operator==(const MessageRecord&) const = default;
};

}  // namespace hadrel::repos
