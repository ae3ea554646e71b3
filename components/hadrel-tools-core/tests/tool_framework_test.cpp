#include <hadrel_tools_core/types/tool_call_gate.hpp>

#include <gtest/gtest.h>

#include <hadrel_llm/anthropic_request.hpp>
#include <hadrel_llm/chat_request.hpp>
#include <hadrel_llm/responses_request.hpp>
#include <hadrel_tools_core/steering_tools.hpp>

#include "tool_test_support.hpp"

namespace hadrel::tools_core {
namespace {

using tool_test_support::ScriptedTool;
using tool_test_support::ToolCalls;

ToolDefinition hinted(bool read_only, bool destructive, bool idempotent) {
  ToolDefinition def;
  def.name = "t";
  def.description = "d";
  def.input_schema = nlohmann::json::object();
  def.read_only = read_only;
  def.destructive = destructive;
  def.idempotent = idempotent;
  return def;
}

TEST(ToolFramework, DefaultProfilesFollowTheHints) {
  struct Case {
    bool read_only, destructive;
    std::string_view risk, access, edit_class;
    std::uint8_t level;
    RetryClass retry;
    EffectClass effect;
  };
  const Case cases[] = {
      {true, false, "read", "read", "read", 0, RetryClass::safe, EffectClass::pure_read},
      {true, true, "high", "read", "read", 0, RetryClass::safe, EffectClass::pure_read},
      {false, true, "high", "write", "generic", 2, RetryClass::reconcile_then_retry, EffectClass::unknown},
      {false, false, "write", "write", "edit", 1, RetryClass::reconcile_then_retry, EffectClass::unknown},
  };
  for (const Case& c : cases) {
    for (const bool idempotent : {false, true}) {
      const ToolDefinition def = hinted(c.read_only, c.destructive, idempotent);
      const ToolPermissionProfile p = permission_profile_from_definition(def);
      EXPECT_EQ(p.risk, c.risk);
      EXPECT_EQ(p.access, c.access);
      EXPECT_EQ(p.edit_class, c.edit_class);
      EXPECT_EQ(p.level, c.level);
      EXPECT_EQ(p.description, "d");
      EXPECT_EQ(p.tool_name, "t");
      EXPECT_EQ(p.details, nlohmann::json::object());
      EXPECT_EQ(p.read_only, c.read_only);
      EXPECT_EQ(p.destructive, c.destructive);
      EXPECT_EQ(p.idempotent, idempotent);
      EXPECT_FALSE(p.on_user_behalf);
      EXPECT_TRUE(p.approval_rememberable);
      EXPECT_FALSE(p.approval_always_required);
      EXPECT_EQ(p.read_effect, c.read_only);

      const ToolEffectProfile e = default_effect_profile(def);
      EXPECT_FALSE(e.idempotency_scope);
      EXPECT_FALSE(e.receipt_capable);
      EXPECT_EQ(e.retry_class, c.retry);
      EXPECT_EQ(e.effect_class, c.effect);
    }
  }
}

TEST(ToolFramework, OutputBuilders) {
  const ToolOutput ok = tool_output_text("好");
  EXPECT_EQ(ok.text, "好");
  EXPECT_FALSE(ok.is_error);
  EXPECT_FALSE(ok.error_class);
  EXPECT_FALSE(ok.payload);
  EXPECT_TRUE(ok.attachments.empty());
  EXPECT_TRUE(ok.artifacts.empty());
  EXPECT_FALSE(ok.extra_text);

  const ToolOutput failed = tool_output_error("");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.error_class, ToolErrorClass::execution);
  EXPECT_EQ(error_class_text(failed.error_class), "execution");
  EXPECT_EQ(error_class_text(ToolErrorClass::kernel_policy), "kernel_policy");
  EXPECT_EQ(error_class_text(std::nullopt), "");
}

TEST(ToolFramework, DefaultOperationsOfATool) {
  auto runtime = tool_test_support::small_runtime();
  const ToolHandle finish = make_finish_tool();
  const ExecutionHints hints = finish->execution_hints();
  EXPECT_TRUE(hints.capability_ids.empty());
  EXPECT_FALSE(hints.demand_gated);
  EXPECT_EQ(hints.discovery, ToolDiscovery::deferred);
  EXPECT_EQ(finish->effect_profile().effect_class, EffectClass::pure_read);

  const ToolContext context;
  MainDbOpening no_db = std::unexpected(db::DbError::message("closed"));
  const ReceiptResult receipt = runtime->block_on(finish->read_receipt(no_db, context));
  ASSERT_TRUE(receipt);
  EXPECT_FALSE(*receipt);
  const PermissionProfileResult profile =
      runtime->block_on(finish->permission_profile(nlohmann::json::object(), context));
  ASSERT_TRUE(profile);
  EXPECT_EQ(*profile, permission_profile_from_definition(finish->definition()));
}

// What each wire protocol puts in its request for one tool definition.
TEST(ToolFramework, DefinitionsRenderForEveryWireProtocol) {
  const ToolRegistry registry({make_finish_tool()});
  const std::vector<llm::LlmToolDef> defs = registry.exposed_tool_defs();
  ASSERT_EQ(defs.size(), 1u);
  const ToolDefinition def = make_finish_tool()->definition();
  EXPECT_EQ(defs[0].type, "function");
  EXPECT_EQ(defs[0].name, "finish");
  EXPECT_EQ(defs[0].parameters, def.input_schema);

  llm::Provider provider;
  provider.base_url = "http://127.0.0.1:1/v1";
  provider.model = "m";
  llm::LlmMessage hello;
  hello.role = "user";
  hello.content = "hi";
  const std::vector<llm::LlmMessage> messages{hello};

  auto chat = llm::build_chat_completions_body(provider, messages, defs, std::nullopt);
  ASSERT_TRUE(chat);
  const nlohmann::json& chat_tool = (*chat)["tools"][0];
  EXPECT_EQ(chat_tool["type"], "function");
  EXPECT_EQ(chat_tool["function"]["name"], "finish");
  EXPECT_EQ(chat_tool["function"]["description"], def.description);
  EXPECT_EQ(chat_tool["function"]["parameters"]["required"], nlohmann::json::array({"summary"}));

  auto anthropic = llm::anthropic_messages_request(provider, messages, defs, std::nullopt);
  ASSERT_TRUE(anthropic);
  const nlohmann::json& anthropic_tool = (*anthropic)["tools"][0];
  EXPECT_EQ(anthropic_tool["name"], "finish");
  EXPECT_EQ(anthropic_tool["input_schema"]["properties"]["summary"]["type"], "string");

  auto responses = llm::convert_responses_request("m", messages, defs, {});
  ASSERT_TRUE(responses);
  const nlohmann::json& responses_tool = (*responses)["tools"][0];
  EXPECT_EQ(responses_tool["type"], "function");
  EXPECT_EQ(responses_tool["name"], "finish");
  EXPECT_EQ(responses_tool["parameters"]["type"], "object");
}

class ToolCallGate : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = tool_test_support::small_runtime();
    calls_ = std::make_shared<ToolCalls>();
    reader_ = std::make_shared<ScriptedTool>("reader", true, false, calls_);
    unexposed_ = std::make_shared<ScriptedTool>("unexposed", false, false, calls_);
    hidden_ = std::make_shared<ScriptedTool>("hidden", false, false, calls_);
    hidden_->hidden = true;
    registry_ = ToolRegistry({reader_, unexposed_, hidden_});
    auto index = index_tool_specs_by_name(std::vector<llm::LlmToolDef>{to_llm_tool_def(reader_->definition())});
    ASSERT_TRUE(index);
    catalog_ = std::move(*index);
  }
  // The framework's gates in the order the dispatch pipeline runs them.
  ToolCallStart begin(std::string_view name, std::string_view args) {
    auto opened = open_tool_call(registry_, catalog_, name, args);
    if (auto* ended = std::get_if<EndedToolCall>(&opened)) return std::move(*ended);
    PendingToolCall pending = std::get<PendingToolCall>(std::move(opened));
    PermissionProfileResult profile =
        runtime_->block_on(pending.tool->permission_profile(pending.arguments, context_));
    return settle_tool_call(std::move(pending), std::move(profile));
  }

  std::unique_ptr<util::Runtime> runtime_;
  std::shared_ptr<ToolCalls> calls_;
  std::shared_ptr<ScriptedTool> reader_, unexposed_, hidden_;
  ToolRegistry registry_;
  ToolSpecIndex catalog_;
  ToolContext context_;
};

