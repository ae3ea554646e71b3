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
  bool changed = !views_written_ || views_.size() != views.size();
  std::vector<WrittenView> written;
  written.reserve(views.size());
  for (std::size_t i = 0; i < views.size(); ++i) {
    const std::shared_ptr<const nlohmann::json>& value = views[i].value;
    // A value is never changed once made, so the same one is the same text; otherwise same types and
    // float bits all the way down is what makes the written text the same.
    if (i < views_.size() &&
        (views_[i].value == value || tools_core::same_json_text(*views_[i].value, *value))) {
      written.push_back(WrittenView{value, std::move(views_[i].text)});
      continue;
    }
    written.push_back(WrittenView{value, value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    changed = true;
  }
  views_ = std::move(written);
  views_written_ = true;
  if (changed) {
    views_text_.clear();
    for (const WrittenView& view : views_) views_text_ += view.text;
  }
  return views_text_;
}

}  // namespace hadrel::app::agent_compaction
