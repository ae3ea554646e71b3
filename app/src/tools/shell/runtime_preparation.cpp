#include <hadrel_lib/tools/shell/runtime_preparation.hpp>

#include <future>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_agent_core/shell/python_isolation.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_lib/provision/managed_runtimes.hpp>
#include <hadrel_lib/provision/runtime_needs.hpp>
#include <hadrel_lib/tools/shell/runtime_rewrite.hpp>
#include <hadrel_lib/tools/shell/shell_executors.hpp>
#include <hadrel_lib/tools/web/runtime_provision_probe.hpp>
#include <hadrel_runtime/runtime_resolution.hpp>

namespace hadrel::app::shell_tool {

namespace runtime_preparation_detail {

using Clock = RuntimePreparationBudget::Clock;
constexpr auto kPoll = std::chrono::milliseconds(10);

constexpr std::string_view kFfmpegReferences[] = {
    "$env:HADREL_FFMPEG_BIN", "$env:FFMPEG_BIN", "$env:HADREL_FFPROBE_BIN", "$env:FFPROBE_BIN",
    "%HADREL_FFMPEG_BIN%",    "%FFMPEG_BIN%",    "%HADREL_FFPROBE_BIN%",    "%FFPROBE_BIN%",
    "$HADREL_FFMPEG_BIN",     "$FFMPEG_BIN",     "$HADREL_FFPROBE_BIN",     "$FFPROBE_BIN",
    "${HADREL_FFMPEG_BIN}",   "${FFMPEG_BIN}",   "${HADREL_FFPROBE_BIN}",   "${FFPROBE_BIN}"};

constexpr std::string_view kBrowserReferences[] = {
    "$env:HADREL_CHROMIUM_BIN", "$env:CHROMIUM_BIN",  "$env:PLAYWRIGHT_BROWSERS_PATH", "%HADREL_CHROMIUM_BIN%",
    "%CHROMIUM_BIN%",           "%PLAYWRIGHT_BROWSERS_PATH%", "$HADREL_CHROMIUM_BIN", "$CHROMIUM_BIN",
    "$PLAYWRIGHT_BROWSERS_PATH", "${HADREL_CHROMIUM_BIN}", "${CHROMIUM_BIN}",     "${PLAYWRIGHT_BROWSERS_PATH}"};

constexpr std::string_view kFfmpegUnavailable =
    "error: managed_ffmpeg_unavailable\n托管 FFmpeg 未就绪（runtimes/ffmpeg 无 ffmpeg/ffprobe）。首次处理本地音视频时应由宿主从 "
    "Zumira 按需供给，也可在设置 → 运行环境安装。\n不要 brew/choco/apt 装系统包，不要 where ffmpeg。";
constexpr std::string_view kChromiumUnavailable =
    "error: managed_chromium_unavailable\n托管 Chromium 未就绪（runtimes/playwright-chromium 无 chrome / Google Chrome for "
    "Testing / chrome-headless-shell）。\n查询 system_info(includeRuntimes=true,includeDisks=false) "
    "查看可复用候选；脚本可用 HADREL_BROWSER_BIN 或查询返回的浏览器路径。\n不要 brew/choco/apt，不要 playwright install，不要访问 "
    "cdn.playwright.dev / playwright.download.prss.microsoft.com。";

bool contains_any(std::string_view a, std::string_view b, std::span<const std::string_view> parts) {
  for (const std::string_view part : parts) {
    if (a.find(part) != std::string_view::npos || b.find(part) != std::string_view::npos) return true;
  }
  return false;
}

bool is_group_a(std::string_view key) { return key == "python" || key == "node" || key == "pandoc" || key == "uv"; }

std::string budget_message(std::string_view key) {
  return fmt::format(
      "[exit code: ?]\nexec: skipped-cmd\nerror: managed_{0}_install_wait_budget\n托管 {0} 的准备等待已达到本命令 timeoutMs "
      "预算，业务命令尚未启动。后台供给可能仍在继续；通过 runtime_status 确认就绪后再执行，不要提高 timeoutMs "
      "立即重试，也不要改用系统 {0}。",
      key);
}

void send_progress(const tools_core::ToolContext& context, std::string text) {
  if (context.tool_call_id.empty() || !context.events) return;
  agent_runtime::ToolResultDeltaEvent delta;
  delta.run_id = context.run_id;
  delta.call_id = context.tool_call_id;
  delta.name = "run_command";
  delta.channel = "log";
  delta.delta = std::move(text);
  context.events->emit(agent_runtime::RunEvent(std::move(delta)));
}

std::optional<tools_core::ToolOutput> prepare_group_a(const std::string& key, const tools_core::ToolContext& context,
                                                      RuntimePreparationBudget& budget,
                                                      const std::function<bool()>& stopped) {
  if (!provision::managed_runtime_available(key)) send_progress(context, fmt::format("Preparing {} for this command…", key));
  const auto done = provision::managed_runtimes()->ensure(context.data_dir, key);
  const Clock::time_point began = Clock::now();
  const Clock::time_point timer = budget.preparation_cap.value_or(budget.command_deadline);
  for (;;) {
    if (stopped && stopped()) {
      return resource_unavailable_output(key, "MANAGED_RUNTIME_PREPARATION_CANCELLED", "user_request",
                                         fmt::format("Waiting for {} was cancelled. The command was not started.", key));
    }
    if (Clock::now() >= timer) {
      std::string message =
          budget.preparation_cap
              ? fmt::format("The one-hour preparation limit was reached while waiting for {}. The command was not started.", key)
              : budget_message(key);
      return resource_unavailable_output(key, "MANAGED_RUNTIME_INSTALL_WAIT_BUDGET", "runtime_ready", message);
    }
    if (done.wait_until(std::min(timer, Clock::now() + kPoll)) != std::future_status::timeout) break;
  }
  if (budget.preparation_cap) budget.command_deadline += Clock::now() - began;
  if (const provision::ProvisionResult& result = done.get(); result) {
    return resource_unavailable_output(key, "MANAGED_RUNTIME_INSTALL_FAILED", "runtime_ready", *result);
  }
  return std::nullopt;
}

std::optional<tools_core::ToolOutput> prepare_group_b(const std::string& key, const tools_core::ToolContext& context,
                                                      const RuntimePreparationBudget& budget) {
  if (provision::managed_runtime_available(key)) return std::nullopt;
  if (web_tools::provision_busy()) {
    return resource_unavailable_output(
        key, "MANAGED_RUNTIME_INSTALL_IN_PROGRESS", "runtime_ready",
        fmt::format("(exit 1)\n[exit code: 1]\nexec: skipped-cmd\nerror: managed_{0}_install_in_progress\n托管 {0} "
                    "尚未就绪，后台运行时供给正在忙碌；不代表正在安装的就是 {0}。本条业务命令未启动，也不会再等待。请通过 "
                    "system_info(includeRuntimes=true) 查看各资源的实际阶段与最近进度，再决定下一步；不要提高 timeoutMs "
                    "或立刻换命令重试。",
                    key));
  }
  const auto left = deadline_remaining_ms(budget.command_deadline);
  if (!left) return resource_unavailable_output(key, "MANAGED_RUNTIME_INSTALL_WAIT_BUDGET", "runtime_ready", budget_message(key));
  if (*left < kGroupBMinimumMs) {
    return resource_unavailable_output(
        key, "MANAGED_RUNTIME_INSTALL_BUDGET", "runtime_ready",
        fmt::format("(exit 1)\n[exit code: 1]\nexec: skipped-cmd\nerror: managed_{0}_install_budget\n首次安装托管 {0} "
                    "需要更长时间，当前命令剩余 {1}ms。请通过运行时页准备并确认就绪后再执行；不要改用系统 {0}，也不要立即重复命令。",
                    key, *left));
  }
  send_progress(context, fmt::format("正在按需安装托管 {}（首次可能需要几分钟）…", key));
  const auto done = provision::managed_runtimes()->ensure(context.data_dir, key);
  const bool finished = done.wait_for(std::chrono::milliseconds(*left)) != std::future_status::timeout;
  register_runtime_root(context.data_dir);
  if (agent_core::resolve_runtime_executable(key)) return std::nullopt;
  if (!finished) return resource_unavailable_output(key, "MANAGED_RUNTIME_INSTALL_WAIT_BUDGET", "runtime_ready", budget_message(key));
  std::string message = "(exit 1)\n[exit code: 1]\nexec: skipped-cmd\n";
  message += key == "ffmpeg" ? kFfmpegUnavailable : kChromiumUnavailable;
  if (const provision::ProvisionResult& result = done.get(); result) message += "\nprovisionError: " + *result;
  return resource_unavailable_output(key, "MANAGED_RUNTIME_UNAVAILABLE", "runtime_repaired", message);
}

}  // namespace runtime_preparation_detail

std::vector<std::string> needed_runtime_keys(std::string_view command_text, std::string_view model_text) {
  using namespace runtime_preparation_detail;
  using namespace provision;
  std::vector<std::string> keys;
  auto uv_python = [](std::string_view text) {
    if (is_uv_python_command(text)) return true;
    if (auto pieces = and_chain_segments(text)) {
      for (const std::string& piece : *pieces) {
        if (is_uv_python_command(piece)) return true;
      }
    }
    return false;
  };
  if (command_needs_python(command_text) || command_needs_python(model_text) || uv_python(command_text) ||
      uv_python(model_text)) {
    keys.emplace_back("python");
  }
  if (command_uses_program(command_text, model_text, {"ffmpeg", "ffprobe"}) ||
      contains_any(command_text, model_text, kFfmpegReferences)) {
    keys.emplace_back("ffmpeg");
  }
  if (command_uses_program(command_text, model_text, {"node", "nodejs", "npm", "npx"})) keys.emplace_back("node");
  if (command_uses_program(command_text, model_text, {"pandoc"})) keys.emplace_back("pandoc");
  if (command_uses_program(command_text, model_text, {"uv"}) || command_uses_program(command_text, model_text, {"uvx"})) {
    keys.emplace_back("uv");
  }
  const bool browser =
      command_uses_program(command_text, model_text, {"chromium", "chrome-headless-shell"}) ||
      contains_any(command_text, model_text, kBrowserReferences) ||
      ((command_mentions_browser_runtime(command_text) || command_mentions_browser_runtime(model_text)) &&
       !runtime::system_browser_present() &&
       !runtime::resolve_runtime_program(runtime::RuntimeProgram::chromium, runtime::registered_runtime_root()));
  if (browser) keys.emplace_back("playwright-chromium");
  return keys;
}

std::optional<tools_core::ToolOutput> prepare_managed_runtimes(std::string_view command_text,
                                                               std::string_view model_text,
                                                               const tools_core::ToolContext& context,
                                                               RuntimePreparationBudget& budget,
                                                               const std::function<bool()>& stopped) {
  using namespace runtime_preparation_detail;
  const std::vector<std::string> keys = needed_runtime_keys(command_text, model_text);
  if (keys.empty()) return std::nullopt;
  register_runtime_root(context.data_dir);
  for (const std::string& key : keys) {
    auto refusal = is_group_a(key) ? prepare_group_a(key, context, budget, stopped) : prepare_group_b(key, context, budget);
    if (refusal) return refusal;
  }
  return std::nullopt;
}

}  // namespace hadrel::app::shell_tool
