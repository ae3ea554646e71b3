#include <hadrel_lib/agent/delivery/delivery_candidates.hpp>

#include <set>

#include <hadrel_core/core_state.hpp>
#include <hadrel_lib/agent/run/run_store.hpp>
#include <hadrel_lib/tools/fs/file_tool_common.hpp>
#include <hadrel_tools_core/arg_checks/tool_paths.hpp>
#include <hadrel_tools_core/types/delivery_candidates.hpp>
#include <hadrel_types/artifact_class.hpp>
#include <hadrel_util/log.hpp>

// g++ 12 reports the coroutine frame's class-specific new/delete pair as a mismatch; it is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_delivery {
namespace delivery_candidates_detail {

using Sampled = std::expected<std::vector<tools_core::SampledCandidate>, std::string>;

// Enters a sampled file into the candidate table as a primary deliverable; a path already there is kept once.
void register_in_table(tools_core::DeliveryCandidateRegistry& ledger, const tools_core::SampledCandidate& record) {
  const std::string key = types::normalize_artifact_path(record.path);
  const bool known = ledger.with_ledger([&key](tools_core::DeliveryLedger&, auto& candidates) {
    for (auto& candidate : candidates) {
      if (types::normalize_artifact_path(candidate.path) != key) continue;
      candidate.area = "primary";
      return true;
    }
    return false;
  });
  if (!known) ledger.add(tools_core::DeliveryCandidate{record.kind, record.title, record.path, "primary"});
}

struct FlushJob {
  ArtifactStoreTarget target;
  std::shared_ptr<agent_runtime::RunEventSink> sink;
  std::shared_ptr<RunDeliveryState> state;
  std::shared_ptr<tools_core::DeliveryCandidateRegistry> ledger;
  bool operator()(db::DbConnection& conn) const {
    flush_pending_artifacts(conn, target, sink.get(), state->pending_artifacts, ledger.get());
    return true;
  }
};

}  // namespace delivery_candidates_detail

agent_loop::LoopFailure delivery_unverified(std::string_view prefix, std::string_view text) {
  return agent_loop::LoopFailure::coded(std::string(kDeliveryUnverified), std::string(prefix) + std::string(text));
}

std::expected<DeliveryCandidateState, agent_loop::LoopFailure> read_delivery_candidates(
    tools_core::DeliveryCandidateRegistry* ledger) {
  DeliveryCandidateState out;
  if (!ledger) {
    out.up_to_date = true;
    return out;
  }
  ledger->with_ledger([&out](const tools_core::DeliveryLedger& l, const auto& candidates) {
    out.candidates = candidates;
    out.version = l.version;
    out.up_to_date = l.up_to_date();
  });
  return out;
}

boost::asio::awaitable<std::expected<std::vector<tools_core::SampledCandidate>, std::string>> sample_delivery_candidates(
    const DeliveryRun& run, std::vector<std::string> paths) {
  using namespace delivery_candidates_detail;
  std::vector<tools_core::SampledCandidate> accepted;
  if (!run.ledger) co_return accepted;
  tools_core::CandidateSampler sampler =
      run.ledger->with_ledger([](const tools_core::DeliveryLedger& l, const auto&) { return l.sampler; });
  if (!sampler || paths.empty()) co_return accepted;

  for (auto& path : paths) path = expand_path_placeholders(std::move(path), run.roots);
  std::set<std::string> known;
  std::set<std::uint8_t> required;
  run.ledger->with_ledger([&](const tools_core::DeliveryLedger& l, const auto& candidates) {
    for (const auto& candidate : candidates) known.insert(types::normalize_artifact_path(candidate.path));
    required = l.required_kinds;
  });

  std::move_only_function<Sampled()> job = [sampler = std::move(sampler), paths = std::move(paths), known] {
    return sampler(paths, known);
  };
  auto sampling = tools_fs::run_blocking(std::move(job));
  std::expected<Sampled, std::string> sampled = co_await std::move(sampling);
  if (!sampled) co_return std::unexpected(std::string(kSamplerUnavailable) + sampled.error());
  if (!*sampled) co_return std::unexpected(std::string(kSamplingFailed) + sampled->error());

  for (auto& record : **sampled) {
    const auto kind = agent_loop::delivery_kind_of(record.path);
    if (!kind || !required.contains(static_cast<std::uint8_t>(*kind))) continue;
    auto allowed = tools_core::resolve_tool_path(run.context, record.path, tools_core::ToolPathMode::write);
    if (!allowed) {
      util::logger("hadrel_lib::agent::run::tool_exec")
          ->debug("跳过沙箱拒绝的交付候选 {}：{}", record.path, allowed.error());
      continue;
    }
    record.path = *allowed;
    register_in_table(*run.ledger, record);
    if (run.state && run.state->registered_paths.add(record.path)) {
      run.ledger->with_ledger([k = static_cast<std::uint8_t>(*kind)](tools_core::DeliveryLedger& l, const auto&) {
        l.delivered_kinds.insert(k);
      });
    }
    accepted.push_back(std::move(record));
  }
  co_return accepted;
}

boost::asio::awaitable<void> flush_pending(const DeliveryRun& run) {
  if (!run.store || !run.state || run.target.snapshot_root.empty()) co_return;
  auto flushing = agent_run::run_store_job(
      run.store, delivery_candidates_detail::FlushJob{run.target, run.sink, run.state, run.ledger});
  co_await std::move(flushing);
}

boost::asio::awaitable<void> adopt_sampled_candidates(const DeliveryRun& run,
                                                     std::vector<tools_core::SampledCandidate> records) {
  if (records.empty() || !run.state) co_return;
  run.state->candidates_registered = true;
  for (const auto& record : records) run.state->delivered_paths.add(record.path);
  run.state->pending_artifacts.append(records);
  auto flushing = flush_pending(run);
  co_await std::move(flushing);
}

boost::asio::awaitable<std::expected<std::size_t, agent_loop::LoopFailure>> register_delivery_candidates(
    const DeliveryRun& run, std::string extra_path) {
  using namespace delivery_candidates_detail;
  std::vector<std::string> paths = run.state ? run.state->candidate_paths.paths() : std::vector<std::string>{};
  if (!extra_path.empty()) paths.push_back(std::move(extra_path));
  auto sampling = sample_delivery_candidates(run, std::move(paths));
  auto sampled = co_await std::move(sampling);
  if (!sampled) co_return std::unexpected(delivery_unverified(kRegistrationFailed, sampled.error()));
  const std::size_t n = sampled->size();
  {
    auto adopting = adopt_sampled_candidates(run, std::move(*sampled));
    co_await std::move(adopting);
  }
  if (run.ledger) {
    run.ledger->with_ledger([](tools_core::DeliveryLedger& l, const auto&) {
      l.registered_version = l.version;
      if (l.turn_registrations < UINT32_MAX) ++l.turn_registrations;
    });
  }
  co_return n;
}

}  // namespace hadrel::app::agent_delivery
#pragma GCC diagnostic pop
