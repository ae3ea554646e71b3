#include <hadrel_agent_core/shell/failure_hints.hpp>

#include <gtest/gtest.h>

namespace hadrel::agent_core {
namespace {

using K = ShellFailureKind;

TEST(ShellFailureHints, ClassificationTable) {
  struct Case {
    std::string_view command;
    std::string_view output;
    std::optional<std::int64_t> code;
    K kind;
  };
  const Case cases[] = {
      {"x.exe", "boom", 3221225477, K::process_crashed},
      {"x.exe", "boom", -1073741819, K::process_crashed},
      {"cat <<EOF", "whatever", 1, K::heredoc},
      {"ls", "syntax: heredoc unsupported", 1, K::heredoc},
      {"a && b", "& was unexpected at this time.", 1, K::windows_cmd_quote},
      {"python -c \"open('x','w')\"", "oops", 1, K::python_dash_c},
      {"python x.py", "ModuleNotFoundError: No module named 'cv2'", 1, K::missing_python_module},
      {"node app.js", "Error: Cannot find module '/work/app.js'", 1, K::missing_entry_script},
      {"node app", "Error: Cannot find module 'lodash'", 1, K::missing_node_module},
      {"python x.py", "OSError: [Errno 16] Device or resource busy", 1, K::file_locked},
      {"touch /x", "touch: cannot touch '/x': Permission denied", 1, K::sandbox_denied},
      {"ls", "SANDBOX_INIT FAILED", 1, K::sandbox_runner_failed},
      {"python x.py", "  File x\nSyntaxError: invalid syntax", 1, K::syntax_error},
      {"python", "(exit 9009)", std::nullopt, K::managed_python_unavailable},
      {"python && ls", "(exit 9009)", std::nullopt, K::command_not_found},
      {"foo --x", "bash: line 1: foo: command not found", 127, K::command_not_found},
      {"foo", "'foo' is not recognized as an internal or external command,", 1, K::command_not_found},
      {"python run.py", "FileNotFoundError: [Errno 2] No such file or directory: 'data/input.xlsx'", 1,
       K::missing_input},
      {"convert thing", "No such file or directory", 1, K::command_not_found},
      {"python x.py", "python: can't open file 'x.py': [Errno 2] No such file or directory", 2, K::no_such_file},
      {"python skills/office-docx/scripts/audit_docx.py a.docx", R"({"errors": ["x"]})", 1, K::skill_audit},
      {"python skills/office-docx/scripts/create_docx.py s.json", "unsupported field: foo", 1, K::skill_spec},
      {"python skills/x/scripts/create_docx.py --overwrite", "error: unrecognized arguments: --overwrite", 2,
       K::skill_cli},
      {"python skills/office-pptx/scripts/render_pptx.py a", "renderer unavailable", 1, K::skill_capability},
      {"gci -la", "找不到与参数名称“la”匹配的参数。", 1, K::windows_unix},
      {"python skills/x/scripts/run.py", "Traceback (most recent call last):", 1, K::skill_script_failed},
      {"python work/x.py", "Traceback (most recent call last):\nValueError: x", 1, K::script_exception},
      {"ls", "nothing special", 1, K::unclassified},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_kind_name(classify_shell_failure(c.command, c.output, c.code)), failure_kind_name(c.kind))
        << c.command << " | " << c.output;
  }
}

TEST(ShellFailureHints, ExitCodeFromOutput) {
  EXPECT_EQ(exit_code_from_output("x\n(exit 2)\n[exit code: nope]"), 2);
  EXPECT_EQ(exit_code_from_output("[exit code: +7]]"), 7);
  EXPECT_EQ(exit_code_from_output("(exit -3))"), -3);
  EXPECT_EQ(exit_code_from_output("(exit 1)\n1\n2\n3\n4\n5\n6\n7\n8"), std::nullopt);
  EXPECT_EQ(exit_code_from_output("no code"), std::nullopt);
}

TEST(ShellFailureHints, HintsCarryTheirKind) {
  for (int i = 0; i < static_cast<int>(K::unclassified); ++i) {
    const auto kind = static_cast<K>(i);
    const std::string prefix = "[next] " + std::string(failure_kind_name(kind)) + ": ";
    EXPECT_TRUE(failure_hint(kind).starts_with(prefix)) << prefix;
  }
  EXPECT_TRUE(failure_hint(K::unclassified).empty());
  EXPECT_EQ(failure_hint(K::heredoc), "[next] heredoc: 不支持 bash heredoc。先 write_file 再 python/node 脚本。");
}

TEST(ShellFailureHints, OneHintPerFailedCommand) {
  const std::string out = "(exit 127)\n[exit code: 127]\nstderr:\nsh: 1: foo: not found";
  const std::string hinted = append_failure_hint(out, "foo", std::nullopt);
  EXPECT_EQ(hinted, out + "\n" + std::string(failure_hint(K::command_not_found)));
  EXPECT_EQ(append_failure_hint(hinted, "foo", std::nullopt), hinted);
  EXPECT_EQ(append_failure_hint("x\n[next] other: y\nTraceback", "python a.py", 1), "x\n[next] other: y\nTraceback");
  EXPECT_EQ(append_failure_hint("nothing known", "ls", 1), "nothing known");
}

TEST(ShellFailureHints, SandboxFailureClasses) {
  EXPECT_EQ(classify_sandbox_failure("[sandbox: runner failed under strict]"), SandboxFailureClass::runner_failed);
  EXPECT_EQ(classify_sandbox_failure("Access to the path 'C:\\x' is denied."), SandboxFailureClass::access_denied);
  EXPECT_EQ(classify_sandbox_failure("拒绝访问。"), SandboxFailureClass::access_denied);
  EXPECT_EQ(classify_sandbox_failure("fine"), SandboxFailureClass::none);
}

}  // namespace
}  // namespace hadrel::agent_core
