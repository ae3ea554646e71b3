#include <hadrel_lib/agent/delivery/command_deliveries.hpp>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include <hadrel_lib/agent/delivery/call_delivery_candidates.hpp>
#include <hadrel_lib/agent/delivery/delivery_services.hpp>
#include <hadrel_lib/agent/delivery/produced_files.hpp>
#include <hadrel_lib/agent/run/run_task_state.hpp>
#include <hadrel_util/log.hpp>

// g++ 12 reports the coroutine frame's class-specific new/delete pair as a mismatch; it is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_delivery {
namespace command_deliveries_detail {

bool separates_words(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';' || c == '&' || c == '|' || c == '<' ||
         c == '>' || c == '(' || c == ')' || c == ',';
}

// Shell-like words: quotes group, separators split; "--out=a.docx" gives "a.docx".
std::vector<std::string> command_words(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  auto flush = [&] {
    if (word.empty()) return;
    const std::size_t eq = word.rfind('=');
    words.push_back(eq == std::string::npos ? std::move(word) : word.substr(eq + 1));
    word.clear();
  };
  for (const char c : command) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word.push_back(c);
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (separates_words(c)) {
      flush();
    } else {
      word.push_back(c);
    }
  }
  flush();
  return words;
}

// What the sampling waits for, kept outside the coroutine frame.
struct CommandSampling {
  DeliveryRun run;
  std::vector<std::string> paths;
  std::expected<std::vector<tools_core::SampledCandidate>, std::string> sampled;
};

}  // namespace command_deliveries_detail

std::vector<std::string> command_named_files(std::string_view command) {
  std::vector<std::string> out;
  for (auto& word : command_deliveries_detail::command_words(command)) {
    if (!agent_loop::delivery_kind_of(word)) continue;
    if (std::find(out.begin(), out.end(), word) == out.end()) out.push_back(std::move(word));
  }
  return out;
}

boost::asio::awaitable<std::optional<agent_run::RunStop>> sample_command_deliveries(agent_run::RegularTaskState& state,
                                                                                   const nlohmann::json& arguments) {
  using namespace command_deliveries_detail;
  if (!state.delivery || !arguments.is_object()) co_return std::nullopt;
  const auto command = arguments.find("command");
  if (command == arguments.end() || !command->is_string()) co_return std::nullopt;
  auto w = std::make_unique<CommandSampling>();
  w->run = delivery_run_of(state);
  for (const auto& named : command_named_files(command->get_ref<const std::string&>())) {
    auto inside = workspace_delivery_path(w->run.context, named);
    if (!inside) {
      util::logger("hadrel_lib::agent::run::tool_exec")->debug("跳过命令交付候选 {}：{}", named, inside.error());
      continue;
    }
    w->paths.push_back(std::move(inside->absolute));
  }
  if (w->paths.empty()) co_return std::nullopt;
  {
    auto sampling = sample_delivery_candidates(w->run, std::move(w->paths));
    auto into = agent_loop::await_into(std::move(sampling), w->sampled);
    co_await std::move(into);
  }
  if (!w->sampled) {
    co_return agent_run::RunStop{std::string(kDeliveryUnverified), std::string(kUnsettledCandidates) + w->sampled.error(),
                                 "delivery_unverified", std::nullopt};
  }
  auto adopting = adopt_sampled_candidates(w->run, std::move(*w->sampled));
  co_await std::move(adopting);
  co_return std::nullopt;
}

}  // namespace hadrel::app::agent_delivery
#pragma GCC diagnostic pop
