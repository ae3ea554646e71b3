#include <hadrel_lib/agent/context/session_memory_read.hpp>

#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <hadrel_util/one_shot_event.hpp>
#include <hadrel_util/runtime.hpp>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_context {
namespace session_memory_read_detail {

namespace ac = agent_core;
using ReadResult = std::expected<tools_fs::SessionMemory, std::string>;

// Where the blocking read leaves its result; shared so that a waiter that
// gives up does not take it away from the read.
struct ReadSlot {
  std::mutex mutex;
  std::optional<ReadResult> result;
  util::OneShotEvent done;

  void deliver(ReadResult value) {
    {
      std::lock_guard lock(mutex);
      if (result) return;
      result = std::move(value);
    }
    done.set();
  }
};

// Held by the read's frame: a read that throws or is dropped unrun still answers.
class ReadGuard {
 public:
  explicit ReadGuard(std::shared_ptr<ReadSlot> slot) : slot_(std::move(slot)) {}
  ReadGuard(ReadGuard&& other) noexcept = default;
  ~ReadGuard() {
    if (slot_) slot_->deliver(std::unexpected(std::string(kSessionMemoryReadFailed)));
  }

 private:
  std::shared_ptr<ReadSlot> slot_;
};

boost::asio::awaitable<void> blocking_read(SessionMemoryRequest request, SessionMemoryReader reader,
                                           std::shared_ptr<ReadSlot> slot, ReadGuard guard) {
  (void)guard;
  slot->deliver(reader(request));
  co_return;
}

tools_fs::SessionMemory default_read(const SessionMemoryRequest& request) {
  return tools_fs::read_session_memory_blocking(request.base_dir, request.session_id, request.checkpoint_wanted);
}

class SessionMemoryProvider final : public ac::ContextProvider {
 public:
  SessionMemoryProvider(SessionMemoryRequest request, SessionMemoryReader reader)
      : request_(std::move(request)), reader_(std::move(reader)) {}

  ac::ProviderDescriptor descriptor() const override {
    ac::ProviderDescriptor d;
    d.id = std::string(ac::kSessionMemoryProviderId);
    d.version = "1";
    d.order = 10;
    d.role = ac::ProviderRole::Optional;
    d.failure_policy = ac::FailurePolicy::FailOpen;
    d.max_bytes = 1'048'576;
    return d;
  }

  boost::asio::awaitable<std::expected<std::vector<ac::ContextFact>, ac::ProviderError>> collect(
      ac::CollectionContext) const override {
    auto reading = read_session_memory(request_, reader_);
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(ac::ProviderError{std::move(read.error())});
    co_return session_memory_facts(*read);
  }

 private:
  SessionMemoryRequest request_;
  SessionMemoryReader reader_;
};

}  // namespace session_memory_read_detail

boost::asio::awaitable<std::expected<tools_fs::SessionMemory, std::string>> read_session_memory(
    SessionMemoryRequest request, SessionMemoryReader reader) {
  namespace d = session_memory_read_detail;
  util::Runtime* runtime = util::Runtime::current();
  if (runtime == nullptr) co_return std::unexpected(std::string(kSessionMemoryRuntimeUnavailable));
  if (!reader) reader = d::default_read;
  auto slot = std::make_shared<d::ReadSlot>();
  boost::asio::co_spawn(runtime->blocking_executor(),
                        d::blocking_read(std::move(request), std::move(reader), slot, d::ReadGuard(slot)),
                        boost::asio::detached);
  co_await slot->done.wait();
  std::lock_guard lock(slot->mutex);
  co_return std::move(*slot->result);
}

std::vector<agent_core::ContextFact> session_memory_facts(const tools_fs::SessionMemory& memory) {
  std::vector<agent_core::ContextFact> facts;
  for (const auto& [key, entry] : memory) {
    agent_core::ContextFact fact{key, agent_core::FactState::absent, nullptr};
    if (const auto* text = std::get_if<std::string>(&entry)) {
      fact.state = agent_core::FactState::known;
      fact.value = *text;
    } else if (const auto* flag = std::get_if<bool>(&entry)) {
      fact.state = agent_core::FactState::known;
      fact.value = *flag;
    } else if (std::holds_alternative<tools_fs::MemoryEntryUnreadable>(entry)) {
      fact.state = agent_core::FactState::unknown;
    }
    facts.push_back(std::move(fact));
  }
  return facts;
}

std::shared_ptr<const agent_core::ContextProvider> session_memory_provider(SessionMemoryRequest request,
                                                                           SessionMemoryReader reader) {
  return std::make_shared<session_memory_read_detail::SessionMemoryProvider>(std::move(request), std::move(reader));
}

}  // namespace hadrel::app::agent_context
#pragma GCC diagnostic pop
