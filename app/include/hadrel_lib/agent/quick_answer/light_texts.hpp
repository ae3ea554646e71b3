// The light (quick-answer) path's fixed texts and catalogue: the plain and
// the explicit-routing system prompts, the blocks appended after them, the
// light tools (web_search, web_fetch, request_work and, with explicit routing,
// request_answer) and the result texts of calls the light path does not run.
// Pure.
#pragma once

#include <hadrel_llm/llm_types.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::app::quick_answer {

extern const std::string_view kPlainFirstHead;
extern const std::string_view kPlainFirstTail;
extern const std::string_view kExplicitFirstTail;
extern const std::string_view kLocationSentence;
extern const std::array<std::string_view, 6> kPlainLines;
extern const std::array<std::string_view, 5> kExplicitLines;
extern const std::string_view kWebSearchDescription;
extern const std::string_view kWebFetchDescription;
extern const std::string_view kRequestWorkDescription;
extern const std::string_view kRequestAnswerDescription;
extern const std::string_view kRequestWorkInstruction;
extern const std::string_view kToolNotExecutedText;
extern const std::string_view kRequestAnswerInstruction;

inline constexpr std::string_view kProductName = "Tolvane";

// The plain variant: eight lines, the second the location sentence.
std::string plain_system_prompt(std::string_view date);
// The explicit-routing variant: seven lines, the second the location sentence.
std::string explicit_system_prompt(std::string_view date);

struct PromptBlocks {
  std::optional<std::string> trusted_constraints;
  std::optional<std::string> preferences;
  std::optional<std::string> memory_block;
  std::optional<std::string> knowledge_scope_note;
};
// The base prompt, then each present block after two line breaks.
std::string light_system_prompt(std::string base, const PromptBlocks& blocks);

// web_search, web_fetch, request_work and, with explicit routing, request_answer.
std::vector<llm::LlmToolDef> light_tool_catalogue(bool explicit_routing);

// {"strategy":"work","executionAuthorized":false,"instruction":...}, compact.
std::string request_work_result();
// {"strategy":"answer"|"work","executionAuthorized":false,"instruction":...}, compact.
std::string request_answer_result(bool with_request_work);

}  // namespace hadrel::app::quick_answer
