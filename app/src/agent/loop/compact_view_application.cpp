#include <hadrel_lib/agent/loop/compact_view_application.hpp>

#include <algorithm>
#include <limits>

#include <hadrel_lib/agent/compaction/compaction_runtime.hpp>

namespace hadrel::app::agent_loop {
namespace compact_view_application_detail {

bool is_compaction_message(const repos::MessageRecord& message) {
  if (!message.source) return false;
  return *message.source == agent_core::kLlmCompactSource || *message.source == agent_core::kCompactViewSource;
}

bool holds_first_kept(const std::vector<repos::MessageRecord>& history, const std::string& first_kept) {
  if (first_kept.empty()) return false;
  return std::any_of(history.begin(), history.end(), [&first_kept](const repos::MessageRecord& message) {
    return message.id == first_kept && !is_compaction_message(message);
  });
}

}  // namespace compact_view_application_detail

void apply_compact_view_to_history(std::vector<repos::MessageRecord>& history,
                                   std::optional<std::string>& last_view_key, std::uint64_t* view_counter,
                                   const agent_core::CompactView* view) {
  namespace d = compact_view_application_detail;
  if (!view || history.empty() || !d::holds_first_kept(history, view->first_kept_message_id)) {
    last_view_key.reset();
    return;
  }
  std::string key = agent_compaction::compact_view_fingerprint(*view);
  if (last_view_key != key) {
    if (view_counter && *view_counter < std::numeric_limits<std::uint64_t>::max()) ++*view_counter;
    last_view_key = std::move(key);
  }
  history = agent_core::render_compact_view(history, *view);
}

}  // namespace hadrel::app::agent_loop
