#include <hadrel_lib/tools/shell/runtime_rewrite.hpp>

#include <cstdlib>

#include <gtest/gtest.h>

#include <hadrel_runtime/fixed_runtime_resolver.hpp>

namespace hadrel::app::shell_tool {
namespace {

using runtime::RuntimeProgram;

runtime::ScopedRuntimeResolver managed_runtimes() {
  return runtime::ScopedRuntimeResolver({{RuntimeProgram::python, "/opt/rt/python3"},
                                         {RuntimeProgram::uv, "/opt/rt/uv"},
                                         {RuntimeProgram::ffmpeg, "/opt/my rt/ffmpeg"},
                                         {RuntimeProgram::ffprobe, "/opt/rt(x)/ffprobe"}});
}

TEST(RuntimeRewrite, RuntimeWordsBecomeManagedExecutables) {
  const auto resolver = managed_runtimes();
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"python -c \"import os\" && python x.py", "/opt/rt/python3 -c \"import os\" && python x.py"},
      {"python a.py && node -e 'x' && pip install y", "/opt/rt/python3 a.py && node -e 'x' && pip install y"},
      {"pip install x", "/opt/rt/python3 -m pip install x"},
      {"python -m pip install x", "/opt/rt/python3 -m pip install x"},
      {"python --module pip3 list", "/opt/rt/python3 --module pip3 list"},
      {"PIP3.EXE install x", "/opt/rt/python3 -m pip install x"},
      {"ffmpeg -i a.mp4 b.mp3", "\"/opt/my rt/ffmpeg\" -i a.mp4 b.mp3"},
      {"ffprobe.cmd a.mp4", "\"/opt/rt(x)/ffprobe\" a.mp4"},
      {"python3.11 -I x.py", "/opt/rt/python3 -s x.py"},
      {"uv sync|Py -E t.py", "/opt/rt/uv sync|/opt/rt/python3 -s t.py"},
      {"(uv sync)", "(/opt/rt/uv sync)"},
      {"python python x.py", "/opt/rt/python3 python x.py"},
      {"pandoc a.md && npx serve", "pandoc a.md && npx serve"},
      {"python3. x.py", "python3. x.py"},
      {"mypython x.py", "mypython x.py"},
      {"./python x.py", "./python x.py"},
  };
  for (const auto& [command, rewritten] : cases) EXPECT_EQ(rewrite_runtime_command(command), rewritten) << command;
}

TEST(RuntimeRewrite, NothingResolvesNothingChanges) {
  const runtime::ScopedRuntimeResolver none({});
  EXPECT_EQ(rewrite_runtime_command("python -I x.py && pip install y"), "python -s x.py && pip install y");
}

TEST(RuntimeRewrite, PlansAlsoBehindNullRedirections) {
  const auto resolver = managed_runtimes();
  using Plan = agent_core::ManagedExecPlan;
  const std::pair<std::string_view, std::optional<Plan>> cases[] = {
      {"ffmpeg -i a b", Plan{"/opt/my rt/ffmpeg", {"-i", "a", "b"}, "managed-ffmpeg"}},
      {"ffmpeg -i a b 2>&1", Plan{"/opt/my rt/ffmpeg", {"-i", "a", "b"}, "managed-ffmpeg"}},
      {"ffmpeg -i a b >/dev/null 2>&1  ", Plan{"/opt/my rt/ffmpeg", {"-i", "a", "b"}, "managed-ffmpeg"}},
      {"python -E t.py \"a b\"2>NUL", Plan{"/opt/rt/python3", {"-s", "t.py", "a b"}, "managed-python"}},
      {"ffmpeg -i a x2>&1", std::nullopt},
      {"ffmpeg -i a b > out.txt", std::nullopt},
      {"2>&1", std::nullopt},
      {"ffmpeg 1>&2 1>&2 1>&2 1>&2 1>&2", std::nullopt},  // four rounds at most
      {"ffmpeg 1>&2 1>&2 1>&2 1>&2", Plan{"/opt/my rt/ffmpeg", {}, "managed-ffmpeg"}},
  };
  for (const auto& [command, plan] : cases) EXPECT_EQ(plan_managed_command(command), plan) << command;
}

TEST(RuntimeRewrite, HarmlessRedirectionLengths) {
  struct Case {
    std::string_view command;
    std::size_t index;
    std::optional<std::size_t> length;
  };
  const Case cases[] = {
      {"2> /dev/null", 0, 12}, {"a >&2", 2, 3},   {"a 2>&1 b", 2, 4}, {"x >NUL", 2, 4},
      {">nullfile", 0, 4},     {"2> file", 0, {}}, {"3>/dev/null", 0, {}}, {"a 1", 2, {}},
      {"a > b", 2, {}},        {"ab", 5, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(null_redirection_length(c.command, c.index), c.length) << c.command;
}

TEST(RuntimeRewrite, UnavailableEnvelopeIsCompactWithKeysInByteOrder) {
  const tools_core::ToolOutput output =
      resource_unavailable_output("ffmpeg", "MANAGED_RUNTIME_INSTALL_IN_PROGRESS", "runtime_ready", "托管 ffmpeg 尚未就绪");
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(output.error_class, tools_core::ToolErrorClass::resource);
  EXPECT_EQ(output.text,
            R"({"code":"MANAGED_RUNTIME_INSTALL_IN_PROGRESS","errorCategory":"resource_unavailable","executionStarted":false,)"
            R"("message":"托管 ffmpeg 尚未就绪","nextTool":{"arguments":{"includeDisks":false,"includeRuntimes":true},)"
            R"("name":"system_info"},"provisionBusy":false,"provisionProgress":[],"retryCondition":"runtime_ready",)"
            R"("retryable":false,"runtimeKey":"ffmpeg","statusCommand":"runtime_status","statusTool":"runtime_status"})");
}

TEST(RuntimeRewrite, VariablesFallBackToTheManagedEnvironment) {
  const auto resolver = managed_runtimes();
  ::unsetenv("HADREL_UV_BIN");
  ::unsetenv("HADREL_FFMPEG_BIN");
  EXPECT_EQ(runtime_variable_value("UV_BIN"), "/opt/rt/uv");
  EXPECT_EQ(expand_runtime_variables("$env:hadrel_ffmpeg -version && \"%FFMPEG_BIN%\""),
            "\"/opt/my rt/ffmpeg\" -version && \"/opt/my rt/ffmpeg\"");
  EXPECT_EQ(runtime_variable_value("HADREL_NODE_BIN"), std::nullopt);
}

TEST(RuntimeRewrite, RegistersTheRuntimesFolderOfTheDataDirectory) {
  // The first registration of the process wins; an earlier test of this process may have made it.
  const runtime::RuntimeRoot before = runtime::registered_runtime_root();
  register_runtime_root("/data/dir");
  EXPECT_EQ(runtime::registered_runtime_root(), before.value_or(std::filesystem::path("/data/dir/runtimes")));
  register_runtime_root("/other/dir");
  EXPECT_EQ(runtime::registered_runtime_root(), before.value_or(std::filesystem::path("/data/dir/runtimes")));
}

}  // namespace
}  // namespace hadrel::app::shell_tool
