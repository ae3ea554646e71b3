// The short guidance notes a successful call may leave for the model's next
// request (office delivery, delivery guidance, action continuity, the search
// budget), the texts put in front of a loaded skill's body, and the office
// tests they rest on. Each note is given at most once per run.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_lib/agent/run/run_task_state.hpp>

namespace hadrel::app::agent_run {

inline constexpr std::string_view kOfficeDeliveryNote =
    "[办公交付] 请直接把完整、可打开的文件写到 outputs/，并给出简洁交付说明（路径 + 文件用途 + 打开方式）。不要把 audit/validate "
    "过程写进用户答复，也不要在生成结束后重复读取产物做多轮验收。";
inline constexpr std::string_view kDeliveryGuidanceNote =
    "[交付指导] 当前任务属于执行型任务。请在生成过程中一次性完成内容与产物；若仍有工作，直接继续执行，不要在过程说明后停止；已完成则直接给出"
    "最终结果。准备交付时，简洁说明交了什么、在哪打开（outputs/ 路径或卡片）、主要内容。finish 是可选信号，不要求额外调用；不要复述质检脚本、"
    "色值、layout id 或 audit JSON。";
inline constexpr std::string_view kOutputsOfficeNote =
    "[办公交付] outputs/ 已有可打开的办公成品。页图、inspect_image 和 audit 是可选核对，不是第二份产品；轻微对比度、间距或密度问题可以直接"
    "交付，不必整套重新 file_convert。根据实际完成情况结束，不要把检查过程写进用户答复。";
inline constexpr std::string_view kDocumentNote =
    "[办公交付] 用户要可打开的文档时，请在本轮加载对应技能并把第 1 章或完整 spec 写入 work/ 或 outputs/；分章计划和过程说明不能代替落盘。"
    "只要口头解释则直接回答。";
inline constexpr std::string_view kActionContinuityNote =
    "[行动连续性] 若下一步需要读写文件、运行命令或加载技能，请在本轮响应内直接发出工具调用；不要以「接下来我将…」这类说明结束回合。"
    "若信息已足够回答或任务已完成，直接给出最终结论即可。";
inline constexpr std::string_view kLeanQualityText =
    "[质检强度] 当前为精简档：Word / Excel 等产物生成后无需为了形式重复渲染；完成结构校验后直接交付并说明路径与要点。";
inline constexpr std::string_view kLeanQualityPptxText =
    "[质检偏好] 当前为精简档：由模型结合用户要求和文件内容选择必要的检查与渲染，完成后直接交付。";

// pdf, office-pdf, office-docx, office-xlsx, office-pptx.
bool is_office_skill(std::string_view skill) noexcept;
// The skill name without a trailing version suffix of digits, "-" and ":".
std::string skill_base_name(std::string_view skill);
// The office skill whose files the path names by its kind (.docx/.doc,
// .xlsx/.xls, .pptx/.ppt, .pdf), or none.
std::optional<std::string> office_skill_for_path(std::string_view path);
// The office skill whose creation script a command runs, or none.
std::optional<std::string> office_skill_of_command(std::string_view command);
// The first word of a text that names an office file: (skill id, file).
std::optional<std::pair<std::string, std::string>> office_file_in_value(std::string_view value);
// Whether the skills hold the id; an entry "pdf" also matches "office-pdf".
bool skill_list_contains(std::string_view skill, const std::set<std::string>& skills);
// The latest user text carries "/short" or "/draft", or asks for an office document.
bool wants_speed_or_document(std::string_view user_text);

// The notes of a successful call (office delivery or delivery guidance, the
// office files under outputs/, document or action continuity).
void add_delivery_guidance(RegularTaskState& state, std::string_view tool_name, std::string_view argument_text);
// "[调研]" once the run's searches reach the count its goal asks for.
void add_search_budget_note(RegularTaskState& state);
// A successful use_skill: the speed-gesture text in front of its result for a
// skill that supports the gesture, and the lean quality note once.
std::string use_skill_follow_up(RegularTaskState& state, std::string_view skill, std::string text);

}  // namespace hadrel::app::agent_run
