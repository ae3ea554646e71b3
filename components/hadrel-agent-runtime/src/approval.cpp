#include <hadrel_agent_runtime/approval.hpp>

#include <array>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include <hadrel_agent_runtime/question_registry.hpp>
#include <hadrel_agent_runtime/session_request_index.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_runtime {
namespace approval_detail {

struct PendingApproval {
  ApprovalRequest request;
  util::CancellationToken cancel;
  ReplySender<ApprovalDecision> reply;
  std::uint64_t generation = 0;

  bool open() const { return !cancel.is_cancelled() && !reply.is_closed(); }
};

struct Registries {
  std::mutex pending_mutex;
  std::unordered_map<std::string, PendingApproval> pending;
  std::uint64_t next_generation = 1;  // GUARDED_BY(pending_mutex)
  std::mutex index_mutex;
  SessionRequestIndex index;
  std::mutex ports_mutex;
  std::shared_ptr<ChannelOwnerVerifier> owner_verifier;
  PathGrantFn path_grant;
};

Registries& registries() {
  static Registries instance;
  return instance;
}

std::optional<std::string> latest_approval_id(std::string_view session_id) {
  auto& r = registries();
  std::lock_guard guard(r.index_mutex);
  return latest_session_request(r.index, session_id);
}

void unindex(std::string_view session_id, std::string_view request_id) {
  auto& r = registries();
  std::lock_guard guard(r.index_mutex);
  unindex_session_request(r.index, session_id, request_id);
}

// Takes the entry out of the registry (and its id out of the session order).
std::optional<PendingApproval> take(std::string_view request_id) {
  auto& r = registries();
  std::optional<PendingApproval> taken;
  {
    std::lock_guard guard(r.pending_mutex);
    auto found = r.pending.find(std::string(request_id));
    if (found == r.pending.end()) return std::nullopt;
    taken.emplace(std::move(found->second));
    r.pending.erase(found);
  }
  unindex(taken->request.session_id, request_id);
  return taken;
}

ApprovalDecision withdrawn_decision() {
  ApprovalDecision d;
  d.withdrawn = true;
  return d;
}

// --- reply parsing ---

constexpr std::array<std::string_view, 12> kTrimmedPunctuation = {"。", "！", "!", "，", ",", "、",
                                                                   " ",  "\t", "\"", "'", "“", "”"};

std::string_view trim_runs(std::string_view text, std::string_view piece) {
  while (!piece.empty() && text.starts_with(piece)) text.remove_prefix(piece.size());
  while (!piece.empty() && text.ends_with(piece)) text.remove_suffix(piece.size());
  return text;
}

// Letters become lower case; only ASCII letters and the Kelvin sign can turn
// a reply into one of the decision words, so those are the ones mapped.
void append_lower(std::string& out, char32_t cp) {
  if (cp >= U'A' && cp <= U'Z') cp = cp - U'A' + U'a';
  if (cp == U'\u212A') cp = U'k';
  util::append_utf8(out, cp);
}

struct NormalisedReply {
  std::string text;
  std::size_t chars = 0;
};

NormalisedReply normalise_reply(std::string_view raw) {
  std::string_view text = util::trim_unicode(raw);
  for (auto piece : kTrimmedPunctuation) text = trim_runs(text, piece);
  NormalisedReply out;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = util::next_code_point(text, pos);
    if (util::is_unicode_white_space(cp)) {
      pending_space = !out.text.empty();
      continue;
    }
    if (pending_space) {
      out.text.push_back(' ');
      ++out.chars;
      pending_space = false;
    }
    append_lower(out.text, cp);
    ++out.chars;
  }
  return out;
}

struct VocabularyRow {
  ApprovalReplyWord word;
  std::vector<std::string_view> texts;
};

const std::vector<VocabularyRow>& reply_vocabulary() {
  static const std::vector<VocabularyRow> rows = {
      {ApprovalReplyWord::always,
       {"始终允许", "总是允许", "永久允许", "always", "always allow", "allow always", "always yes"}},
      {ApprovalReplyWord::session,
       {"仅在此次会话允许", "仅本会话允许", "本会话允许", "会话允许", "仅会话允许", "session allow", "allow session",
        "this session", "session only"}},
      {ApprovalReplyWord::deny,
       {"拒绝", "不允许", "不行", "取消", "不要", "否", "no", "n", "deny", "reject", "cancel", "stop"}},
      {ApprovalReplyWord::once,
       {"允许", "同意", "可以", "好的", "好", "行", "准", "执行", "继续", "ok", "okay", "yes", "y", "approve", "allow",
        "go", "go ahead", "lgtm", "do it"}},
  };
  return rows;
}

