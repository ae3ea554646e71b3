// The migrated main store of the repository tests with helpers that seed
// sessions and runs and read them back.
#pragma once

#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_repos/sessions.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../hadrel-repos/tests/repos_test_store.hpp"

namespace hadrel::orchestration::test_store {

class MigratedStore : public repos::repos_test_store::MigratedStore {
 protected:
  std::string make_session() {
    auto session = repos::create_session(conn(), std::string_view("t"), std::nullopt, "completed", "work");
    EXPECT_TRUE(session) << session.error().text();
    return session ? session->id : std::string{};
  }

  // A run row in status accepted (state version 1, generation 0).
  void insert_run(const std::string& run_id, const std::string& session_id,
                  types::RunSource source = types::RunSource::local) {
    repos::NewAgentRun run{.run_id = run_id, .session_id = session_id, .mode = "execute", .source = source};
    auto done = repos::insert_agent_run(conn(), run, "{}", 1000);
    ASSERT_TRUE(done) << done.error().text();
  }

  void exec(std::string_view sql) {
    auto done = conn().execute(sql);
    ASSERT_TRUE(done) << done.error().text();
  }

  repos::AgentRunRecord run(const std::string& run_id) {
    auto found = repos::get_agent_run(conn(), run_id);
    EXPECT_TRUE(found && *found) << run_id;
    return found && *found ? **found : repos::AgentRunRecord{};
  }

  std::vector<std::string> event_types(const std::string& run_id) {
    repos::RunEventQuery query;
    query.run_id = run_id;
    query.limit = 1000;
    auto events = repos::list_run_events_after(conn(), query);
    EXPECT_TRUE(events);
    std::vector<std::string> types;
    if (events) {
      for (const auto& e : *events) types.push_back(e.event_type);
    }
    return types;
  }

  repos::RunJournalEntry last_event(const std::string& run_id) {
    repos::RunEventQuery query;
    query.run_id = run_id;
    query.limit = 1000;
    auto events = repos::list_run_events_after(conn(), query);
    EXPECT_TRUE(events && !events->empty());
    return events && !events->empty() ? events->back() : repos::RunJournalEntry{};
  }

};

}  // namespace hadrel::orchestration::test_store
