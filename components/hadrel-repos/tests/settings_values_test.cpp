#include <hadrel_repos/settings_values.hpp>

#include <optional>
#include <string>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace settings_values_test {

class SettingsValues : public repos_test_store::MigratedStore {
 protected:
  std::optional<std::string> get(std::string_view key) {
    auto value = get_setting_value(conn(), key);
    EXPECT_TRUE(value) << value.error().text();
    return value ? *value : std::nullopt;
  }
  void put(std::string_view key, std::optional<std::string> value) {
    auto done = put_setting_value(conn(), key, value);
    ASSERT_TRUE(done) << done.error().text();
  }
};

TEST_F(SettingsValues, MissingKeyReadsAsAbsent) { EXPECT_EQ(get("nothing-here"), std::nullopt); }

TEST_F(SettingsValues, PutReplacesTheValueOfItsKeyOnly) {
  put("preferences", std::string(R"({"language":"en"})"));
  put("profile", std::string("p"));
  put("preferences", std::string(R"({"language":"zh"})"));
  EXPECT_EQ(get("preferences"), R"({"language":"zh"})");
  EXPECT_EQ(get("profile"), "p");
  auto rows = conn().query_rows("SELECT key FROM settings WHERE key = 'preferences'");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1U);
}

TEST_F(SettingsValues, PutWithoutValueRemovesTheRow) {
  put("system", std::string("{}"));
  put("system", std::nullopt);
  EXPECT_EQ(get("system"), std::nullopt);
  auto row = conn().query_row("SELECT value FROM settings WHERE key = 'system'");
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
}

TEST_F(SettingsValues, RemovingAKeyWithoutRowIsNoError) {
  put("never-stored", std::nullopt);
  EXPECT_EQ(get("never-stored"), std::nullopt);
}

TEST_F(SettingsValues, EmptyTextIsAValueNotAbsence) {
  put("k", std::string());
  EXPECT_EQ(get("k"), std::optional<std::string>(""));
}

TEST_F(SettingsValues, KeysAreBoundNotFormatted) {
  const std::string key = "a'; DROP TABLE settings; --";
  put(key, std::string("v"));
  EXPECT_EQ(get(key), "v");
  EXPECT_EQ(get("a"), std::nullopt);
}

TEST_F(SettingsValues, FailedStatementIsReturned) {
  ASSERT_TRUE(conn().execute("DROP TABLE settings"));
  EXPECT_FALSE(get_setting_value(conn(), "k"));
  EXPECT_FALSE(put_setting_value(conn(), "k", std::string("v")));
  EXPECT_FALSE(put_setting_value(conn(), "k", std::nullopt));
}

}  // namespace settings_values_test
}  // namespace hadrel::repos
