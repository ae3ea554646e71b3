#include <hadrel_repos/channel_auto_reply_payload.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hadrel::repos {
namespace channel_auto_reply_payload_test {

ChannelAutoReplyPayload full_payload() {
  return ChannelAutoReplyPayload{.session_id = "s",
                                 .account_id = "acct",
                                 .connector_id = "c",
                                 .external_id = "e",
                                 .reply_policy = "always",
                                 .reply_to = "m1",
                                 .context_ref = "ctx",
                                 .conversation_type = "group"};
}

TEST(ChannelAutoReplyPayloadJson, WritesCompactJsonInFieldOrder) {
  auto text = serialize_channel_auto_reply_payload(full_payload());
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text,
            R"({"sessionId":"s","accountId":"acct","connectorId":"c","externalId":"e","replyPolicy":"always",)"
            R"("replyTo":"m1","contextRef":"ctx","conversationType":"group"})");
  auto back = parse_channel_auto_reply_payload(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, full_payload());

  const ChannelAutoReplyPayload bare{.session_id = "s", .connector_id = "c", .external_id = "e"};
  auto bare_text = encode_channel_auto_reply_payload(bare);
  ASSERT_TRUE(bare_text) << bare_text.error().text();
  EXPECT_EQ(*bare_text,
            R"({"sessionId":"s","accountId":null,"connectorId":"c","externalId":"e","replyPolicy":null,)"
            R"("replyTo":null,"contextRef":null,"conversationType":null})");
  auto bare_back = decode_channel_auto_reply_payload(*bare_text);
  ASSERT_TRUE(bare_back) << bare_back.error().text();
  EXPECT_EQ(*bare_back, bare);

  auto broken = full_payload();
  broken.reply_to = std::string("\xff");
  auto refused = encode_channel_auto_reply_payload(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), db::DbErrorKind::Conversion);
}

TEST(ChannelAutoReplyPayloadJson, AcceptedForms) {
  struct Case {
    const char* text;
    ChannelAutoReplyPayload expected;
  };
  const ChannelAutoReplyPayload bare{.session_id = "s", .connector_id = "c", .external_id = "e"};
  auto with_policy = bare;
  with_policy.reply_policy = "mention";
  auto with_reply = with_policy;
  with_reply.reply_to = "m";
  const std::vector<Case> cases = {
      {R"({"sessionId":"s","accountId":null,"connectorId":"c","externalId":"e"})", bare},
      {R"( {"externalId":"e","extra":{"sessionId":1},"connectorId":"c","sessionId":"s"} )", bare},
      {R"(["s",null,"c","e",null])", bare},
      {R"(["s",null,"c","e","mention","m"])", with_reply},
      {R"(["s",null,"c","e","mention",null,null,null])", with_policy},
      {R"(["s","acct","c","e","always","m1","ctx","group"])", full_payload()},
  };
  for (const Case& c : cases) {
    auto parsed = parse_channel_auto_reply_payload(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(ChannelAutoReplyPayloadJson, RefusedForms) {
  struct Case {
    const char* text;
    std::string message;  // empty: only that it fails
  };
  const std::vector<Case> cases = {
      {R"({"sessionId":"s","connectorId":"c"})", "missing field `externalId`"},
      {R"({"externalId":"e"})", "missing field `sessionId`"},
      {R"({"sessionId":"s","externalId":"e"})", "missing field `connectorId`"},
      {R"({"sessionId":"s","sessionId":"t","connectorId":"c","externalId":"e"})", "duplicate field `sessionId`"},
      {R"({"sessionId":null,"connectorId":"c","externalId":"e"})", ""},
      {R"({"sessionId":"s","connectorId":"c","externalId":"e","replyTo":5})", ""},
      {R"(["s",null,"c","e"])", ""},
      {R"(["s",null,"c","e",null,null,null,null,null])", ""},
      {R"("s")", "invalid type: string, expected struct ChannelAutoReplyPayload"},
      {R"({"sessionId":"s","connectorId":"c","externalId":"e"} x)", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto parsed = parse_channel_auto_reply_payload(c.text);
    ASSERT_FALSE(parsed) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(parsed.error().message, c.message) << c.text;
    }
    auto decoded = decode_channel_auto_reply_payload(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), db::DbErrorKind::Conversion);
    EXPECT_EQ(decoded.error().text(), "conversion failure: " + parsed.error().message);
  }
}

}  // namespace channel_auto_reply_payload_test
}  // namespace hadrel::repos
