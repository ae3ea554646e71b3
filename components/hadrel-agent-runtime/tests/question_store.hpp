// A migrated main store holding one session, one running run and the
// assistant message whose ask_user call asks a question: what a durable
// question needs to exist. Shared by the tests and the child program that
// is killed while its question waits.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include <hadrel_agent_runtime/durable_question.hpp>
#include <hadrel_db/main_store_migration.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/ids.hpp>

namespace hadrel::agent_runtime::question_store {

inline constexpr const char* kSession = "s1";
inline constexpr const char* kRun = "r1";
inline constexpr const char* kCall = "call-1";
inline constexpr const char* kMessage = "m-ask";
inline constexpr const char* kRequest = "req-1";
inline constexpr const char* kArguments = R"({"question":"Which colour?","options":["red","blue"]})";

// The session, a run moved to running, and the asking assistant message.
// Returns an error text, empty on success.
inline std::string seed(db::DbConnection& conn) {
  if (auto done = conn.execute("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 't', 1, 1)");
      !done) {
    return done.error().text();
  }
  if (auto done = repos::insert_agent_run(conn, repos::NewAgentRun{.run_id = kRun, .session_id = kSession, .mode = "w"},
                                          "{}", util::now_unix_ms());
      !done) {
    return done.error().text();
  }
  if (auto done = repos::set_agent_run_status(conn, kRun, repos::RunStatus::running, nlohmann::json::object()); !done) {
    return done.error().text();
  }
  repos::MessageRecord message;
  message.id = kMessage;
  message.session_id = kSession;
  message.role = "assistant";
  message.run_id = kRun;
  message.tool_calls = std::vector<repos::ToolCall>{{kCall, "ask_user", kArguments, std::nullopt}};
  if (auto done = repos::insert_message_row(conn, message); !done) return done.error().text();
  return {};
}

// The wait the ask_user tool would record for the seeded call.
inline NewRunWait question_wait(std::string request_id = kRequest) {
  NewRunWait wait;
  wait.run_id = kRun;
  wait.session_id = kSession;
  wait.generation = 0;
  wait.kind = std::string(kAskUserWaitKind);
  wait.tool_call_id = kCall;
  wait.action_sha256 = hash_tool_arguments(kArguments);
  wait.request_json = kArguments;
  wait.continuation_json = serialize_continuation(
      QuestionContinuation{1, std::string(kAskUserWaitKind), request_id, kMessage, wait.action_sha256});
  wait.resume_key = request_id;
  wait.assistant_message_id = kMessage;
  wait.deadline_at = ask_user_wait_deadline(util::now_unix_ms());
  return wait;
}

inline std::int64_t state_version(db::DbConnection& conn) {
  auto run = repos::get_agent_run(conn, kRun);
  return run && *run ? (*run)->state_version : -1;
}

}  // namespace hadrel::agent_runtime::question_store
