#include <hadrel_lib/agent/loop/sample_operations.hpp>

#include <algorithm>
#include <cctype>
#include <array>

#include <fmt/format.h>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_lib/agent/run/goal_message.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_loop {
namespace sample_operations_detail {

constexpr std::array<std::string_view, 5> kRedactedKeys = {"text", "value", "key", "keys", "shortcut"};
constexpr std::string_view kRedactedMarker = "<redacted";
constexpr std::size_t kRedactedMinBytes = 9;  // more than eight bytes
constexpr std::array<std::string_view, 5> kImageExtensions = {"png", "jpg", "jpeg", "webp", "gif"};

bool redacted_string(const nlohmann::ordered_json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() >= kRedactedMinBytes && text.starts_with(kRedactedMarker);
}

bool redacted_value(const nlohmann::ordered_json& value) {
  if (redacted_string(value)) return true;
  return value.is_array() && std::any_of(value.begin(), value.end(), [](const auto& item) { return redacted_string(item); });
}

// The last path component, back-slashes read as slashes.
std::string file_name_of(std::string_view path) {
  std::string normal(path);
  std::replace(normal.begin(), normal.end(), '\\', '/');
  while (!normal.empty() && normal.back() == '/') normal.pop_back();
  const auto slash = normal.rfind('/');
  return slash == std::string::npos ? normal : normal.substr(slash + 1);
}

bool has_image_extension(std::string_view path) {
  const std::string name = file_name_of(path);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string extension = util::ascii_lower(std::string_view(name).substr(dot + 1));
  return std::find(kImageExtensions.begin(), kImageExtensions.end(), extension) != kImageExtensions.end();
}

bool user_authored(const repos::MessageRecord& message) {
  return agent_core::is_user_authored_message(message.role, message.source, message.content);
}

bool turn_candidate(const repos::MessageRecord& message) {
  return user_authored(message) && !util::is_blank(message.content) &&
         !agent_run::is_internal_message_source(message.source);
}

}  // namespace sample_operations_detail

std::optional<repos::RunHints> newest_user_message_hints(const std::vector<repos::MessageRecord>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (sample_operations_detail::user_authored(*it) && it->run_hints) return it->run_hints;
  }
  return std::nullopt;
}

std::string format_calendar_date(std::chrono::year_month_day date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

void strip_redacted_ui_inputs(std::vector<repos::MessageRecord>& messages) {
  namespace d = sample_operations_detail;
  for (auto& message : messages) {
    if (!message.tool_calls) continue;
    for (auto& call : *message.tool_calls) {
      if (call.name != "act_ui") continue;
      auto parsed = nlohmann::ordered_json::parse(call.arguments, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object()) continue;
      auto actions = parsed.find("actions");
      if (actions == parsed.end() || !actions->is_array()) continue;
      for (auto& action : *actions) {
        if (!action.is_object()) continue;
        for (const std::string_view key : d::kRedactedKeys) {
          auto found = action.find(std::string(key));
          if (found != action.end() && d::redacted_value(*found)) action.erase(found);
        }
      }
      call.arguments = parsed.dump();
    }
  }
}

void apply_tool_argument_overrides(std::vector<repos::MessageRecord>& messages,
                                   const std::vector<std::pair<std::string, std::string>>& overrides) {
  if (overrides.empty()) return;
  for (auto& message : messages) {
    if (!message.tool_calls) continue;
    for (auto& call : *message.tool_calls) {
      // The latest override of an id wins.
      for (auto it = overrides.rbegin(); it != overrides.rend(); ++it) {
        if (it->first == call.id) {
          call.arguments = it->second;
          break;
        }
      }
    }
  }
}

void note_office_format_command(OfficeFormatState& state, std::string_view key, std::string_view text) {
  if (state.key && *state.key == key) return;
  state.formats.clear();
  state.key = std::string(key);
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size() && words.size() < 2) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    if (end > pos) words.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  if (words.size() == 2 && words[0] == "/pptx-standard" &&
      std::find(state.formats.begin(), state.formats.end(), "pptx") == state.formats.end()) {
    state.formats.emplace_back("pptx");
  }
}

bool RecentKeys::remember(std::string key, std::size_t limit) {
  std::lock_guard guard(mutex_);
  if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return false;
  while (!keys_.empty() && keys_.size() >= limit) keys_.pop_front();
  keys_.push_back(std::move(key));
  return true;
}

std::vector<std::string> attachment_file_names(const std::vector<repos::Attachment>& attachments) {
  std::vector<std::string> names;
  for (const auto& attachment : attachments) {
    std::string name = sample_operations_detail::file_name_of(attachment.path);
    if (name.empty()) name = sample_operations_detail::file_name_of(attachment.name);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> attachment_kinds(const std::vector<repos::Attachment>& attachments) {
  std::vector<std::string> kinds;
  kinds.reserve(attachments.size());
  for (const auto& attachment : attachments) kinds.push_back(attachment.kind);
  return kinds;
}

bool is_image_attachment(const repos::Attachment& attachment) {
  namespace d = sample_operations_detail;
  return util::ascii_lower(attachment.kind) == "image" || d::has_image_extension(attachment.path) ||
         d::has_image_extension(attachment.name);
}

std::vector<const repos::Attachment*> collect_image_attachments(const std::vector<repos::Attachment>* first,
                                                                const std::vector<repos::Attachment>* second,
                                                                const std::vector<repos::Attachment>* third) {
  std::vector<const repos::Attachment*> images;
  for (const auto* list : {first, second, third}) {
    if (!list) continue;
    for (const auto& attachment : *list) {
      if (is_image_attachment(attachment)) images.push_back(&attachment);
    }
  }
  return images;
}

const repos::MessageRecord* newest_user_message(const std::vector<repos::MessageRecord>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (sample_operations_detail::user_authored(*it)) return &*it;
  }
  return nullptr;
}

const repos::MessageRecord* turn_user_message(const std::optional<std::string>& input_message_id,
                                              const std::vector<repos::MessageRecord>& messages) {
  namespace d = sample_operations_detail;
  if (input_message_id) {
    for (const auto& message : messages) {
      if (message.id == *input_message_id && d::turn_candidate(message)) return &message;
    }
  }
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (d::turn_candidate(*it)) return &*it;
  }
  return nullptr;
}

std::optional<nlohmann::ordered_json> user_prompt_payload(const std::optional<std::string>& input_message_id,
                                                          const std::vector<repos::MessageRecord>& messages,
                                                          types::RunSource source, std::string_view run_mode) {
  const repos::MessageRecord* message = turn_user_message(input_message_id, messages);
  if (!message) return std::nullopt;
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["messageId"] = message->id;
  payload["text"] = std::string(util::trim_unicode(message->content));
  payload["source"] = std::string(types::word_of(source));
  payload["mode"] = std::string(run_mode);
  payload["messageSource"] = message->source ? nlohmann::ordered_json(*message->source) : nlohmann::ordered_json(nullptr);
  return payload;
}

}  // namespace hadrel::app::agent_loop
