#include <hadrel_core/session_op_guard.hpp>

#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

namespace hadrel::core {

namespace session_op_guard_detail {

struct OpMarks {
  std::mutex mutex;
  std::set<SessionOpKey> held;
};

OpMarks& op_marks() {
  static OpMarks marks;
  return marks;
}

// Two spellings of one directory must share a mark; a directory that does not
// exist yet keeps its lexical normal form.
std::string canonical_memory_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(dir, ec);
  if (ec) return dir.lexically_normal().string();
  return canonical.string();
}

void clear_mark(const SessionOpKey& key) {
  auto& marks = op_marks();
  std::lock_guard lock(marks.mutex);
  marks.held.erase(key);
}

}  // namespace session_op_guard_detail

SessionOpGuard::~SessionOpGuard() {
  if (key_) session_op_guard_detail::clear_mark(*key_);
}

std::optional<SessionOpGuard> acquire_session_op_guard(const std::filesystem::path& memory_dir,
                                                       std::string_view session_id) {
  SessionOpKey key{session_op_guard_detail::canonical_memory_dir(memory_dir), std::string(session_id)};
  auto& marks = session_op_guard_detail::op_marks();
  std::lock_guard lock(marks.mutex);
  if (!marks.held.insert(key).second) return std::nullopt;
  return SessionOpGuard(std::move(key));
}

void release_session_op_guard(SessionOpGuard& guard) {
  if (guard.key_) session_op_guard_detail::clear_mark(*guard.key_);
  guard.key_.reset();
}

std::string session_compacting_text(std::string_view operation) {
  return fmt::format("会话正在压缩，无法同时{}，请完成后重试", operation);
}

}  // namespace hadrel::core
