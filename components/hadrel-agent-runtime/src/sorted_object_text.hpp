// A JSON object written straight to compact text with its members in
// ascending name order, whatever order they are set in: the run events'
// printed form without a tree in between. A name set twice keeps its last
// value, as in a tree. Strings that are not valid UTF-8 are written with
// U+FFFD in place of bad bytes.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hadrel::agent_runtime::run_event_text_detail {

// A value already in its compact JSON form, written as it stands.
struct EncodedValue {
  std::string text;
};

// Producers pass text through from models, tools and files; a stray invalid
// byte must not make the whole notification unwritable: every string and name
// of `value` that is not valid UTF-8 gets U+FFFD in place of bad bytes.
void repair_text(nlohmann::json& value);
// Writes `text` as a JSON string, repaired first when it is not valid UTF-8.
void append_text(std::string& out, std::string_view text);
// Writes `value` as dump() would, its texts repaired first when needed.
void append_tree(std::string& out, nlohmann::json value);

class SortedObjectText {
 public:
  class Member {
   public:
    Member(SortedObjectText& object, std::string_view name) : object_(object), name_(name) {}

    void operator=(std::string_view text) { set([&](std::string& out) { append_text(out, text); }); }
    void operator=(const std::string& text) { *this = std::string_view(text); }
    void operator=(const char* text) { *this = std::string_view(text); }
    void operator=(bool value) { set([&](std::string& out) { out += value ? "true" : "false"; }); }
    template <std::integral Integer>
      requires(!std::same_as<Integer, bool>)
    void operator=(Integer value) {
      set([&](std::string& out) { append_integer(out, value); });
    }
    // Non-finite numbers are written as null, as dump() writes them.
    void operator=(double value) { set([&](std::string& out) { append_double(out, value); }); }
    void operator=(nlohmann::json value) {
      set([&](std::string& out) { append_tree(out, std::move(value)); });
    }
    void operator=(const std::vector<std::string>& texts);
    void operator=(const SortedObjectText& nested) {
      set([&](std::string& out) { nested.append_to(out); });
    }
    void operator=(const EncodedValue& value) { set([&](std::string& out) { out += value.text; }); }

   private:
    template <class Write>
    void set(Write write) {
      // Room for a usual event at once instead of growing step by step.
      if (object_.members_.empty()) {
        object_.members_.reserve(16);
        object_.values_.reserve(256);
      }
      const std::size_t start = object_.values_.size();
      write(object_.values_);
      object_.members_.push_back({name_, start, object_.values_.size()});
    }

    SortedObjectText& object_;
    std::string_view name_;
  };

  // `name` must outlive the object (the writers pass literals).
  Member operator[](std::string_view name) { return Member(*this, name); }

  void append_to(std::string& out) const;

  // The digits dump() writes for the number, "null" when it is not finite.
  static void append_double(std::string& out, double value);
  static void append_integer(std::string& out, long long value);
  static void append_integer(std::string& out, unsigned long long value);
  template <std::integral Integer>
  static void append_integer(std::string& out, Integer value) {
    if constexpr (std::is_signed_v<Integer>) {
      append_integer(out, static_cast<long long>(value));
    } else {
      append_integer(out, static_cast<unsigned long long>(value));
    }
  }

 private:
  struct Slot {
    std::string_view name;
    std::size_t start;
    std::size_t end;
  };
  std::vector<Slot> members_;
  std::string values_;  // the members' values back to back
};

}  // namespace hadrel::agent_runtime::run_event_text_detail