TEST_F(ToolCallGate, NamesOutsideTheCatalogueAreAnsweredWithoutRunning) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  const std::string not_exposed =
      "TOOL_NOT_EXPOSED: unexposed was not executed. Discover its current schema with tool_search (MCP: "
      "search_mcp_tool/use_mcp_tool), or load the relevant trusted Skill, then make a new call. Discovery does not "
      "grant permission.";
  const auto unavailable = [](std::string_view name) {
    return "TOOL_UNAVAILABLE: " + std::string(name) +
           " was not executed. It is not in this run's available catalog. Discover an available capability or "
           "explain the limitation; do not repeat this call unchanged.";
  };
  const Case cases[] = {{"unexposed", not_exposed}, {"hidden", unavailable("hidden")}, {"nope", unavailable("nope")},
                        {"Reader", unavailable("Reader")}};
  for (const Case& c : cases) {
    const ToolCallStart start = begin(c.name, "{}");
    ASSERT_TRUE(std::holds_alternative<EndedToolCall>(start)) << c.name;
    const EndedToolCall& ended = std::get<EndedToolCall>(start);
    EXPECT_EQ(ended.output.text, c.text);
    EXPECT_TRUE(ended.output.is_error);
    EXPECT_FALSE(ended.permission);
  }
  EXPECT_EQ(calls_->permission, 0);
  EXPECT_EQ(calls_->execute, 0);
}

