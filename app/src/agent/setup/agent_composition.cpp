#include <hadrel_lib/agent/setup/agent_composition.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_setup {
namespace {

constexpr std::string_view kBuiltinBundleDocument = R"json({
 "schemaVersion": 1,
 "profileId": "hadrel.product",
 "bundles": [
  {
   "id": "task-understanding",
   "order": 50,
   "activation": "always",
   "prompt": "task-understanding"
  },
  {
   "id": "automation",
   "order": 100,
   "activation": "always",
   "prompt": "automation"
  },
  {
   "id": "skill-discovery",
   "order": 110,
   "activation": "always",
   "prompt": "custom",
   "requiresTools": [
    "discover_extensions"
   ],
   "content": "【寻找成熟方法】专业方法不明确，或当前尝试没有增加有效证据时，继续大规模试错前用 discover_extensions 检查本轮 installed 技能；没有适用方法再查 zumira 内部商店，必要时用网页搜索外部公开方法。已有可靠方法或简单任务可直接完成。搜索词概括方法需求，不发送原始附件、客户数据或内网细节。列举商店结果时只引用该次回执 source=zumira 的 id，installed 回执不得当作商店结果。先比较少量候选的适用范围、依赖和输入，合适才 use_skill 并继续原任务；不要把搜到或安装当作完成。安装使用本轮暴露的 manage_extension，遵守现有权限；不要运行其它技能商店 CLI 绕过管理。无结果时可改写中英文短词，缺输入/权限则解决实际缺口，不无限搜技能。"
  },
  {
   "id": "skill-learning",
   "order": 115,
   "activation": "always",
   "prompt": "custom",
   "requiresTools": [
    "save_skill"
   ],
   "content": "【按需沉淀方法】是否保存为本地用户技能由你决定，不是每个 run 的默认收尾，也不是复杂任务结束后的例行步骤。典型应当沉淀：任务很难、耗时长、多路径探索才做成、只有在用户指导下才完成、或用户明确要求保存方法。典型不必沉淀：普通问答、一次就做成、已有已安装技能覆盖。不沉淀不是失败，不要为了沉淀再开一轮工作。决定创建或更新技能时，用户未指定其它技能且 tolvane-skill-creator 已安装，则先 use_skill 加载它；这是 {{productDisplayName}} 保存与资源合同的指导，不由通用 skill-creator 的其它宿主安装命令替代。检查是否已有适用技能，再用 save_skill 保存。只保存可复用步骤、必要脚本、输入契约、验证办法和适用边界；排除凭据、私人数据、临时路径和未经验证的猜测。不因沉淀延迟主要交付。新建本地技能遵从当前权限；覆盖、外部发布或改变配置遵从用户授权。保存成功简短告知技能 id；技能沉淀不是结束条件。"
  },
  {
   "id": "office",
   "order": 200,
   "activation": "office",
   "prompt": "office"
  },
  {
   "id": "report-visualization",
   "order": 210,
   "activation": "report-visualization",
   "prompt": "report-visualization"
  },
  {
   "id": "web-tools",
   "order": 220,
   "activation": "web-tools",
   "prompt": "web-tools"
  },
  {
   "id": "browser",
   "order": 225,
   "activation": "always",
   "prompt": "browser",
   "requiresTools": [
    "browser_snapshot"
   ]
  },
  {
   "id": "computer-use",
   "order": 230,
   "activation": "computer-use",
   "prompt": "computer-use"
  },
  {
   "id": "im",
   "order": 240,
   "activation": "im",
   "prompt": "im"
  },
  {
   "id": "delegation",
   "order": 250,
   "activation": "delegation",
   "prompt": "delegation"
  }
 ]
})json";

constexpr std::string_view kDisplayNameSentence = "这是 {{productDisplayName}} 保存与资源合同的指导";
constexpr std::string_view kDisplayNamePlaceholder = "{{productDisplayName}}";

std::expected<std::string, std::string> read_document(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const std::error_code error(errno, std::generic_category());
    return std::unexpected(error.message());
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read error"));
  return text.str();
}

}  // namespace

std::string builtin_agent_bundle_document(std::string_view display_name) {
  const nlohmann::json name = std::string(display_name);
  std::string escaped;
  try {
    escaped = name.dump();
  } catch (const nlohmann::json::exception&) {
    throw std::logic_error("assistant display name is a JSON string");
  }
  escaped = escaped.substr(1, escaped.size() - 2);
  std::string sentence(kDisplayNameSentence);
  sentence.replace(sentence.find(kDisplayNamePlaceholder), kDisplayNamePlaceholder.size(), escaped);
  std::string document(kBuiltinBundleDocument);
  if (const auto at = document.find(kDisplayNameSentence); at != std::string::npos)
    document.replace(at, kDisplayNameSentence.size(), sentence);
  return document;
}

SharedComposition cached_agent_composition(AgentCompositionCell& cell) {
  std::lock_guard lock(cell.mutex);
  return cell.composition;
}

std::expected<SharedComposition, std::string> load_agent_composition(AgentCompositionCell& cell, types::RunSource source,
                                                                     const EnvReader& env) {
  std::lock_guard lock(cell.mutex);
  if (cell.composition) return cell.composition;
  const std::optional<std::string> path =
      env ? env(kAgentBundlesPathEnv) : util::env_var(std::string(kAgentBundlesPathEnv).c_str());
  std::string document;
  if (path) {
    auto read = read_document(*path);
    if (!read) return std::unexpected(std::string(kAgentBundleReadFailed) + read.error());
    document = std::move(*read);
  } else {
    document = builtin_agent_bundle_document();
  }
  auto parsed = product_shell::plugins::parse_agent_profile(document, kAgentHostSurface, types::word_of(source));
  if (!parsed) return std::unexpected(std::string(kAgentProfileParseFailed) + parsed.error());
  cell.composition = std::make_shared<const product_shell::plugins::AgentComposition>(std::move(*parsed));
  return cell.composition;
}

}  // namespace hadrel::app::agent_setup
