// Internal helpers shared by the repository sources: error propagation and the
// single-row read convention (no row, or NotFound while decoding, is absent).
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_bridge.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_db/row.hpp>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

// Evaluates `expr` (a DbResult); returns its error from the enclosing function
// or binds its value to `var`.
#define HADREL_REPOS_TRY(var, expr)                                     \
  auto var##_result_ = (expr);                                          \
  if (!var##_result_) return std::unexpected(std::move(var##_result_.error())); \
  auto var = std::move(*var##_result_)

// The same for DbStatus and other results whose value is not kept.
#define HADREL_REPOS_CHECK(expr)                                        \
  do {                                                                  \
    auto check_result_ = (expr);                                        \
    if (!check_result_) return std::unexpected(std::move(check_result_.error())); \
  } while (false)

namespace hadrel::repos::repo_support {

// The repository statements are fixed texts with bound values, so the readers
// below run them through the connection's statement cache.

// Runs a query, decodes its first row; a missing row or a NotFound error
// gives absent, every other error is returned.
template <class Decode>
auto read_single_row(db::DbConnection& conn, std::string_view sql, db::DbResult<db::DbParams> params,
                     Decode&& decode) -> db::DbResult<std::optional<typename std::invoke_result_t<Decode&, const db::DbRow&>::value_type>> {
  using Record = typename std::invoke_result_t<Decode&, const db::DbRow&>::value_type;
  if (!params) {
    if (params.error().kind() == db::DbErrorKind::NotFound) return std::optional<Record>{};
    return std::unexpected(std::move(params.error()));
  }
  auto row = conn.query_row_cached(sql, std::move(*params));
  if (!row) {
    if (row.error().kind() == db::DbErrorKind::NotFound) return std::optional<Record>{};
    return std::unexpected(std::move(row.error()));
  }
  if (!*row) return std::optional<Record>{};
  auto record = decode(**row);
  if (!record) {
    if (record.error().kind() == db::DbErrorKind::NotFound) return std::optional<Record>{};
    return std::unexpected(std::move(record.error()));
  }
  return std::optional<Record>{std::move(*record)};
}

// Runs a query and hands every row, in order, to `on_row` (returning a
// DbStatus); the first failing row fails the read. For readers that build
// their result in place rather than through a vector of decoded rows.
template <class OnRow>
db::DbStatus for_each_row(db::DbConnection& conn, std::string_view sql, db::DbResult<db::DbParams> params,
                          OnRow&& on_row) {
  if (!params) return std::unexpected(std::move(params.error()));
  // The whole read is one blocking job, not one per row.
  return db::run_db_call([&]() -> db::DbStatus {
    HADREL_REPOS_TRY(statement, conn.prepare_cached(sql));
    HADREL_REPOS_CHECK(statement->query(std::move(*params)));
    for (;;) {
      HADREL_REPOS_TRY(row, statement->next_row());
      if (!row) return {};
      HADREL_REPOS_CHECK(on_row(*row));
    }
  });
}

// Runs a query and decodes every row; the first failing row fails the read.
template <class Decode>
auto read_row_list(db::DbConnection& conn, std::string_view sql, db::DbResult<db::DbParams> params, Decode&& decode)
    -> db::DbResult<std::vector<typename std::invoke_result_t<Decode&, const db::DbRow&>::value_type>> {
  using Record = typename std::invoke_result_t<Decode&, const db::DbRow&>::value_type;
  std::vector<Record> out;
  HADREL_REPOS_CHECK(for_each_row(conn, sql, std::move(params), [&](const db::DbRow& row) -> db::DbStatus {
    HADREL_REPOS_TRY(record, decode(row));
    out.push_back(std::move(record));
    return {};
  }));
  return out;
}

}  // namespace hadrel::repos::repo_support
