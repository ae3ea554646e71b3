// The JSON the runs command group answers with: queued run inputs, messages,
// artifacts, sub-agent runs with their detail, and file backups. Every object
// is a key-sorted nlohmann::json; members that may be absent are left out or
// written as null exactly as each form fixes it. Pure; thread-safe.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_repos/artifact_record.hpp>
#include <hadrel_repos/message_record.hpp>
#include <hadrel_repos/run_event_payloads.hpp>
#include <hadrel_repos/subagent_runs.hpp>
#include <hadrel_util/backup_catalogue.hpp>

namespace hadrel::app::product_dispatch {

// `runId` null when unbound; `consumed` only on inputs a pending approval or
// question took.
nlohmann::json run_input_item_to_json(const repos::RunInputItem& item);
nlohmann::json run_input_items_to_json(const std::vector<repos::RunInputItem>& items);

// `providerData`, `runId`, `toolCalls`, `toolCallId`, `thinking`,
// `toolIsError`, `attachments`, `runHints` and `source` only when set.
nlohmann::json messages_to_json(std::vector<repos::MessageRecord> messages);

// `contentSha256` and `artifactPurpose` only when set; `runId` null without a run.
nlohmann::json artifacts_to_json(const std::vector<repos::ArtifactRecord>& artifacts);
// Unless `include_intermediate`, only the artifacts whose delivery tier is "primary".
std::vector<repos::ArtifactRecord> keep_primary_artifacts(std::vector<repos::ArtifactRecord> artifacts,
                                                          bool include_intermediate);

// Every member present; the optional ones as null.
nlohmann::json subagent_runs_to_json(const std::vector<repos::SubagentRunRecord>& runs);
nlohmann::json subagent_run_detail_to_json(const repos::SubagentRunDetail& detail);

nlohmann::json file_backup_to_json(const util::FileBackupEntry& backup);

}  // namespace hadrel::app::product_dispatch
