// Small services shared by everything that measures or rewrites a session's
// context: the tokenizer-free token estimate, the session generation, the
// exclusive session operation, a short text hash, the default-on switch rule
// and a plain text message. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_core/session_op_guard.hpp>
#include <hadrel_llm/llm_types.hpp>

namespace hadrel::agent_core {

inline constexpr const char* kCompactionContinuationStateEnv = "HADREL_COMPACTION_CONTINUATION_STATE";

// ceil(other characters / 3.5 + CJK characters / 1.5); 0 for an empty text.
std::uint64_t estimate_text_tokens(std::string_view text);
// The same estimate from counted characters: ceil(other / 3.5 + cjk / 1.5).
std::uint64_t estimate_tokens_from_counts(std::uint64_t cjk, std::uint64_t other);

// True for the code points counted at 1.5 characters per token.
bool is_cjk_token_char(char32_t cp) noexcept;

// The session's generation: 0 until the session store first rewrites it.
// The counter is the one the session store raises on deletion and revert.
std::uint64_t lookup_session_context_slot(std::string_view session_id);
// Raises the generation by one, staying at the largest value once reached.
void bump_session_generation(std::string_view session_id);

// The exclusive session operation is the session store's operation mark
// (keyed by the canonical data root and the session id), so compaction,
// journal writes, fork, revert and delete all exclude each other. Acquiring
// gives none when another exclusive operation of the session holds the mark;
// it never waits.
using core::acquire_session_op_guard;
using core::release_session_op_guard;
using SessionOpGuard = core::SessionOpGuard;

// 16 lower-case hex digits of SipHash-1-3 (zero keys) over the bytes and one
// 0xFF byte, then ":len=" and the byte length.
std::string default_hash_str(std::string_view text);

// SipHash with `c` compression and `d` finalisation rounds over `bytes`.
std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds);

// Unset or blank: true; "0", "no", "off", "false" (trimmed, any case): false; else true.
bool env_flag_default_on(std::optional<std::string_view> value);

// env_flag_default_on of HADREL_COMPACTION_CONTINUATION_STATE, read at every call.
bool compaction_continuation_enabled();

// A message with the role and the text content and nothing else.
llm::LlmMessage new_text_message(std::string role, std::string text);

}  // namespace hadrel::agent_core
