#include <hadrel_repos/sessions.hpp>

#include <hadrel_util/text.hpp>

#include <fmt/format.h>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace sessions_test {

using Sessions = repos_test_store::MigratedStore;

TEST_F(Sessions, CreateThenReadBack) {
  auto created = create_session(conn(), std::nullopt, std::string_view(" /tmp/w "), "completed", "work");
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->id.size(), 12u);
  EXPECT_EQ(created->title, "新任务");
  EXPECT_EQ(created->work_dir, " /tmp/w ");
  auto read = get_session(conn(), created->id);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, *created);
  auto missing = get_session(conn(), "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(Sessions, BlankWorkDirAndEmptyTitle) {
  auto created = create_session(conn(), std::string_view(""), std::string_view("  "), "pending", "work");
  ASSERT_TRUE(created);
  auto read = get_session(conn(), created->id);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->title, "");
  EXPECT_EQ((*read)->work_dir, std::nullopt);
}

TEST_F(Sessions, ModeValidation) {
  struct Case {
    std::string_view mode;
    std::optional<std::string> stored;  // none: refused
  };
  for (const Case& c : {Case{"  ", "work"}, Case{" conversation ", "conversation"}, Case{"chat", std::nullopt},
                        Case{"Work", std::nullopt}}) {
    auto created = create_session_with_mode(conn(), std::string_view("t"), std::nullopt, c.mode);
    if (!c.stored) {
      ASSERT_FALSE(created) << c.mode;
      EXPECT_EQ(created.error().text(),
                fmt::format("invalid parameter: interactionMode must be work|conversation, got {}",
                            util::trim_ascii(c.mode)));
      continue;
    }
    ASSERT_TRUE(created) << c.mode;
    auto read = get_session(conn(), created->id);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->interaction_mode, *c.stored);
  }
}

TEST_F(Sessions, TolerantAndStrictColumns) {
  ASSERT_TRUE(conn().execute(
      "INSERT INTO sessions (id, title, created_at, updated_at, archived, interaction_mode) "
      "VALUES ('a', 't', 1, 2, 'x', ' conversation ')"));
  auto read = get_session(conn(), "a");
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().text());
  EXPECT_FALSE((*read)->archived);
  EXPECT_EQ((*read)->interaction_mode, "conversation");
  ASSERT_TRUE(conn().execute("UPDATE sessions SET pinned = 'x', interaction_mode = 'Conversation' WHERE id = 'a'"));
  auto failed = get_session(conn(), "a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), db::DbErrorKind::Conversion);
}

TEST_F(Sessions, JsonFormLeavesOutAbsentFields) {
  SessionRecord r;
  r.id = "s";
  r.title = "t";
  r.work_dir = "/w";
  EXPECT_EQ(session_record_to_json(r).dump(),
            R"({"id":"s","title":"t","createdAt":0,"updatedAt":0,"pinned":false,"archived":false,)"
            R"("workDir":"/w","titleLocked":false,"interactionMode":"work"})");
}

}  // namespace sessions_test
}  // namespace hadrel::repos
