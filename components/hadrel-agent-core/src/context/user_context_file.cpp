#include <hadrel_agent_core/context/user_context_file.hpp>

#include <fstream>

#include <nlohmann/json.hpp>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_util/host_paths.hpp>

#include "../text_chars.hpp"

namespace hadrel::agent_core {

namespace user_context_file_detail {
constexpr std::size_t kChunkChars = 2000;
constexpr std::size_t kFileLimit = 8388608;
}  // namespace user_context_file_detail

std::expected<std::filesystem::path, std::string> write_user_context_file(
    const std::filesystem::path& data_root, std::string_view session_id,
    const std::vector<repos::MessageRecord>& messages) {
  namespace d = user_context_file_detail;
  std::string buffer;
  for (const auto& message : messages) {
    if (message.id.empty() || !is_user_authored_message(message.role, message.source, message.content)) continue;
    std::string_view rest = message.content;
    std::size_t start = 0;
    while (!rest.empty()) {
      const std::size_t bytes = text_chars::char_offset(rest, d::kChunkChars);
      nlohmann::json line = {{"charStart", start},
                             {"content", std::string(rest.substr(0, bytes))},
                             {"createdAt", message.created_at},
                             {"messageId", message.id}};
      buffer += line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      if (buffer.size() >= d::kFileLimit) return std::unexpected(std::string(kUserContextTooLarge));
      buffer += '\n';
      start += text_chars::char_count(rest.substr(0, bytes));
      rest.remove_prefix(bytes);
    }
  }
  const std::filesystem::path dir = data_root / "sessions" / std::string(session_id);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(util::io_error_text(ec));
  const std::filesystem::path temp = dir / "user-context.jsonl.tmp";
  const std::filesystem::path target = dir / "user-context.jsonl";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << buffer;
    out.flush();
    if (!out) return std::unexpected(std::string("write ") + util::display_path(temp) + " failed");
  }
  std::filesystem::rename(temp, target, ec);
  if (ec) return std::unexpected(util::io_error_text(ec));
  return target;
}

}  // namespace hadrel::agent_core
