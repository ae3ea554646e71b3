// How the events of a Responses stream feed the tool-call slots: items added
// and done, argument fragments and completions, hosted calls the provider ran
// itself, and the calls of the terminal response snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_llm/llm_types.hpp>
#include <hadrel_llm/responses_records.hpp>
#include <hadrel_llm/tool_call_slots.hpp>
#include <hadrel_llm/upstream_error.hpp>

namespace hadrel::llm {

enum class HostedCallOutcome { handled, declined };

// The slot index of an event: its output index, else the slot that already
// carries the call id or item id, else one past the largest index in use.
std::uint64_t responses_slot_index(const ToolCallSlotMap& slots, std::optional<std::uint64_t> output_index,
                                   std::string_view call_id, std::string_view item_id);

// The normalised new arguments, else the normalised current ones, else the new text.
std::string responses_merge_arguments(std::string_view current, std::string_view next);

UpstreamResult<HostedCallOutcome> responses_hosted_call_item(ToolCallSlotMap& slots, const OutputItem& item,
                                                             std::optional<std::uint64_t> output_index, bool done,
                                                             const LlmEventSink& on_event);

// The type of a call item that can be neither a function call nor a mapped hosted call.
std::optional<std::string> responses_unusable_call_type(const OutputItem& item);

// A "function_call" item, added (done = false) or done.
UpstreamResult<void> responses_function_call_item(ToolCallSlotMap& slots, const OutputItem& item,
                                                  std::optional<std::uint64_t> output_index, bool done,
                                                  const LlmEventSink& on_event);

// "response.function_call_arguments.delta" (non-empty delta) and ".done".
UpstreamResult<void> responses_argument_fragment(ToolCallSlotMap& slots, const ResponsesSsePayload& payload,
                                                 const LlmEventSink& on_event);
UpstreamResult<void> responses_argument_completion(ToolCallSlotMap& slots, const ResponsesSsePayload& payload,
                                                   const LlmEventSink& on_event);

// The terminal snapshot rule's pieces.
bool responses_slot_has_arguments(const ToolCallSlotMap& slots, std::string_view call_id, std::string_view name);
UpstreamResult<void> responses_apply_snapshot_call(ToolCallSlotMap& slots, std::string_view call_id,
                                                   std::string_view name, const std::optional<std::string>& arguments);
ToolCallSlot* responses_find_slot_by_call_id(ToolCallSlotMap& slots, std::string_view call_id);

// One "function_call" item of the terminal response's "output".
UpstreamResult<void> responses_terminal_snapshot_call(ToolCallSlotMap& slots, const OutputItem& item, bool truncated);

}  // namespace hadrel::llm
