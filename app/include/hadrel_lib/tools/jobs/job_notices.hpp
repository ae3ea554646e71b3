// The completion notices a model request carries for the background jobs of
// its session that ended since the last request: each notice is taken once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hadrel::app::jobs {

// "后台 job {id} 已结束（exit code {n|?}）。\n{scope line}\n用 job_output 读尾部，勿 sleep 轮询。"
// for every record of the session whose notice is pending, the flags cleared.
std::vector<std::string> take_job_completion_notices(std::string_view session_id);

}  // namespace hadrel::app::jobs
