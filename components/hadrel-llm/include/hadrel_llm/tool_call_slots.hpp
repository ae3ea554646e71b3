// Streamed tool calls assembled in slots keyed by their output position, with
// a per-response limit, identity and name checks, one start event per call and
// a final check that every call has a name and JSON-object arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_llm/llm_types.hpp>
#include <hadrel_llm/upstream_error.hpp>

namespace hadrel::llm {

inline constexpr std::size_t kMaxToolCallSlots = 128;

// How a slot's argument text was obtained; see the protocol readers.
enum ToolArgumentMode : std::uint8_t {
  kArgumentsNone = 0,
  kArgumentsFirstSnapshot = 1,  // replaced by the first fragment
  kArgumentsFragments = 2,
  kArgumentsFinal = 3,
};

struct ToolCallSlot {
  std::string id;
  std::string alias;
  std::string name;
  std::string arguments;
  bool status_incomplete = false;
  bool status_completed = false;
  bool start_announced = false;
  std::uint8_t argument_mode = kArgumentsNone;
};

// One map per response; iteration in ascending index order gives the call order.
using ToolCallSlotMap = std::map<std::uint64_t, ToolCallSlot>;

// Succeeds while `current_count` is below the limit.
UpstreamResult<void> check_tool_call_slot_limit(std::size_t current_count);

// The slot of `index`, inserted empty when new. Check the limit first for a new index.
ToolCallSlot& slot_entry(ToolCallSlotMap& slots, std::uint64_t index);

// Absent and empty values mean the same.
UpstreamResult<void> slot_set_identity(ToolCallSlot& slot, std::optional<std::string_view> id,
                                       std::optional<std::string_view> alias);
UpstreamResult<void> slot_set_name(ToolCallSlot& slot, std::optional<std::string_view> name);

// Sends the start event once, as soon as id and name are both known.
void slot_announce_start(std::uint64_t index, ToolCallSlot& slot, const LlmEventSink& on_event);

// The text of a JSON object (also one wrapped in a JSON string), or none.
std::optional<std::string> normalize_tool_arguments_text(std::string_view text);

// Checks and normalises the calls of a finished response; stops at the first bad one.
UpstreamResult<void> finalize_tool_call_arguments(std::vector<LlmToolCall>& calls);

}  // namespace hadrel::llm
