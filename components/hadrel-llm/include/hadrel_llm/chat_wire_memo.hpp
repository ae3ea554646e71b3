// A run's Chat message objects as written on the wire, kept between requests:
// each turn's body repeats the whole history, so only messages that changed are
// converted and written again. Entries are matched by position and reused only
// while the message and reasoning scope equal those they were written from, so
// the body is the one written afresh. Safe for concurrent use.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <hadrel_llm/llm_types.hpp>
#include <hadrel_llm/upstream_error.hpp>

namespace hadrel::llm {

class ChatWireMemo {
 public:
  using Writer = std::function<UpstreamResult<std::string>()>;
  // Appends the text kept at `index` for this message and scope, or the one
  // `write` gives (kept for next time); a failure is passed on and not kept.
  UpstreamResult<void> append(std::size_t index, const LlmMessage& message, const std::string& scope,
                              std::string& out, const Writer& write);

 private:
  struct Entry {
    LlmMessage message;
    std::string scope;
    std::string text;
    bool written = false;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace hadrel::llm
