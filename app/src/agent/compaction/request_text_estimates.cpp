#include <hadrel_lib/agent/compaction/request_text_estimates.hpp>

#include <algorithm>

#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_lib/agent/context/context_assembly.hpp>
#include <hadrel_tools_core/catalog/catalog_freeze_cache.hpp>

namespace hadrel::app::agent_compaction {

std::uint64_t RequestTextEstimates::estimate(std::size_t slot, std::string_view text) {
  Counted& kept = texts_.at(slot);
  if (!kept.counted || kept.text != text) {
    kept.text.assign(text);
    kept.tokens = agent_core::estimate_text_tokens(text);
    kept.counted = true;
  }
  return kept.tokens;
}

const std::string& RequestTextEstimates::views_text(const std::vector<agent_context::ContextView>& views) {
  // A value is never changed once made, so the same one is the same text; otherwise same types and float
  // bits all the way down is what makes the written text the same.
  const bool same =
      views_written_ && std::equal(views_.begin(), views_.end(), views.begin(), views.end(),
                                   [](const std::shared_ptr<const nlohmann::json>& kept, const agent_context::ContextView& view) {
                                     return kept == view.value || tools_core::same_json_text(*kept, *view.value);
                                   });
  if (same) return views_text_;
  views_.clear();
  views_text_.clear();
  for (const auto& view : views) {
    views_text_ += view.value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    views_.push_back(view.value);
  }
  views_written_ = true;
  return views_text_;
}

}  // namespace hadrel::app::agent_compaction
