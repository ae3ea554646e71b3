#include <hadrel_llm/anthropic_request.hpp>

#include <cmath>
#include <set>
#include <span>

#include <fmt/format.h>

#include <curl/curl.h>

#include <hadrel_llm/chat_request.hpp>
#include <hadrel_llm/chat_wire_memo.hpp>
#include <hadrel_llm/json_text.hpp>
#include <hadrel_llm/history_repair.hpp>
#include <hadrel_llm/http_attempt.hpp>
#include <hadrel_llm/request_helpers.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::llm {

using nlohmann::json;

namespace anthropic_request_detail {

UpstreamError fail(std::string_view message) { return UpstreamError::make(std::string(message)); }

bool url_is_http(std::string_view url, bool& parsed) {
  CURLU* u = curl_url();
  parsed = false;
  bool http = false;
  if (u && curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    parsed = true;
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
      const std::string s = util::ascii_lower(scheme);
      http = s == "http" || s == "https";
    }
    curl_free(scheme);
  }
  curl_url_cleanup(u);
  return http;
}

UpstreamResult<json> image_block(const std::string& url) {
  if (url.starts_with("data:")) {
    const std::size_t comma = url.find(',');
    if (comma == std::string::npos) return std::unexpected(fail("图片 data URL 无效"));
    const std::string_view header = std::string_view(url).substr(5, comma - 5);
    constexpr std::string_view kBase64 = ";base64";
    if (!header.ends_with(kBase64)) return std::unexpected(fail("Anthropic 图片需要 PNG/JPEG/GIF/WebP base64 数据"));
    const std::string_view media = header.substr(0, header.size() - kBase64.size());
    if (media != "image/png" && media != "image/gif" && media != "image/jpeg" && media != "image/webp")
      return std::unexpected(fail("Anthropic 图片需要 PNG/JPEG/GIF/WebP base64 数据"));
    return json{{"type", "image"},
                {"source", {{"type", "base64"}, {"media_type", media}, {"data", url.substr(comma + 1)}}}};
  }
  bool parsed = false;
  const bool http = url_is_http(url, parsed);
  if (!parsed) return std::unexpected(fail("图片 URL 无效"));
  if (!http) return std::unexpected(fail("图片 URL 必须为 HTTP(S)"));
  return json{{"type", "image"}, {"source", {{"type", "url"}, {"url", url}}}};
}

bool is_type(const json& block, std::string_view type) {
  if (!block.is_object()) return false;
  auto it = block.find("type");
  return it != block.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

bool is_thinking_block(const json& block) { return is_type(block, "thinking") || is_type(block, "redacted_thinking"); }

std::string visible_text(const std::vector<json>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    if (!is_type(b, "text")) continue;
    if (auto it = b.find("text"); it != b.end() && it->is_string()) out += it->get_ref<const std::string&>();
  }
  return out;
}

// Replaces the new blocks by the stored ones when the turn is unchanged.
void replay_stored_blocks(const json& extras, const std::string& scope, std::vector<json>& blocks) {
  if (!extras.is_object()) return;
  auto protocol = extras.find("protocol");
  if (protocol == extras.end() || !protocol->is_string() || protocol->get_ref<const std::string&>() != "anthropic") return;
  auto scope_it = extras.find("scope");
  auto blocks_it = extras.find("blocks");
  if (scope_it == extras.end() || !scope_it->is_string() || scope_it->get_ref<const std::string&>() != scope) return;
  if (blocks_it == extras.end() || !blocks_it->is_array()) return;
  const json& stored = *blocks_it;
  std::vector<std::string> stored_ids;
  std::vector<json> stored_list;
  for (const auto& b : stored) {
    stored_list.push_back(b);
    if (is_type(b, "tool_use")) {
      auto id = b.find("id");
      stored_ids.push_back(id != b.end() && id->is_string() ? id->get<std::string>() : std::string());
    }
  }
  std::vector<std::string> new_ids;
  for (const auto& b : blocks) {
    if (is_type(b, "tool_use")) new_ids.push_back(b["id"].get<std::string>());
  }
  if (stored_ids != new_ids) return;
  const std::string new_text = visible_text(blocks);
  bool text_matches = visible_text(stored_list) == new_text;
  if (!text_matches) {
    auto projected = extras.find("projectedText");
    text_matches = projected != extras.end() && projected->is_string() && projected->get_ref<const std::string&>() == new_text;
  }
  if (!text_matches) return;
  std::vector<json> replayed;
  for (const auto& b : stored_list) {
    if (is_thinking_block(b) || is_type(b, "text")) {
      replayed.push_back(b);
    } else if (is_type(b, "tool_use")) {
      const json* match = nullptr;
      for (const auto& n : blocks) {
        if (is_type(n, "tool_use") && b.contains("id") && n["id"] == b["id"]) match = &n;
      }
      if (!match) return;
      replayed.push_back(*match);
    } else {
      return;
    }
  }
  blocks = std::move(replayed);
}

