// The quick-answer branch of a run: the switch-offs, the answer strategy
// decision and its budgets, and the light run that answers with one light
// system prompt, the recent history and at most four light tools, handing
// the same run to the full loop when it needs more. The event forwarder hides
// the routing tool `request_answer` from the shell.
#pragma once

#include <hadrel_agent_core/model/model_client.hpp>
#include <hadrel_agent_core/model/model_selection.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_lib/agent/quick_answer/answer_strategy.hpp>
#include <hadrel_lib/agent/quick_answer/light_texts.hpp>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace hadrel::app::agent_run {
struct RunParams;
}

namespace hadrel::app::quick_answer {

inline constexpr std::uint32_t kLightToolCallLimit = 4;
inline constexpr std::string_view kLightAnswerSaveFailed = "保存轻量回答失败";
inline constexpr std::string_view kCatalogStaleMessage = "轻量工具目录代次已失配";
inline constexpr std::string_view kDecisionPartitionMissing = "轻量决策的可信提示分区缺失";

// What the branch hands back to loop setup.
struct QuickAnswerOutcome {
  enum class Kind { continue_full, finished, queued_input, cancelled, failed, incomplete };
  Kind kind = Kind::continue_full;
  std::string code;
  std::string message;
};

// The run's sink without the tool events of `request_answer`. Safe for concurrent use.
class QuickAnswerEventForwarder final : public agent_runtime::RunEventSink {
 public:
  explicit QuickAnswerEventForwarder(std::shared_ptr<agent_runtime::RunEventSink> sink) : sink_(std::move(sink)) {}
  void hide_call(std::string call_id);
  void emit(agent_runtime::RunEvent event) override;
  void emit_at(agent_runtime::RunEvent event, std::uint64_t, std::uint64_t) override;  // the numbers are not passed on
  void emit_journaled(const agent_runtime::JournaledRunEvent& entry) override;

 private:
  bool hidden(const agent_runtime::RunEvent& event);
  std::shared_ptr<agent_runtime::RunEventSink> sink_;
  std::mutex mutex_;
  std::set<std::string> hidden_calls_;
};

struct LightToolResult {
  std::string text;
  bool is_error = false;
};

// Runs web_search and web_fetch for the light path. Safe for concurrent use.
class LightToolPort {
 public:
  virtual ~LightToolPort() = default;
  virtual boost::asio::awaitable<LightToolResult> execute(std::string name, nlohmann::json arguments,
                                                          util::CancellationToken cancel) = 0;
};

struct QuickAnswerServices {
  QuickAnswerSwitches switches = QuickAnswerSwitches::from_environment();
  std::shared_ptr<agent_core::LlmModelClient> model_client;
  std::shared_ptr<LightToolPort> tools;  // none: the web tools are not available in this build
  std::function<std::string()> today;    // "%Y-%m-%d"; none: the local date
};

struct QuickAnswerRequest {
  std::shared_ptr<const agent_run::RunParams> run;
  agent_core::ModelSelection selection;
  std::optional<std::string> trusted_constraints;
  std::optional<std::string> knowledge_scope_note;
};

// The branch: continue with the full loop, or the light run's ending.
boost::asio::awaitable<QuickAnswerOutcome> run_quick_answer(QuickAnswerRequest request,
                                                            std::shared_ptr<QuickAnswerServices> services);

}  // namespace hadrel::app::quick_answer
