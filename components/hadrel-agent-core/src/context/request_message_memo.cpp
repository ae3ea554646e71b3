#include <hadrel_agent_core/context/request_message_memo.hpp>

#include <hadrel_util/digest.hpp>

#include "request_message_memo_records.hpp"

namespace hadrel::agent_core {

RequestMessageMemo::RequestMessageMemo() : records_(std::make_unique<request_messages_detail::MemoRecords>()) {}

RequestMessageMemo::~RequestMessageMemo() = default;

namespace request_messages_detail {

bool RecordConversion::keyed_on(bool old_window, std::optional<std::uint64_t> content_tokens,
                                std::optional<std::string_view> name) const {
  if (old != old_window || same_content != content_tokens || call_name.has_value() != name.has_value()) return false;
  return !name || *call_name == *name;
}

namespace {

// Compared cheapest first; the fields no conversion reads (ids, times, thinking, attachments) stay out.
bool same_converted_fields(const repos::MessageRecord& kept, const repos::MessageRecord& record) {
  return kept.content.size() == record.content.size() && kept.role == record.role &&
         kept.tool_call_id == record.tool_call_id && kept.tool_is_error == record.tool_is_error &&
         kept.content == record.content && kept.tool_calls == record.tool_calls &&
         kept.provider_data == record.provider_data;
}

}  // namespace

MemoRecord& memo_record(MemoRecords& memo, std::size_t index, const repos::MessageRecord& record) {
  MemoRecord& entry = memo.records[index];
  if (!same_converted_fields(entry.fields, record)) {
    entry = MemoRecord{};
    entry.fields.role = record.role;
    entry.fields.content = record.content;
    entry.fields.tool_calls = record.tool_calls;
    entry.fields.tool_call_id = record.tool_call_id;
    entry.fields.tool_is_error = record.tool_is_error;
    entry.fields.provider_data = record.provider_data;
  }
  return entry;
}

const std::vector<std::optional<std::string>>& record_read_paths(MemoRecord& entry, const repos::MessageRecord& record) {
  if (!entry.read_paths) {
    std::vector<std::optional<std::string>> paths;
    if (record.tool_calls) {
      paths.reserve(record.tool_calls->size());
      for (const auto& call : *record.tool_calls) paths.push_back(read_path_of(call));
    }
    entry.read_paths = std::move(paths);
  }
  return *entry.read_paths;
}

const std::string& record_content_digest(MemoRecord& entry, const repos::MessageRecord& record) {
  if (!entry.content_digest) entry.content_digest = util::sha256_hex(record.content);
  return *entry.content_digest;
}

}  // namespace request_messages_detail

}  // namespace hadrel::agent_core
