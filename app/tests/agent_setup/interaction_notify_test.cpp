#include <hadrel_lib/agent/interaction_notify.hpp>

#include <hadrel_repos/sessions.hpp>

#include <gtest/gtest.h>

#include "run_setup_fixture.hpp"

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_run {
namespace {

TEST(InteractionNoticeText, QuestionWithAndWithoutOptions) {
  EXPECT_EQ(question_notice_text("Q?", {"A", "B"}),
            "【需要你的回答】\nQ?\n\n可选：\n1. A\n2. B\n\n请直接回复选项原文或自由作答。");
  EXPECT_EQ(question_notice_text("Q?", {}), "【需要你的回答】\nQ?\n\n请直接回复你的答案。");
}

TEST(InteractionNoticeText, ApprovalOffersBothSessionLines) {
  const std::string text = approval_notice_text("s", "req", "shell", "  ");
  EXPECT_EQ(text,
            "【需要你确认】\n操作：shell\n说明：（无详细说明）\n\n请直接在当前聊天回复：\n· 「允许」— 仅本次\n"
            "· 「仅在此次会话允许」— 本会话内不再询问\n· 「始终允许」— 跨会话记住此类操作\n· 「拒绝」— 取消\n\n"
            "手机回复后会继续原任务，无需回电脑点击；约 10 分钟内有效。");
}

class Outbound final : public ChannelOutboundSender {
 public:
  boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string connector, std::string account,
                                                                     std::string external, std::string text) override {
    sent.push_back(connector + "|" + account + "|" + external + "|" + text);
    co_return std::expected<void, std::string>{};
  }
  std::vector<std::string> sent;
};

class InteractionNotifierTest : public run_setup_fixture::RunSetupStore {};

TEST_F(InteractionNotifierTest, OnlyABoundChannelSessionOfAChannelRunHearsIt) {
  auto outbound = std::make_shared<Outbound>();
  auto local = make_interaction_notifier(core_, types::RunSource::local, outbound);
  runtime_->block_on(local->notify_question(session_, "Q", {}));
  auto channel = make_interaction_notifier(core_, types::RunSource::channel, outbound);
  runtime_->block_on(channel->notify_question(session_, "Q", {}));  // no binding
  EXPECT_TRUE(outbound->sent.empty());

  exec("UPDATE sessions SET channel_connector_id = 'c', channel_account_id = '', channel_external_id = 'x' WHERE id = '" +
       session_ + "'");
  runtime_->block_on(channel->notify_question(session_, "Q", {}));
  EXPECT_TRUE(outbound->sent.empty());

  exec("UPDATE sessions SET channel_account_id = 'acc' WHERE id = '" + session_ + "'");
  runtime_->block_on(channel->notify_approval(session_, "req", "shell", "run ls"));
  ASSERT_EQ(outbound->sent.size(), 1u);
  EXPECT_TRUE(outbound->sent[0].starts_with("c|acc|x|【需要你确认】\n操作：shell\n说明：run ls"));
}

}  // namespace
}  // namespace hadrel::app::agent_run
#pragma GCC diagnostic pop
