// The guidance lines a failed command's output gets before the model sees
// it: the missing-tool line, the shell compatibility line, one next-step hint,
// the skill-script line and the sandbox note, each added at most once and
// never twice when the output is composed again. Pure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace hadrel::app::shell_tool {

// What the installed office skills say about a command. Both answer none while
// the skills catalogue is not part of the build.
struct OfficeSkillLookup {
  // The office skill whose own script the command runs.
  std::function<std::optional<std::string>(std::string_view command)> skill_of_script;
  // The first word of the command that points into an office skill's folder,
  // with that skill's id: (skill id, path).
  std::function<std::optional<std::pair<std::string, std::string>>(std::string_view command)> path_reference;
};

struct FailedCommand {
  std::string_view command;
  std::string_view stdout_text;
  std::string_view stderr_text;
  std::string_view sandbox_mode;  // "off", "workspace", ...
  std::optional<std::int64_t> exit_code;  // none: ended without an exit code
};

// `text` followed by the lines that apply, each joined with one line feed.
std::string append_failure_hint(std::string text, const FailedCommand& failed, const OfficeSkillLookup& skills = {});

// Adds "[next] skill_script: ..." when the command works inside a skills folder.
std::string append_skill_script_hint(std::string text, std::string_view command);

}  // namespace hadrel::app::shell_tool
