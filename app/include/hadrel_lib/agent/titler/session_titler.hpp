// The session titler: after a session's first run starts, a background task
// asks a fast model for a short title of the user's first question, cleans
// the answer, falls back to a shortened copy of the question, writes the
// title while the session's automatic title is still running and unlocked,
// and tells the shell with `session_renamed`. It never fails the run.
#pragma once

#include <hadrel_agent_core/model/model_client.hpp>
#include <hadrel_agent_core/model/model_selection.hpp>
#include <hadrel_util/cancellation_token.hpp>
#include <hadrel_util/task_spawner.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::agent_runtime {
class RunEventSink;
}
namespace hadrel::db {
class DbConnection;
}
namespace hadrel::device {
struct ModelProfiles;
}
namespace hadrel::repos {
struct MessageRecord;
}

namespace hadrel::app::agent_titler {

inline constexpr std::string_view kTitlerSystemPrompt =
    "你是一个会话命名助手。请仅根据用户的首次提问，生成一个 6~14 个汉字（或简短英文词组）的会话标题。"
    "标题要准确概括用户想讨论或完成的事项，适用于项目任务、独立任务和频道对话。\n要求：\n"
    "- 直接输出标题文本，不要加引号、不要加任何解释或前缀。\n"
    "- 标题要点出任务核心，比如\"写月度汇报\"、\"分析销量数据\"、\"修 React 路由 bug\"。\n"
    "- 不要使用 emoji。\n";
inline constexpr std::string_view kQuestionPrefix = "用户首问：";
inline constexpr std::string_view kNoSpawnerLine = "[titler] 缺少宿主任务监督器，已跳过后台命名";
inline constexpr std::string_view kSpawnRefusedPrefix = "[titler] 后台命名任务未启动: ";
inline constexpr std::string_view kStoreFailedPrefix = "[titler] 会话改名落库失败（标题保持原状）: ";
inline constexpr std::string_view kTitlerTaskName = "run-session-titler";

// The gateway as the titler reads it. Safe for concurrent use.
class TitlerGateway {
 public:
  virtual ~TitlerGateway() = default;
  // The cached model list of the key; none when it is missing or stale. Never fetches.
  virtual std::optional<std::vector<std::string>> cached_model_ids(std::string_view key) = 0;
  // The gateway provider record for a model. Blocks the calling thread.
  virtual std::expected<llm::Provider, std::string> resolve_provider(std::string_view key,
                                                                    const std::string& model_id) = 0;
};

// The product's gateway: its process-wide model cache and provider record.
std::shared_ptr<TitlerGateway> product_titler_gateway();

struct SessionTitlerInput {
  agent_core::ModelSelection selection;  // the run's provider record with its chosen model
  std::string question;
  std::filesystem::path profile_dir;
  std::vector<std::string> disabled_model_ids;
  std::string db_path;
  std::optional<std::string> client_language;
  std::shared_ptr<agent_core::LlmModelClient> model_client;
  std::string session_id;
  std::string run_id;
  std::shared_ptr<agent_runtime::RunEventSink> sink;
  util::CancellationToken run_cancel;
  util::CancellationToken shutdown;
  std::shared_ptr<TitlerGateway> gateway;  // none: the gateway path gives no model title
  bool intl_edition = true;
  // Outside the international edition the model title has this long.
  std::chrono::milliseconds generation_bound{15000};
  std::chrono::milliseconds start_delay{800};
};

// The title a model answer holds, cleaned; none when nothing usable is left.
std::optional<std::string> clean_model_title(std::string_view answer);
// The question with its white space collapsed, cut to 24 characters plus "…".
std::optional<std::string> fallback_title_from_question(std::string_view question);
// The fast model the gateway path asks, among the available ids.
std::optional<std::string> choose_title_model(const device::ModelProfiles& profiles,
                                              const std::vector<std::string>& available, bool intl_edition);

// The model title (none: use the fallback).
boost::asio::awaitable<std::optional<std::string>> generate_session_title(const SessionTitlerInput& input,
                                                                          bool waited, bool on_gateway,
                                                                          util::CancellationToken titler);

// The task body: delay, title, fallback, store, `session_renamed`.
boost::asio::awaitable<void> session_titler_task(SessionTitlerInput input);

// The first user-authored message with non-blank text, in creation order.
std::optional<std::string> first_question(const std::vector<repos::MessageRecord>& messages);

// Starts the task under `spawner` as "run-session-titler"; without a spawner,
// or one that no longer takes tasks, marks the title failed with its line on
// standard error.
void start_session_titler(std::optional<util::TaskSpawner> spawner, SessionTitlerInput input);

// Loop setup's step: claims the session's automatic title; when the claim
// took effect, starts the titler for the first question or marks the title
// failed. `make_input` fills everything but the question. Failures are ignored.
void claim_and_start_session_titler(db::DbConnection& conn, std::string_view session_id,
                                    std::optional<util::TaskSpawner> spawner,
                                    const std::function<SessionTitlerInput()>& make_input);

}  // namespace hadrel::app::agent_titler
