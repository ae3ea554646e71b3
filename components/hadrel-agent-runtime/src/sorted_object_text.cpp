#include "sorted_object_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <span>

#include <hadrel_util/json_text.hpp>
#include <hadrel_util/text.hpp>
#include <hadrel_util/utf8_lossy.hpp>

namespace hadrel::agent_runtime::run_event_text_detail {

void repair_text(nlohmann::json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (!util::is_valid_utf8(text)) text = util::utf8_lossy(text);
    return;
  }
  if (value.is_object()) {
    bool keys_repaired = false;
    for (auto& [key, member] : value.items()) {
      repair_text(member);
      if (!util::is_valid_utf8(key)) keys_repaired = true;
    }
    if (!keys_repaired) return;
    nlohmann::json repaired = nlohmann::json::object();
    for (auto& [key, member] : value.items()) repaired[util::utf8_lossy(key)] = std::move(member);
    value = std::move(repaired);
    return;
  }
  if (value.is_array()) {
    for (auto& element : value) repair_text(element);
  }
}

void append_text(std::string& out, std::string_view text) {
  if (!util::append_json_string(out, text)) util::append_json_string(out, util::utf8_lossy(text));
}

void append_tree(std::string& out, nlohmann::json value) {
  repair_text(value);
  out += value.dump();
}

void SortedObjectText::Member::operator=(const std::vector<std::string>& texts) {
  set([&](std::string& out) {
    out.push_back('[');
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i != 0) out.push_back(',');
      append_text(out, texts[i]);
    }
    out.push_back(']');
  });
}

void SortedObjectText::append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The writer dump() itself uses for doubles: the same shortest round-trip digits.
  char digits[64];
  const char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(end - digits));
}

void SortedObjectText::append_integer(std::string& out, long long value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

void SortedObjectText::append_integer(std::string& out, unsigned long long value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

void SortedObjectText::append_to(std::string& out) const {
  // Few members: an insertion sort on indexes, stable, so the last of a name set twice comes last.
  std::array<std::size_t, 32> few;
  std::vector<std::size_t> many;
  if (members_.size() > few.size()) many.resize(members_.size());
  const std::span<std::size_t> order = many.empty() ? std::span<std::size_t>(few.data(), members_.size())
                                                    : std::span<std::size_t>(many);
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::size_t at = i;
    while (at > 0 && members_[i].name < members_[order[at - 1]].name) {
      order[at] = order[at - 1];
      --at;
    }
    order[at] = i;
  }
  out.push_back('{');
  bool first = true;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Slot& slot = members_[order[k]];
    if (k + 1 < order.size() && members_[order[k + 1]].name == slot.name) continue;
    if (!first) out.push_back(',');
    first = false;
    append_text(out, slot.name);
    out.push_back(':');
    out.append(values_, slot.start, slot.end - slot.start);
  }
  out.push_back('}');
}

}  // namespace hadrel::agent_runtime::run_event_text_detail
