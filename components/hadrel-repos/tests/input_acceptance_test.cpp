#include <hadrel_repos/input_acceptance.hpp>

#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_repos/sessions.hpp>
#include <hadrel_util/clock.hpp>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace input_acceptance_test {

class InputAcceptance : public repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    session_id_ = make_session();
    other_session_id_ = make_session();
  }
  std::string make_session() {
    auto session = create_session(conn(), std::string_view("t"), std::nullopt, "completed", "work");
    EXPECT_TRUE(session);
    return session ? session->id : std::string{};
  }
  InputRunAcceptance request(std::string run_id = "r1") {
    InputRunAcceptance r;
    r.run_id = std::move(run_id);
    r.session_id = session_id_;
    r.mode = "work";
    r.message.id = "m1";
    r.message.role = "user";
    r.message.content = "hello";
    r.message.created_at = 500;
    r.capability_snapshot = nlohmann::json{{"tools", nlohmann::json::array({"a"})}};
    return r;
  }
  // Runs the acceptance inside BEGIN ... COMMIT as the run start does.
  db::DbResult<RunAcceptance> accept_in_transaction(InputRunAcceptance r) {
    EXPECT_TRUE(conn().execute_cached("BEGIN"));
    auto result = accept_input_message_run(conn(), std::move(r));
    EXPECT_TRUE(conn().execute_cached(result ? "COMMIT" : "ROLLBACK"));
    return result;
  }
  std::int64_t count(std::string_view sql) {
    auto row = conn().query_row_cached(sql, db::DbParams{});
    EXPECT_TRUE(row && *row);
    auto n = (**row).get_i64(0);
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }
  std::optional<std::string> text(std::string_view sql, std::string_view id) {
    auto params = db::db_params(id);
    EXPECT_TRUE(params);
    auto row = conn().query_row_cached(sql, std::move(*params));
    EXPECT_TRUE(row && *row);
    auto v = (**row).get_opt_string(0);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
  std::vector<RunJournalEntry> events() {
    auto list = list_run_events_after(conn(), RunEventQuery{});
    EXPECT_TRUE(list);
    return list ? *list : std::vector<RunJournalEntry>{};
  }
  std::string session_id_;
  std::string other_session_id_;
};

TEST_F(InputAcceptance, FirstAcceptInsertsThenRepeatReturnsExisting) {
  auto first = accept_in_transaction(request());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->kind, RunAcceptanceKind::inserted);
  EXPECT_EQ(first->run.status, RunStatus::accepted);
  EXPECT_EQ(first->run.state_version, 1);
  EXPECT_EQ(first->run.input_message_id, std::optional<std::string>("m1"));
  EXPECT_EQ(first->run.capability_snapshot_json, R"({"tools":["a"]})");
  ASSERT_TRUE(first->message);
  EXPECT_EQ(first->message->run_id, std::optional<std::string>("r1"));

  auto second = accept_in_transaction(request());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->kind, RunAcceptanceKind::existing);
  EXPECT_EQ(second->run, first->run);
  EXPECT_FALSE(second->message);

  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_runs"), 1);
  auto journal = events();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].event_type, "run.accepted");
  EXPECT_EQ(journal[0].state_version, 1);
  EXPECT_EQ(journal[0].generation, 0);
  EXPECT_EQ(journal[0].payload.dump(),
            R"({"inputMessageId":"m1","mode":"work","source":"local","sourceRef":null})");
}

TEST_F(InputAcceptance, RunIdOfAnotherOwnerConflicts) {
  ASSERT_TRUE(accept_in_transaction(request()));
  struct Case {
    const char* name;
    bool other_session;
    types::RunSource source;
  };
  for (const Case& c : {Case{"other session", true, types::RunSource::local},
                        Case{"other source", false, types::RunSource::scheduler}}) {
    SCOPED_TRACE(c.name);
    InputRunAcceptance r = request();
    if (c.other_session) r.session_id = other_session_id_;
    r.source = c.source;
    r.message.id = "m2";
    auto result = accept_in_transaction(std::move(r));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), db::DbErrorKind::InvalidParameter);
    EXPECT_EQ(result.error().detail(), "run_id_conflict");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(InputAcceptance, EmptyMessageIdGetsFreshIdEverywhere) {
  InputRunAcceptance r = request();
  r.message.id.clear();
  r.source_ref = "chat-7";
  auto result = accept_in_transaction(std::move(r));
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_TRUE(result->message);
  const std::string id = result->message->id;
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(result->run.input_message_id, std::optional<std::string>(id));
  auto journal = events();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].payload["inputMessageId"], id);
  EXPECT_EQ(journal[0].payload["sourceRef"], "chat-7");
  EXPECT_EQ(text("SELECT content FROM messages WHERE id = ?", id), std::optional<std::string>("hello"));
}

