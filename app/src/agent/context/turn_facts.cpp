#include <hadrel_lib/agent/context/turn_facts.hpp>

#include <chrono>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include <hadrel_agent_core/sandbox/sandbox_profile.hpp>
#include <hadrel_types/settings_defaults.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_context {
namespace turn_facts_detail {

// Years 1..9999 keep the four-digit form of the text.
constexpr std::int64_t kFirstMs = -62135596800000;  // 0001-01-01T00:00:00Z
constexpr std::int64_t kEndMs = 253402300800000;    // 10000-01-01T00:00:00Z

std::string utc_text(std::int64_t ms, bool with_millis) {
  const std::int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const auto millis = static_cast<int>(ms - seconds * 1000);
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
  const std::chrono::year_month_day date(days);
  const std::chrono::hh_mm_ss clock(std::chrono::seconds(seconds) - days.time_since_epoch());
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (with_millis) text += fmt::format(".{:03}", millis);
  return text + "Z";
}

}  // namespace turn_facts_detail

SandboxFactInput sandbox_fact_input(const types::SystemSettings& settings) {
  SandboxFactInput input;
  const bool unset = util::is_blank(settings.sandbox_profile);
  const auto mode = agent_core::parse_sandbox_profile(unset ? std::string_view("workspace") : settings.sandbox_profile);
  input.level = mode ? static_cast<std::uint8_t>(*mode) : 3;
  input.redacts_host_paths = settings.sandbox_mask_host_paths;
  input.os_write_enforcement = settings.sandbox_os_enforce;
  return input;
}

std::string permission_fact(std::string_view mode) {
  if (mode == "auto") return "完全访问：正常工具与命令自动执行；灾难性安全硬线仍不可绕过。";
  if (mode == "acceptEdits" || mode == "accept_edits" || mode == "accept-edits") {
    return "专注执行：工作区/授权目录内常规写与安全 shell 自动执行；安装包、越界写、危险命令仍需确认。";
  }
  if (mode == "explore" || mode == "explore_readonly") {
    return "探索模式（只读）：仅允许只读探查；禁止写文件、改系统与非只读工具。allow 规则也不能放行写。实际路径另受沙箱档约束。";
  }
  if (mode == "readonly" || mode == "restricted") {
    return "受限权限：命令使用白名单且禁止链式调用；写入和命令需要确认。实际可写路径另受沙箱档约束。";
  }
  return "标准权限：沙箱收紧写时，工作区内常规写与安全命令自动执行；安装包、越界写、危险 shell 仍需确认。沙箱关闭时写入需确认。";
}

std::string sandbox_fact(const SandboxFactInput& sandbox) {
  std::string text;
  switch (sandbox.level) {
    case 0:
      text = "沙箱档：关闭（仍受敏感路径防护与命令硬线约束；工作目录仅为默认输出位置）。";
      break;
    case 1:
      text = "沙箱档：workspace（优先于通用纪律中的开放路径表述）。写仅允许工作区、应用数据、临时目录与用户额外授权目录；读基本开放。请优先在工作区内落盘；skills 目录只读。";
      break;
    case 2:
      text = "沙箱档：workspace_deny（优先于通用纪律中的开放路径表述）。写限制同 workspace（含额外授权目录）；强制拒绝敏感路径（.ssh/.aws 等）。请优先在工作区内落盘；skills 目录只读。";
      break;
    case 4:
    case 5:
      text = "沙箱档：strict（优先于通用纪律中的开放路径表述）。读写均收紧至工作区与系统必要路径；shell 可能受 OS 增强（写强制/Job）。不可信输入时使用。";
      break;
    default:
      text = "沙箱档：read_only（优先于通用纪律中的开放路径表述）。禁止写工作区；仅应用数据与临时目录可写。适合审查/只读调研。";
      break;
  }
  std::vector<std::string> extras;
  if (sandbox.extra_directories > 0) extras.push_back(fmt::format("额外授权目录 {} 个", sandbox.extra_directories));
  if (sandbox.redacts_host_paths) extras.emplace_back("工具输出会脱敏主机绝对路径");
  if (sandbox.os_write_enforcement) extras.emplace_back("shell 已启用 OS 写强制");
  if (sandbox.subagent_write_isolation) extras.emplace_back("子代理写隔离已启用");
  if (extras.empty()) return text;
  text += "（";
  for (std::size_t i = 0; i < extras.size(); ++i) {
    if (i > 0) text += "；";
    text += extras[i];
  }
  return text + "）";
}

std::string time_fact(std::int64_t reference_ms) {
  using namespace turn_facts_detail;
  if (reference_ms >= kFirstMs && reference_ms < kEndMs) return utc_text(reference_ms, false);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return utc_text(now.count(), true);
}

}  // namespace hadrel::app::agent_context
