#include <hadrel_agent_core/prompt/request_token_memo.hpp>

#include <gtest/gtest.h>

#include <hadrel_agent_core/context/context_usage.hpp>
#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_agent_core/prompt/request_token_estimate.hpp>

namespace hadrel::agent_core {
namespace request_token_memo_test {

llm::LlmMessage said(std::string role, std::string content) {
  llm::LlmMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

llm::LlmMessage called(std::string id, std::string arguments) {
  llm::LlmMessage m = said("assistant", "");
  m.tool_calls = std::vector<llm::LlmMessageToolCall>{{id, "function", "think", std::move(arguments), std::nullopt}};
  return m;
}

llm::LlmMessage answered(std::string id, std::string content) {
  llm::LlmMessage m = said("tool", std::move(content));
  m.tool_call_id = std::move(id);
  return m;
}

llm::LlmToolDef tool(std::string name, std::string description) {
  llm::LlmToolDef t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.parameters = {{"type", "object"}, {"properties", {{"thought", {{"type", "string"}}}}}};
  return t;
}

struct Request {
  std::vector<llm::LlmMessage> messages;
  std::vector<llm::LlmToolDef> tools;
};

// Turn after turn of one run, each request changed in a way the memo must notice.
std::vector<std::pair<const char*, Request>> run_requests() {
  Request r;
  r.messages = {said("system", "你是助手"), said("user", "think a lot")};
  r.tools = {tool("think", "Think."), tool("finish", "Finish.")};
  std::vector<std::pair<const char*, Request>> out;
  out.emplace_back("first request", r);
  r.messages.push_back(called("t0", R"({"thought":"step 0"})"));
  r.messages.push_back(answered("t0", "ok"));
  out.emplace_back("a tool turn appended", r);
  r.messages[0].content = "你是助手，新的系统提示";
  out.emplace_back("system prompt changed in place", r);
  r.messages[2].tool_calls->front().arguments = R"({"thought":"edited"})";
  out.emplace_back("stored message edited", r);
  r.messages.erase(r.messages.begin() + 1);
  out.emplace_back("message removed from the middle", r);
  r.messages = {said("system", "你是助手"), said("user", "[摘要] 之前的对话：思考了很多步"), answered("t0", "ok")};
  out.emplace_back("history compacted into a digest", r);
  r.messages.push_back(said("user", "emoji 🎉 and 漢字 and bad \xff bytes"));
  out.emplace_back("unicode and invalid UTF-8", r);
  r.messages.back().content_parts = {llm::LlmContentPart::text("part 文本"), llm::LlmContentPart::image_url("data:x")};
  out.emplace_back("content parts added", r);
  r.tools.push_back(tool("mcp__files__read", "读取文件"));
  r.tools.push_back(tool("delegate_task", "Delegate."));
  out.emplace_back("tools added", r);
  r.tools.erase(r.tools.begin());
  out.emplace_back("a tool removed", r);
  r.messages.resize(1);
  r.tools.clear();
  out.emplace_back("request shrunk", r);
  return out;
}

std::vector<repos::MessageRecord> records_of(const std::vector<llm::LlmMessage>& messages) {
  std::vector<repos::MessageRecord> out;
  for (const auto& m : messages) {
    repos::MessageRecord record;
    record.role = m.role;
    record.content = m.content.value_or("");
    out.push_back(std::move(record));
  }
  return out;
}

// One memo over the whole run gives, at every turn, what counting afresh gives.
TEST(RequestTokenMemo, CachedCountsEqualFreshCountsTurnAfterTurn) {
  RequestTokenMemo memo;
  for (const auto& [what, request] : run_requests()) {
    SCOPED_TRACE(what);
    // Asked twice per turn, as the model call and the usage report both do.
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(memo.estimate_request_tokens(request.messages, request.tools),
                estimate_request_tokens(request.messages, request.tools));
      const auto cached = build_context_usage(request.messages, request.tools, 200000, 0, kSoftContextThreshold,
                                              kHardContextThreshold, &memo);
      const auto fresh = build_context_usage(request.messages, request.tools, 200000, 0, kSoftContextThreshold,
                                             kHardContextThreshold);
      EXPECT_EQ(cached, fresh);
      const auto history = records_of(request.messages);
      std::vector<std::uint64_t> expected;
      for (const auto& record : history) expected.push_back(estimate_text_tokens(record.content));
      EXPECT_EQ(memo.history_text_tokens(history), expected);
    }
  }
}

}  // namespace request_token_memo_test
}  // namespace hadrel::agent_core