const char* const kManualThinkingPrefixes[] = {"claude-3-7-sonnet", "claude-sonnet-4-0", "claude-sonnet-4-2025",
                                                "claude-sonnet-4-5", "claude-opus-4-0",   "claude-opus-4-2025",
                                                "claude-opus-4-1",   "claude-opus-4-5",   "claude-haiku-4-5"};

json clamped_number(double v) {
  const double c = std::clamp(v, 0.0, 1.0);
  return std::isfinite(c) ? json(c) : json(nullptr);
}

}  // namespace anthropic_request_detail

namespace ard = anthropic_request_detail;

std::string anthropic_replay_scope(const Provider& provider) {
  std::string_view base = util::trim_unicode(provider.base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "|" + provider.model;
}

std::optional<json> set_anthropic_projected_text(const std::optional<json>& extras, std::string_view text) {
  if (!extras) return std::nullopt;
  json copy = *extras;
  if (copy.is_object()) {
    auto it = copy.find("protocol");
    if (it != copy.end() && it->is_string() && it->get_ref<const std::string&>() == "anthropic") copy["projectedText"] = text;
  }
  return copy;
}

UpstreamResult<std::vector<json>> anthropic_content_blocks(const LlmMessage& message) {
  std::vector<json> blocks;
  for (const auto& item : message_content_items(message)) {
    if (!item.is_image) {
      blocks.push_back(json{{"type", "text"}, {"text", item.text}});
      continue;
    }
    auto block = ard::image_block(item.text);
    if (!block) return std::unexpected(std::move(block.error()));
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

namespace anthropic_request_detail {

// The blocks one repaired message contributes: what depends on this message
// (and the replay scope) alone. The checks that span messages are the caller's.
UpstreamResult<std::vector<json>> message_blocks(const LlmMessage& message, const std::string& scope) {
  const std::string& role = message.role;
  if (role == "system" || role == "developer") {
    auto blocks = anthropic_content_blocks(message);
    if (!blocks) return blocks;
    for (const auto& b : *blocks) {
      if (!is_type(b, "text")) return std::unexpected(fail("Anthropic system 只支持文本"));
    }
    return blocks;
  }
  if (role == "user") return anthropic_content_blocks(message);
  if (role == "tool") {
    auto content = anthropic_content_blocks(message);
    if (!content) return std::unexpected(std::move(content.error()));
    std::vector<json> blocks;
    blocks.push_back(json{{"type", "tool_result"},
                          {"tool_use_id", *message.tool_call_id},
                          {"content", std::move(*content)},
                          {"is_error", message.is_error.value_or(false)}});
    return blocks;
  }
  auto content = anthropic_content_blocks(message);
  if (!content) return std::unexpected(std::move(content.error()));
  std::vector<json> blocks;
  // Thinking that belongs to this turn's tool calls goes first.
  if (!message.extras && message.tool_calls && !message.tool_calls->empty()) {
    for (const auto& call : *message.tool_calls) {
      if (!call.extras) continue;
      const json& e = *call.extras;
      if (e.is_object() && e.contains("scope") && e["scope"].is_string() && e["scope"].get<std::string>() == scope &&
          e.contains("anthropicThinking") && e["anthropicThinking"].is_array()) {
        for (const auto& b : e["anthropicThinking"])
          if (is_thinking_block(b)) blocks.push_back(b);
      }
      break;
    }
  }
  for (auto& b : *content) blocks.push_back(std::move(b));
  if (message.tool_calls) {
    std::set<std::string> ids;
    for (const auto& call : *message.tool_calls) {
      if (call.id.empty() || !ids.insert(call.id).second) return std::unexpected(fail("Anthropic 工具调用 ID 为空或重复"));
      json input_value = json::object();
      if (!call.arguments.empty()) {
        input_value = json::parse(call.arguments, nullptr, false);
        if (input_value.is_discarded() || !input_value.is_object())
          return std::unexpected(tool_arguments_incomplete_error("工具参数不是 JSON 对象"));
      }
      blocks.push_back(json{{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", std::move(input_value)}});
    }
  }
  if (message.extras) replay_stored_blocks(*message.extras, scope, blocks);
  return blocks;
}

// Walks a repaired history in order with the checks that span messages (every
// tool call answered before the next turn, every result answering a call), and
// hands each message's role on the wire ("system", "user" or "assistant") to
// `take`, which converts the message.
template <class Take>
UpstreamResult<void> walk_history(std::span<const LlmMessage> history, const Take& take) {
  std::set<std::string> pending;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const LlmMessage& message = history[i];
    const std::string& role = message.role;
    if (role == "system" || role == "developer") {
      if (auto taken = take(i, "system"); !taken) return taken;
    } else if (role == "user" || role == "assistant") {
      if (!pending.empty()) return std::unexpected(fail("Anthropic 历史工具调用缺少结果，不能跨回合转换"));
      if (auto taken = take(i, role == "user" ? "user" : "assistant"); !taken) return taken;
      if (role == "assistant" && message.tool_calls) {
        for (const auto& call : *message.tool_calls) pending.insert(call.id);
      }
    } else if (role == "tool") {
      if (!message.tool_call_id) return std::unexpected(fail("tool 消息缺少 tool_call_id"));
      if (!pending.erase(*message.tool_call_id)) return std::unexpected(fail("Anthropic 工具结果没有对应的 tool_use"));
      if (auto taken = take(i, "user"); !taken) return taken;
    } else {
      return std::unexpected(fail("Anthropic 不支持的消息角色"));
    }
  }
  if (!pending.empty()) return std::unexpected(fail("Anthropic 历史工具调用缺少结果"));
  return {};
}

// The messages and system arrays as text, each message's blocks written once
// and kept in the run's memo; consecutive blocks of one role share a message.
struct AnthropicTexts {
  std::string messages;
  std::string system;
};

UpstreamResult<AnthropicTexts> history_texts(ChatWireMemo& memo, std::span<const LlmMessage> history,
                                             const std::string& scope) {
  AnthropicTexts out;
  out.messages = "[";
  std::string_view open_role;
  std::string blocks;
  auto walked = walk_history(history, [&](std::size_t i, std::string_view role) -> UpstreamResult<void> {
    blocks.clear();
    auto appended = memo.append(ChatWireMemo::Wire::anthropic, i, history[i], scope, blocks,
                                [&]() -> UpstreamResult<std::string> {
                                  auto converted = message_blocks(history[i], scope);
                                  if (!converted) return std::unexpected(std::move(converted.error()));
                                  std::string text;
                                  for (const auto& b : *converted) {
                                    if (!text.empty()) text += ',';
                                    text += json_compact_text(b);
                                  }
                                  return text;
                                });
    if (!appended) return appended;
    if (blocks.empty()) return {};
    if (role == "system") {
      if (!out.system.empty()) out.system += ',';
      out.system += blocks;
      return {};
    }
    if (role == open_role) {
      out.messages += ',';
    } else {
      if (!open_role.empty()) out.messages += fmt::format(R"(],"role":"{}"}},)", open_role);
      out.messages += R"({"content":[)";
      open_role = role;
    }
    out.messages += blocks;
    return {};
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (!open_role.empty()) out.messages += fmt::format(R"(],"role":"{}"}})", open_role);
  out.messages += ']';
  if (!out.system.empty()) out.system = "[" + out.system + "]";
  return out;
}

}  // namespace anthropic_request_detail

UpstreamResult<json> anthropic_messages_request(const Provider& provider, const std::vector<LlmMessage>& input,
                                                const std::vector<LlmToolDef>& tools,
                                                const std::optional<json>& options) {
  auto built = build_anthropic_body(provider, input, tools, options, nullptr);
  if (!built) return std::unexpected(std::move(built.error()));
  return std::move(built->body);
}

std::string anthropic_body_text(const AnthropicBody& built) {
  return json_object_text_with(built.body, {{"messages", built.messages_text ? &*built.messages_text : nullptr},
                                            {"system", built.system_text ? &*built.system_text : nullptr},
                                            {"tools", built.tools_text ? &*built.tools_text : nullptr}});
}

UpstreamResult<AnthropicBody> build_anthropic_body(const Provider& provider, const std::vector<LlmMessage>& input,
                                                   const std::vector<LlmToolDef>& tools,
                                                   const std::optional<json>& options, ChatWireMemo* memo) {
  const ToolHistory history = normalize_kept_tool_history(input, memo);
  const std::string scope = anthropic_replay_scope(provider);
  AnthropicBody built;
  json messages = json::array();
  json system = json::array();
  bool any_system = false;
  if (memo != nullptr) {
    auto texts = ard::history_texts(*memo, history.messages(), scope);
    if (!texts) return std::unexpected(std::move(texts.error()));
    built.messages_text = std::move(texts->messages);
    any_system = !texts->system.empty();
    if (any_system) built.system_text = std::move(texts->system);
  } else {
    const auto messages_of = history.messages();
    auto walked = ard::walk_history(messages_of, [&](std::size_t i, std::string_view role) -> UpstreamResult<void> {
      auto blocks = ard::message_blocks(messages_of[i], scope);
      if (!blocks) return std::unexpected(std::move(blocks.error()));
      if (blocks->empty()) return {};
      if (role == "system") {
        for (auto& b : *blocks) system.push_back(std::move(b));
        return {};
      }
      if (!messages.empty() && messages.back()["role"] == role) {
        for (auto& b : *blocks) messages.back()["content"].push_back(std::move(b));
        return {};
      }
      messages.push_back(json{{"role", std::string(role)}, {"content", std::move(*blocks)}});
      return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    any_system = !system.empty();
  }

  std::uint64_t max_tokens = 8192;
  if (options) {
    if (auto m = options_max_tokens(*options)) max_tokens = std::clamp<std::uint64_t>(*m, 1, 128000);
  }
  json& body = built.body;
  body = json{{"model", provider.model}, {"messages", std::move(messages)}, {"max_tokens", max_tokens}, {"stream", true}};
  if (any_system) body["system"] = std::move(system);
  if (!tools.empty()) {
    const auto tool_list = [&] {
      json list = json::array();
      for (const auto& tool : tools) {
        list.push_back(json{{"name", tool.name},
                            {"description", tool.description},
                            {"input_schema", normalize_tool_input_schema(tool.parameters)}});
      }
      return list;
    };
    if (memo != nullptr) {
      std::string text;
      memo->append_tools(ChatWireMemo::Wire::anthropic, tools, text, [&] { return json_compact_text(tool_list()); });
      built.tools_text = std::move(text);
      body["tools"] = json::array();
    } else {
      body["tools"] = tool_list();
    }
    body["tool_choice"] = json{{"type", "auto"}};
  }
  if (options) {
    if (auto t = options_temperature(*options)) body["temperature"] = ard::clamped_number(*t);
    else if (auto p = options_top_p(*options)) body["top_p"] = ard::clamped_number(*p);
  }
  if (options && options->is_object()) {
    const json& o = *options;
    const json::json_pointer type_ptr("/thinking/type");
    const json::json_pointer budget_ptr("/thinking/budget_tokens");
    const bool default_medium = o.contains(type_ptr) && o.at(type_ptr) == "enabled" && !o.contains(budget_ptr) &&
                                provider.model.starts_with("claude-");
    if (o.contains("thinking") && !default_medium) {
      body["thinking"] = o["thinking"];
    } else {
      std::optional<std::string> effort;
      const json::json_pointer effort_ptr("/reasoning/effort");
      if (o.contains(effort_ptr) && o.at(effort_ptr).is_string()) effort = o.at(effort_ptr).get<std::string>();
      else if (default_medium) effort = "medium";
      if (effort) {
        if (*effort == "none") {
          body["thinking"] = json{{"type", "disabled"}};
        } else {
          bool manual = false;
          for (const char* prefix : ard::kManualThinkingPrefixes)
            if (provider.model.starts_with(prefix)) manual = true;
          if (manual) {
            if (max_tokens < 1025) return std::unexpected(ard::fail("Anthropic 手动思考需要 max_tokens 大于 1024"));
            const std::uint64_t budget = max_tokens > 2049 ? max_tokens / 2 : 1024;
            body["thinking"] = json{{"type", "enabled"}, {"budget_tokens", budget}};
          } else {
            body["thinking"] = json{{"type", "adaptive"}};
            body["output_config"] = json{{"effort", *effort}};
          }
        }
      }
    }
    if (body.contains("thinking")) {
      const json& thinking = body["thinking"];
      const bool disabled = thinking.is_object() && thinking.contains("type") && thinking["type"] == "disabled";
      if (!disabled) {
        body.erase("temperature");
        body.erase("top_p");
      }
    }
  }
  if (body.contains("thinking") && body["thinking"].is_object() && body["thinking"].contains("type") &&
      body["thinking"]["type"] == "adaptive" && resolve_provider_preset(provider)) {
    body["thinking"] = json{{"type", "enabled"}};
    body.erase("output_config");
  }
  return built;
}

}  // namespace hadrel::llm
