// The compaction engine as the model sampler uses it: the older part of a
// history (all but the most recent messages, never splitting a tool call
// from its result) is replaced by a compact view whose summary is the
// session checkpoint when it covers the discarded part, or else a
// deterministic digest of the pruned messages. No model summariser is part
// of this build, so a compaction that would need one is skipped
// ("summary_unavailable"). Never writes files and never fails: problems
// become skip reasons with the history unchanged. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_agent_core/context/compact_view.hpp>
#include <hadrel_repos/message_record.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::agent_core {

inline constexpr std::string_view kPrunedToolResultText =
    "（旧的工具结果已被压缩，仅保留：调用了相应工具且已成功返回。结果已省略；若必须重取且得到相同内容，请落盘后继续，勿反复获取同一输出。）";
inline constexpr std::string_view kDigestHeader = "早期对话已确定性压缩；完整 transcript 仍保留。";

struct CompactionRequest {
  std::vector<repos::MessageRecord> messages;  // oldest first
  std::optional<std::string> checkpoint_text;
  std::optional<std::string> checkpoint_covered_through;  // id of the last message the checkpoint covers
  util::CancellationToken cancel;
  std::uint64_t generation = 0;
  std::uint64_t current_tokens = 0;
  bool prune_allowed = true;
};

struct CompactionSettings {
  double hard_ratio = 0.93;
  std::uint64_t context_window = 0;  // 0: unknown
  std::size_t keep_recent = 12;
  std::optional<std::string> archive_path;  // where the user's full words stay readable
};

struct CompactionOutcome {
  std::vector<repos::MessageRecord> messages;
  bool compacted = false;
  std::string word;  // the strategy, or the skip reason
  std::string summary;
  std::optional<CompactView> view;
  std::uint64_t generation = 0;
  std::uint64_t tokens_before = 0;
  std::uint64_t tokens_after = 0;
  std::uint64_t reduction = 0;
  std::uint32_t reduction_bps = 0;
  bool significant = false;
  std::uint32_t discarded = 0;
  std::string discarded_text;  // the discarded messages as the model saw them
};

// A forced compaction of the whole history.
CompactionOutcome compact_history(CompactionRequest request, const CompactionSettings& settings);

// The messages' texts and each tool call on a line of its own ("name arguments"), joined by line breaks.
std::string join_message_texts(const std::vector<repos::MessageRecord>& messages);

// The digest of the first `count` messages, newest first, within 800 characters.
std::string heuristic_digest(const std::vector<repos::MessageRecord>& messages, std::size_t count);

// The user's own messages among the discarded ones (with those carried by
// earlier views), bounded to 8000 characters: the earliest request first,
// then the newest others; none when there are none.
std::optional<nlohmann::json> discarded_user_context(const std::vector<repos::MessageRecord>& discarded,
                                                     const std::optional<std::string>& archive_path);

// The deterministic shortening of a discarded message.
repos::MessageRecord prune_discarded_message(const repos::MessageRecord& message);

}  // namespace hadrel::agent_core
