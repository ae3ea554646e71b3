#include <hadrel_agent_runtime/approval.hpp>

#include <gtest/gtest.h>

#include <hadrel_agent_runtime/question_registry.hpp>

namespace hadrel::agent_runtime {
namespace approval_test {

ApprovalRequest request(std::string id, std::string session = "s1") {
  ApprovalRequest r;
  r.request_id = std::move(id);
  r.session_id = std::move(session);
  r.run_id = "r1";
  r.tool = "shell";
  r.description = " run the build ";
  r.permission_scope = "command";
  r.approval_persistable = true;
  return r;
}

TEST(ApprovalCard, OffersOnlyTheScopesTheRequestAllows) {
  auto full = request("q");
  EXPECT_EQ(format_im_approval_card(full),
            "【需要你确认】\n操作：shell\n说明：run the build\n\n请直接在当前聊天回复：\n· 「允许」— 仅本次\n"
            "· 「仅在此次会话允许」— 本会话内不再询问\n· 「始终允许」— 跨会话记住此类操作\n"
            "· 「拒绝」— 取消\n\n手机回复后会继续原任务，无需回电脑点击；约 10 分钟内有效。");

  auto risky = request("q");
  risky.risk_tier = 3;
  const std::string risky_card = format_im_approval_card(risky);
  EXPECT_NE(risky_card.find("仅在此次会话允许"), std::string::npos);
  EXPECT_EQ(risky_card.find("始终允许"), std::string::npos);

  auto once_only = request("q");
  once_only.approval_persistable = false;
  once_only.description = "  ";
  EXPECT_EQ(format_im_approval_card(once_only),
            "【需要你确认】\n操作：shell\n说明：（无详细说明）\n\n请直接在当前聊天回复：\n· 「允许」— 仅本次\n"
            "· 「拒绝」— 取消\n\n手机回复后会继续原任务，无需回电脑点击；约 10 分钟内有效。");

  auto delivery = request("q");
  delivery.tool = "queue_channel_delivery";
  EXPECT_NE(format_im_approval_card(delivery).find("操作：发送文件到当前聊天\n说明：把你刚指定的电脑文件"),
            std::string::npos);
}

TEST(ApprovalReply, ParsesTheDecisionWords) {
  using W = ApprovalReplyWord;
  struct Case {
    const char* reply;
    std::optional<W> word;
  };
  const std::vector<Case> cases = {
      {"好的！", W::once},          {"好的", W::once},           {"好的？", std::nullopt},
      {"/ALWAYS", W::always},       {"OK", W::once},             {"Always   Allow", W::always},
      {"/ok", std::nullopt},        {"拒绝。", W::deny},          {"“允许”", W::once},
      {"  session ", W::session},   {"仅在此次会话允许", W::session}, {"go ahead", W::once},
      {"n", W::deny},               {"allow?", std::nullopt},    {"yes\nplease", std::nullopt},
      {"please go ahead and do the whole thing", std::nullopt},  {"maybe", std::nullopt},
      {"O\u212A", W::once},  // the Kelvin sign lower-cases to k
  };
  for (const auto& c : cases) EXPECT_EQ(parse_approval_reply(c.reply), c.word) << c.reply;
}

TEST(ApprovalReply, TheScopeOfAnAllowingReplyFollowsTheRequest) {
  auto r = request("q");
  EXPECT_EQ(approval_decision_from_reply(r, ApprovalReplyWord::always), (ApprovalDecision{true, true, false}));
  EXPECT_EQ(approval_decision_from_reply(r, ApprovalReplyWord::session), (ApprovalDecision{true, false, true}));
  EXPECT_EQ(approval_decision_from_reply(r, ApprovalReplyWord::once), (ApprovalDecision{true, false, false}));
  EXPECT_EQ(approval_decision_from_reply(r, ApprovalReplyWord::deny), ApprovalDecision{});
  r.risk_tier = 3;
  EXPECT_EQ(approval_decision_from_reply(r, ApprovalReplyWord::always), (ApprovalDecision{true, false, true}));
  r.risk_tier.reset();
  r.kind = "delete";
  EXPECT_EQ(approval_decision_from_reply(r, ApprovalReplyWord::always), (ApprovalDecision{true, false, true}));
  r.approval_persistable = false;
  EXPECT_EQ(approval_decision_from_reply(r, ApprovalReplyWord::always), (ApprovalDecision{true, false, false}));

  auto shell = request("q");
  EXPECT_EQ(approval_remember_scope(shell, true, false), RememberScope::always);
  EXPECT_EQ(approval_remember_scope(shell, false, true), RememberScope::session);
  EXPECT_EQ(approval_remember_scope(shell, false, false), RememberScope::none);
  shell.kind = "delete";
  EXPECT_EQ(approval_remember_scope(shell, true, false), RememberScope::session);
  shell.approval_persistable = false;
  EXPECT_EQ(approval_remember_scope(shell, true, true), RememberScope::none);
}

TEST(ApprovalFromShell, IsAnsweredExactlyOnce) {
  auto handle = register_pending_approval(request("shell-1"), util::CancellationToken());
  std::vector<std::pair<RememberScope, bool>> stored;
  auto remember = [&](const ApprovalRequest&, RememberScope scope, bool approved) -> std::expected<void, RuntimeError> {
    stored.emplace_back(scope, approved);
    return {};
  };
  auto first = resolve_pending_approval("shell-1", {true, true, false}, remember);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_EQ(handle.receiver.try_take(), (ApprovalDecision{true, true, false}));
  EXPECT_EQ(stored, (std::vector<std::pair<RememberScope, bool>>{{RememberScope::always, true}}));

  auto second = resolve_pending_approval("shell-1", {false, false, false}, remember);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_FALSE(handle.receiver.try_take());
}

TEST(ApprovalFromShell, AWithdrawnOrUnstorableApprovalIsNotResolved) {
  util::CancellationToken cancel;
  auto cancelled = register_pending_approval(request("shell-2"), cancel);
  cancel.cancel();
  auto withdrawn = resolve_pending_approval("shell-2", {true, false, false}, nullptr);
  ASSERT_TRUE(withdrawn);
  EXPECT_FALSE(*withdrawn);
  EXPECT_EQ(cancelled.receiver.try_take(), (ApprovalDecision{false, false, false, false, true}));

  auto failing = register_pending_approval(request("shell-3"), util::CancellationToken());
  auto refused = resolve_pending_approval("shell-3", {true, true, false},
                                          [](const ApprovalRequest&, RememberScope, bool) {
                                            return std::expected<void, RuntimeError>(
                                                std::unexpect, RuntimeError{"DB", "disk full"});
                                          });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "disk full");
  EXPECT_EQ(failing.receiver.try_take(), ApprovalDecision{});

