// The provider-neutral JSON shape of request messages and tool definitions
// that the request manifest measures and hashes, independent of any wire
// protocol. Objects are sorted maps, so their canonical text lists members in
// ascending key order. Pure; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_llm/llm_types.hpp>

namespace hadrel::agent_core {

// role, and when present content, tool_calls, tool_call_id, provider_data,
// tool_is_error; never contentParts.
std::expected<nlohmann::json, std::string> llm_message_json(const llm::LlmMessage& message);
// {"type":"text","text"} or {"type":"image_url","image_url":{"url"[,"detail"]}} per part.
std::expected<nlohmann::json, std::string> content_parts_json(const std::vector<llm::LlmContentPart>& parts);
// {"type", "function":{"name","description","parameters"}}.
std::expected<nlohmann::json, std::string> tool_definition_json(const llm::LlmToolDef& tool);

}  // namespace hadrel::agent_core
