#include <hadrel_util/host_path_rewrite.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace hadrel::util {
namespace host_path_rewrite_test {

TEST(NormalizeHostPath, ComparisonForms) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (const Case& c : {Case{" /a/b/ ", "/a/b"}, Case{"C:\\Users\\x\\", "C:/Users/x"},
                        Case{"\\\\?\\UNC\\srv\\share", "//srv/share"}, Case{"\\\\?\\C:\\x", "C:/x"},
                        Case{"/", "/"}, Case{"///", "/"}, Case{"", ""}})
    EXPECT_EQ(normalize_host_path(c.in), c.out) << c.in;
}

TEST(RewritePathPrefixes, MovesPathsUnderTheOldRootOnly) {
  const PathRootPairs pairs{{"/old/ws", "/new/ws"}};
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (const Case& c : {Case{"/old/ws", "/new/ws"}, Case{"/old/ws/", "/new/ws"}, Case{"/old/ws/a/b", "/new/ws/a/b"},
                        Case{"/old/wsx/a", "/old/wsx/a"}, Case{"/new/ws/a", "/new/ws/a"}, Case{"/other", "/other"},
                        Case{"  ", "  "}})
    EXPECT_EQ(rewrite_path_prefixes(c.in, pairs), c.out) << c.in;
}

TEST(RewritePathPrefixes, RemainderTakesTheSeparatorStyleOfTheNewRoot) {
  EXPECT_EQ(rewrite_path_prefixes("C:\\old\\a\\b.txt", {{"C:\\old", "D:\\new"}}), "D:\\new\\a\\b.txt");
  EXPECT_EQ(rewrite_path_prefixes("C:\\old\\a\\b.txt", {{"C:\\old", "/mnt/new"}}), "/mnt/new/a/b.txt");
}

TEST(RewritePathPrefixes, PairsApplyInTurnAndANewRootInsideTheOldStays) {
  EXPECT_EQ(rewrite_path_prefixes("/a/x", {{"/a", "/b"}, {"/b", "/c"}}), "/c/x");
  EXPECT_EQ(rewrite_path_prefixes("/ws/moved/f", {{"/ws", "/ws/moved"}}), "/ws/moved/f");
}

TEST(RewriteObjectPathMember, OnlyObjectsWithAStringPath) {
  const PathRootPairs pairs{{"/a", "/b"}};
  EXPECT_EQ(rewrite_object_path_member({{"path", "/a/x"}, {"k", 1}}, pairs), (nlohmann::json{{"path", "/b/x"}, {"k", 1}}));
  EXPECT_EQ(rewrite_object_path_member({{"path", 5}}, pairs), (nlohmann::json{{"path", 5}}));
  EXPECT_EQ(rewrite_object_path_member("/a/x", pairs), nlohmann::json("/a/x"));
}

}  // namespace host_path_rewrite_test
}  // namespace hadrel::util