  // The waiting call went away: nothing is resolved.
  { auto gone = register_pending_approval(request("shell-4"), util::CancellationToken()); }
  auto nobody = resolve_pending_approval("shell-4", {true, false, false}, nullptr);
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(*nobody);
}

TEST(ApprovalFromReply, ResolvesTheSessionsLatestOpenApproval) {
  auto older = register_pending_approval(request("im-1", "s-im"), util::CancellationToken());
  auto latest = register_pending_approval(request("im-2", "s-im"), util::CancellationToken());

  EXPECT_TRUE(std::holds_alternative<ApprovalStillPending>(resolve_approval_from_reply("s-im", "嗯？")));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      resolve_approval_from_reply("s-im", "this is just a normal message to the agent")));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(resolve_approval_from_reply("s-other", "好的")));

  auto resolved = resolve_approval_from_reply("s-im", "始终允许");
  ASSERT_TRUE(std::holds_alternative<ResolvedApproval>(resolved));
  EXPECT_EQ(std::get<ResolvedApproval>(resolved).request.request_id, "im-2");
  EXPECT_EQ(latest.receiver.try_take(), (ApprovalDecision{true, true, false}));
  EXPECT_FALSE(older.receiver.try_take());

  // The older one is the latest now.
  auto denied = resolve_approval_from_reply("s-im", "拒绝");
  ASSERT_TRUE(std::holds_alternative<ResolvedApproval>(denied));
  EXPECT_EQ(older.receiver.try_take(), ApprovalDecision{});
  EXPECT_TRUE(std::holds_alternative<std::monostate>(resolve_approval_from_reply("s-im", "好的")));
}

TEST(InteractionState, ProjectsOpenApprovalsAndQuestions) {
  auto r = request("state-1", "s-state");
  r.metadata = R"({"path":"/tmp/x"})";
  r.risk_tier = 2;
  auto approval = register_pending_approval(r, util::CancellationToken());
  auto bad_meta = request("state-2", "s-state");
  bad_meta.metadata = "{not json";
  auto approval2 = register_pending_approval(bad_meta, util::CancellationToken());
  auto question = register_pending_question("state-q", "s-state");

  auto state = get_session_interaction_state("s-state");
  ASSERT_EQ(state["permissionRequests"].size(), 2u);
  EXPECT_EQ(state["permissionRequests"][0].dump(),
            R"({"approvalPersistable":true,"description":" run the build ","kind":null,"metadata":{"path":"/tmp/x"},"permissionScope":"command","requestId":"state-1","riskTier":2,"runId":"r1","sessionId":"s-state","tool":"shell","type":"permission_request"})");
  EXPECT_TRUE(state["permissionRequests"][1]["metadata"].is_null());
  EXPECT_EQ(state["questionRequestIds"], nlohmann::json::array({"state-q"}));
  EXPECT_EQ(state["questionRequests"], nlohmann::json::array());

  remove_pending_approval("state-1");
  remove_pending_approval("state-2");
  cancel_pending_question("state-q", "s-state");
  EXPECT_EQ(get_session_interaction_state("s-state").dump(),
            R"({"permissionRequests":[],"questionRequestIds":[],"questionRequests":[]})");
}

