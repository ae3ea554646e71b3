// The token estimates of the texts a request sends ahead of the history (the
// system prompt, the notes and the context views), kept from one request to
// the next: they mostly stay as they were, and counting walks every
// character. A text is counted again whenever it differs from the one
// counted, so the results are those of counting afresh. REQUIRES external
// synchronization (the run's compaction state owns it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hadrel::app::agent_context {
struct ContextView;
}

namespace hadrel::app::agent_compaction {

class RequestTextEstimates {
 public:
  static constexpr std::size_t kSlots = 3;

  // estimate_text_tokens(text), remembered per slot (slot < kSlots).
  std::uint64_t estimate(std::size_t slot, std::string_view text);

  // The views as one text: each value's compact JSON, one after the other.
  // A view's text is written again only when its value differs from the one
  // at its place last time (types and float bits included).
  const std::string& views_text(const std::vector<agent_context::ContextView>& views);

 private:
  struct Counted {
    std::string text;
    std::uint64_t tokens = 0;
    bool counted = false;
  };
  std::array<Counted, kSlots> texts_;
  struct WrittenView {
    std::shared_ptr<const nlohmann::json> value;
    std::string text;  // its compact JSON
  };
  std::vector<WrittenView> views_;
  std::string views_text_;
  bool views_written_ = false;
};

}  // namespace hadrel::app::agent_compaction
