#include <hadrel_lib/provision/runtime_guidance.hpp>

#include <string_view>
#include <utility>
#include <vector>

namespace hadrel::app::provision {

std::string shell_and_runtime_guidance_text(const runtime::RuntimeRoot& root) {
  static const std::vector<std::pair<runtime::RuntimeProgram, std::string_view>> kPrograms = {
      {runtime::RuntimeProgram::python, "python"}, {runtime::RuntimeProgram::uv, "uv"},
      {runtime::RuntimeProgram::node, "node"},     {runtime::RuntimeProgram::pandoc, "pandoc"},
      {runtime::RuntimeProgram::ffmpeg, "ffmpeg"},
  };
  std::string available;
  for (const auto& [program, name] : kPrograms) {
    auto path = runtime::resolve_runtime_program(program, root);
    if (!path) continue;
    if (!available.empty()) available += "、";
    available += std::string(name) + "（" + path->string() + "）";
  }
  std::string text = "【命令与本地运行时】用 run_command 执行命令；命令在运行的工作目录中进行，受权限规则约束。";
  if (available.empty()) {
    text += "本机暂无可用的本地运行时；需要 python、node 等时先说明缺口，不要假设已安装。";
  } else {
    text += "本机可用的本地运行时：" + available + "。只使用这些运行时，不要重复安装。";
  }
  return text;
}

}  // namespace hadrel::app::provision
