// The per-connection cache of prepared statements behind
// DbConnection::prepare_cached: keyed by SQL text, least recently used first out.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include <hadrel_db/statement.hpp>

namespace hadrel::db {

class DbStatementCache {
 public:
  // Enough for every fixed statement of the hot repository paths; a bound keeps
  // texts built at run time from growing the cache without limit.
  static constexpr std::size_t kCapacity = 64;

  struct Entry {
    std::string sql;
    DbStatement statement;
    bool borrowed = false;
  };

  // The entry for `sql`, marked most recently used, or null.
  Entry* find(std::string_view sql);
  // Adds a statement as the most recently used entry, first evicting the least
  // recently used entry that is not borrowed when the cache is full. Null when
  // every entry is borrowed: the caller keeps the statement as a one-off.
  Entry* insert(std::string_view sql, DbStatement&& statement);
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::list<Entry> entries_;  // front: most recently used; nodes never move
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys view Entry::sql
};

}  // namespace hadrel::db