std::optional<ApprovalReplyWord> keyword_of(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  if (text == "allow" || text == "approve") return ApprovalReplyWord::once;
  if (text == "session" || text == "allow-session" || text == "session-allow") return ApprovalReplyWord::session;
  if (text == "always" || text == "allow-always" || text == "always-allow") return ApprovalReplyWord::always;
  if (text == "deny" || text == "reject") return ApprovalReplyWord::deny;
  return std::nullopt;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) util::next_code_point(text, pos);
  return count;
}

// --- path grants ---

std::optional<nlohmann::json> metadata_object(const std::optional<std::string>& metadata) {
  if (!metadata || util::is_blank(*metadata)) return std::nullopt;
  auto value = nlohmann::json::parse(*metadata, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

void push_text(std::vector<std::string>& out, const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found != object.end() && found->is_string() && !util::is_blank(found->get_ref<const std::string&>())) {
    out.push_back(found->get<std::string>());
  }
}

}  // namespace approval_detail

PendingApprovalHandle register_pending_approval(ApprovalRequest request, util::CancellationToken cancel) {
  auto& r = approval_detail::registries();
  auto [sender, receiver] = make_reply_cell<ApprovalDecision>();
  std::string request_id = request.request_id;
  const std::string session_id = request.session_id;
  std::optional<approval_detail::PendingApproval> replaced;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(r.pending_mutex);
    auto found = r.pending.find(request_id);
    if (found != r.pending.end()) {
      replaced.emplace(std::move(found->second));
      r.pending.erase(found);
    }
    generation = r.next_generation++;
    r.pending.emplace(request_id, approval_detail::PendingApproval{std::move(request), std::move(cancel),
                                                                   std::move(sender), generation});
  }
  if (replaced && replaced->request.session_id != session_id) {
    approval_detail::unindex(replaced->request.session_id, request_id);
  }
  {
    std::lock_guard guard(r.index_mutex);
    index_session_request(r.index, session_id, request_id);
  }
  // The replaced entry's sender goes with `replaced`: its waiter sees the channel close.
  return PendingApprovalHandle{std::move(request_id), std::move(receiver), generation};
}

void remove_pending_approval(std::string_view request_id) { (void)approval_detail::take(request_id); }

void remove_pending_approval_if(std::string_view request_id, std::uint64_t generation) {
  auto& r = approval_detail::registries();
  std::optional<approval_detail::PendingApproval> taken;
  {
    std::lock_guard guard(r.pending_mutex);
    auto found = r.pending.find(std::string(request_id));
    if (found == r.pending.end() || found->second.generation != generation) return;
    taken.emplace(std::move(found->second));
    r.pending.erase(found);
  }
  approval_detail::unindex(taken->request.session_id, request_id);
}

bool session_latest_approval_open(std::string_view session_id) {
  auto latest = approval_detail::latest_approval_id(session_id);
  if (!latest) return false;
  auto& r = approval_detail::registries();
  std::lock_guard guard(r.pending_mutex);
  auto found = r.pending.find(*latest);
  return found != r.pending.end() && found->second.open();
}

RememberScope approval_remember_scope(const ApprovalRequest& request, bool always, bool session) {
  if (!request.approval_persistable) return RememberScope::none;
  if (always) {
    const bool restricted = request.kind == "delete" || (request.risk_tier && *request.risk_tier > 2);
    return restricted ? RememberScope::session : RememberScope::always;
  }
  return session ? RememberScope::session : RememberScope::none;
}

std::expected<bool, RuntimeError> resolve_pending_approval(std::string_view request_id, ShellApprovalAnswer answer,
                                                           const ApprovalRuleStore& remember) {
  auto taken = approval_detail::take(request_id);
  if (!taken) return false;
  if (!taken->open()) {
    (void)taken->reply.send(approval_detail::withdrawn_decision());
    return false;
  }
  const RememberScope scope = approval_remember_scope(taken->request, answer.always, answer.session);
  if (remember) {
    if (auto stored = remember(taken->request, scope, answer.approved); !stored) {
      (void)taken->reply.send(ApprovalDecision{});
      return std::unexpected(std::move(stored.error()));
    }
  }
  if (!taken->open()) {
    (void)taken->reply.send(approval_detail::withdrawn_decision());
    return false;
  }
  ApprovalDecision decision;
  decision.allowed = answer.approved;
  decision.remember_always = scope == RememberScope::always;
  decision.session_wide = scope == RememberScope::session;
  return !taken->reply.send(decision).has_value();
}

