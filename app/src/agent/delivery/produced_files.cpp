#include <hadrel_lib/agent/delivery/produced_files.hpp>

#include <algorithm>

#include <nlohmann/json.hpp>

#include <hadrel_extensions/tool_file_write.hpp>
#include <hadrel_lib/agent/delivery/delivery_candidates.hpp>
#include <hadrel_lib/agent/run/run_task_state.hpp>
#include <hadrel_tools_core/types/delivery_candidates.hpp>
#include <hadrel_tools_core/types/tool_records.hpp>
#include <hadrel_types/artifact_class.hpp>

namespace hadrel::app::agent_delivery {
namespace produced_files_detail {

std::string text_member(const nlohmann::json& part, const char* key) {
  const auto it = part.find(key);
  return it != part.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_member(const nlohmann::json& part, const char* key) {
  const auto it = part.find(key);
  return it != part.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace produced_files_detail

std::optional<ProducedFile> produced_file_of(const nlohmann::json& part) {
  using namespace produced_files_detail;
  if (!part.is_object()) return std::nullopt;
  if (flag_member(part, "skipped")) return ProducedSkipped{text_member(part, "scope"), text_member(part, "reason")};
  std::string path = text_member(part, "path");
  if (path.empty()) return std::nullopt;
  if (flag_member(part, "deleted")) return ProducedDeleted{std::move(path)};
  return ProducedWritten{std::move(path)};
}

std::string skipped_scan_note(std::string_view scope, std::string_view reason) {
  return "[产物扫描] 已跳过部分文件或子树（" + std::string(scope) + "）：" + std::string(reason) +
         "。其它候选仍会登记，不会因此判定交付失败。";
}

std::optional<agent_run::RunStop> follow_up_produced_files(agent_run::RegularTaskState& state,
                                                           const tools_core::ToolOutput& output) {
  if (output.artifacts.empty()) return std::nullopt;
  std::vector<ProducedFile> files;
  for (const auto& part : output.artifacts) {
    if (auto file = produced_file_of(part)) files.push_back(std::move(*file));
  }
  if (files.empty()) return std::nullopt;
  if (state.delivery) state.delivery->produced_files = true;
  std::optional<agent_run::RunStop> stop;
  for (const auto& file : files) {
    if (const auto* skipped = std::get_if<ProducedSkipped>(&file)) {
      std::string note = skipped_scan_note(skipped->scope, skipped->reason);
      auto& notes = state.system_notes;
      if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(std::move(note));
      continue;
    }
    if (std::holds_alternative<ProducedDeleted>(file)) continue;  // the delivery check skips files that are gone
    const std::string& path = std::get<ProducedWritten>(file).path;
    const types::ArtifactClass cls = types::classify_artifact_path(path, "");
    auto registered = extensions::record_tool_file_write(state.base_context, cls.kind_word(),
                                                         types::file_name_of_path(path), path, std::nullopt);
    if (!registered) {
      if (!stop) {
        stop = agent_run::RunStop{std::string(kDeliveryUnverified),
                                  std::string(kUnsettledCandidates) + registered.error(), "delivery_unverified",
                                  std::nullopt};
      }
      continue;
    }
    if (state.delivery) state.delivery->candidate_paths.add(path);
  }
  return stop;
}

}  // namespace hadrel::app::agent_delivery
