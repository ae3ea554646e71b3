#include <hadrel_repos/interrupted_runs.hpp>

#include <hadrel_util/clock.hpp>

#include <nlohmann/json.hpp>

#include <limits>

namespace hadrel::repos {

namespace interrupted_runs_detail {

std::optional<std::int64_t> exit_time(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::set<std::string>> run_id_set(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::set<std::string> ids;
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    ids.insert(item.get<std::string>());
  }
  return ids;
}

bool run_id_char_allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '.' ||
         c == '_' || c == '-';
}

bool run_id_valid(const std::string& id) {
  if (id.empty() || id.size() > kInterruptedRunIdMaxLength) return false;
  for (char c : id) {
    if (!run_id_char_allowed(c)) return false;
  }
  return true;
}

}  // namespace interrupted_runs_detail

std::optional<InterruptedRunRecovery> parse_interrupted_run_recovery(std::string_view text) {
  using namespace interrupted_runs_detail;
  if (text.size() > kInterruptedRunsMaxTextBytes) return std::nullopt;
  // Only JSON white space may surround the document; the parser would also
  // skip a byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  bool repeated_key = false;
  std::set<std::string> top_keys;
  nlohmann::json::parser_callback_t watch_keys = [&](int depth, nlohmann::json::parse_event_t event,
                                                     nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      if (!top_keys.insert(parsed.get<std::string>()).second) repeated_key = true;
    }
    return true;
  };
  nlohmann::json doc = nlohmann::json::parse(text, watch_keys, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  const nlohmann::json* exited_value = nullptr;
  const nlohmann::json* ids_value = nullptr;
  if (doc.is_object()) {
    if (repeated_key || doc.size() != 2 || !doc.contains("exitedAt") || !doc.contains("runIds")) return std::nullopt;
    exited_value = &doc["exitedAt"];
    ids_value = &doc["runIds"];
  } else if (doc.is_array()) {
    if (doc.size() != 2) return std::nullopt;
    exited_value = &doc[0];
    ids_value = &doc[1];
  } else {
    return std::nullopt;
  }
  auto exited_at = exit_time(*exited_value);
  auto run_ids = run_id_set(*ids_value);
  if (!exited_at || !run_ids) return std::nullopt;
  if (*exited_at < 1) return std::nullopt;
  if (*exited_at > util::now_unix_ms()) return std::nullopt;
  if (run_ids->empty() || run_ids->size() > kInterruptedRunsMaxIds) return std::nullopt;
  for (const auto& id : *run_ids) {
    if (!run_id_valid(id)) return std::nullopt;
  }
  return InterruptedRunRecovery{.exited_at = *exited_at, .run_ids = std::move(*run_ids)};
}

}  // namespace hadrel::repos
