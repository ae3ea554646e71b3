#include <hadrel_types/shared_enums.hpp>

#include <hadrel_util/text.hpp>

#include <array>
#include <cstddef>
#include <fmt/format.h>

namespace hadrel::types {
namespace shared_enums_detail {

constexpr std::array<std::string_view, 3> kPlanningPolicyWords = {"auto", "always", "never"};
constexpr std::array<std::string_view, 3> kPlanningDepthWords = {"direct", "brief", "deep"};
constexpr std::array<std::string_view, 7> kPlanningStateWords = {"assessing", "reconnaissance", "ready", "executing",
                                                                  "replanning", "settled", "skipped"};
constexpr std::array<std::string_view, 6> kRunSourceWords = {"local", "scheduler", "channel",
                                                              "subagent", "plan_step", "api"};
constexpr std::array<std::string_view, 3> kRetryClassWords = {"safe", "reconcile_then_retry", "never"};
constexpr std::array<std::string_view, 5> kEffectClassWords = {"pure_read", "local_idempotent",
                                                                "external_idempotent", "irreversible", "unknown"};
constexpr std::array<std::string_view, 9> kToolExecutionStateWords = {
    "planned", "waiting_approval", "ready", "dispatching", "succeeded", "failed_retryable", "failed", "unknown",
    "cancelled"};
constexpr std::array<std::string_view, 3> kRunInputModeWords = {"steer", "follow_up", "next_turn"};

constexpr std::array<std::string_view, 8> kCurrentCapabilities = {
    "tolvane.asr",        "tolvane.media",        "tolvane.settings",       "tolvane.automation",
    "tolvane.extensions", "tolvane.hostSettings", "tolvane.skillAuthoring", "tolvane.localKnowledge"};

struct CapabilityRename {
  std::string_view legacy;
  std::string_view current;
};
constexpr std::array<CapabilityRename, 6> kLegacyCapabilities = {{
    {"hadrel.settings", "tolvane.settings"},
    {"qel.hostSettings", "tolvane.hostSettings"},
    {"hadrel.automation", "tolvane.automation"},
    {"hadrel.extensions", "tolvane.extensions"},
    {"qel.localKnowledge", "tolvane.localKnowledge"},
    {"hadrel.skillAuthoring", "tolvane.skillAuthoring"},
}};

// Enumerators are declared in word order, so a word's index is its value.
template <class E, std::size_t N>
std::expected<E, UnknownWordError> read_exact_word(const std::array<std::string_view, N>& words,
                                                   std::string_view error_prefix, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == text) return static_cast<E>(i);
  }
  return std::unexpected(UnknownWordError{fmt::format("{}{}", error_prefix, text)});
}

template <class E, std::size_t N>
std::string_view word_in(const std::array<std::string_view, N>& words, E value) noexcept {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? words[i] : std::string_view{};
}

}  // namespace shared_enums_detail

namespace sed = shared_enums_detail;

std::expected<PlanningPolicy, UnknownWordError> parse_planning_policy(std::string_view text) {
  return sed::read_exact_word<PlanningPolicy>(sed::kPlanningPolicyWords, "unknown PlanningPolicy: ", text);
}
std::expected<PlanningDepth, UnknownWordError> parse_planning_depth(std::string_view text) {
  return sed::read_exact_word<PlanningDepth>(sed::kPlanningDepthWords, "unknown PlanningDepth: ", text);
}
std::expected<PlanningState, UnknownWordError> parse_planning_state(std::string_view text) {
  return sed::read_exact_word<PlanningState>(sed::kPlanningStateWords, "unknown PlanningState: ", text);
}
std::expected<RunSource, UnknownWordError> parse_run_source(std::string_view text) {
  return sed::read_exact_word<RunSource>(sed::kRunSourceWords, "unknown run source: ", text);
}
std::expected<RetryClass, UnknownWordError> parse_retry_class(std::string_view text) {
  return sed::read_exact_word<RetryClass>(sed::kRetryClassWords, "unknown RetryClass: ", text);
}
std::expected<EffectClass, UnknownWordError> parse_effect_class(std::string_view text) {
  return sed::read_exact_word<EffectClass>(sed::kEffectClassWords, "unknown EffectClass: ", text);
}
std::expected<ToolExecutionState, UnknownWordError> parse_tool_execution_state(std::string_view text) {
  return sed::read_exact_word<ToolExecutionState>(sed::kToolExecutionStateWords, "unknown ToolExecutionState: ",
                                                  text);
}

