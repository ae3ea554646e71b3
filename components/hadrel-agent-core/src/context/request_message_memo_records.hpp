// The entries of a RequestMessageMemo: per stored record, the fields its
// conversion reads and what was worked out from them, and the system message
// with the prompt it was built from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_llm/llm_types.hpp>
#include <hadrel_repos/message_record.hpp>

namespace hadrel::agent_core::request_messages_detail {

// One record's request message under the keys it was converted with.
struct RecordConversion {
  // The keys besides the record: the old window, the stored content's estimate and the call's name.
  bool old = false;
  std::optional<std::uint64_t> same_content;
  std::optional<std::string> call_name;
  bool present = false;  // false: the record sends nothing
  llm::LlmMessage message;
  std::uint64_t tokens = 0;
  std::size_t sent_chars = 0;  // tool results: the characters of the body sent

  bool keyed_on(bool old_window, std::optional<std::uint64_t> content_tokens,
                std::optional<std::string_view> name) const;
};

struct MemoRecord {
  // Only the fields a conversion reads: role, content, tool calls, call id, error flag and provider data.
  repos::MessageRecord fields;
  std::optional<std::vector<std::optional<std::string>>> read_paths;  // one per tool call
  std::optional<std::string> content_digest;                         // SHA-256 hex of the content
  std::optional<RecordConversion> conversion;
};

struct MemoRecords {
  std::mutex mutex;
  std::vector<MemoRecord> records;  // by position in the stored history
  std::optional<std::string> system_prompt;
  bool history_block = false;
  llm::LlmMessage system;
  std::uint64_t system_tokens = 0;
};

// The entry at `index` (within `memo.records`), emptied and keyed on `record`
// unless it already holds that record's converted fields.
MemoRecord& memo_record(MemoRecords& memo, std::size_t index, const repos::MessageRecord& record);

// The path a read tool's call reads, or none.
std::optional<std::string> read_path_of(const repos::ToolCall& call);

// The read path of each of the record's tool calls (an assistant record with calls).
const std::vector<std::optional<std::string>>& record_read_paths(MemoRecord& entry, const repos::MessageRecord& record);

// SHA-256 hex of the record's content.
const std::string& record_content_digest(MemoRecord& entry, const repos::MessageRecord& record);

}  // namespace hadrel::agent_core::request_messages_detail
