// Closed vocabularies of outbound IM deliveries and the sandbox tier words.
// Readers compare the whole input exactly (no trimming, no case folding); a
// written word always reads back to the same value. All functions are thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace hadrel::types {

// A word outside a vocabulary: the vocabulary's kind name and a copy of the input.
struct VocabularyParseError {
  std::string kind;
  std::string value;

  // "unknown {kind} value: {value}"
  std::string message() const;
  bool operator==(const VocabularyParseError&) const = default;
};

// Column `status` of `channel_deliveries`.
enum class ChannelDeliveryStatus {
  draft, staging, ready, dispatching, partial, retry_wait, sent, unknown, blocked, cancelled, expired
};

// Column `status` of `channel_delivery_items`: the delivery words without draft and partial.
enum class ChannelDeliveryItemStatus { staging, ready, dispatching, retry_wait, sent, unknown, blocked, cancelled, expired };

// Column `media_kind` of `channel_delivery_items`.
enum class ChannelMediaKind { image, audio, video, file };

// Column `conversation_type` of `channel_deliveries`.
enum class ChannelConversationType { direct, group, unknown };

// Column `source_kind` of `channel_delivery_items`: a registered artifact or a file given by path.
enum class ChannelDeliverySourceKind { artifact, local_path };

// Display only: the words the shell sandbox messages show.
enum class SandboxTier { off, workspace, workspace_deny };

std::expected<ChannelDeliveryStatus, VocabularyParseError> parse_channel_delivery_status(std::string_view text);
std::expected<ChannelDeliveryItemStatus, VocabularyParseError> parse_channel_delivery_item_status(
    std::string_view text);
std::expected<ChannelMediaKind, VocabularyParseError> parse_channel_media_kind(std::string_view text);
std::expected<ChannelConversationType, VocabularyParseError> parse_channel_conversation_type(std::string_view text);
std::expected<ChannelDeliverySourceKind, VocabularyParseError> parse_channel_delivery_source_kind(
    std::string_view text);

// The stored (and displayed) word of a value.
std::string_view word_of(ChannelDeliveryStatus value) noexcept;
std::string_view word_of(ChannelDeliveryItemStatus value) noexcept;
std::string_view word_of(ChannelMediaKind value) noexcept;
std::string_view word_of(ChannelConversationType value) noexcept;
std::string_view word_of(ChannelDeliverySourceKind value) noexcept;
std::string_view word_of(SandboxTier value) noexcept;

}  // namespace hadrel::types
