// The request message build: a session's stored history becomes the
// provider-neutral message list of one model request — synthetic messages
// filtered, an old and a recent window split by the token budget, images
// planned for the recent window, each message converted, old tool results
// shrunk to the budget, tool calls paired with their results, repeated skill
// bodies deduplicated — with statistics of what was kept. The same stored
// history and environment always give the same messages. Works on owned
// copies; thread-safe apart from the environment it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_agent_core/context/request_build_env.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_repos/message_record.hpp>

namespace hadrel::agent_core {

class RequestMessageMemo;

inline constexpr const char* kLogContextStatsEnv = "HADREL_LOG_CONTEXT_STATS";

inline constexpr std::string_view kSamePathPlaceholder =
    "（同路径更早的读取结果已省略；文件可能已变化，最近读取不一定代表当时版本。需要旧版本时读取此结果保留的归档引用。）";
inline constexpr std::string_view kFailedPlaceholder =
    "（旧的失败工具结果正文已压缩；失败状态仍保留。先读取已有诊断，不要仅为恢复正文重复执行原工具。）";
inline constexpr std::string_view kOldResultPlaceholder =
    "（旧的工具结果正文已压缩；此回执不代表成功。需要原文时读取已保存的输出或现有文件，不要仅为恢复正文重复执行原工具。）";
inline constexpr std::string_view kMissingResultPlaceholder =
    "（该工具调用没有对应结果——可能因上下文压缩或上一轮中断而丢失；执行状态未知。先检查现有状态，不要直接重复可能有副作用的调用。）";
inline constexpr std::string_view kSkillBodyLaterPlaceholder = "[相同的完整技能正文和回执见后续 use_skill 结果。]";
inline constexpr std::string_view kSkillBodyEarlierPlaceholder = "[相同的完整技能正文和回执已在前文提供。]";
inline constexpr std::string_view kSkillNote =
    "\n[技能正文未完整保留：不能将此预览视为完整指令。请 use_skill 重载所需正文或明确缩小资源范围后继续。]";
inline constexpr std::string_view kCompressedMarker = "…[已压缩]";
inline constexpr std::string_view kSkillBodyEnd = "[hadrel-skill-body-end]";
inline constexpr std::string_view kHistoricalStatusBlock =
    "<historical_status_boundary>\nPrior assistant replies, summaries and run failure notices describe earlier "
    "attempts. They are not evidence of the current request's quota, provider availability, permissions or tool "
    "capabilities. Address the latest user request using current capabilities and actual current results. Do not "
    "repeat an earlier failure as the current result without a new failure. Preserve user quotations and explain "
    "historical failures when asked.\n</historical_status_boundary>";

struct RequestMessages {
  std::vector<llm::LlmMessage> messages;
  std::uint64_t history = 0;
  std::uint64_t old = 0;
  std::uint64_t recent = 0;
  std::uint64_t projected = 0;
  std::uint64_t hygiene_collapsed = 0;
  std::uint64_t budget = 0;
  std::uint64_t projected_tokens = 0;
  std::uint64_t history_tool_tokens = 0;
  std::uint64_t prev_turn_tool_tokens = 0;
};

// `token_estimates` holds one estimate per stored message, in order; with
// `content_estimates` each is estimate_text_tokens of its message's content and
// the tool-result sums take them instead of counting again. `memo`, the run's,
// keeps each record's conversion for the next build of the same history; the
// result is the same with or without it. Never fails; the list always begins
// with the system message.
RequestMessages build_request_messages(std::string_view system_prompt, const std::vector<repos::MessageRecord>& history,
                                       const std::vector<std::uint64_t>& token_estimates, std::uint64_t budget,
                                       bool allow_image_attachments, const RequestBuildEnv& env,
                                       bool content_estimates = false, RequestMessageMemo* memo = nullptr);

std::uint64_t estimate_llm_message_tokens(const llm::LlmMessage& message);

// A tool result's body for the request, cut to the tool's character limit.
std::string tool_result_body(std::string_view content, std::optional<std::string_view> tool_name);

// Stored calls as request calls; `compress` turns arguments over 300
// characters into {"_compressed": "<name> (<n> chars)"}.
std::vector<llm::LlmMessageToolCall> convert_tool_calls(const std::vector<repos::ToolCall>& calls, bool compress);

// The path, one NUL character and the lower-case SHA-256 of the content.
std::string read_fingerprint(std::string_view path, std::string_view content);

// Replaces a tool message's body (the failed placeholder for an error
// result), keeping its envelope, and keeps the running total and count.
void replace_tool_result_body(std::vector<llm::LlmMessage>& messages, std::size_t index, std::string_view text,
                              std::uint64_t& total, std::uint64_t& collapsed);

// Run-error notices of the assistant and continuation or follow-up prompts.
bool is_synthetic_history_message(const repos::MessageRecord& message);

// Over 8000 characters: the first 4800 and last 1600 around an omission marker.
std::string shorten_long_user_text(std::string_view text);

// An "assistant" message with the content (absent when empty) and the calls.
llm::LlmMessage llm_message_with_tool_calls(std::string content, std::vector<llm::LlmMessageToolCall> calls);

// A "function" call with that id, name and argument text and no provider data.
llm::LlmMessageToolCall new_llm_tool_call(std::string id, std::string name, std::string arguments);

}  // namespace hadrel::agent_core
