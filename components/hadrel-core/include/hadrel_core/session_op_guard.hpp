// The per-session operation mark that keeps compaction, deletion, message
// deletion, revert and fork of one session apart. Process-wide; keyed by the
// canonical memory directory and the session id. Safe for concurrent use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace hadrel::core {

struct SessionOpKey {
  std::string memory_dir;
  std::string session_id;
  auto operator<=>(const SessionOpKey&) const = default;
};

// A held mark; releasing it (or destroying the guard) clears the mark.
class SessionOpGuard {
 public:
  explicit SessionOpGuard(SessionOpKey key) : key_(std::move(key)) {}
  SessionOpGuard(SessionOpGuard&& other) noexcept : key_(std::exchange(other.key_, std::nullopt)) {}
  SessionOpGuard& operator=(SessionOpGuard&&) = delete;
  ~SessionOpGuard();

 private:
  friend void release_session_op_guard(SessionOpGuard& guard);
  std::optional<SessionOpKey> key_;
};

// The held mark, or none while a compaction or another guarded operation of
// the session holds it.
std::optional<SessionOpGuard> acquire_session_op_guard(const std::filesystem::path& memory_dir,
                                                       std::string_view session_id);

// Clears the mark early; the guard holds nothing afterwards.
void release_session_op_guard(SessionOpGuard& guard);

// "会话正在压缩，无法同时<operation>，请完成后重试"
std::string session_compacting_text(std::string_view operation);

}  // namespace hadrel::core
