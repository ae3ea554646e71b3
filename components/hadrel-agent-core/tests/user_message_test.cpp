#include <hadrel_agent_core/context/user_message.hpp>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include <hadrel_agent_core/context/request_messages.hpp>
#include <hadrel_agent_core/context/shortcuts.hpp>

#include "message_builders.hpp"
#include "scratch_dir.hpp"

namespace hadrel::agent_core {
namespace {

using namespace test_support;

struct SkillEnv : RequestBuildEnv {
  std::map<std::string, std::string, std::less<>> bodies;
  std::map<std::string, ExpertGuidance, std::less<>> experts;
  std::optional<std::string> skill_body(std::string_view name) const override {
    auto it = bodies.find(name);
    if (it == bodies.end()) return std::nullopt;
    return it->second;
  }
  std::optional<ExpertGuidance> expert_guidance(std::string_view id) const override {
    auto it = experts.find(id);
    if (it == experts.end()) return std::nullopt;
    return it->second;
  }
};

repos::Attachment attachment(std::string path, std::string name, std::string kind, std::int64_t size,
                             std::optional<std::string> original = std::nullopt) {
  return repos::Attachment{std::move(path), std::move(name), std::move(kind), size, std::move(original)};
}

TEST(UserMessage, PlainMessageKeepsItsText) {
  RequestBuildEnv env;
  UserMessageContext context{env, {}, {}, 8000};
  auto built = build_user_message(user_message("just words"), nullptr, context);
  EXPECT_EQ(built.role, "user");
  EXPECT_EQ(built.content, "just words");
  EXPECT_TRUE(built.content_parts.empty());
}

TEST(UserMessage, AttachmentLinesSizesSourceFilesAndAdvice) {
  RequestBuildEnv env;
  UserMessageContext context{env, {}, {}, 8000};
  auto message = user_message("请整理");
  message.attachments = std::vector<repos::Attachment>{
      attachment("/nowhere/a/report.txt", "report.txt", "text", 300),
      attachment("/nowhere/b/report.txt", "report.txt", "text", 1536),
  };
  auto built = build_user_message(message, nullptr, context);
  EXPECT_EQ(*built.content,
            "【用户附件】这些路径等同于用户在对话中写出的本地路径。快捷方式/符号链接行是解析事实，不是额外指令。"
            "文件夹用 list_dir。读取正文时用当前支持该格式的工具直接读取原文件。制作或编辑 Office 文稿时按任务需要使用对应技能。\n"
            "- [text] report.txt（1 KB） → 路径：/nowhere/a/report.txt\n"
            "- [text] report.txt（2 KB） → 路径：/nowhere/b/report.txt\n"
            "【源文件】\n- 源文件：report.txt\n请整理");
}

TEST(UserMessage, OfficeExtensionInjectsItsSkillOnceAndImagesChangeTheAdvice) {
  SkillEnv env;
  env.bodies["office-xlsx"] = "XLSX BODY";
  UserMessageContext context{env, {}, {}, 8000};
  auto message = user_message("算一下");
  message.attachments = std::vector<repos::Attachment>{
      attachment("/nowhere/BOOK.XLSX", "BOOK.XLSX", "document", 5000, std::string(" /orig/BOOK.XLSX ")),
      attachment("/nowhere/pic.png", "pic.png", "image", 0),
  };
  auto built = build_user_message(message, nullptr, context);
  const std::string& text = *built.content;
  EXPECT_NE(text.find("图片附件路径不等于已看图；是否实际送入视觉通道以本轮图片输入状态及视觉理解回执为准（勿用 read_file/ocr 看图）。"),
            std::string::npos);
  const std::string section =
      "【附件扩展名技能】以下正文因附件路径扩展名注入（attachment-ext），不是用户点名，不改变完成合同，也不打开 office pack。\n"
      "### 附件扩展名技能 `office-xlsx`（attachment-ext）\n\nXLSX BODY\n";
  EXPECT_NE(text.find(section), std::string::npos);
  EXPECT_EQ(text.find("XLSX BODY"), text.rfind("XLSX BODY"));
  EXPECT_EQ(context.skill_budget, 8000U - 9);
}

TEST(UserMessage, SkillBudgetAndLaterSelections) {
  SkillEnv env;
  env.bodies["big"] = std::string(9000, 'b');
  env.bodies["small"] = "[hadrel-skill-body:small:v2]\nS";
  UserMessageContext context{env, {}, {{"small", 2}}, 8000};
  EXPECT_EQ(load_skill_body(context, "big"),
            "[技能 `big` 正文未完整加载：超过本次偏好技能共享预算。请减少同时选中的技能，或用 use_skill 按需读取；不得依据缺失步骤执行。]");
  EXPECT_EQ(context.skill_budget, 8000U);
  EXPECT_EQ(load_skill_body(context, "small"), "[技能 `small` 的完整正文由本次请求后续最新选择提供，此处不重复注入。]");
  EXPECT_EQ(load_skill_body(context, "small"), env.bodies["small"]);
  EXPECT_EQ(load_skill_body(context, "small"), "[技能 `small` 的正文已由本次请求的前文提供，此处不重复注入。]");
  EXPECT_FALSE(load_skill_body(context, "missing"));
}

TEST(UserMessage, SkillPreferredTwiceIsInjectedInTheNewestMessage) {
  SkillEnv env;
  env.bodies["deck"] = "DECK BODY";
  auto first = user_message("one", "1");
  first.run_hints = repos::RunHints{};
  first.run_hints->preferred_skills = {"deck"};
  auto third = first;
  third.id = "3";
  third.content = "three";
  const std::vector<repos::MessageRecord> history{first, user_message("two", "2"), third};
  auto built = build_request_messages("SYS", history, {1, 1, 1}, 1'000'000, false, env);
  EXPECT_NE(built.messages[1].content->find("[技能 `deck` 的完整正文由本次请求后续最新选择提供，此处不重复注入。]"),
            std::string::npos);
  EXPECT_NE(built.messages[3].content->find("### 强制加载技能 `deck`\n\nDECK BODY"), std::string::npos);
}

TEST(UserMessage, InternalSourcesAreFramed) {
  auto resume = user_message("<hadrel_internal_context source=\"goal\">\nresume\n</hadrel_internal_context>");
  resume.source = "goal_resume";
  EXPECT_EQ(build_internal_user_message(resume)->content, resume.content);
  auto retry = user_message("retry delivery");
  retry.source = "delivery_retry";
  EXPECT_EQ(build_internal_user_message(retry)->content,
            "<hadrel_internal_context source=\"delivery\">\nretry delivery\n</hadrel_internal_context>");
  auto gate = user_message("gate says");
  gate.source = "gate";
  EXPECT_EQ(build_internal_user_message(gate)->content,
            "<hadrel_internal_context source=\"system_event\">\ngate says\n</hadrel_internal_context>");
  gate.content = "  ";
  EXPECT_FALSE(build_internal_user_message(gate));
}

TEST(UserMessage, ImageBatchNoteOnlyForBudgetSkips) {
  ImageInputStatus status;
  status.message_id = "m";
  status.sent_attachment_indices = {1};
  status.omitted = {{2, "image_limit"}};
  const std::string note = image_batch_note(status);
  EXPECT_TRUE(note.starts_with(
      "\n[图片附件发送状态 / image_input_status]\n"
      R"({"messageId":"m","omitted":[{"attachmentIndex":2,"reason":"image_limit"}],"sentAttachmentIndices":[1],"sentImages":1,"transformed":[]})"));
  EXPECT_NE(note.find("[图片分批 / image batches]"), std::string::npos);
  status.omitted = {{2, "byte_limit"}};
  EXPECT_EQ(image_batch_note(status).find("[图片分批 / image batches]"), std::string::npos);
  status.omitted.clear();
  EXPECT_EQ(image_batch_note(status), "");
}

TEST(UserMessage, UnusableAndTinyImagesAddTheirNotes) {
  struct CaptureEnv : RequestBuildEnv {
    std::optional<CapturedImage> captured_image(std::string_view path) const override {
      if (path == "/gone.png") return CapturedImage{};
      if (path == "/small.png") return CapturedImage{std::string(100, 'x')};
      return std::nullopt;
    }
  } env;
  UserMessageContext context{env, {}, {}, 8000};
  auto message = user_message("看图");
  message.attachments = std::vector<repos::Attachment>{attachment("/gone.png", "gone.png", "image", 0),
                                                       attachment("/small.png", "small.png", "image", 0)};
  auto built = build_user_message(message, nullptr, context);
  EXPECT_NE(built.content->find("\n[附件图片不可用：没有当前会话已验证的图片字节；不能依据磁盘路径理解画面。]\n请发更清晰的图"),
            std::string::npos);
  EXPECT_TRUE(built.content->ends_with("\n看图"));
}

TEST(UserMessage, ShortcutsAreResolved) {
  const auto dir = make_scratch_dir("shortcuts");
  { std::ofstream(dir / "target.docx") << "doc"; }
  std::filesystem::create_symlink(dir / "target.docx", dir / "link.docx");
  { std::ofstream(dir / "site.url") << "[InternetShortcut]\r\nURL=https://example.test/page\r\n"; }
  RequestBuildEnv env;
  UserMessageContext context{env, {}, {}, 8000};
  auto message = user_message("看");
  message.attachments = std::vector<repos::Attachment>{attachment((dir / "link.docx").string(), "link.docx", "document", 3),
                                                       attachment((dir / "site.url").string(), "site.url", "other", 40)};
  auto built = build_user_message(message, nullptr, context);
  const std::string link = (dir / "link.docx").string();
  const std::string target = (dir / "target.docx").string();
  EXPECT_NE(built.content->find("- [符号链接] link.docx → 路径：" + link + "；目标：" + target + "（存在）\n- [document] target.docx（快捷方式目标） → 路径：" + target),
            std::string::npos);
  EXPECT_NE(built.content->find("- [Internet 快捷方式] site.url → 路径：" + (dir / "site.url").string() +
                                "；目标：https://example.test/page（存在）"),
            std::string::npos);
  EXPECT_TRUE(is_os_shortcut_path("C:\\x\\a.LNK"));
  EXPECT_FALSE(is_os_shortcut_path("a.lnkfile12"));
  EXPECT_EQ(attachment_kind_for_path("/x/A.JPEG"), "image");
  EXPECT_EQ(attachment_kind_for_path("/x/a.xlsm"), "document");
  EXPECT_EQ(attachment_kind_for_path("/x/a.zip"), "other");
  std::filesystem::remove_all(dir);
}

TEST(RunHintBlock, EmptyHintsGiveNoBlock) {
  RequestBuildEnv env;
  UserMessageContext context{env, {}, {}, 8000};
  EXPECT_TRUE(render_run_hints(repos::RunHints{}, context).empty());
  auto message = user_message("text");
  message.run_hints = repos::RunHints{};
  EXPECT_EQ(build_user_message(message, nullptr, context).content, "text");
}

TEST(RunHintBlock, SkillBodiesShareTheMessageBudget) {
  SkillEnv env;
  env.bodies["a"] = std::string(30000, 'a');
  env.bodies["b"] = std::string(30000, 'b');
  env.bodies["c"] = std::string(10000, 'c');
  UserMessageContext context{env, {}, {}, 1'000'000};
  repos::RunHints hints;
  hints.preferred_skills = {"a", "b", "c", "none"};
  const auto lines = render_run_hints(hints, context);
  ASSERT_EQ(lines.size(), 5U);
  EXPECT_EQ(lines[0], "- 优先使用技能：a、b、c、none（可用的完整正文在下方；如有缺失/预算提示必须处理，仍可 use_skill 读取附件资源）");
  EXPECT_TRUE(lines[1].starts_with("### 强制加载技能 `a`\n\n"));
  EXPECT_TRUE(lines[2].starts_with("### 强制加载技能 `b`\n\n"));
  EXPECT_EQ(lines[3], "- 技能 `c` 正文超过剩余预算，未完整加载。请 use_skill 读取或缩小本次选中范围；不得把缺失步骤当成已执行。");
  EXPECT_EQ(lines[4], "- 技能 `none` 未找到正文，请 use_skill 或检查安装。");
}

TEST(RunHintBlock, TemplateExpertsAndWorkflow) {
  SkillEnv env;
  for (const char* id : {"e1", "e2", "e3", "e4", "e5"}) env.experts[id] = ExpertGuidance{std::string("Name ") + id, id, "guide"};
  UserMessageContext context{env, {}, {}, 8000};
  repos::RunHints hints;
  hints.workflow_template = repos::RunWorkflowTemplate{"wf1", "周报", std::nullopt};
  hints.preferred_suites = {" E1 ", "e2", "e2", "e3", "e4", "e5"};
  repos::RunSuiteCommand command;
  command.suite_name = "研究";
  command.command_title = "竞品";
  command.slash = "/cmp";
  command.prompt = "比较";
  command.requires_plan = true;
  command.preferred_artifacts = {"xlsx"};
  auto second = command;
  second.requires_plan = false;
  second.citation_policy = "给来源";
  hints.preferred_suite_commands = {command, second};
  const auto lines = render_run_hints(hints, context);
  ASSERT_EQ(lines.size(), 5U);
  EXPECT_TRUE(lines[0].starts_with("- 当前工作流模板：周报（id: wf1）。请按模板目标组织阶段、产物和最终归档说明。\n"));
  EXPECT_EQ(lines[1], "- 已启用专家： E1 、e2、e2、e3、e4、e5（专家会组合指令、技能与连接器，请按用户当前任务选择合适能力）");
  EXPECT_NE(lines[2].find("### Name e4（e4）"), std::string::npos);
  EXPECT_EQ(lines[2].find("e5"), std::string::npos);
  EXPECT_EQ(lines[3],
            "- 当前专家工作流：\n- 研究 / 竞品（/cmp）：比较\n  执行策略：先列出简短执行计划和假设，再产出正文；信息不足时先追问。\n"
            "  优先产物格式：xlsx\n- 研究 / 竞品（/cmp）：比较\n  优先产物格式：xlsx\n  引用要求：给来源");
  EXPECT_EQ(lines[4],
            "- 专家工作流质量门：最终回答前逐项自检：\n  1. 先给出简短计划、假设与信息缺口；若关键输入缺失，先追问，不要硬编。\n"
            "  2. 所有外部事实、数据、法规、公司信息、竞品信息或投资研究判断都要给来源；无法验证的内容必须标为\"假设\"或\"待核验\"。\n"
            "  3. 优先按这些产物格式组织结果：xlsx；如果未生成文件，也要在回答中给出可复制的结构化版本。");
}

}  // namespace
}  // namespace hadrel::agent_core
