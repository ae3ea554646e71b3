// Shared pieces of the compaction tests: a scratch session root, messages of
// a run history and an environment variable set for one scope.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <hadrel_repos/message_record.hpp>
#include <hadrel_util/ids.hpp>
#include <scoped_env.hpp>

namespace hadrel::app::agent_compaction::compaction_test {

class ScratchRoot {
 public:
  ScratchRoot() {
    const char* base = std::getenv("TOLVANE_TEST_TMP");
    path = (base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
           ("compaction-" + util::generate_nanoid(util::kNanoidAlphabet, 10));
    std::filesystem::create_directories(path);
  }
  ~ScratchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;
  std::filesystem::path path;
};

using ScopedEnv = tolvane::testing::ScopedEnv;

inline repos::MessageRecord text_message(std::string id, std::string role, std::string text) {
  repos::MessageRecord m;
  m.id = std::move(id);
  m.session_id = "s1";
  m.role = std::move(role);
  m.content = std::move(text);
  return m;
}

inline repos::MessageRecord call_message(std::string id, std::string call_id, std::string tool) {
  auto m = text_message(std::move(id), "assistant", "");
  m.tool_calls = std::vector<repos::ToolCall>{{std::move(call_id), std::move(tool), "{}"}};
  return m;
}

inline repos::MessageRecord result_message(std::string id, std::string call_id, std::string text,
                                           std::optional<bool> error = false) {
  auto m = text_message(std::move(id), "tool", std::move(text));
  m.tool_call_id = std::move(call_id);
  m.tool_is_error = error;
  return m;
}

// An ASCII text whose token estimate is exactly `tokens` (even).
inline std::string text_of_tokens(std::uint64_t tokens) { return std::string(tokens / 2 * 7, 'a'); }

}  // namespace hadrel::app::agent_compaction::compaction_test
