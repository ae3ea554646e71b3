#include <hadrel_llm/http_connection_pool.hpp>

#include "transfer_slot.hpp"

namespace hadrel::llm {

HttpConnectionPool::HttpConnectionPool(std::size_t max_idle_slots) : max_idle_slots_(max_idle_slots) {}

HttpConnectionPool::~HttpConnectionPool() = default;

std::unique_ptr<TransferSlot> HttpConnectionPool::take(std::string_view origin) {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) return nullptr;
  auto chosen = idle_.end() - 1;
  for (auto it = idle_.end(); it != idle_.begin();) {
    --it;
    if (it->origin == origin) {
      chosen = it;
      break;
    }
  }
  std::unique_ptr<TransferSlot> slot = std::move(chosen->slot);
  idle_.erase(chosen);
  return slot;
}

void HttpConnectionPool::give_back(std::unique_ptr<TransferSlot> slot, std::string origin) {
  // A slot whose connections all closed has nothing worth keeping.
  if (!slot || slot->open_sockets() == 0) return;
  std::unique_ptr<TransferSlot> closed;
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(Idle{std::move(slot), std::move(origin)});
    if (idle_.size() > max_idle_slots_) {
      closed = std::move(idle_.front().slot);
      idle_.erase(idle_.begin());
    }
  }
  // Closing connections may write to the network: done outside the lock.
  closed.reset();
}

std::size_t HttpConnectionPool::idle_slots() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::shared_ptr<HttpConnectionPool> shared_http_connection_pool() {
  struct Shared {
    std::mutex mutex;
    std::weak_ptr<HttpConnectionPool> pool;
  };
  // Never destroyed: clients may outlive the static objects at exit.
  static Shared* const shared = new Shared;
  std::lock_guard lock(shared->mutex);
  auto pool = shared->pool.lock();
  if (!pool) {
    pool = std::make_shared<HttpConnectionPool>();
    shared->pool = pool;
  }
  return pool;
}

}  // namespace hadrel::llm
