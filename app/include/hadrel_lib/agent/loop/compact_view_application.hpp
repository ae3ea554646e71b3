// The session's compact view laid over the history a request is about to
// send: the summary, then the messages from the first kept one on. The view
// is applied only while its first kept message is still in the history; each
// distinct view is counted once. REQUIRES external synchronization.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <hadrel_agent_core/context/compact_view.hpp>
#include <hadrel_repos/message_record.hpp>

namespace hadrel::app::agent_loop {

// No view, an empty history, or a view whose first kept message is missing
// (compaction messages never count): the history stays, `last_view_key` is
// cleared. Otherwise a new fingerprint becomes the key and raises the
// counter, when there is one, by one (it stays at its largest value), and the
// history is replaced by the rendered view.
void apply_compact_view_to_history(std::vector<repos::MessageRecord>& history,
                                   std::optional<std::string>& last_view_key, std::uint64_t* view_counter,
                                   const agent_core::CompactView* view);

}  // namespace hadrel::app::agent_loop
