#include <hadrel_agent_core/context/session_context.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include <hadrel_core/session_tool_output_state.hpp>
#include <hadrel_util/utf8_scan.hpp>
#include <hadrel_util/siphash.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {

bool is_cjk_token_char(char32_t cp) noexcept {
  return (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x3000 && cp <= 0x303F) ||
         (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0xFF00 && cp <= 0xFFEF) ||
         (cp >= 0x20000 && cp <= 0x2A6DF);
}

std::uint64_t estimate_text_tokens(std::string_view text) {
  if (text.empty()) return 0;
  std::uint64_t cjk = 0;
  std::uint64_t other = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {  // ASCII is never CJK
      const std::size_t end = std::max(util::ascii_words_end(text, pos), pos + 1);
      other += end - pos;
      pos = end;
    } else if (const char32_t cp = util::step_code_point(text, pos); cp >= 0x3000 && is_cjk_token_char(cp)) {
      ++cjk;  // (nothing below U+3000 is CJK)
    } else {
      ++other;
    }
  }
  return estimate_tokens_from_counts(cjk, other);
}

std::uint64_t estimate_tokens_from_counts(std::uint64_t cjk, std::uint64_t other) {
  const double estimate = static_cast<double>(other) / 3.5 + static_cast<double>(cjk) / 1.5;
  return static_cast<std::uint64_t>(std::ceil(estimate));
}

std::uint64_t lookup_session_context_slot(std::string_view session_id) {
  return core::session_invalidation_count(session_id);
}

void bump_session_generation(std::string_view session_id) { core::bump_session_invalidation_counter(session_id); }

std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds) {
  return util::siphash(bytes, k0, k1, c_rounds, d_rounds);
}

std::string default_hash_str(std::string_view text) { return util::default_hash_str(text); }

bool env_flag_default_on(std::optional<std::string_view> value) {
  if (!value) return true;
  const std::string_view trimmed = util::trim_unicode(*value);
  if (trimmed.empty()) return true;
  const std::string lowered = util::ascii_lower(trimmed);
  return !(lowered == "0" || lowered == "no" || lowered == "off" || lowered == "false");
}

bool compaction_continuation_enabled() {
  const auto value = util::env_var(kCompactionContinuationStateEnv);
  if (!value || !util::is_valid_utf8(*value)) return env_flag_default_on(std::nullopt);
  return env_flag_default_on(std::string_view(*value));
}

llm::LlmMessage new_text_message(std::string role, std::string text) {
  llm::LlmMessage message;
  message.role = std::move(role);
  message.content = std::move(text);
  return message;
}

}  // namespace hadrel::agent_core
