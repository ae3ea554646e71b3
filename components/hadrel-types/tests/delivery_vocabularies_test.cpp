#include <hadrel_types/delivery_vocabularies.hpp>

#include <gtest/gtest.h>

namespace hadrel::types {

TEST(DeliveryVocabularies, EveryWordRoundTrips) {
  for (int i = 0; i <= static_cast<int>(ChannelDeliveryStatus::expired); ++i) {
    const auto v = static_cast<ChannelDeliveryStatus>(i);
    EXPECT_EQ(parse_channel_delivery_status(word_of(v)), v);
  }
  for (int i = 0; i <= static_cast<int>(ChannelDeliveryItemStatus::expired); ++i) {
    const auto v = static_cast<ChannelDeliveryItemStatus>(i);
    EXPECT_EQ(parse_channel_delivery_item_status(word_of(v)), v);
  }
  for (int i = 0; i <= static_cast<int>(ChannelMediaKind::file); ++i) {
    const auto v = static_cast<ChannelMediaKind>(i);
    EXPECT_EQ(parse_channel_media_kind(word_of(v)), v);
  }
  for (int i = 0; i <= static_cast<int>(ChannelConversationType::unknown); ++i) {
    const auto v = static_cast<ChannelConversationType>(i);
    EXPECT_EQ(parse_channel_conversation_type(word_of(v)), v);
  }
  EXPECT_EQ(parse_channel_delivery_source_kind("local_path"), ChannelDeliverySourceKind::local_path);
  EXPECT_EQ(word_of(ChannelDeliverySourceKind::artifact), "artifact");
}

TEST(DeliveryVocabularies, WordsAndOrder) {
  EXPECT_EQ(word_of(ChannelDeliveryStatus::draft), "draft");
  EXPECT_EQ(word_of(ChannelDeliveryStatus::retry_wait), "retry_wait");
  EXPECT_EQ(static_cast<int>(ChannelDeliveryStatus::expired), 10);
  EXPECT_EQ(word_of(ChannelDeliveryItemStatus::staging), "staging");
  EXPECT_EQ(static_cast<int>(ChannelDeliveryItemStatus::sent), 4);
  EXPECT_EQ(word_of(SandboxTier::off), "off");
  EXPECT_EQ(word_of(SandboxTier::workspace), "workspace");
  EXPECT_EQ(word_of(SandboxTier::workspace_deny), "workspace_deny");
}

TEST(DeliveryVocabularies, RejectsAnythingButExactWords) {
  for (const char* text : {"Sent", " sent", "sent ", "queued", ""}) {
    const auto r = parse_channel_delivery_status(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().value, text);
  }
  EXPECT_EQ(parse_channel_delivery_status("sent"), ChannelDeliveryStatus::sent);
  EXPECT_EQ(parse_channel_delivery_item_status("sent"), ChannelDeliveryItemStatus::sent);
  EXPECT_EQ(parse_channel_delivery_status("draft"), ChannelDeliveryStatus::draft);
  EXPECT_EQ(parse_channel_delivery_status("partial"), ChannelDeliveryStatus::partial);
  EXPECT_FALSE(parse_channel_delivery_item_status("draft").has_value());
  EXPECT_FALSE(parse_channel_delivery_item_status("partial").has_value());
  EXPECT_FALSE(parse_channel_delivery_source_kind("local-path").has_value());
}

TEST(DeliveryVocabularies, ErrorMessages) {
  EXPECT_EQ(parse_channel_delivery_status("queued").error().message(),
            "unknown channel delivery status value: queued");
  EXPECT_EQ(parse_channel_media_kind("").error().message(), "unknown channel media kind value: ");
  EXPECT_EQ(parse_channel_delivery_item_status("x").error().message(),
            "unknown channel delivery item status value: x");
  EXPECT_EQ(parse_channel_conversation_type("dm").error().message(), "unknown channel conversation type value: dm");
  EXPECT_EQ(parse_channel_delivery_source_kind("local-path").error().message(),
            "unknown channel delivery source kind value: local-path");
}

}  // namespace hadrel::types
