#include <hadrel_lib/agent/interaction_notify.hpp>

#include <hadrel_agent_runtime/approval.hpp>
#include <hadrel_core/core_state.hpp>
#include <hadrel_db/db_bridge.hpp>
#include <hadrel_util/log.hpp>

#include <fmt/format.h>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_run {
namespace interaction_notify_detail {

class SilentNotifier final : public InteractionNotifier {
 public:
  boost::asio::awaitable<void> notify_question(std::string, std::string, std::vector<std::string>) override {
    co_return;
  }
  boost::asio::awaitable<void> notify_approval(std::string, std::string, std::string, std::string) override {
    co_return;
  }
};

class ChannelNotifier final : public InteractionNotifier {
 public:
  ChannelNotifier(std::shared_ptr<core::CoreState> core, std::shared_ptr<ChannelOutboundSender> outbound)
      : core_(std::move(core)), outbound_(std::move(outbound)) {}

  boost::asio::awaitable<void> notify_question(std::string session_id, std::string question,
                                               std::vector<std::string> options) override {
    auto sending = send_notice(std::move(session_id), question_notice_text(question, options));
    co_await std::move(sending);
  }
  boost::asio::awaitable<void> notify_approval(std::string session_id, std::string request_text, std::string operation,
                                               std::string description) override {
    std::string text = approval_notice_text(session_id, request_text, operation, description);
    auto sending = send_notice(std::move(session_id), std::move(text));
    co_await std::move(sending);
  }

 private:
  boost::asio::awaitable<void> send_notice(std::string session_id, std::string text) {
    auto session = db::run_db_call([&] { return core::core_get_session(*core_, session_id); });
    if (!session || !*session) co_return;
    const auto& record = **session;
    if (!record.channel_connector_id || !record.channel_external_id || !record.channel_account_id ||
        record.channel_account_id->empty()) {
      co_return;
    }
    if (!outbound_) {
      util::logger("tolvane::im::outbound")
          ->debug("interaction notice not sent: the IM channel supervisor is not available in this build");
      co_return;
    }
    auto sending = outbound_->send_text(*record.channel_connector_id, *record.channel_account_id,
                                        *record.channel_external_id, std::move(text));
    (void)co_await std::move(sending);
  }

  std::shared_ptr<core::CoreState> core_;
  std::shared_ptr<ChannelOutboundSender> outbound_;
};

}  // namespace interaction_notify_detail

using namespace interaction_notify_detail;

std::string question_notice_text(std::string_view question, const std::vector<std::string>& options) {
  std::string text = fmt::format("【需要你的回答】\n{}\n", question);
  if (!options.empty()) {
    text += "\n可选：\n";
    for (std::size_t i = 0; i < options.size(); ++i) text += fmt::format("{}. {}\n", i + 1, options[i]);
    text += "\n请直接回复选项原文或自由作答。";
  } else {
    text += "\n请直接回复你的答案。";
  }
  return text;
}

std::string approval_notice_text(std::string_view session_id, std::string_view request_text,
                                 std::string_view operation, std::string_view description) {
  agent_runtime::ApprovalRequest request;
  request.request_id = std::string(request_text);
  request.session_id = std::string(session_id);
  request.tool = std::string(operation);
  request.description = std::string(description);
  request.permission_scope = std::string(operation);
  request.approval_persistable = true;
  return agent_runtime::format_im_approval_card(request);
}

std::shared_ptr<InteractionNotifier> make_interaction_notifier(std::shared_ptr<core::CoreState> core,
                                                               types::RunSource source,
                                                               std::shared_ptr<ChannelOutboundSender> outbound) {
  if (source == types::RunSource::channel) {
    return std::make_shared<ChannelNotifier>(std::move(core), std::move(outbound));
  }
  return std::make_shared<SilentNotifier>();
}

}  // namespace hadrel::app::agent_run
#pragma GCC diagnostic pop
