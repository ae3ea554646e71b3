#include <hadrel_llm/responses_tools.hpp>

#include <hadrel_llm/http_attempt.hpp>

namespace hadrel::llm {

namespace responses_tools_detail {

constexpr std::string_view kEmptyDoneSnapshot =
    "upstream stream malformed: 非空工具参数被空的终态快照覆盖，未执行本轮调用。";
constexpr std::string_view kEmptyTerminalSnapshot =
    "upstream stream malformed: 非空工具参数被空的响应终态快照覆盖，未执行本轮调用。";

std::string_view text_or_empty(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view{};
}

std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

std::uint64_t next_free_index(const ToolCallSlotMap& slots) {
  return slots.empty() ? 0 : slots.rbegin()->first + 1;
}

template <class Match>
const ToolCallSlotMap::value_type* first_slot(const ToolCallSlotMap& slots, Match match) {
  for (const auto& entry : slots) {
    if (match(entry.second)) return &entry;
  }
  return nullptr;
}

void apply_status_flags(ToolCallSlot& slot, const OutputItem& item, bool done) {
  if (done && item.status && *item.status != "completed") slot.status_incomplete = true;
  if (item.status && *item.status == "completed") slot.status_completed = true;
}

// The completion and done-item rule: an empty snapshot may not erase streamed arguments.
UpstreamResult<void> take_final_arguments(ToolCallSlot& slot, const std::optional<std::string>& arguments,
                                          std::string_view refusal) {
  if (!arguments) return {};
  if (arguments->empty() && !slot.arguments.empty()) {
    return std::unexpected(tool_arguments_incomplete_error(std::string(refusal)));
  }
  slot.arguments = responses_merge_arguments(slot.arguments, *arguments);
  slot.argument_mode = kArgumentsFinal;
  return {};
}

UpstreamResult<ToolCallSlot*> slot_for(ToolCallSlotMap& slots, std::uint64_t index) {
  if (!slots.contains(index)) {
    if (auto limit = check_tool_call_slot_limit(slots.size()); !limit) return std::unexpected(limit.error());
  }
  return &slot_entry(slots, index);
}

}  // namespace responses_tools_detail

std::uint64_t responses_slot_index(const ToolCallSlotMap& slots, std::optional<std::uint64_t> output_index,
                                   std::string_view call_id, std::string_view item_id) {
  using responses_tools_detail::first_slot;
  if (output_index) return *output_index;
  const auto equal = [](const std::string& field, std::string_view value) { return !value.empty() && field == value; };
  const ToolCallSlotMap::value_type* found = first_slot(slots, [&](const ToolCallSlot& s) { return equal(s.id, call_id); });
  if (!found) found = first_slot(slots, [&](const ToolCallSlot& s) { return equal(s.alias, item_id); });
  if (!found) found = first_slot(slots, [&](const ToolCallSlot& s) { return equal(s.id, item_id); });
  if (!found) found = first_slot(slots, [&](const ToolCallSlot& s) { return equal(s.alias, call_id); });
  return found ? found->first : responses_tools_detail::next_free_index(slots);
}

std::string responses_merge_arguments(std::string_view current, std::string_view next) {
  if (auto normalized = normalize_tool_arguments_text(next)) return std::move(*normalized);
  if (auto normalized = normalize_tool_arguments_text(current)) return std::move(*normalized);
  return std::string(next);
}

std::optional<std::string> responses_unusable_call_type(const OutputItem& item) {
  const std::string_view type = responses_tools_detail::text_or_empty(item.type);
  if (!type.ends_with("_call") || type == "function_call" || map_hosted_call(item)) return std::nullopt;
  return std::string(type);
}

UpstreamResult<HostedCallOutcome> responses_hosted_call_item(ToolCallSlotMap& slots, const OutputItem& item,
                                                             std::optional<std::uint64_t> output_index, bool done,
                                                             const LlmEventSink& on_event) {
  using namespace responses_tools_detail;
  const std::string_view type = text_or_empty(item.type);
  if (!type.ends_with("_call") || type == "function_call") return HostedCallOutcome::declined;
  const std::string identity = item.call_id ? *item.call_id : item.id ? *item.id : std::string{};
  const auto mapped = map_hosted_call(item);

  if (!identity.empty()) {
    for (auto& [index, slot] : slots) {
      if (slot.id != identity && slot.alias != identity) continue;
      apply_status_flags(slot, item, done);
      if (mapped) {
        if (auto named = slot_set_name(slot, mapped->first); !named) return std::unexpected(named.error());
        slot.arguments = mapped->second;
      }
      return HostedCallOutcome::handled;
    }
  }
  if (!mapped) return HostedCallOutcome::declined;

  const std::uint64_t index = responses_slot_index(slots, output_index, text_or_empty(item.call_id), text_or_empty(item.id));
  if (auto it = slots.find(index); it != slots.end()) {
    ToolCallSlot& slot = it->second;
    if (auto set = slot_set_identity(slot, optional_view(item.call_id), optional_view(item.id)); !set) {
      return std::unexpected(set.error());
    }
    if (auto named = slot_set_name(slot, mapped->first); !named) return std::unexpected(named.error());
    apply_status_flags(slot, item, done);
    slot.arguments = mapped->second;
    slot.argument_mode = kArgumentsFinal;
    slot_announce_start(index, slot, on_event);
    return HostedCallOutcome::handled;
  }
  if (auto limit = check_tool_call_slot_limit(slots.size()); !limit) return std::unexpected(limit.error());
  ToolCallSlot slot;
  slot.id = identity;
  slot.name = mapped->first;
  slot.arguments = mapped->second;
  slot.status_incomplete = done && item.status && *item.status != "completed";
  slot.status_completed = item.status && *item.status == "completed";
  slot.argument_mode = kArgumentsFinal;
  if (auto set = slot_set_identity(slot, optional_view(item.call_id), optional_view(item.id)); !set) {
    return std::unexpected(set.error());
  }
  ToolCallSlot& stored = slots[index] = std::move(slot);
  slot_announce_start(index, stored, on_event);
  on_event(ToolCallArgumentsDelta{stored.arguments, index});
  return HostedCallOutcome::handled;
}

UpstreamResult<void> responses_function_call_item(ToolCallSlotMap& slots, const OutputItem& item,
                                                  std::optional<std::uint64_t> output_index, bool done,
                                                  const LlmEventSink& on_event) {
  using namespace responses_tools_detail;
  const std::uint64_t index = responses_slot_index(slots, output_index, text_or_empty(item.call_id), text_or_empty(item.id));
  const auto existing = slots.find(index);

  if (!done && existing == slots.end()) {
    if (auto limit = check_tool_call_slot_limit(slots.size()); !limit) return limit;
    ToolCallSlot slot;
    slot.id = item.call_id ? *item.call_id : item.id ? *item.id : std::string{};
    slot.name = item.name.value_or("");
    slot.arguments = item.arguments.value_or("");
    slot.argument_mode = slot.arguments.empty() ? kArgumentsNone : kArgumentsFirstSnapshot;
    if (auto set = slot_set_identity(slot, optional_view(item.call_id), optional_view(item.id)); !set) return set;
    ToolCallSlot& stored = slots[index] = std::move(slot);
    slot_announce_start(index, stored, on_event);
    if (!stored.arguments.empty()) on_event(ToolCallArgumentsDelta{stored.arguments, index});
    return {};
  }
  if (!done) {
    ToolCallSlot& slot = existing->second;
    if (auto set = slot_set_identity(slot, optional_view(item.call_id), optional_view(item.id)); !set) return set;
    if (auto named = slot_set_name(slot, optional_view(item.name)); !named) return named;
    if (item.arguments && !item.arguments->empty() &&
        (slot.argument_mode == kArgumentsNone || slot.argument_mode == kArgumentsFirstSnapshot)) {
      const bool first = slot.argument_mode == kArgumentsNone;
      slot.arguments = *item.arguments;
      slot.argument_mode = kArgumentsFirstSnapshot;
      if (first) on_event(ToolCallArgumentsDelta{slot.arguments, index});
    }
    slot_announce_start(index, slot, on_event);
    return {};
  }

  auto slot = slot_for(slots, index);
  if (!slot) return std::unexpected(slot.error());
  if (auto set = slot_set_identity(**slot, optional_view(item.call_id), optional_view(item.id)); !set) return set;
  apply_status_flags(**slot, item, true);
  if (item.name && !item.name->empty()) {
    if (auto named = slot_set_name(**slot, *item.name); !named) return named;
  }
  if (auto taken = take_final_arguments(**slot, item.arguments, kEmptyDoneSnapshot); !taken) return taken;
  slot_announce_start(index, **slot, on_event);
  return {};
}

UpstreamResult<void> responses_argument_fragment(ToolCallSlotMap& slots, const ResponsesSsePayload& payload,
                                                 const LlmEventSink& on_event) {
  using namespace responses_tools_detail;
  if (!payload.delta || payload.delta->empty()) return {};
  const std::uint64_t index = responses_slot_index(slots, payload.output_index, {}, text_or_empty(payload.item_id));
  auto slot = slot_for(slots, index);
  if (!slot) return std::unexpected(slot.error());
  if (auto set = slot_set_identity(**slot, std::nullopt, optional_view(payload.item_id)); !set) return set;
  ToolCallSlot& s = **slot;
  if (s.argument_mode == kArgumentsFinal) return {};
  if (s.argument_mode == kArgumentsFirstSnapshot) s.arguments.clear();
  s.arguments += *payload.delta;
  s.argument_mode = kArgumentsFragments;
  on_event(ToolCallArgumentsDelta{*payload.delta, index});
  return {};
}

UpstreamResult<void> responses_argument_completion(ToolCallSlotMap& slots, const ResponsesSsePayload& payload,
                                                   const LlmEventSink& on_event) {
  using namespace responses_tools_detail;
  const std::uint64_t index = responses_slot_index(slots, payload.output_index, {}, text_or_empty(payload.item_id));
  auto slot = slot_for(slots, index);
  if (!slot) return std::unexpected(slot.error());
  if (auto set = slot_set_identity(**slot, std::nullopt, optional_view(payload.item_id)); !set) return set;
  if (payload.name && !payload.name->empty()) {
    if (auto named = slot_set_name(**slot, *payload.name); !named) return named;
  }
  if (auto taken = take_final_arguments(**slot, payload.arguments, kEmptyDoneSnapshot); !taken) return taken;
  slot_announce_start(index, **slot, on_event);
  return {};
}

bool responses_slot_has_arguments(const ToolCallSlotMap& slots, std::string_view call_id, std::string_view name) {
  const ToolCallSlot* match = nullptr;
  if (!call_id.empty()) {
    for (const auto& [index, slot] : slots) {
      if (slot.id == call_id || slot.alias == call_id) {
        match = &slot;
        break;
      }
    }
  }
  if (!match && !name.empty()) {
    for (const auto& [index, slot] : slots) {
      if (slot.name == name && slot.id.empty()) {
        match = &slot;
        break;
      }
    }
  }
  return match && !match->arguments.empty();
}

UpstreamResult<void> responses_apply_snapshot_call(ToolCallSlotMap& slots, std::string_view call_id,
                                                   std::string_view name, const std::optional<std::string>& arguments) {
  const bool has_arguments = arguments && !arguments->empty();
  if (!call_id.empty()) {
    for (auto& [index, slot] : slots) {
      if (slot.id != call_id && slot.alias != call_id) continue;
      if (auto set = slot_set_identity(slot, call_id, std::nullopt); !set) return set;
      if (auto named = slot_set_name(slot, name); !named) return named;
      if (has_arguments) {
        slot.arguments = responses_merge_arguments(slot.arguments, *arguments);
        slot.argument_mode = kArgumentsFinal;
      }
      return {};
    }
  }
  if (!name.empty()) {
    for (auto& [index, slot] : slots) {
      if (slot.name != name || !slot.id.empty()) continue;
      if (!call_id.empty()) slot.id = std::string(call_id);
      if (has_arguments) {
        slot.arguments = responses_merge_arguments(slot.arguments, *arguments);
        slot.argument_mode = kArgumentsFinal;
      }
      return {};
    }
  }
  if (auto limit = check_tool_call_slot_limit(slots.size()); !limit) return limit;
  ToolCallSlot slot;
  slot.id = std::string(call_id);
  slot.name = std::string(name);
  if (has_arguments) {
    slot.arguments = responses_merge_arguments("", *arguments);
    slot.argument_mode = kArgumentsFinal;
  }
  slots[responses_tools_detail::next_free_index(slots)] = std::move(slot);
  return {};
}

ToolCallSlot* responses_find_slot_by_call_id(ToolCallSlotMap& slots, std::string_view call_id) {
  for (auto& [index, slot] : slots) {
    if (slot.id == call_id) return &slot;
  }
  return nullptr;
}

UpstreamResult<void> responses_terminal_snapshot_call(ToolCallSlotMap& slots, const OutputItem& item, bool truncated) {
  using namespace responses_tools_detail;
  const std::string call_id = item.call_id ? *item.call_id : item.id ? *item.id : std::string{};
  const std::string name = item.name.value_or("");
  if (item.arguments && item.arguments->empty() && responses_slot_has_arguments(slots, call_id, name)) {
    return std::unexpected(tool_arguments_incomplete_error(std::string(kEmptyTerminalSnapshot)));
  }
  if (auto applied = responses_apply_snapshot_call(slots, call_id, name, item.arguments); !applied) return applied;
  if (ToolCallSlot* slot = responses_find_slot_by_call_id(slots, call_id)) {
    const bool completed = item.status && *item.status == "completed";
    if (completed) slot->status_completed = true;
    if (item.status && !completed) slot->status_incomplete = true;
    if ((!item.status || completed) && !slot->status_completed && truncated) slot->status_incomplete = true;
  }
  return {};
}

}  // namespace hadrel::llm
