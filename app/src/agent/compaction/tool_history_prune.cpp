#include <hadrel_lib/agent/compaction/tool_history_prune.hpp>

#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/debug_switch.hpp>
#include <hadrel_util/digest.hpp>
#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_compaction {

namespace tool_history_prune_detail {

constexpr std::uint64_t kFreezeMinimumSaving = 2047;
constexpr std::uint64_t kHardMarginFloor = 4096;
constexpr double kHardMarginShare = 0.08;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t sum(const std::vector<std::uint64_t>& values) {
  std::uint64_t total = 0;
  for (auto v : values) total = sat_add(total, v);
  return total;
}

std::uint64_t scaled(double factor, std::uint64_t value) {
  const double product = factor * static_cast<double>(value);
  if (product >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(product);
}

std::optional<std::string> env_text(const char* name) {
  auto value = util::env_var(name);
  if (!value || !util::is_valid_utf8(*value)) return std::nullopt;
  return std::string(util::trim_unicode(*value));
}

std::string tool_name_of(const std::unordered_map<std::string, std::string>& names, const std::string& call_id) {
  auto it = names.find(call_id);
  return it == names.end() ? std::string() : it->second;
}

// Off mode reports through the mask statistics switch; the other modes need
// the turn-boundary mask, which this build does not have.
void turn_boundary_phase() {
  const TurnMaskMode mode = turn_mask_mode();
  if (mode == TurnMaskMode::off) {
    auto stats = util::env_var("HADREL_LOG_CONTEXT_STATS");
    const std::string word = stats ? util::ascii_lower(util::trim_ascii(*stats)) : std::string();
    if (word == "1" || word == "on" || word == "yes" || word == "true") {
      util::write_stderr_line("[history-layer] mask=Off candidates=0 saved_est=0 applied=0 reused_frozen=0 reason=off");
    }
    return;
  }
  if (util::debug_enabled()) {
    util::write_stderr_line(fmt::format(
        "[history-layer] mask={} is not available in this build (NOT_AVAILABLE_IN_BUILD); canonical view retained",
        turn_mask_mode_name(mode)));
  }
}

bool frozen_entry_holds(const PruneFreezeState& stored, const repos::MessageRecord& message, const std::string& call_id,
                        const std::string& tool) {
  auto identity = stored.identities.find(call_id);
  if (identity == stored.identities.end() || message.role != "tool" || agent_core::is_protected_tool(tool)) return false;
  const auto& id = identity->second;
  if (id.tool_name != tool || id.tool_is_error != message.tool_is_error || id.message_id != message.id) return false;
  if (util::sha256_hex(message.content) != id.source_sha256) return false;
  return agent_core::identity_matches_archive(agent_core::verify_output_archive(message.content, stored.archive_root), id);
}

struct Candidate {
  std::string call_id;
  std::size_t position = 0;
  std::uint64_t saving = 0;
};

}  // namespace tool_history_prune_detail

std::string_view turn_mask_mode_name(TurnMaskMode mode) noexcept {
  switch (mode) {
    case TurnMaskMode::off: return "Off";
    case TurnMaskMode::shadow: return "Shadow";
    case TurnMaskMode::on: return "On";
    case TurnMaskMode::archived: return "Archived";
  }
  return "Off";
}

TurnMaskMode turn_mask_mode() {
  const auto value = tool_history_prune_detail::env_text("HADREL_TURN_BOUNDARY_MASK");
  if (value == "shadow") return TurnMaskMode::shadow;
  if (value == "on") return TurnMaskMode::on;
  if (value == "archived") return TurnMaskMode::archived;
  return TurnMaskMode::off;
}

agent_core::ReclaimMode reclaim_mode() {
  const auto value = tool_history_prune_detail::env_text("HADREL_TOOL_HISTORY_RECLAIM");
  if (value == "shadow") return agent_core::ReclaimMode::shadow;
  if (value == "on") return agent_core::ReclaimMode::on;
  return agent_core::ReclaimMode::off;
}

void load_prune_freeze(CompactionState& state) {
  if (state.freeze_loaded) return;
  state.freeze_loaded = true;
  if (state.data_root.empty() || state.session_id.empty()) return;
  auto ledger = agent_core::read_prune_freeze_ledger(state.data_root, state.session_id);
  state.freeze.replacements = std::move(ledger.replacements);
  state.freeze.identities = std::move(ledger.identities);
  state.freeze.updated_at = ledger.updated_at;
  state.freeze.archive_root = agent_core::ArchiveRoot{state.data_root, state.session_id};
}

void persist_prune_freeze(CompactionState& state, PruneFreezeState next) {
  const bool same = next.replacements == state.freeze.replacements && next.identities == state.freeze.identities;
  if (!state.freeze.dirty && same) {
    next.updated_at = state.freeze.updated_at;
    next.dirty = false;
    state.freeze = std::move(next);
    return;
  }
  next.updated_at = static_cast<std::uint64_t>(std::max<std::int64_t>(util::now_unix_ms(), 0));
  next.dirty = true;
  if (!state.data_root.empty() && !state.session_id.empty() &&
      agent_core::write_prune_freeze_ledger(state.data_root, state.session_id, next.replacements, next.identities,
                                            next.updated_at)) {
    next.dirty = false;
  }
  state.freeze = std::move(next);
}

PruneResult tool_history_prune(CompactionState& state, std::vector<repos::MessageRecord>& history,
                               const std::array<std::string_view, 3>& request_texts) {
  namespace d = tool_history_prune_detail;
  load_prune_freeze(state);
  d::turn_boundary_phase();

  const std::vector<repos::MessageRecord>& h = history;
  PruneFreezeState working = state.freeze;
  std::uint64_t base = 0;
  for (std::size_t i = 0; i < request_texts.size(); ++i) {
    base = d::sat_add(base, state.text_estimates.estimate(i, request_texts[i]));
  }
  std::vector<std::uint64_t> estimates = state.token_memo.estimate(h);
  const std::uint64_t raw_total = d::sat_add(base, d::sum(estimates));
  const double factor = std::isfinite(state.calibration) && state.calibration > 0 ? state.calibration : 1.0;
  const std::uint64_t budget = state.history_budget;
  const bool freeze_on = agent_core::prune_freeze_enabled();

  // Unset while the history stays as it is, so that an untouched history is not copied every turn.
  std::optional<std::vector<repos::MessageRecord>> final_history;
  PruneFreezeState next = working;
  std::uint64_t reclaimed = 0;  // results truncated or replaced
  std::uint64_t candidates = 0;
  std::uint64_t candidate_tokens = 0;
  agent_core::ReclaimMode mode = agent_core::ReclaimMode::off;

  if (state.switches.reclaim && budget != 0) {
    mode = reclaim_mode();
    const double ratio = static_cast<double>(d::scaled(factor, raw_total)) / static_cast<double>(budget);
    const std::uint8_t level = ratio >= 0.9 ? 2 : (ratio >= 0.65 ? 1 : 0);
    if (!freeze_on) {
      // Without pressure the pass hands the history back as it is: nothing to copy.
      if (level != 0) {
        auto reclaim = agent_core::reclaim_tool_history(h, level, mode);
        reclaimed = reclaim.truncated + reclaim.replaced;
        candidates = reclaim.candidates;
        candidate_tokens = reclaim.candidate_tokens;
        final_history = std::move(reclaim.messages);
      }
    } else {
      // Frozen replacements that still match their result and archive come back first.
      const auto names = agent_core::tool_call_names(h);
      next.replacements.clear();
      next.identities.clear();
      for (const auto& message : h) {
        if (!message.tool_call_id) continue;
        const std::string& call_id = *message.tool_call_id;
        auto stored = working.replacements.find(call_id);
        if (stored == working.replacements.end()) continue;
        if (!d::frozen_entry_holds(working, message, call_id, d::tool_name_of(names, call_id))) continue;
        next.replacements[call_id] = stored->second;
        next.identities[call_id] = working.identities.at(call_id);
      }
      // Without pressure or frozen replacements the history would come back as it is.
      if (level != 0 || !next.replacements.empty()) {
        std::vector<repos::MessageRecord> c = h;
        for (auto& message : c) {
          if (!message.tool_call_id) continue;
          if (auto it = next.replacements.find(*message.tool_call_id); it != next.replacements.end()) message.content = it->second;
        }
        // Without pressure the pass returns its input unchanged and finds nothing.
        auto reclaim = level == 0 ? agent_core::ReclaimResult{} : agent_core::reclaim_tool_history(c, level, mode);
        reclaimed = reclaim.truncated + reclaim.replaced;
        candidates = reclaim.candidates;
        candidate_tokens = reclaim.candidate_tokens;
        std::vector<repos::MessageRecord> n = std::move(reclaim.messages);

        std::vector<d::Candidate> found;
        std::uint64_t total_saving = 0;
        for (std::size_t i = 0; i < std::min(c.size(), n.size()); ++i) {
          if (c[i].content == n[i].content || !c[i].tool_call_id || next.replacements.contains(*c[i].tool_call_id)) continue;
          const std::uint64_t before = agent_core::estimate_text_tokens(c[i].content);
          const std::uint64_t after = agent_core::estimate_text_tokens(n[i].content);
          const std::uint64_t saving = before > after ? before - after : 0;
          found.push_back({*c[i].tool_call_id, i, saving});
          total_saving = d::sat_add(total_saving, saving);
        }
        if (total_saving > d::kFreezeMinimumSaving) {
          for (const auto& candidate : found) {
            const auto& original = h[candidate.position];
            const auto outcome = agent_core::verify_output_archive(original.content, working.archive_root);
            if (outcome.kind == agent_core::ArchiveVerification::Kind::unverifiable) {
              n[candidate.position].content = original.content;
              continue;
            }
            agent_core::PruneFreezeIdentity identity;
            identity.source_sha256 = util::sha256_hex(original.content);
            identity.archive_sha256 = outcome.archive_sha256;
            if (outcome.kind == agent_core::ArchiveVerification::Kind::verified) identity.original_bytes = outcome.size;
            identity.tool_name = d::tool_name_of(names, candidate.call_id);
            identity.tool_is_error = original.tool_is_error;
            identity.message_id = original.id;
            next.replacements[candidate.call_id] = n[candidate.position].content;
            next.identities[candidate.call_id] = std::move(identity);
          }
          final_history = std::move(n);
        } else {
          final_history = std::move(c);
        }
      }
    }
  }

  if (candidates > 0) {
    util::write_stderr_line(fmt::format("[context-reclaim] mode={} candidates={} estimated_tokens={}",
                                        agent_core::projection_mode_name(mode), candidates, candidate_tokens));
  }

  bool changed = final_history && (reclaimed > 0 || final_history->size() != h.size());
  for (std::size_t i = 0; final_history && !changed && i < final_history->size(); ++i) {
    changed = (*final_history)[i].content != h[i].content;
  }
  if (changed) estimates = state.token_memo.estimate(*final_history);
  const std::uint64_t message_sum = d::sum(estimates);

  PruneResult result;
  result.total = d::scaled(factor, d::sat_add(base, message_sum));
  result.forced = state.forced && state.baseline_generation.has_value();
  if (state.forced) {
    result.verdict = PressureVerdict::hard;
  } else if (budget != 0) {
    const double ratio = static_cast<double>(result.total) / static_cast<double>(budget);
    if (ratio >= state.hard_ratio) {
      const std::uint64_t margin =
          std::max<std::uint64_t>(static_cast<std::uint64_t>(std::llround(d::kHardMarginShare * static_cast<double>(budget))),
                                  d::kHardMarginFloor);
      if (state.baseline_estimate == 0 || message_sum > d::sat_add(state.baseline_estimate, margin)) {
        result.verdict = PressureVerdict::hard;
      }
    } else if (ratio >= state.soft_ratio) {
      result.verdict = PressureVerdict::soft;
    }
  }

  if (freeze_on) persist_prune_freeze(state, std::move(next));
  state.forced = false;
  if (final_history) history = std::move(*final_history);
  for (std::size_t i = 0; i < std::min(history.size(), estimates.size()); ++i) {
    state.estimate_cache[history[i].id] = estimates[i];
  }
  state.estimates = estimates;
  state.history_total = message_sum;
  result.estimates = std::move(estimates);
  return result;
}

}  // namespace hadrel::app::agent_compaction
