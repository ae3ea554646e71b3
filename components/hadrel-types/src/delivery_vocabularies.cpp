#include <hadrel_types/delivery_vocabularies.hpp>

#include <array>
#include <cstddef>
#include <fmt/format.h>

namespace hadrel::types {
namespace delivery_vocabularies_detail {

constexpr std::array<std::string_view, 11> kDeliveryStatusWords = {
    "draft", "staging", "ready", "dispatching", "partial", "retry_wait",
    "sent",  "unknown", "blocked", "cancelled", "expired"};
constexpr std::array<std::string_view, 9> kItemStatusWords = {
    "staging", "ready", "dispatching", "retry_wait", "sent", "unknown", "blocked", "cancelled", "expired"};
constexpr std::array<std::string_view, 4> kMediaKindWords = {"image", "audio", "video", "file"};
constexpr std::array<std::string_view, 3> kConversationTypeWords = {"direct", "group", "unknown"};
constexpr std::array<std::string_view, 2> kSourceKindWords = {"artifact", "local_path"};
constexpr std::array<std::string_view, 3> kSandboxTierWords = {"off", "workspace", "workspace_deny"};

// The enumerators are declared in word order, so a word's index is its value.
template <class E, std::size_t N>
std::expected<E, VocabularyParseError> parse_word(const std::array<std::string_view, N>& words,
                                                  std::string_view kind, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == text) return static_cast<E>(i);
  }
  return std::unexpected(VocabularyParseError{std::string(kind), std::string(text)});
}

template <class E, std::size_t N>
std::string_view word_at(const std::array<std::string_view, N>& words, E value) noexcept {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? words[i] : std::string_view{};
}

}  // namespace delivery_vocabularies_detail

namespace dvd = delivery_vocabularies_detail;

std::string VocabularyParseError::message() const { return fmt::format("unknown {} value: {}", kind, value); }

std::expected<ChannelDeliveryStatus, VocabularyParseError> parse_channel_delivery_status(std::string_view text) {
  return dvd::parse_word<ChannelDeliveryStatus>(dvd::kDeliveryStatusWords, "channel delivery status", text);
}

std::expected<ChannelDeliveryItemStatus, VocabularyParseError> parse_channel_delivery_item_status(
    std::string_view text) {
  return dvd::parse_word<ChannelDeliveryItemStatus>(dvd::kItemStatusWords, "channel delivery item status", text);
}

std::expected<ChannelMediaKind, VocabularyParseError> parse_channel_media_kind(std::string_view text) {
  return dvd::parse_word<ChannelMediaKind>(dvd::kMediaKindWords, "channel media kind", text);
}

std::expected<ChannelConversationType, VocabularyParseError> parse_channel_conversation_type(std::string_view text) {
  return dvd::parse_word<ChannelConversationType>(dvd::kConversationTypeWords, "channel conversation type", text);
}

std::expected<ChannelDeliverySourceKind, VocabularyParseError> parse_channel_delivery_source_kind(
    std::string_view text) {
  return dvd::parse_word<ChannelDeliverySourceKind>(dvd::kSourceKindWords, "channel delivery source kind", text);
}

std::string_view word_of(ChannelDeliveryStatus value) noexcept { return dvd::word_at(dvd::kDeliveryStatusWords, value); }
std::string_view word_of(ChannelDeliveryItemStatus value) noexcept { return dvd::word_at(dvd::kItemStatusWords, value); }
std::string_view word_of(ChannelMediaKind value) noexcept { return dvd::word_at(dvd::kMediaKindWords, value); }
std::string_view word_of(ChannelConversationType value) noexcept {
  return dvd::word_at(dvd::kConversationTypeWords, value);
}
std::string_view word_of(ChannelDeliverySourceKind value) noexcept { return dvd::word_at(dvd::kSourceKindWords, value); }
std::string_view word_of(SandboxTier value) noexcept { return dvd::word_at(dvd::kSandboxTierWords, value); }

}  // namespace hadrel::types
