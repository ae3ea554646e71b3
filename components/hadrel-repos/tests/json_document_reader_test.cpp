#include <hadrel_repos/json_document_reader.hpp>

#include <gtest/gtest.h>

namespace hadrel::repos {

TEST(JsonDocument, RemembersRepeatedKeysPerObject) {
  auto doc = JsonDocument::parse(R"({"a":1,"a":2,"inner":{"b":1,"c":2,"b":3},"list":[{"d":1},{"d":1,"d":2}]})");
  ASSERT_TRUE(doc) << doc.error().message;
  const auto& root = doc->root();
  EXPECT_EQ(root.at("a"), 2);  // the last value is kept
  EXPECT_TRUE(doc->is_repeated(root, "a"));
  EXPECT_FALSE(doc->is_repeated(root, "inner"));
  EXPECT_TRUE(doc->is_repeated(root.at("inner"), "b"));
  EXPECT_FALSE(doc->is_repeated(root.at("inner"), "c"));
  EXPECT_FALSE(doc->is_repeated(root.at("list")[0], "d"));
  EXPECT_TRUE(doc->is_repeated(root.at("list")[1], "d"));
  // Moving the document keeps what it knows.
  JsonDocument moved = std::move(*doc);
  EXPECT_TRUE(moved.is_repeated(moved.root().at("inner"), "b"));
}

TEST(JsonDocument, RefusesTextThatIsNotOneJsonValue) {
  for (std::string_view text : {"", "   ", "{} x", "{\"a\":1", "nope", "[1,]"}) {
    EXPECT_FALSE(JsonDocument::parse(text)) << text;
  }
  EXPECT_TRUE(JsonDocument::parse("  {\"a\":[]}\n\t "));
}

TEST(JsonDocument, ValuesFromElsewhereHaveNoRepeatedKeys) {
  const auto doc = JsonDocument::from_value(nlohmann::json{{"a", 1}});
  EXPECT_FALSE(doc.is_repeated(doc.root(), "a"));
}

TEST(JsonReadError, BoxesIntoAConversionError) {
  const auto error = box_repo_error_source(JsonReadError{"missing field `id`"});
  EXPECT_EQ(error.kind(), db::DbErrorKind::Conversion);
  EXPECT_EQ(error.text(), "conversion failure: missing field `id`");
}

}  // namespace hadrel::repos