class OwnerOnly final : public ChannelOwnerVerifier {
 public:
  bool vouches_for_owner(std::string_view, const ImReplySender& sender) override { return sender.sender_id == "owner"; }
};

class ImRouting : public ::testing::Test {
 protected:
  void TearDown() override { set_channel_owner_verifier(nullptr); }
  const ImReplySender owner{"acct", "chat", "owner"};
  const ImReplySender stranger{"acct", "chat", "someone-else"};
};

TEST_F(ImRouting, IsNotAvailableWithoutTheChannelLayer) {
  auto routed = route_im_reply("s-route", owner, "好的");
  ASSERT_FALSE(routed);
  EXPECT_EQ(routed.error().code, "NOT_AVAILABLE_IN_BUILD");
}

TEST_F(ImRouting, OnlyTheChatOwnerCanAnswer) {
  set_channel_owner_verifier(std::make_shared<OwnerOnly>());
  auto approval = register_pending_approval(request("route-1", "s-route"), util::CancellationToken());
  auto foreign = route_im_reply("s-route", stranger, "好的");
  ASSERT_TRUE(foreign);
  EXPECT_TRUE(std::holds_alternative<ReplyNotAReply>(*foreign));
  EXPECT_FALSE(approval.receiver.try_take());

  auto answered = route_im_reply("s-route", owner, "好的");
  ASSERT_TRUE(answered);
  ASSERT_TRUE(std::holds_alternative<ResolvedApproval>(*answered));
  EXPECT_EQ(approval.receiver.try_take(), (ApprovalDecision{true, false, false}));
}

TEST_F(ImRouting, ARepliesGoesToTheQuestionOnlyWhileNoApprovalIsOpen) {
  set_channel_owner_verifier(std::make_shared<OwnerOnly>());
  auto question = register_pending_question("route-q", "s-mixed");
  auto approval = register_pending_approval(request("route-2", "s-mixed"), util::CancellationToken());
  EXPECT_FALSE(answer_latest_question_from_reply("s-mixed", "blue"));

  auto pending = route_im_reply("s-mixed", owner, "blue");
  ASSERT_TRUE(pending);
  EXPECT_TRUE(std::holds_alternative<ApprovalStillPending>(*pending));

  remove_pending_approval("route-2");
  auto to_question = route_im_reply("s-mixed", owner, "blue");
  ASSERT_TRUE(to_question);
  EXPECT_TRUE(std::holds_alternative<ReplyQuestionAnswered>(*to_question));
  EXPECT_EQ(question.receiver.try_take(), "blue");

  auto stray = route_im_reply("s-mixed", owner, "好的");
  ASSERT_TRUE(stray);
  EXPECT_TRUE(std::holds_alternative<ReplyNoPendingApproval>(*stray));
  auto chat = route_im_reply("s-mixed", owner, "hello there");
  ASSERT_TRUE(chat);
  EXPECT_TRUE(std::holds_alternative<ReplyNotAReply>(*chat));
}

TEST(ApprovalPaths, ReadsTheMetadataAndGrantsEachCandidate) {
  const std::optional<std::string> meta =
      R"({"targetKind":"directory","path":"/a","paths":["/b",""," "],"originalPath":"/c",)"
      R"("attachments":[{"path":"/d"},{"originalPath":"/e"}],"filePath":"/f"})";
  EXPECT_EQ(request_target_kind(meta), RequestTargetKind::directory);
  EXPECT_EQ(request_target_kind(R"({"targetKind":"file"})"), RequestTargetKind::file);
  EXPECT_EQ(request_target_kind(R"({"targetKind":"x"})"), RequestTargetKind::undetermined);
  EXPECT_EQ(request_target_kind(std::nullopt), RequestTargetKind::undetermined);
  EXPECT_EQ(collect_request_paths(meta), (std::vector<std::string>{"/a", "/f", "/b", "/c", "/d", "/e"}));
  EXPECT_TRUE(collect_request_paths("not json").empty());

  std::vector<std::tuple<std::string, std::string, bool>> grants;
  set_path_grant([&](std::string_view run, std::string_view path, bool is_dir) -> std::expected<std::string, std::string> {
    grants.emplace_back(run, path, is_dir);
    return std::string(path);
  });
  auto r = request("paths");
  r.metadata = R"({"targetKind":"file","path":"/x/y.txt"})";
  grant_approved_paths(r, false);
  EXPECT_TRUE(grants.empty());
  grant_approved_paths(r, true);
  EXPECT_EQ(grants, (std::vector<std::tuple<std::string, std::string, bool>>{{"r1", "/x/y.txt", false}}));
  set_path_grant(nullptr);
}

}  // namespace approval_test
}  // namespace hadrel::agent_runtime
