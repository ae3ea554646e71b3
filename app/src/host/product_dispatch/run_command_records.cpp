#include <hadrel_lib/host/product_dispatch/run_command_records.hpp>

#include <hadrel_lib/host/message_view.hpp>
#include <hadrel_types/artifact_listing.hpp>

namespace hadrel::app::product_dispatch {

namespace run_command_records_detail {

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The members a sub-agent run shares with its detail view.
nlohmann::json subagent_run_core(const std::string& id, const std::string& parent_run_id,
                                 const std::string& root_run_id, std::uint32_t depth, const std::string& session_id,
                                 const std::string& agent_type, const std::string& status, const std::string& task,
                                 const std::string& display_name, std::int64_t created_at, std::int64_t updated_at,
                                 const std::optional<std::int64_t>& finished_at,
                                 const std::optional<std::string>& error) {
  return nlohmann::json{
      {"id", id},
      {"parentRunId", parent_run_id},
      {"rootRunId", root_run_id},
      {"depth", depth},
      {"sessionId", session_id},
      {"agentType", agent_type},
      {"status", status},
      {"task", task},
      {"displayName", display_name},
      {"createdAt", created_at},
      {"updatedAt", updated_at},
      {"finishedAt", or_null(finished_at)},
      {"error", or_null(error)},
  };
}

nlohmann::json subagent_event_to_json(const repos::SubagentEventRecord& event) {
  return nlohmann::json{
      {"seq", event.seq},
      {"kind", event.kind},
      {"summary", event.summary},
      {"createdAt", event.created_at},
      {"toolName", or_null(event.tool_name)},
      {"callId", or_null(event.call_id)},
      {"isError", or_null(event.is_error)},
      {"statusCode", or_null(event.status_code)},
  };
}

}  // namespace run_command_records_detail

nlohmann::json run_input_item_to_json(const repos::RunInputItem& item) {
  // The stored-document serializer fixes the members; the answer sorts them.
  return nlohmann::json(repos::serialize_run_input_item(item));
}

nlohmann::json run_input_items_to_json(const std::vector<repos::RunInputItem>& items) {
  auto out = nlohmann::json::array();
  for (const auto& item : items) out.push_back(run_input_item_to_json(item));
  return out;
}

nlohmann::json messages_to_json(std::vector<repos::MessageRecord> messages) {
  auto out = nlohmann::json::array();
  for (auto& message : messages) {
    std::optional<nlohmann::json> provider_data = std::move(message.provider_data);
    nlohmann::json object = device_agent::to_json(message_view(std::move(message)));
    if (provider_data) object["providerData"] = std::move(*provider_data);
    out.push_back(std::move(object));
  }
  return out;
}

nlohmann::json artifacts_to_json(const std::vector<repos::ArtifactRecord>& artifacts) {
  namespace d = run_command_records_detail;
  auto out = nlohmann::json::array();
  for (const auto& artifact : artifacts) {
    nlohmann::json object{
        {"artifactId", artifact.id},
        {"sessionId", artifact.session_id},
        {"runId", d::or_null(artifact.run_id)},
        {"kind", artifact.kind},
        {"title", artifact.title},
        {"path", artifact.path},
        {"logicalPath", artifact.logical_path},
        {"revision", artifact.revision},
        {"createdAt", artifact.created_at},
        {"displayName", artifact.display_name},
        {"presentationKind", artifact.artifact_class.kind_word()},
        {"deliveryTier", artifact.artifact_class.role_word()},
        {"visible", artifact.visible},
    };
    if (artifact.content_sha256) object["contentSha256"] = *artifact.content_sha256;
    if (artifact.artifact_purpose) object["artifactPurpose"] = types::artifact_purpose_word(*artifact.artifact_purpose);
    out.push_back(std::move(object));
  }
  return out;
}

std::vector<repos::ArtifactRecord> keep_primary_artifacts(std::vector<repos::ArtifactRecord> artifacts,
                                                          bool include_intermediate) {
  if (include_intermediate) return artifacts;
  std::erase_if(artifacts, [](const repos::ArtifactRecord& artifact) {
    return artifact.artifact_class.role != types::ArtifactRole::primary;
  });
  return artifacts;
}

nlohmann::json subagent_runs_to_json(const std::vector<repos::SubagentRunRecord>& runs) {
  namespace d = run_command_records_detail;
  auto out = nlohmann::json::array();
  for (const auto& run : runs) {
    nlohmann::json object =
        d::subagent_run_core(run.id, run.parent_run_id, run.root_run_id, run.depth, run.session_id, run.agent_type,
                             run.status, run.task, run.display_name, run.created_at, run.updated_at,
                             run.finished_at, run.error);
    object["workDir"] = d::or_null(run.work_dir);
    object["deliveryKey"] = d::or_null(run.delivery_key);
    object["reportPreview"] = d::or_null(run.report_preview);
    object["boundTaskId"] = d::or_null(run.bound_task_id);
    out.push_back(std::move(object));
  }
  return out;
}

nlohmann::json subagent_run_detail_to_json(const repos::SubagentRunDetail& detail) {
  namespace d = run_command_records_detail;
  auto events = nlohmann::json::array();
  for (const auto& event : detail.events) events.push_back(d::subagent_event_to_json(event));
  return nlohmann::json{
      {"run", d::subagent_run_core(detail.id, detail.parent_run_id, detail.root_run_id, detail.depth,
                                   detail.session_id, detail.agent_type, detail.status, detail.task,
                                   detail.display_name, detail.created_at, detail.updated_at, detail.finished_at,
                                   detail.error)},
      {"events", std::move(events)},
      {"report", d::or_null(detail.report)},
      {"reportSource", detail.report_source},
      {"truncated", detail.truncated},
      {"processAvailable", detail.has_events},
  };
}

nlohmann::json file_backup_to_json(const util::FileBackupEntry& backup) {
  return nlohmann::json{
      {"id", backup.id},
      {"kind", util::file_backup_kind_name(backup.kind)},
      {"sourcePath", backup.source_path},
      {"backupPath", backup.backup_path},
      {"updatedAt", backup.updated_at},
  };
}

}  // namespace hadrel::app::product_dispatch