std::string_view word_of(PlanningPolicy value) noexcept { return sed::word_in(sed::kPlanningPolicyWords, value); }
std::string_view word_of(PlanningDepth value) noexcept { return sed::word_in(sed::kPlanningDepthWords, value); }
std::string_view word_of(PlanningState value) noexcept { return sed::word_in(sed::kPlanningStateWords, value); }
std::string_view word_of(RunSource value) noexcept { return sed::word_in(sed::kRunSourceWords, value); }
std::string_view word_of(RetryClass value) noexcept { return sed::word_in(sed::kRetryClassWords, value); }
std::string_view word_of(EffectClass value) noexcept { return sed::word_in(sed::kEffectClassWords, value); }
std::string_view word_of(ToolExecutionState value) noexcept {
  return sed::word_in(sed::kToolExecutionStateWords, value);
}

std::optional<RunInputMode> parse_run_input_mode(std::string_view text) noexcept {
  if (text == "steer") return RunInputMode::steer;
  if (text == "followUp" || text == "follow_up") return RunInputMode::follow_up;
  if (text == "next" || text == "nextTurn" || text == "next_turn") return RunInputMode::next_turn;
  return std::nullopt;
}

std::string_view word_of(RunInputMode value) noexcept { return sed::word_in(sed::kRunInputModeWords, value); }

std::optional<SearchRecency> parse_search_recency(std::string_view text) {
  const std::string word = hadrel::util::ascii_lower(hadrel::util::trim_unicode(text));
  if (word == "day") return SearchRecency::day;
  if (word == "week") return SearchRecency::week;
  if (word == "month") return SearchRecency::month;
  if (word == "any") return SearchRecency::any;
  return std::nullopt;
}

ApiStyle parse_api_style_lenient(std::string_view text) {
  const std::string word = hadrel::util::ascii_lower(hadrel::util::trim_unicode(text));
  if (word == "responses") return ApiStyle::responses;
  if (word == "chat" || word == "completions" || word == "chat_completions") return ApiStyle::chat;
  if (word == "anthropic" || word == "messages") return ApiStyle::anthropic;
  return ApiStyle::auto_;
}

std::optional<std::string> normalize_language_code(std::string_view tag) {
  const std::string_view trimmed = hadrel::util::trim_unicode(tag);
  if (trimmed.empty()) return std::nullopt;
  std::string t = hadrel::util::ascii_lower(trimmed);
  for (auto& c : t) {
    if (c == '_') c = '-';
  }
  if (t == "zh" || t == "zh-cn" || t == "zh-hans") return "zh";
  if (t == "cht" || t == "zh-tw" || t == "zh-hk" || t == "zh-hant") return "cht";
  if (t == "en" || t == "en-us" || t == "en-gb") return "en";
  if (t == "es" || t == "es-es" || t == "es-mx") return "es";
  if (t == "ja" || t == "ja-jp") return "ja";
  if (t == "ko" || t == "ko-kr") return "ko";
  return std::nullopt;
}

UiLanguage ui_language_of(std::string_view tag) {
  const auto code = normalize_language_code(tag);
  if (!code) return UiLanguage::zh;
  if (*code == "cht") return UiLanguage::cht;
  if (*code == "en") return UiLanguage::en;
  if (*code == "es") return UiLanguage::es;
  if (*code == "ja") return UiLanguage::ja;
  if (*code == "ko") return UiLanguage::ko;
  return UiLanguage::zh;
}

std::string canonical_capability_name(std::string_view name) {
  for (const auto& rename : sed::kLegacyCapabilities) {
    if (rename.legacy == name) return std::string(rename.current);
  }
  return std::string(name);
}

bool is_known_capability(std::string_view name) noexcept {
  for (auto current : sed::kCurrentCapabilities) {
    if (current == name) return true;
  }
  return false;
}

bool implies_office_capability(std::string_view name) noexcept {
  return name == "tolvane.office" || name == "tolvane.office.spreadsheet";
}

ConfirmationRecord new_confirmation_record(bool unconfirmed, bool confirmed, bool flag_a, bool flag_b, bool flag_c,
                                           std::int64_t number) {
  ConfirmationRecord record;
  record.state = confirmed ? "confirmed" : (unconfirmed ? "unconfirmed" : "none");
  record.unconfirmed = unconfirmed;
  record.confirmed = confirmed;
  record.flag_a = flag_a;
  record.flag_b = flag_b;
  record.flag_c = flag_c;
  record.number = number;
  return record;
}

}  // namespace hadrel::types
