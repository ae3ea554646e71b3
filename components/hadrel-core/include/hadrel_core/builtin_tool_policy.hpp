// The product's built-in tool capability policy: which optional built-in tools
// each edition offers and which a product profile may switch off. The policy
// is a document compiled into the core; a broken document stops the core at
// its first use. Pure after the first read; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::core {

enum class BuiltinToolAvailability : std::uint8_t { available, disabled_by_profile, not_offered };

// The profile-disableable tools of the policy that the product treats as
// optional ("image_generate", "image_edit", "tts", "speech_to_text",
// "meeting_transcribe", "video_generate"), in the policy's order.
std::vector<std::string> optional_tool_names(bool intl_edition);

// A name the policy does not list is available; a listed name allowed in the
// edition is available unless it is optional; a name not allowed is not offered.
BuiltinToolAvailability builtin_tool_allowed(std::string_view name, bool intl_edition,
                                             const std::vector<std::string>& optional_names);

}  // namespace hadrel::core