std::optional<nlohmann::json> permission_request_projection(const ApprovalRequest& request, bool open,
                                                            std::string_view session_id) {
  if (!open || request.session_id != session_id) return std::nullopt;
  nlohmann::json metadata = nullptr;
  if (request.metadata) {
    auto parsed = nlohmann::json::parse(*request.metadata, nullptr, false);
    if (!parsed.is_discarded()) metadata = std::move(parsed);
  }
  return nlohmann::json{
      {"type", "permission_request"},
      {"requestId", request.request_id},
      {"sessionId", request.session_id},
      {"runId", request.run_id},
      {"tool", request.tool},
      {"description", request.description},
      {"permissionScope", request.permission_scope},
      {"approvalPersistable", request.approval_persistable},
      {"kind", request.kind ? nlohmann::json(*request.kind) : nlohmann::json(nullptr)},
      {"riskTier", request.risk_tier ? nlohmann::json(*request.risk_tier) : nlohmann::json(nullptr)},
      {"metadata", std::move(metadata)},
  };
}

nlohmann::json get_session_interaction_state(std::string_view session_id) {
  auto& r = approval_detail::registries();
  std::vector<std::string> ids;
  {
    std::lock_guard guard(r.index_mutex);
    ids = session_requests(r.index, session_id);
  }
  nlohmann::json permissions = nlohmann::json::array();
  {
    std::lock_guard guard(r.pending_mutex);
    for (const auto& id : ids) {
      auto found = r.pending.find(id);
      if (found == r.pending.end()) continue;
      auto projection = permission_request_projection(found->second.request, found->second.open(), session_id);
      if (projection) permissions.push_back(std::move(*projection));
    }
  }
  OpenSessionQuestions questions = open_session_questions(session_id);
  return nlohmann::json{{"permissionRequests", std::move(permissions)},
                        {"questionRequestIds", std::move(questions.request_ids)},
                        {"questionRequests", std::move(questions.payloads)}};
}

std::string format_im_approval_card(const ApprovalRequest& request) {
  std::string operation;
  std::string description;
  if (request.tool == "queue_channel_delivery") {
    operation = "发送文件到当前聊天";
    description = "把你刚指定的电脑文件加入当前聊天的发送队列。授权不会把文件发送到其他会话；进入队列也不等于平台已经送达。";
  } else {
    operation = request.tool;
    description = std::string(util::trim_unicode(request.description));
    if (description.empty()) description = "（无详细说明）";
  }
  std::string extra;
  if (request.approval_persistable) {
    const bool session_only = (request.risk_tier && *request.risk_tier > 2) || request.kind == "delete";
    extra = session_only ? "· 「仅在此次会话允许」— 本会话内不再询问\n"
                         : "· 「仅在此次会话允许」— 本会话内不再询问\n· 「始终允许」— 跨会话记住此类操作\n";
  }
  return "【需要你确认】\n操作：" + operation + "\n说明：" + description +
         "\n\n请直接在当前聊天回复：\n· 「允许」— 仅本次\n" + extra +
         "· 「拒绝」— 取消\n\n手机回复后会继续原任务，无需回电脑点击；约 10 分钟内有效。";
}

std::optional<ApprovalReplyWord> parse_approval_reply(std::string_view raw) {
  namespace d = approval_detail;
  const d::NormalisedReply normal = d::normalise_reply(raw);
  if (auto keyword = d::keyword_of(normal.text)) return keyword;
  const bool plain = raw.find('?') == std::string_view::npos && raw.find("？") == std::string_view::npos &&
                     raw.find('\n') == std::string_view::npos;
  if (normal.chars >= 25 || !plain) return std::nullopt;
  for (const auto& row : d::reply_vocabulary()) {
    for (auto text : row.texts) {
      if (normal.text == text) return row.word;
    }
  }
  return std::nullopt;
}

ApprovalDecision approval_decision_from_reply(const ApprovalRequest& request, ApprovalReplyWord word) {
  ApprovalDecision decision;
  if (word == ApprovalReplyWord::deny) return decision;
  decision.allowed = true;
  if (!request.approval_persistable) return decision;
  if (word == ApprovalReplyWord::always) {
    const bool restricted = (request.risk_tier && *request.risk_tier > 2) || request.kind == "delete";
    (restricted ? decision.session_wide : decision.remember_always) = true;
  } else if (word == ApprovalReplyWord::session) {
    decision.session_wide = true;
  }
  return decision;
}

