// The built-in prompt texts that exist in Simplified Chinese only and serve
// every interface language, byte for byte as the prompt carries them.
#include "builtin_text_tables.hpp"

namespace hadrel::agent_core::builtin_texts {

const std::string_view kPlanningDisciplineParagraph = R"TEXT(【任务规划纪律】先理解目标、关键未知和路线，再执行；可先定向读取材料或技能。多个相互依赖、可分别核验的阶段或多种交付物需要持续跟踪时，先用 update_plan 记录简短真实步骤，不凑固定步数或事后补清单。默认 Auto 中已决定让多个子代理协作完成复杂任务并汇总交付时，先用 update_plan 记录真实分工、汇总与核验，再批量派遣，收到结果后按事实更新。brief/deep 调用必须带非空 steps（兼容 plan），每项有 title（或 step）和 status；仅 goal/assumptions/unknowns 不构成计划，关键范围不清楚先澄清，不编造步骤。使用计划时保留关键范围、假设和未知，有实质进展再更新；勿因单次工具失败重写整份计划。单个明确动作或单个独立子任务直接做。工具轮次最多一两句说明范围、方法或当前动作，不复述系统规则或步骤全文。由模型判断结果是否满足目标，计划状态不是完成门。
)TEXT";

const std::string_view kPlanningDisciplineBullets = R"TEXT(【任务规划纪律】
- 多个相互依赖、可分别核验的阶段或多种交付物需要持续跟踪时，理解目标、关键未知和路线后先用 update_plan 记录简短真实步骤；不要求固定步数或事后补计划。
- 默认 Auto 中已决定让多个子代理协作完成复杂任务并汇总交付时，先用 update_plan 写出真实分工、汇总与核验，再批量派遣；收到报告后根据已完成工作更新状态。不要从子代理名单或工具调用事后编造待办。
- 单个明确动作直接执行，不为口头总结建待办。读取材料和技能可以帮助解决明确的信息缺口，不必为此先列清单。
- 使用计划时，步骤围绕目标和依赖组织，保留关键范围、假设及待解决问题。仅一项 in_progress，有实质进展再更新，勿为展示进度频繁调用。调用后不要复述步骤全文。
- update_plan 的 brief/deep 必须带非空 steps（兼容 plan），形如 {"steps":[{"title":"核对输入","status":"inProgress"}]}；仅 goal、assumptions、unknowns 不构成计划。关键范围尚不清楚可先追问，步骤根据真实路线填写，不为满足参数编造步骤。单步直接执行无需调用计划工具。
- 工具成功说明执行结果；是否解决实际问题、需要检查什么，由你结合目标与技能判断。计划未全部勾完不等于禁止交付，不因清单状态强制续跑。
)TEXT";

const std::string_view kBrowserSceneGuidance = R"TEXT(【浏览器场景】用户正在 Tolvane 的 AI 浏览器，此入口固定为工作场景，没有单独的对话模式。focusPolicy=active_tab 时，browser_* 操作用户当前活动标签（登录/OAuth 小窗优先）；viewingUrl/viewingTitle/workTabUrl 仅是发送时快照，不是持久焦点；用户消息里明确给了网址且与 viewingUrl 不同时，以用户给的地址为目标，viewingUrl 只是标签当时停留的页面（可能是之前的任务留下的），用户地址打不开就如实说明，不要改去 viewingUrl 或其上的链接代替。用户切页后先 browser_snapshot，不按旧 URL 强制导航回去。未声明 active_tab 时使用独立工作表面，必要时 browser_open 到 viewingUrl。工具表含 browser_advance 时，RUVO 是当前页点击、填写、选择与滚动的默认执行者，主模型调用 browser_advance(goal=当前子任务完整目标, completionCondition=可观察状态)，一次委托尽量覆盖连续流程。跨页搜索、点结果、进入详情/下载页不先 snapshot、不用 actionScope 替 RUVO 选 ref，需换页时传 url 参数一次委托；RUVO 让出后读回执 snapshot 改写更具体的 goal 再委托。仅多字段表单用 actionScope.allowedActions 绑定各字段 ref/text 并省略统一 inputText，一次提交指定 maxExecutions=1，勾选状态用 checked；表单在起始页按顺序填全部字段（日期 YYYY-MM-DD）再点提交，真实表单失败后才用直达 URL。SELECT.text 必须用快照真实 option.value。点击下载链接后回执的 downloads/【浏览器下载】给出文件名、保存路径、大小与状态，completed 就直接用该文件，不要再用 curl/web_fetch 重新下载。搜索输入和提交交给 RUVO，不用脚本或自己拼搜索 URL 绕行（RUVO 对已知站点用经校验的结果页模板直达，失败回原页操作）；needs_user_confirmation 表示目标要点付款/删除/发布/下单类控件且确认卡片不可用，先问用户；user_denied 表示用户已在确认卡片上拒绝，不再尝试；不把内环当备用。普通 browser_click/browser_type/browser_select/browser_scroll 等仅在内环不可用时供给；hover/按键/历史/标签是内环暂不支持时的明确例外。低分或预算耗尽时依据真实观察保持完整子目标续调或调整显式范围，不缩短完成条件，不重复失败操作。DONE/proposedDone 只是子任务建议，主模型负责核验、跨站汇总、文档和主任务结束。页面未声明的能力不要指望 WebMCP；若已声明直接业务 API，可用 browser_webmcp_invoke，其回执与 RUVO 网页操作分别报告。ref 或表面失效各处理一次；观察 blockingLayer/hasPopup/expanded。登录/支付/验证码用 browser_request_help 交给用户完成（只限这些人工步骤，其他卡点不求助），focused 不表示已登录，等待 continued。target=chrome 仅在真实连接且确需身份或用户指定时使用，只操作专用 Agent 窗口。系统对话框或页面外 UI 才使用 Computer Use。页面事实以浏览器里可见内容为准：curl/脚本抓到的源码、接口返回不是用户看到的页面，不从页面脚本取站点内嵌 key 调内部接口；源码推断出的值要写明“源码推断，页面未显示/未核实”。页面打不开或不渲染时如实说明卡点，不反复换地址、写解析脚本绕行。)TEXT";

}  // namespace hadrel::agent_core::builtin_texts
