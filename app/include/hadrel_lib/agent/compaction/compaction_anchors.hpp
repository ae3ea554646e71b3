// After a compaction, concrete facts (anchors: quoted phrases, paths, key and
// value pairs, codes, dotted names) of the replaced text that appear nowhere
// in what the model will still see are named to the model once per run, so
// it re-checks them against the checkpoint or the work files.
// REQUIRES external synchronization of the state.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_lib/agent/compaction/compaction_state.hpp>
#include <hadrel_repos/message_record.hpp>

namespace hadrel::app::agent_compaction {

inline constexpr std::string_view kPremiseAlertHead = "⚠️ 前提告警：刚才的上下文压缩丢失了以下关键锚点：";
inline constexpr std::string_view kPremiseAlertTail =
    "若这些前提仍然重要，请对照检查点或工作区文件核对；若已不再需要，忽略本提醒。";

// Offers a candidate: trimmed, at least 6 characters, not a stop word, with a
// digit or one of . / \ _ = : % - or else longer than 11 characters; a new
// one is appended to the list.
void collect_anchor(std::set<std::string>& seen, std::vector<std::string>& anchors, std::string_view candidate);

// The anchors of a text, sorted byte-wise.
std::vector<std::string> extract_anchors(std::string_view text);

// The alert for the missing anchors (at most 400 characters, cut with "…").
std::string premise_alert_text(const std::vector<std::string>& missing);

// Compares the replaced text with the compacted history and the checkpoint
// (or the extra text) and, at most once per run, queues the alert as a notice.
void check_compaction_anchors(CompactionState& state, std::string_view replaced,
                              const std::vector<repos::MessageRecord>& compacted, std::optional<std::string_view> extra);

}  // namespace hadrel::app::agent_compaction