ReplyResolution resolve_approval_from_reply(std::string_view session_id, std::string_view raw) {
  namespace d = approval_detail;
  auto& r = d::registries();
  auto latest = d::latest_approval_id(session_id);
  if (!latest) return std::monostate{};
  ApprovalRequest request;
  {
    std::lock_guard guard(r.pending_mutex);
    auto found = r.pending.find(*latest);
    if (found == r.pending.end() || !found->second.open() || found->second.request.session_id != session_id) {
      return std::monostate{};
    }
    request = found->second.request;
  }
  auto word = parse_approval_reply(raw);
  if (!word) {
    if (d::char_count(util::trim_unicode(raw)) > 12) return std::monostate{};
    return ApprovalStillPending{std::move(request)};
  }
  // A concurrent approval.resolve may have taken or replaced the entry meanwhile.
  std::optional<d::PendingApproval> taken;
  {
    std::lock_guard guard(r.pending_mutex);
    auto found = r.pending.find(*latest);
    if (found == r.pending.end() || found->second.request != request) return std::monostate{};
    taken.emplace(std::move(found->second));
    r.pending.erase(found);
  }
  d::unindex(session_id, *latest);
  if (!taken->open()) {
    (void)taken->reply.send(d::withdrawn_decision());
    return std::monostate{};
  }
  const ApprovalDecision decision = approval_decision_from_reply(request, *word);
  if (decision.allowed) grant_approved_paths(request, true);
  if (taken->reply.send(decision)) return std::monostate{};
  return ResolvedApproval{std::move(request), decision};
}

void set_channel_owner_verifier(std::shared_ptr<ChannelOwnerVerifier> verifier) {
  auto& r = approval_detail::registries();
  std::lock_guard guard(r.ports_mutex);
  r.owner_verifier = std::move(verifier);
}

std::expected<ChannelReplyOutcome, RuntimeError> route_im_reply(std::string_view session_id,
                                                                const ImReplySender& sender, std::string_view raw) {
  std::shared_ptr<ChannelOwnerVerifier> verifier;
  {
    auto& r = approval_detail::registries();
    std::lock_guard guard(r.ports_mutex);
    verifier = r.owner_verifier;
  }
  if (!verifier) return std::unexpected(not_available_in_build("answering approvals and questions from IM chats"));
  // Only the account owner bound to the chat may approve or answer for the run.
  if (!verifier->vouches_for_owner(session_id, sender)) return ReplyNotAReply{};

  ReplyResolution resolution = resolve_approval_from_reply(session_id, raw);
  if (auto* resolved = std::get_if<ResolvedApproval>(&resolution)) return std::move(*resolved);
  if (auto* pending = std::get_if<ApprovalStillPending>(&resolution)) return std::move(*pending);
  if (answer_latest_question_from_reply(session_id, raw)) return ReplyQuestionAnswered{};
  if (parse_approval_reply(raw)) return ReplyNoPendingApproval{};
  return ReplyNotAReply{};
}

RequestTargetKind request_target_kind(const std::optional<std::string>& metadata) {
  auto object = approval_detail::metadata_object(metadata);
  if (!object) return RequestTargetKind::undetermined;
  auto kind = object->find("targetKind");
  if (kind == object->end() || !kind->is_string()) return RequestTargetKind::undetermined;
  const auto& word = kind->get_ref<const std::string&>();
  if (word == "dir" || word == "directory") return RequestTargetKind::directory;
  if (word == "file") return RequestTargetKind::file;
  return RequestTargetKind::undetermined;
}

std::vector<std::string> collect_request_paths(const std::optional<std::string>& metadata) {
  namespace d = approval_detail;
  std::vector<std::string> paths;
  auto object = d::metadata_object(metadata);
  if (!object) return paths;
  for (const char* key : {"path", "filePath", "file_path", "resolved"}) d::push_text(paths, *object, key);
  if (auto list = object->find("paths"); list != object->end() && list->is_array()) {
    for (const auto& item : *list) {
      if (item.is_string() && !util::is_blank(item.get_ref<const std::string&>())) paths.push_back(item.get<std::string>());
    }
  }
  d::push_text(paths, *object, "originalPath");
  if (auto list = object->find("attachments"); list != object->end() && list->is_array()) {
    for (const auto& item : *list) {
      if (!item.is_object()) continue;
      d::push_text(paths, item, "path");
      d::push_text(paths, item, "originalPath");
    }
  }
  return paths;
}

void set_path_grant(PathGrantFn grant) {
  auto& r = approval_detail::registries();
  std::lock_guard guard(r.ports_mutex);
  r.path_grant = std::move(grant);
}

void grant_approved_paths(const ApprovalRequest& request, bool approved) {
  if (!approved) return;
  PathGrantFn grant;
  {
    auto& r = approval_detail::registries();
    std::lock_guard guard(r.ports_mutex);
    grant = r.path_grant;
  }
  // No sandbox in this process: there is nothing to widen.
  if (!grant) return;
  const RequestTargetKind kind = request_target_kind(request.metadata);
  for (const auto& path : collect_request_paths(request.metadata)) {
    bool is_dir = kind == RequestTargetKind::directory;
    if (kind == RequestTargetKind::undetermined) {
      std::error_code ec;
      is_dir = !std::filesystem::is_regular_file(std::string(util::trim_unicode(path)), ec);
    }
    (void)grant(request.run_id, path, is_dir);  // a failed grant leaves the approval as it is
  }
}

}  // namespace hadrel::agent_runtime
