#include <hadrel_agent_core/prompt/system_prompt.hpp>

#include <algorithm>
#include <set>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_agent_core/prompt/builtin_texts.hpp>
#include <hadrel_types/shared_enums.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {

namespace system_prompt_detail {

constexpr std::string_view kTasksLead = "推进/收口用 task；与当前提问无关时先直接回答，勿主动重启旧任务";
constexpr std::string_view kPlanningReminder =
    "\n\n【规划提醒】仅当结构化计划确有帮助时使用 update_plan；直接任务立即执行。";
constexpr std::string_view kMultiAgentNote =
    "\n\n【多子代理】复杂协作需要汇总交付时，先用 update_plan 记录本轮真实分工、汇总与核验，再用 delegate_tasks "
    "并行启动多个 background 子代理；结果返回后按事实更新计划。单个独立子任务无需清单。";

// The trimmed text of an optional field; empty when absent or blank.
std::string_view trimmed(const std::optional<std::string>& value) {
  return value ? util::trim_unicode(*value) : std::string_view{};
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

bool delivered_by_caller(std::span<const std::string> delivered, std::string_view name) {
  return std::ranges::find(delivered, name) != delivered.end();
}

struct Workbench {
  std::string label;
  std::string raw;
  std::optional<WorkbenchModeText> text;
};

Workbench classify_workbench(std::string_view workbench) {
  const std::string raw(util::trim_unicode(workbench));
  if (raw.empty()) return {"通用", "general", std::nullopt};
  const std::string key = util::ascii_lower(raw);
  if (key == "pptx" || key == "slides" || key == "presentation") return {"幻灯片", raw, WorkbenchModeText::Slides};
  if (key == "write" || key == "writing") return {"写作", raw, WorkbenchModeText::Writing};
  if (key == "design") return {"设计", raw, WorkbenchModeText::Design};
  if (key == "general") return {"通用", raw, std::nullopt};
  return {key, raw, WorkbenchModeText::General};
}

std::string work_dir_line(const PromptInput& input) {
  if (util::is_blank(input.work_dir)) return "- 工作目录：（未设置——需落盘时请用户在设置中选择）";
  const bool unconfined = util::is_blank(input.sandbox) || input.sandbox.find("沙箱档：关闭") != std::string::npos ||
                          input.sandbox.find("sandbox: off") != std::string::npos;
  return "- 工作目录：" + input.work_dir + (unconfined ? "（默认输出）" : "（默认输出；写路径受沙箱约束）");
}

std::string run_context_text(const PromptInput& input, std::size_t language, bool plan_mode, bool planning_tail) {
  std::vector<std::string> lines;
  lines.emplace_back("【运行环境】");
  lines.push_back(work_dir_line(input));
  lines.push_back(std::string("- 模式：") + (plan_mode ? "规划（只读 + present_plan）" : "执行（可读写）"));
  const Workbench workbench = classify_workbench(input.workbench);
  lines.push_back("- 工作台：" + workbench.label + "（" + workbench.raw + "）");
  lines.push_back("- 权限：" + input.permission);
  if (!util::is_blank(input.sandbox)) lines.push_back("- 沙箱：" + input.sandbox);
  const auto add_block = [&lines](std::string_view text) {
    lines.emplace_back();
    lines.emplace_back(text);
  };
  if (auto extra = trimmed(input.run_context_extra); !extra.empty()) add_block(extra);
  if (auto shell = util::trim_unicode(input.shell_runtime); !shell.empty()) add_block(shell);
  if (workbench.text) add_block(workbench_mode_text(*workbench.text, language));
  if (!plan_mode && !planning_tail) add_block(planning_discipline_text(input.detailed_planning_discipline));
  if (plan_mode) add_block(plan_mode_text(language));
  if (auto profile = trimmed(input.user_profile); !profile.empty()) {
    lines.emplace_back();
    lines.emplace_back("【关于用户（USER.md，作为事实使用）】");
    lines.emplace_back(profile);
  }
  if (auto memory = trimmed(input.memory); !memory.empty()) {
    if (auto rendered = render_memory_context(memory)) {
      add_block(*rendered);
    } else {
      lines.emplace_back();
      lines.emplace_back("【跨会话记忆（MEMORY.md，作为事实使用）】");
      lines.emplace_back(memory);
    }
  }
  if (auto project = trimmed(input.project); !project.empty()) add_block(project);
  return join_lines(lines);
}

// Two notices are the same when their first 80 and last 20 characters agree.
std::u32string notice_key(std::string_view notice) {
  const std::u32string chars = util::code_points(notice);
  std::u32string key = chars.substr(0, 80);
  key.push_back(U'\x01');
  key.append(chars.substr(chars.size() > 20 ? chars.size() - 20 : 0));
  return key;
}

std::string turn_state_text(const PromptInput& input, std::span<const std::string> delivered, bool plan_mode,
                            bool planning_tail) {
  std::vector<std::string> lines;
  lines.push_back("- 本次执行开始时间（UTC）：" + input.run_started_at);
  const auto add_block = [&lines](std::string text) {
    if (text.empty()) return;
    lines.emplace_back();
    lines.push_back(std::move(text));
  };
  const auto tagged = [](std::string_view tag, const std::optional<std::string>& value) {
    return value ? wrap_in_tag(tag, *value) : std::string();
  };
  add_block(std::string(trimmed(input.turn_state_lead)));
  if (!delivered_by_caller(delivered, "checkpoint")) add_block(tagged("checkpoint", input.checkpoint));
  if (!delivered_by_caller(delivered, "notes")) add_block(tagged("notes", input.notes));
  add_block(tagged("knowledge", input.knowledge));
  if (input.scene) {
    std::string block = wrap_in_tag(input.scene->tag, input.scene->body);
    if (!block.empty()) {
      if (auto guidance = util::trim_unicode(input.scene->guidance); !guidance.empty()) {
        block.push_back('\n');
        block.append(guidance);
      }
      add_block(std::move(block));
    }
  } else if (std::string block = tagged("browser", input.browser); !block.empty()) {
    block.push_back('\n');
    block.append(browser_scene_guidance_text());
    add_block(std::move(block));
  }
  add_block(std::string(trimmed(input.workspace)));
  add_block(tagged("goal", input.goal));
  if (!delivered_by_caller(delivered, "tasks")) {
    if (auto tasks = trimmed(input.tasks); !tasks.empty()) {
      std::string body(kTasksLead);
      body.push_back('\n');
      body.append(tasks);
      add_block(wrap_in_tag("tasks", body));
    }
  }
  if (!delivered_by_caller(delivered, "todos")) add_block(tagged("todos", input.todos));
  add_block(std::string(trimmed(input.turn_state_extra)));
  std::set<std::u32string> seen;
  for (const auto& notice : input.notices) {
    const std::string_view text = util::trim_unicode(notice);
    if (text.empty() || !seen.insert(notice_key(text)).second) continue;
    add_block(wrap_in_tag("notice", text));
  }
  std::string out = join_lines(lines);
  if (planning_tail && !plan_mode) {
    out.append("\n\n");
    out.append(planning_discipline_text(input.detailed_planning_discipline));
  }
  if (input.planning_reminder) out.append(kPlanningReminder);
  if (input.multi_agent_note) out.append(kMultiAgentNote);
  return out;
}

}  // namespace system_prompt_detail

std::string wrap_in_tag(std::string_view tag, std::string_view text) {
  const std::string closing = "</" + std::string(tag) + ">";
  const std::string body = remove_all(util::trim_unicode(text), closing);
  if (util::is_blank(body)) return {};
  return "<" + std::string(tag) + ">\n" + body + "\n" + closing;
}

std::size_t prompt_language_index(std::string_view language_tag) {
  return static_cast<std::size_t>(types::ui_language_of(language_tag));
}

bool planning_context_tail(std::optional<std::string_view> placement) {
  return placement && util::is_valid_utf8(*placement) && util::trim_unicode(*placement) == "tail";
}

std::optional<std::string> render_memory_context(std::string_view) { return std::nullopt; }

AssembledSystemPrompt assemble_system_prompt(const PromptInput& input, std::span<const std::string> delivered,
                                             PromptSectionRegistry registry) {
  const auto placement = util::env_var(kPlanningContextPlacementEnv);
  return assemble_system_prompt_with(input, delivered, std::move(registry),
                                     planning_context_tail(placement ? std::optional<std::string_view>(*placement)
                                                                     : std::nullopt));
}

AssembledSystemPrompt assemble_system_prompt_with(const PromptInput& input, std::span<const std::string> delivered,
                                                  PromptSectionRegistry registry, bool planning_tail) {
  namespace d = system_prompt_detail;
  const std::size_t language = prompt_language_index(input.language);
  const bool plan_mode = input.mode == "plan";

  auto constitution = prompt_section_new(std::string(kConstitutionSectionId), "agent-core", SectionTier::Stable, 0,
                                         SectionLayer::Core, SectionReplacement::sealed(),
                                         input.concise ? "profile.concise-stable" : "profile.full-stable",
                                         std::string(constitution_text(language, input.concise)));
  if (auto r = register_prompt_section(registry, std::move(constitution)); !r) {
    abort_on_registry_error("built-in prompt section registry must be valid", r.error());
  }
  register_runtime_section(registry, std::string(kRunContextSectionId), SectionTier::Run, "run.frozen-context",
                           d::run_context_text(input, language, plan_mode, planning_tail));
  register_runtime_section(registry, std::string(kTurnStateSectionId), SectionTier::Turn, "turn.dynamic-state",
                           d::turn_state_text(input, delivered, plan_mode, planning_tail));

  AssembledSystemPrompt out;
  out.system_text = render_sections(registry, {SectionTier::Stable, SectionTier::Run});
  out.dynamic_block = wrap_internal_context("dynamic", render_sections(registry, {SectionTier::Turn}));
  out.sections = section_summaries(registry);
  out.system_components = section_components(registry, {SectionTier::Stable, SectionTier::Run});
  out.dynamic_components = section_components(registry, {SectionTier::Turn});
  return out;
}

}  // namespace hadrel::agent_core
