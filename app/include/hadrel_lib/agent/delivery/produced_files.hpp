// The files a tool call reports as produced: each written file becomes a
// delivery candidate of the run, a deleted one stops being one, and parts of
// the scan that were skipped are told to the model once in a note while the
// same note is still pending. A written file that cannot be registered stops
// the dispatch after the call's result is recorded.
// Runs on the run's task (REQUIRES external synchronization of the task state).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <hadrel_lib/agent/run/tool_outcome_recording.hpp>

namespace hadrel::tools_core {
struct ToolOutput;
}
namespace hadrel::app::agent_run {
struct RegularTaskState;
}

namespace hadrel::app::agent_delivery {

inline constexpr std::string_view kUnsettledCandidates = "无法安全收敛命令交付候选：";

struct ProducedWritten {
  std::string path;
  bool operator==(const ProducedWritten&) const = default;
};
struct ProducedSkipped {
  std::string scope;
  std::string reason;
  bool operator==(const ProducedSkipped&) const = default;
};
struct ProducedDeleted {
  std::string path;
  bool operator==(const ProducedDeleted&) const = default;
};
using ProducedFile = std::variant<ProducedWritten, ProducedSkipped, ProducedDeleted>;

// A file part of an outcome: {"path"} written, {"skipped", "scope", "reason"}, {"deleted", "path"}; others are none.
std::optional<ProducedFile> produced_file_of(const nlohmann::json& part);

// "[产物扫描] 已跳过部分文件或子树（<scope>）：<reason>。其它候选仍会登记，不会因此判定交付失败。"
std::string skipped_scan_note(std::string_view scope, std::string_view reason);

std::optional<agent_run::RunStop> follow_up_produced_files(agent_run::RegularTaskState& state,
                                                           const tools_core::ToolOutput& output);

}  // namespace hadrel::app::agent_delivery
