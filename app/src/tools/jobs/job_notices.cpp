#include <hadrel_lib/tools/jobs/job_notices.hpp>

#include <fmt/format.h>

#include <hadrel_lib/tools/jobs/job_registry.hpp>
#include <hadrel_lib/tools/shell/shell_executors.hpp>

namespace hadrel::app::jobs {

std::vector<std::string> take_job_completion_notices(std::string_view session_id) {
  std::vector<std::string> notices;
  for (const JobRecord& record : JobRegistry::instance().take_completion_notices(session_id)) {
    notices.push_back(fmt::format("后台 job {} 已结束（exit code {}）。\n{}\n用 job_output 读尾部，勿 sleep 轮询。", record.job_id,
                                  record.has_exit_code ? std::to_string(record.exit_code) : std::string("?"),
                                  shell_tool::exit_code_scope_note(record.exit_code_scope_cmd)));
  }
  return notices;
}

}  // namespace hadrel::app::jobs