TEST_F(ToolCallGate, ArgumentsThatAreNotJsonNeverReachTheTool) {
  const ToolCallStart start = begin("reader", "{\"path\": ");
  ASSERT_TRUE(std::holds_alternative<EndedToolCall>(start));
  const EndedToolCall& ended = std::get<EndedToolCall>(start);
  EXPECT_TRUE(ended.output.text.starts_with("工具参数 JSON 解析失败: ")) << ended.output.text;
  EXPECT_EQ(ended.output.text.find("[json.exception"), std::string::npos);
  EXPECT_TRUE(ended.output.is_error);
  EXPECT_EQ(ended.output.error_class, ToolErrorClass::schema);
  ASSERT_TRUE(ended.permission);
  EXPECT_EQ(*ended.permission, permission_profile_from_definition(reader_->definition()));
  EXPECT_EQ(calls_->permission, 0);
  EXPECT_EQ(calls_->execute, 0);
}

TEST_F(ToolCallGate, AProfileFailureEndsTheCallWithItsTextFlagAndClass) {
  ToolOutput refusal = tool_output_error("缺少 path");
  refusal.error_class = ToolErrorClass::resource;
  refusal.extra_text = "dropped";
  refusal.artifacts.push_back(nlohmann::json{{"path", "x"}});
  refusal.payload = WebDocumentLocator{};
  reader_->refusal = refusal;

  const ToolCallStart start = begin("reader", "{}");
  ASSERT_TRUE(std::holds_alternative<EndedToolCall>(start));
  const EndedToolCall& ended = std::get<EndedToolCall>(start);
  ToolOutput expected;
  expected.text = "缺少 path";
  expected.is_error = true;
  expected.error_class = ToolErrorClass::resource;
  EXPECT_EQ(ended.output, expected);
  EXPECT_EQ(ended.permission->risk, "read");
  EXPECT_EQ(calls_->permission, 1);
  EXPECT_EQ(calls_->execute, 0);
}

TEST_F(ToolCallGate, ACataloguedCallIsReadyWithItsProfile) {
  const ToolCallStart start = begin("reader", "{\"a\":1}");
  ASSERT_TRUE(std::holds_alternative<ReadyToolCall>(start));
  const ReadyToolCall& ready = std::get<ReadyToolCall>(start);
  EXPECT_EQ(ready.tool, reader_);
  EXPECT_EQ(ready.definition.name, "reader");
  EXPECT_EQ(ready.effect.effect_class, EffectClass::pure_read);
  EXPECT_EQ(ready.arguments, (nlohmann::json{{"a", 1}}));
  EXPECT_EQ(ready.permission.access, "read");
  EXPECT_EQ(calls_->permission, 1);
  EXPECT_EQ(calls_->execute, 0);
}

TEST(ToolRegistryExposure, HiddenToolsAreLeftOutOfTheModelsList) {
  auto calls = std::make_shared<ToolCalls>();
  auto hidden = std::make_shared<ScriptedTool>("hidden", true, false, calls);
  hidden->hidden = true;
  const ToolRegistry registry({make_think_tool(), hidden, make_finish_tool()});
  const auto defs = registry.exposed_tool_defs();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].name, "think");
  EXPECT_EQ(defs[1].name, "finish");
  EXPECT_EQ(registry.find("hidden"), hidden);
  EXPECT_EQ(registry.find("absent"), nullptr);
  // Every tool's name, hidden ones too, in table order.
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"think", "hidden", "finish"}));
}

}  // namespace
}  // namespace hadrel::tools_core
