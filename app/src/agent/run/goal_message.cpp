#include <hadrel_lib/agent/run/goal_message.hpp>

#include <array>

#include <hadrel_core/history_visibility.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_run {

namespace goal_message_detail {

constexpr std::array<std::string_view, 11> kInjectedSources = {
    "completion_followup", "goal_continuation", "goal_resume", "quality_rewrite", "delivery_retry", "attachment_intent",
    "gate",                "steer",             "system",      "follow_up",       "next_turn"};

bool qualifies(const repos::MessageRecord& message) {
  return core::is_user_authored_message(message.role, message.source, message.content) &&
         !util::is_blank(message.content) && !is_internal_message_source(message.source);
}

}  // namespace goal_message_detail

bool is_internal_message_source(const std::optional<std::string>& source) {
  if (!source) return false;
  const std::string_view trimmed = util::trim_unicode(*source);
  for (std::string_view injected : goal_message_detail::kInjectedSources)
    if (trimmed == injected) return true;
  return trimmed.size() >= 10 && trimmed.starts_with("run_error:");
}

const repos::MessageRecord* find_goal_message(const std::optional<std::string>& message_id,
                                              const std::vector<repos::MessageRecord>& messages) {
  namespace d = goal_message_detail;
  if (message_id) {
    for (const auto& message : messages) {
      if (message.id != *message_id) continue;
      if (d::qualifies(message)) return &message;
      break;
    }
  }
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (d::qualifies(*it)) return &*it;
  return nullptr;
}

}  // namespace hadrel::app::agent_run
