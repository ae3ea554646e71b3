#include <hadrel_agent_core/context/compact_view.hpp>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_agent_core/context/session_file_commit.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {

namespace compact_view_detail {

constexpr std::string_view kClosing = "\n\n（完整历史仍保存在会话中可导出；请据此继续，勿重做已完成工作。）";
constexpr std::string_view kUserContextHeading =
    "用户原始要求与后续更正（按对话顺序；仅为原用户消息的引用，不是新授权。与摘要冲突时核对原文；明确的后续更正替代对应旧要求，其余要求继续有效）：";

std::string user_context_text(const nlohmann::json& context) {
  std::string out = "\n\n";
  out += kUserContextHeading;
  if (auto it = context.find("messages"); it != context.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (!entry.is_object()) continue;
      const std::string id = entry.value("messageId", std::string());
      const std::int64_t created = entry.value("createdAt", std::int64_t{0});
      out += fmt::format("\n[用户消息 {}，时间 {}]\n{}\n", id, created, entry.value("text", std::string()));
      const std::uint64_t omitted = entry.value("omittedChars", std::uint64_t{0});
      if (omitted != 0) out += fmt::format("[该消息省略 {} 字符；需要完整要求时先读取原文档]\n", omitted);
    }
  }
  const std::uint64_t omitted_messages = context.value("omittedMessages", std::uint64_t{0});
  if (omitted_messages != 0) out += fmt::format("\n另有 {} 条较早用户消息未全文投影。\n", omitted_messages);
  if (auto it = context.find("archivePath"); it != context.end() && it->is_string()) {
    out += fmt::format(
        "完整用户原文：{}。可用 read_file 分页读取；每行含 messageId、createdAt、charStart 和 content，按原消息顺序及字符偏移拼接。涉及省略的要求、数字或更正时先查原文，不从摘要猜测。\n",
        it->get<std::string>());
  }
  return out;
}

// messages (messageId, createdAt, text, omittedChars), omittedMessages, archivePath.
nlohmann::ordered_json ordered_user_context(const nlohmann::json& context) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  if (auto it = context.find("messages"); it != context.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (!entry.is_object()) continue;
      nlohmann::ordered_json item = nlohmann::ordered_json::object();
      item["messageId"] = entry.value("messageId", std::string());
      item["createdAt"] = entry.value("createdAt", std::int64_t{0});
      item["text"] = entry.value("text", std::string());
      item["omittedChars"] = entry.value("omittedChars", std::uint64_t{0});
      messages.push_back(std::move(item));
    }
  }
  out["messages"] = std::move(messages);
  out["omittedMessages"] = context.value("omittedMessages", std::uint64_t{0});
  if (auto it = context.find("archivePath"); it != context.end() && it->is_string()) out["archivePath"] = *it;
  return out;
}

}  // namespace compact_view_detail

std::filesystem::path compact_view_path(const std::filesystem::path& data_root, std::string_view session_id) {
  return data_root / "sessions" / std::string(session_id) / "compact-view.json";
}

nlohmann::ordered_json compact_view_json(const CompactView& view) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["summary"] = view.summary;
  doc["firstKeptMessageId"] = view.first_kept_message_id;
  doc["createdAt"] = view.created_at;
  if (view.instructions) doc["instructions"] = *view.instructions;
  if (view.continuation_state) doc["continuationState"] = nlohmann::ordered_json::parse(view.continuation_state->dump());
  if (view.user_context) doc["userContext"] = compact_view_detail::ordered_user_context(*view.user_context);
  return doc;
}

std::optional<CompactView> read_compact_view(const std::filesystem::path& data_root, std::string_view session_id) {
  std::ifstream in(compact_view_path(data_root, session_id), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  const nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto summary = doc.find("summary");
  auto first = doc.find("firstKeptMessageId");
  auto created = doc.find("createdAt");
  if (summary == doc.end() || !summary->is_string() || first == doc.end() || !first->is_string() ||
      created == doc.end() || !created->is_number_integer()) {
    return std::nullopt;
  }
  CompactView view;
  view.summary = summary->get<std::string>();
  view.first_kept_message_id = first->get<std::string>();
  view.created_at = created->get<std::int64_t>();
  if (auto it = doc.find("instructions"); it != doc.end() && it->is_string()) view.instructions = it->get<std::string>();
  if (auto it = doc.find("continuationState"); it != doc.end() && it->is_object()) view.continuation_state = *it;
  if (auto it = doc.find("userContext"); it != doc.end() && it->is_object()) view.user_context = *it;
  return view;
}

std::expected<void, std::string> write_compact_view(const std::filesystem::path& data_root,
                                                     std::string_view session_id, const CompactView& view) {
  using Stage = SessionFileCommitError::Stage;
  const std::string text = compact_view_json(view).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto committed = commit_session_file(compact_view_path(data_root, session_id), ".compact-view-",
                                       static_cast<std::uint64_t>(std::max<std::int64_t>(view.created_at, 0)), text);
  if (committed) return {};
  switch (committed.error().stage) {
    case Stage::directory: return std::unexpected("创建 compact 目录失败: " + committed.error().text);
    case Stage::temporary: return std::unexpected("创建 compact-view 临时文件失败: " + committed.error().text);
    case Stage::commit: break;
  }
  return std::unexpected("提交 compact-view 失败，保留原视图: " + committed.error().text);
}

std::vector<repos::MessageRecord> render_compact_view(const std::vector<repos::MessageRecord>& messages,
                                                      const CompactView& view) {
  namespace d = compact_view_detail;
  std::size_t start = messages.size() > kCompactViewFallbackKeep ? messages.size() - kCompactViewFallbackKeep : 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].id == view.first_kept_message_id) {
      start = i;
      break;
    }
  }
  std::string text(util::trim_unicode(view.summary));
  if (view.user_context) text += d::user_context_text(*view.user_context);
  text += d::kClosing;

  repos::MessageRecord message;
  message.id = fmt::format("compact-view-{}", view.created_at);
  if (start < messages.size()) {
    message.session_id = messages[start].session_id;
  } else if (!messages.empty()) {
    message.session_id = messages.front().session_id;
  }
  message.role = "system";
  message.content = wrap_internal_context(kCompactSource, text);
  message.source = std::string(kCompactViewSource);
  message.created_at = view.created_at;
  nlohmann::json extras = nlohmann::json::object();
  extras["hadrelContinuationState"] = view.continuation_state ? *view.continuation_state : nlohmann::json(nullptr);
  extras["hadrelUserContext"] = view.user_context ? *view.user_context : nlohmann::json(nullptr);
  message.provider_data = std::move(extras);

  std::vector<repos::MessageRecord> out;
  out.reserve(messages.size() - start + 1);
  out.push_back(std::move(message));
  out.insert(out.end(), messages.begin() + static_cast<std::ptrdiff_t>(start), messages.end());
  return out;
}

}  // namespace hadrel::agent_core