TEST_F(InputAcceptance, MessageTimeAndSessionTime) {
  struct Case {
    const char* name;
    std::int64_t created_at;
  };
  int n = 0;
  for (const Case& c : {Case{"zero time takes acceptance time", 0}, Case{"own time is kept", 777}}) {
    SCOPED_TRACE(c.name);
    InputRunAcceptance r = request(fmt::format("run-{}", ++n));
    r.message.id = fmt::format("msg-{}", n);
    r.message.created_at = c.created_at;
    const std::int64_t before = util::now_unix_ms();
    auto result = accept_in_transaction(std::move(r));
    const std::int64_t after = util::now_unix_ms();
    ASSERT_TRUE(result) << result.error().text();
    ASSERT_TRUE(result->message);
    const std::int64_t run_time = result->run.created_at;
    EXPECT_GE(run_time, before);
    EXPECT_LE(run_time, after);
    const std::int64_t expected = c.created_at == 0 ? run_time : c.created_at;
    EXPECT_EQ(result->message->created_at, expected);
    auto session = get_session(conn(), session_id_);
    ASSERT_TRUE(session && *session);
    EXPECT_EQ((*session)->updated_at, expected);
  }
}

TEST_F(InputAcceptance, MessageIsStoredUnderRequestSessionAndRun) {
  InputRunAcceptance r = request();
  r.message.session_id = other_session_id_;
  r.message.run_id = "elsewhere";
  auto result = accept_in_transaction(std::move(r));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(text("SELECT session_id FROM messages WHERE id = ?", "m1"), std::optional<std::string>(session_id_));
  EXPECT_EQ(text("SELECT run_id FROM messages WHERE id = ?", "m1"), std::optional<std::string>("r1"));
}

TEST_F(InputAcceptance, StructuredFieldsAndEmptyLists) {
  InputRunAcceptance r = request();
  r.message.tool_calls = std::vector<ToolCall>{};
  r.message.attachments = std::vector<Attachment>{};
  r.message.tool_is_error = true;
  r.message.provider_data = nlohmann::json{{"b", 1}, {"a", "x"}};
  r.message.thinking = "hmm";
  ASSERT_TRUE(accept_in_transaction(std::move(r)));
  EXPECT_EQ(text("SELECT tool_calls FROM messages WHERE id = ?", "m1"), std::optional<std::string>("[]"));
  EXPECT_EQ(text("SELECT attachments FROM messages WHERE id = ?", "m1"), std::nullopt);
  EXPECT_EQ(text("SELECT run_hints FROM messages WHERE id = ?", "m1"), std::nullopt);
  EXPECT_EQ(text("SELECT CAST(tool_is_error AS TEXT) FROM messages WHERE id = ?", "m1"),
            std::optional<std::string>("1"));
  EXPECT_EQ(text("SELECT provider_data FROM messages WHERE id = ?", "m1"),
            std::optional<std::string>(R"({"a":"x","b":1})"));
  EXPECT_EQ(text("SELECT thinking FROM messages WHERE id = ?", "m1"), std::optional<std::string>("hmm"));
}

TEST_F(InputAcceptance, UnencodableSnapshotIsConversionError) {
  InputRunAcceptance r = request();
  r.capability_snapshot = nlohmann::json{{"bad", std::string("\xff")}};
  auto result = accept_in_transaction(std::move(r));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), db::DbErrorKind::Conversion);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
}

class ExistingInputAcceptance : public InputAcceptance {
 protected:
  void SetUp() override {
    InputAcceptance::SetUp();
    ASSERT_TRUE(conn().execute_cached_with(
        "INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('m9', ?, 'user', 'x', 1)",
        session_id_));
  }
  NewAgentRun run() {
    return NewAgentRun{.run_id = "r9", .session_id = session_id_, .mode = "work", .input_message_id = "m9"};
  }
};

TEST_F(ExistingInputAcceptance, InsertsThenReturnsExisting) {
  auto first = accept_existing_input_run(conn(), run(), nlohmann::json::object());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->kind, RunAcceptanceKind::inserted);
  EXPECT_FALSE(first->message);
  EXPECT_EQ(first->run.input_message_id, std::optional<std::string>("m9"));
  EXPECT_EQ(first->run.capability_snapshot_json, "{}");
  auto second = accept_existing_input_run(conn(), run(), nlohmann::json::object());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->kind, RunAcceptanceKind::existing);
  EXPECT_EQ(second->run, first->run);
  auto journal = events();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].event_type, "run.accepted");
  EXPECT_EQ(journal[0].payload.dump(),
            R"({"inputMessageId":"m9","mode":"work","source":"local","sourceRef":null})");
}

TEST_F(ExistingInputAcceptance, ConflictNamesTheRun) {
  ASSERT_TRUE(accept_existing_input_run(conn(), run(), nlohmann::json::object()));
  NewAgentRun other = run();
  other.source = types::RunSource::channel;
  auto result = accept_existing_input_run(conn(), other, nlohmann::json::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), db::DbErrorKind::InvalidParameter);
  EXPECT_EQ(result.error().detail(), "run_id conflict: r9");
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(ExistingInputAcceptance, MissingMessageIdFailsBeforeAnyStatement) {
  NewAgentRun r = run();
  r.input_message_id.reset();
  ASSERT_TRUE(conn().execute_cached("DROP TABLE run_events"));
  ASSERT_TRUE(conn().execute_cached("DROP TABLE agent_runs"));
  auto result = accept_existing_input_run(conn(), r, nlohmann::json::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), db::DbErrorKind::InvalidParameter);
  EXPECT_EQ(result.error().detail(), "input_message_id is required");
}

}  // namespace input_acceptance_test
}  // namespace hadrel::repos
