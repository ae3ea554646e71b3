#include "statement_cache.hpp"

#include <utility>

namespace hadrel::db {

DbStatementCache::Entry* DbStatementCache::find(std::string_view sql) {
  auto it = index_.find(sql);
  if (it == index_.end()) return nullptr;
  entries_.splice(entries_.begin(), entries_, it->second);
  return &*it->second;
}

DbStatementCache::Entry* DbStatementCache::insert(std::string_view sql, DbStatement&& statement) {
  if (entries_.size() >= kCapacity) {
    auto victim = entries_.end();
    for (auto it = entries_.end(); it != entries_.begin();) {
      --it;
      if (!it->borrowed) {
        victim = it;
        break;
      }
    }
    if (victim == entries_.end()) return nullptr;
    index_.erase(std::string_view(victim->sql));
    entries_.erase(victim);
  }
  entries_.push_front(Entry{std::string(sql), std::move(statement), false});
  index_.emplace(std::string_view(entries_.front().sql), entries_.begin());
  return &entries_.front();
}

}  // namespace hadrel::db
