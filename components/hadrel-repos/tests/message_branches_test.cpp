#include <hadrel_repos/message_branches.hpp>
#include <hadrel_repos/sessions.hpp>

#include <fmt/format.h>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace message_branches_test {

class MessageBranches : public repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    repos_test_store::MigratedStore::SetUp();
    auto session = create_session(conn(), std::string_view("t"), std::nullopt, "pending", "work");
    ASSERT_TRUE(session) << session.error().text();
    session_id_ = session->id;
  }
  void link(std::string_view message_id) {
    auto linked = link_message_to_branch(conn(), session_id_, message_id);
    ASSERT_TRUE(linked) << linked.error().text();
  }
  std::vector<std::string> path() {
    auto ids = active_branch_message_ids(conn(), session_id_);
    EXPECT_TRUE(ids) << ids.error().text();
    return ids ? *ids : std::vector<std::string>{};
  }
  std::set<std::string> branch() {
    const auto ids = path();
    return {ids.begin(), ids.end()};
  }
  std::optional<std::string> parent_of(std::string_view message_id) {
    auto parent = get_message_parent(conn(), message_id);
    EXPECT_TRUE(parent) << parent.error().text();
    return parent ? *parent : std::nullopt;
  }

  std::string session_id_;
};

TEST_F(MessageBranches, MissingRowsAreAbsent) {
  EXPECT_EQ(parent_of("nope"), std::nullopt);
  auto leaf = get_branch_leaf(conn(), session_id_);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(*leaf, std::nullopt);
  EXPECT_TRUE(branch().empty());
}

TEST_F(MessageBranches, FirstMessageBecomesRootAndLeaf) {
  link("m1");
  auto row = conn().query_row("SELECT session_id, parent_id FROM message_parents WHERE message_id = 'm1'");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->get_string(0).value_or(""), session_id_);
  auto parent = (*row)->get_opt_string(1);
  ASSERT_TRUE(parent);
  EXPECT_EQ(*parent, std::nullopt);
  auto leaf = get_branch_leaf(conn(), session_id_);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(*leaf, "m1");
  EXPECT_EQ(branch(), (std::set<std::string>{"m1"}));
}

TEST_F(MessageBranches, ChainAndForkFromOlderLeaf) {
  link("m1");
  link("m2");
  link("m3");
  EXPECT_EQ(parent_of("m3"), "m2");
  EXPECT_EQ(parent_of("m2"), "m1");
  EXPECT_EQ(parent_of("m1"), std::nullopt);
  EXPECT_EQ(branch(), (std::set<std::string>{"m1", "m2", "m3"}));

  ASSERT_TRUE(set_branch_leaf(conn(), session_id_, std::string_view("m1")));
  link("m4");
  EXPECT_EQ(parent_of("m4"), "m1");
  EXPECT_EQ(branch(), (std::set<std::string>{"m1", "m4"}));
  // The old branch stays stored.
  EXPECT_EQ(parent_of("m3"), "m2");
}

TEST_F(MessageBranches, LeafCanBeCleared) {
  link("m1");
  ASSERT_TRUE(set_branch_leaf(conn(), session_id_, std::nullopt));
  auto leaf = get_branch_leaf(conn(), session_id_);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(*leaf, std::nullopt);
  EXPECT_TRUE(branch().empty());
  // The next message starts a new root.
  link("m2");
  EXPECT_EQ(parent_of("m2"), std::nullopt);
}

TEST_F(MessageBranches, WalkEdges) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> links;
    std::string leaf;
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"leaf without parent row", {}, "lonely", {"lonely"}},
      {"two-message loop", {{"a", "b"}, {"b", "a"}}, "a", {"a", "b"}},
      {"self loop", {{"s", "s"}}, "s", {"s"}},
      {"parent without its own row", {{"c", "ghost"}}, "c", {"c", "ghost"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(conn().execute("DELETE FROM message_parents")) << c.name;
    for (const auto& [message, parent] : c.links) {
      std::optional<std::string_view> parent_view;
      if (parent) parent_view = *parent;
      ASSERT_TRUE(set_message_parent(conn(), message, session_id_, parent_view)) << c.name;
    }
    ASSERT_TRUE(set_branch_leaf(conn(), session_id_, std::string_view(c.leaf))) << c.name;
    EXPECT_EQ(branch(), c.expected) << c.name;
  }
}

TEST_F(MessageBranches, ActiveBranchRunsFromTheRootToTheLeaf) {
  // Ids in the reverse of their byte order, so no sorting can pass for the path.
  for (const char* id : {"z1", "y2", "x3"}) link(id);
  EXPECT_EQ(path(), (std::vector<std::string>{"z1", "y2", "x3"}));
}

TEST_F(MessageBranches, LongChainIsCut) {
  const std::size_t length = kMaxActiveBranchLength + 5;
  ASSERT_TRUE(conn().execute("BEGIN"));
  for (std::size_t i = 0; i < length; ++i) {
    std::optional<std::string> parent;
    if (i > 0) parent = fmt::format("n{}", i - 1);
    ASSERT_TRUE(set_message_parent(conn(), fmt::format("n{}", i), session_id_, parent));
  }
  ASSERT_TRUE(conn().execute("COMMIT"));
  ASSERT_TRUE(set_branch_leaf(conn(), session_id_, std::string_view(fmt::format("n{}", length - 1))));
  const auto ids = path();
  ASSERT_EQ(ids.size(), kMaxActiveBranchLength);
  EXPECT_EQ(ids.back(), fmt::format("n{}", length - 1));
  EXPECT_EQ(ids.front(), fmt::format("n{}", length - kMaxActiveBranchLength));
}

TEST_F(MessageBranches, ReparentKeepsFirstSession) {
  auto other = create_session(conn(), std::string_view("o"), std::nullopt, "pending", "work");
  ASSERT_TRUE(other);
  ASSERT_TRUE(set_message_parent(conn(), "m", session_id_, std::string_view("p1")));
  ASSERT_TRUE(set_message_parent(conn(), "m", other->id, std::string_view("p2")));
  auto row = conn().query_row("SELECT session_id FROM message_parents WHERE message_id = 'm'");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->get_string(0).value_or(""), session_id_);
  EXPECT_EQ(parent_of("m"), "p2");
}

TEST_F(MessageBranches, StatementErrorsAreReturned) {
  ASSERT_TRUE(conn().execute("DROP TABLE message_parents"));
  EXPECT_FALSE(get_message_parent(conn(), "m"));
  EXPECT_FALSE(link_message_to_branch(conn(), session_id_, "m"));
  // The leaf step never ran.
  auto leaf = get_branch_leaf(conn(), session_id_);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(*leaf, std::nullopt);
}

TEST_F(MessageBranches, RowsGoWithTheirSession) {
  link("m1");
  ASSERT_TRUE(conn().execute_with("DELETE FROM sessions WHERE id = ?", session_id_));
  EXPECT_EQ(parent_of("m1"), std::nullopt);
  auto rows = conn().query_rows("SELECT * FROM session_branch_state");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

}  // namespace message_branches_test
}  // namespace hadrel::repos
