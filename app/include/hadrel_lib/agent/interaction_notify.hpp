// Notices that a waiting run writes into the IM chat its session is bound
// to: a question to answer or an approval to give from the phone. Runs from
// an IM channel get the channel notifier; every other run one that does
// nothing. Notices are best effort: nothing is retried, no error is returned.
#pragma once

#include <hadrel_types/shared_enums.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::core {
struct CoreState;
}

namespace hadrel::app::agent_run {

// The IM channel supervisor's outbound send to a bound chat.
class ChannelOutboundSender {
 public:
  virtual ~ChannelOutboundSender() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string connector_id,
                                                                             std::string account_id,
                                                                             std::string external_id,
                                                                             std::string text) = 0;
};

class InteractionNotifier {
 public:
  virtual ~InteractionNotifier() = default;
  virtual boost::asio::awaitable<void> notify_question(std::string session_id, std::string question,
                                                       std::vector<std::string> options) = 0;
  virtual boost::asio::awaitable<void> notify_approval(std::string session_id, std::string request_text,
                                                       std::string operation, std::string description) = 0;
};

// The texts of the two notices.
std::string question_notice_text(std::string_view question, const std::vector<std::string>& options);
std::string approval_notice_text(std::string_view session_id, std::string_view request_text,
                                 std::string_view operation, std::string_view description);

// The channel notifier for a run from an IM channel, else one that does nothing.
// Without an outbound sender (a build without the channel supervisor) nothing is sent.
std::shared_ptr<InteractionNotifier> make_interaction_notifier(std::shared_ptr<core::CoreState> core,
                                                               types::RunSource source,
                                                               std::shared_ptr<ChannelOutboundSender> outbound);

}  // namespace hadrel::app::agent_run
