#include <hadrel_agent_core/context/session_context.hpp>

#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include <hadrel_core/session_tool_output_state.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {

namespace session_context_detail {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) out |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return out;
}

}  // namespace session_context_detail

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
    if (is_cjk_token_char(util::next_code_point(text, pos))) {
      ++cjk;
    } else {
      ++other;
    }
  }
  const double estimate = static_cast<double>(other) / 3.5 + static_cast<double>(cjk) / 1.5;
  return static_cast<std::uint64_t>(std::ceil(estimate));
}

std::uint64_t lookup_session_context_slot(std::string_view session_id) {
  return core::session_invalidation_count(session_id);
}

void bump_session_generation(std::string_view session_id) { core::bump_session_invalidation_counter(session_id); }

std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds) {
  session_context_detail::SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                                     k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() - bytes.size() % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = session_context_detail::load_le(data + i, 8);
    s.v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) s.round();
    s.v0 ^= m;
  }
  const std::uint64_t last = (static_cast<std::uint64_t>(bytes.size()) << 56) |
                             session_context_detail::load_le(data + whole, bytes.size() - whole);
  s.v3 ^= last;
  for (int r = 0; r < c_rounds; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string default_hash_str(std::string_view text) {
  std::string bytes(text);
  bytes.push_back(static_cast<char>(0xFF));
  return fmt::format("{:016x}:len={}", siphash(bytes, 0, 0, 1, 3), text.size());
}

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
