// A request's message or tool list, shared read-only by every copy of the
// request: the loop, the failover call, the client and the body builder all
// read the one list instead of copying the whole history at each hand-over.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace hadrel::llm {

template <typename T>
class SharedList {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = const_iterator;

  SharedList() = default;
  SharedList(std::vector<T> items) : items_(std::make_shared<std::vector<T>>(std::move(items))), owned_(true) {}
  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}
  // Reads a list that its holder never changes; an edit works on a copy.
  explicit SharedList(std::shared_ptr<const std::vector<T>> items) : items_(std::move(items)) {}

  const std::vector<T>& get() const noexcept { return items_ ? *items_ : none(); }
  operator const std::vector<T>&() const noexcept { return get(); }

  // The list to change: this owner's alone, copied first while another owner reads it.
  std::vector<T>& edit() {
    if (!items_ || !owned_ || items_.use_count() > 1) {
      auto fresh = items_ ? std::make_shared<std::vector<T>>(*items_) : std::make_shared<std::vector<T>>();
      items_ = fresh;
      owned_ = true;
      return *fresh;
    }
    // Made by a list as a changeable vector, and no other list reads it now.
    return const_cast<std::vector<T>&>(*items_);
  }

  std::size_t size() const noexcept { return get().size(); }
  bool empty() const noexcept { return get().empty(); }
  const_iterator begin() const noexcept { return get().begin(); }
  const_iterator end() const noexcept { return get().end(); }
  const T& operator[](std::size_t index) const { return get()[index]; }
  const T& front() const { return get().front(); }
  const T& back() const { return get().back(); }

  friend bool operator==(const SharedList& a, const SharedList& b) { return a.get() == b.get(); }
  friend bool operator==(const SharedList& a, const std::vector<T>& b) { return a.get() == b; }

 private:
  static const std::vector<T>& none() noexcept {
    static const std::vector<T> empty;
    return empty;
  }

  std::shared_ptr<const std::vector<T>> items_;  // null: empty
  bool owned_ = false;  // items_ was made by a list, not handed in by a holder
};

}  // namespace hadrel::llm
