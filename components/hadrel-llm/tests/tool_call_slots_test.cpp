#include <hadrel_llm/tool_call_slots.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace hadrel::llm {
namespace tool_call_slots_test {

constexpr const char* kIdentityChanged =
    "upstream stream malformed: 同一输出槽位的工具调用身份（id/name）发生变化，已拒绝本轮全部调用。";

TEST(ToolCallSlots, LimitAllowsOneHundredTwentyEightSlots) {
  ToolCallSlotMap slots;
  for (std::uint64_t i = 0; i < 128; ++i) {
    ASSERT_TRUE(check_tool_call_slot_limit(slots.size()));
    slot_entry(slots, i);
  }
  auto refused = check_tool_call_slot_limit(slots.size());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "upstream stream malformed: 单次响应的工具调用超过安全上限 128，已拒绝本轮全部调用。");
  EXPECT_FALSE(refused.error().details);
  EXPECT_FALSE(refused.error().status);
  // A known index needs no new slot.
  slot_entry(slots, 5).arguments = "x";
  EXPECT_EQ(slots.size(), 128u);
}

TEST(ToolCallSlots, IdentityRules) {
  ToolCallSlot slot;
  ASSERT_TRUE(slot_set_identity(slot, "call_1", std::nullopt));
  ASSERT_TRUE(slot_set_identity(slot, "call_1", std::nullopt));
  ASSERT_TRUE(slot_set_identity(slot, "", ""));
  auto changed = slot_set_identity(slot, "call_2", std::nullopt);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, kIdentityChanged);

  ToolCallSlot aliased;
  ASSERT_TRUE(slot_set_identity(aliased, std::nullopt, "item_1"));
  EXPECT_EQ(aliased.id, "item_1");
  ASSERT_TRUE(slot_set_identity(aliased, "call_9", "item_1"));
  EXPECT_EQ(aliased.id, "call_9");
  EXPECT_EQ(aliased.alias, "item_1");
  EXPECT_FALSE(slot_set_identity(aliased, std::nullopt, "item_2"));
  EXPECT_FALSE(slot_set_identity(aliased, "call_10", std::nullopt));
}

TEST(ToolCallSlots, NameRules) {
  ToolCallSlot slot;
  ASSERT_TRUE(slot_set_name(slot, "read"));
  ASSERT_TRUE(slot_set_name(slot, "read"));
  ASSERT_TRUE(slot_set_name(slot, ""));
  ASSERT_TRUE(slot_set_name(slot, std::nullopt));
  EXPECT_EQ(slot.name, "read");
  auto changed = slot_set_name(slot, "write");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, kIdentityChanged);
}

TEST(ToolCallSlots, StartIsAnnouncedOnceWhenIdAndNameAreKnown) {
  std::vector<LlmStreamEvent> events;
  LlmEventSink sink = [&](LlmStreamEvent event) { events.push_back(std::move(event)); };
  ToolCallSlot slot;
  ASSERT_TRUE(slot_set_name(slot, "read"));
  slot_announce_start(3, slot, sink);
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(slot_set_identity(slot, "call_1", std::nullopt));
  slot_announce_start(3, slot, sink);
  slot_announce_start(3, slot, sink);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ToolCallStart>(events[0]), (ToolCallStart{"call_1", "read", 3}));
}

TEST(ToolCallSlots, NormalizeArgumentsText) {
  EXPECT_EQ(normalize_tool_arguments_text(" {\"a\":1} "), " {\"a\":1} ");
  EXPECT_EQ(normalize_tool_arguments_text("\"{\\\"a\\\":1}\""), "{\"a\":1}");
  EXPECT_FALSE(normalize_tool_arguments_text("[1]"));
  EXPECT_FALSE(normalize_tool_arguments_text("\"[1]\""));
  EXPECT_FALSE(normalize_tool_arguments_text("{\"a\":"));
  EXPECT_FALSE(normalize_tool_arguments_text(""));
  EXPECT_FALSE(normalize_tool_arguments_text("null"));
}

TEST(ToolCallSlots, FinalizeChecksNamesAndArguments) {
  std::vector<LlmToolCall> good{{"a", "read", "", std::nullopt}, {"b", "read", "\"{\\\"p\\\":2}\"", std::nullopt}};
  ASSERT_TRUE(finalize_tool_call_arguments(good));
  EXPECT_EQ(good[0].arguments, "");
  EXPECT_EQ(good[1].arguments, "{\"p\":2}");

  struct Case {
    LlmToolCall call;
    std::string expected_message;
  };
  const std::vector<Case> cases{
      {{"c1", "read", "[1]", std::nullopt}, "upstream stream malformed: 工具调用 c1 的名称或 JSON 对象参数不完整，未执行本轮调用。"},
      {{"c2", "read", "{\"a\":", std::nullopt}, "upstream stream malformed: 工具调用 c2 的名称或 JSON 对象参数不完整，未执行本轮调用。"},
      {{"c3", "", "{}", std::nullopt}, "upstream stream malformed: 工具调用 c3 的名称或 JSON 对象参数不完整，未执行本轮调用。"},
      {{"", "", "", std::nullopt}, "upstream stream malformed: 工具调用  的名称或 JSON 对象参数不完整，未执行本轮调用。"},
  };
  for (const auto& c : cases) {
    std::vector<LlmToolCall> calls{c.call};
    auto refused = finalize_tool_call_arguments(calls);
    ASSERT_FALSE(refused) << c.call.id;
    EXPECT_EQ(refused.error().message, c.expected_message);
    EXPECT_EQ(refused.error().details, (nlohmann::json{{"code", "tool_arguments_incomplete"}}));
  }
}

}  // namespace tool_call_slots_test
}  // namespace hadrel::llm
