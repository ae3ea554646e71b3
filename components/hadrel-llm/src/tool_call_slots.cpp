#include <hadrel_llm/tool_call_slots.hpp>

#include <hadrel_llm/http_attempt.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace hadrel::llm {

namespace tool_call_slots_detail {

constexpr std::string_view kIdentityChanged =
    "upstream stream malformed: 同一输出槽位的工具调用身份（id/name）发生变化，已拒绝本轮全部调用。";

bool has_text(const std::optional<std::string_view>& value) { return value && !value->empty(); }

}  // namespace tool_call_slots_detail

UpstreamResult<void> check_tool_call_slot_limit(std::size_t current_count) {
  if (current_count < kMaxToolCallSlots) return {};
  return std::unexpected(UpstreamError::make(fmt::format(
      "upstream stream malformed: 单次响应的工具调用超过安全上限 {}，已拒绝本轮全部调用。", kMaxToolCallSlots)));
}

ToolCallSlot& slot_entry(ToolCallSlotMap& slots, std::uint64_t index) { return slots[index]; }

UpstreamResult<void> slot_set_identity(ToolCallSlot& slot, std::optional<std::string_view> id,
                                       std::optional<std::string_view> alias) {
  using tool_call_slots_detail::has_text;
  const auto changed = [] { return std::unexpected(UpstreamError::make(std::string(tool_call_slots_detail::kIdentityChanged))); };
  if (has_text(alias)) {
    if (!slot.alias.empty() && slot.alias != *alias) return changed();
    if (slot.alias.empty()) slot.alias = std::string(*alias);
  }
  if (!has_text(id)) {
    if (slot.id.empty() && !slot.alias.empty()) slot.id = slot.alias;
    return {};
  }
  if (slot.id.empty()) {
    slot.id = std::string(*id);
  } else if (!slot.alias.empty() && slot.id == slot.alias) {
    // The id was only a placeholder taken from the alias.
    slot.id = std::string(*id);
  } else if (slot.id != *id) {
    return changed();
  }
  return {};
}

UpstreamResult<void> slot_set_name(ToolCallSlot& slot, std::optional<std::string_view> name) {
  if (!tool_call_slots_detail::has_text(name)) return {};
  if (slot.name.empty()) {
    slot.name = std::string(*name);
  } else if (slot.name != *name) {
    return std::unexpected(UpstreamError::make(std::string(tool_call_slots_detail::kIdentityChanged)));
  }
  return {};
}

void slot_announce_start(std::uint64_t index, ToolCallSlot& slot, const LlmEventSink& on_event) {
  if (slot.start_announced || slot.id.empty() || slot.name.empty()) return;
  slot.start_announced = true;
  on_event(ToolCallStart{slot.id, slot.name, index});
}

std::optional<std::string> normalize_tool_arguments_text(std::string_view text) {
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_object()) return std::string(text);
  if (value.is_string()) {
    const auto& inner = value.get_ref<const std::string&>();
    if (nlohmann::json::parse(inner, nullptr, false).is_object()) return inner;
  }
  return std::nullopt;
}

UpstreamResult<void> finalize_tool_call_arguments(std::vector<LlmToolCall>& calls) {
  for (auto& call : calls) {
    bool passes = false;
    if (auto normalized = normalize_tool_arguments_text(call.arguments)) {
      call.arguments = std::move(*normalized);
      passes = !call.name.empty();
    } else {
      passes = !call.name.empty() && call.arguments.empty();
    }
    if (!passes) {
      return std::unexpected(tool_arguments_incomplete_error(fmt::format(
          "upstream stream malformed: 工具调用 {} 的名称或 JSON 对象参数不完整，未执行本轮调用。", call.id)));
    }
  }
  return {};
}

}  // namespace hadrel::llm
