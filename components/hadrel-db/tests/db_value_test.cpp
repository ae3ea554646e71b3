#include <hadrel_db/db_value.hpp>
#include <hadrel_db/row.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace hadrel::db {
namespace db_value_test {

TEST(DbValueToString, ConvertsEachKind) {
  const std::pair<DbValue, std::string> cases[] = {
      {DbValue::integer(-42), "-42"},
      {DbValue::real(2.5), "2.5"},
      {DbValue::real(1.0), "1"},
      {DbValue::real(3.0), "3"},
      {DbValue::real(0.1), "0.1"},
      {DbValue::real(-0.25), "-0.25"},
      {DbValue::real(1e20), "100000000000000000000"},
      {DbValue::real(1.5e-7), "0.00000015"},
      {DbValue::text("héllo"), "héllo"},
      {DbValue::blob({'o', 'k'}), "ok"},
  };
  for (const auto& [value, text] : cases) {
    auto got = db_value_to_string(value);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, text);
  }
}

TEST(DbValueToString, NullAndBadUtf8Fail) {
  EXPECT_EQ(db_value_to_string(DbValue::null()).error().text(), "unexpected NULL for String");
  EXPECT_EQ(db_value_to_opt_string(DbValue::null()).value(), std::nullopt);
  const std::pair<DbBlob, std::string> bad[] = {
      {{'a', 0xFF}, "conversion failure: invalid utf-8 sequence of 1 bytes from index 1"},
      {{'a', 'b', 0xE2, 0x82}, "conversion failure: incomplete utf-8 byte sequence from index 2"},
      {{0xE2, 0x82, 'x'}, "conversion failure: invalid utf-8 sequence of 2 bytes from index 0"},
  };
  for (const auto& [bytes, text] : bad) {
    auto got = db_value_to_string(DbValue::blob(bytes));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), DbErrorKind::Conversion);
    EXPECT_EQ(got.error().text(), text);
  }
}

TEST(DbValueToI64, ParsesAndTruncates) {
  const std::pair<DbValue, std::int64_t> ok[] = {
      {DbValue::integer(7), 7},
      {DbValue::text("42"), 42},
      {DbValue::text("+7"), 7},
      {DbValue::text("-0"), 0},
      {DbValue::text("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
      {DbValue::real(1.9), 1},
      {DbValue::real(-1.9), -1},
      {DbValue::real(1e300), std::numeric_limits<std::int64_t>::max()},
      {DbValue::real(-1e300), std::numeric_limits<std::int64_t>::min()},
      {DbValue::real(std::nan("")), 0},
  };
  for (const auto& [value, expected] : ok) {
    auto got = db_value_to_i64(value);
    ASSERT_TRUE(got) << expected;
    EXPECT_EQ(*got, expected);
  }
}

TEST(DbValueToI64, FailuresCarryTheirTexts) {
  const std::pair<DbValue, std::string> bad[] = {
      {DbValue::null(), "unexpected NULL for i64"},
      {DbValue::blob({1}), "blob is not i64"},
      {DbValue::text(""), "conversion failure: cannot parse integer from empty string"},
      {DbValue::text("-"), "conversion failure: invalid digit found in string"},
      {DbValue::text(" 42"), "conversion failure: invalid digit found in string"},
      {DbValue::text("4x2"), "conversion failure: invalid digit found in string"},
      {DbValue::text("9223372036854775808"), "conversion failure: number too large to fit in target type"},
      {DbValue::text("-9223372036854775809"), "conversion failure: number too small to fit in target type"},
  };
  for (const auto& [value, text] : bad) {
    auto got = db_value_to_i64(value);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text(), text);
  }
  EXPECT_EQ(db_value_to_opt_i64(DbValue::null()).value(), std::nullopt);
}

TEST(DbParams, ConvertsArgumentsAndStopsAtTheFirstFailure) {
  std::optional<std::string> absent;
  std::optional<std::int64_t> present = 5;
  auto params = db_params(1, true, 2.5, "text", std::string("owned"), absent, present, DbBlob{1, 2}, nullptr);
  ASSERT_TRUE(params);
  const DbParams expected = {DbValue::integer(1), DbValue::integer(1),      DbValue::real(2.5),
                             DbValue::text("text"), DbValue::text("owned"), DbValue::null(),
                             DbValue::integer(5),   DbValue::blob({1, 2}),  DbValue::null()};
  EXPECT_EQ(*params, expected);

  auto failed = db_params(1, std::numeric_limits<std::uint64_t>::max(), DbParam(std::unexpected(DbError::message("later"))));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), DbErrorKind::Conversion);
}

TEST(DbRowReaders, PositionOutOfBoundsAndDuplicateNames) {
  DbRow row({DbValue::integer(1), DbValue::text("a"), DbValue::null()}, DbColumnNames::make({"id", "name", "id"}));
  EXPECT_EQ(row.get_i64(5).error().text(), "column index 5 out of bounds (len=3)");
  EXPECT_EQ(row.get_i64(5).error().kind(), DbErrorKind::Message);
  EXPECT_EQ(row.column_position("id"), 2u);
  EXPECT_EQ(row.column_position("missing"), std::nullopt);
  EXPECT_EQ(row.get_string(1).value(), "a");
  EXPECT_EQ(row.get_opt_i64(2).value(), std::nullopt);
  EXPECT_EQ(row.get_string(2).error().text(), "unexpected NULL for String");
}

TEST(DbCollectStrings, FirstErrorWins) {
  std::vector<DbResult<std::string>> items;
  items.emplace_back("a");
  items.emplace_back(std::unexpected(DbError::message("first")));
  items.emplace_back(std::unexpected(DbError::message("second")));
  EXPECT_EQ(db_collect_strings(std::move(items)).error().text(), "first");
}

}  // namespace db_value_test
}  // namespace hadrel::db
