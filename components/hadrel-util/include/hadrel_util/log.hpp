// The process's logging facade: one spdlog logger per target, all bound to the
// same sinks. Until sinks are set every record is dropped, and spdlog's default
// logger is replaced by a sinkless one, so no record can ever reach standard
// output (it belongs to the JSON-RPC frames). Safe for concurrent use.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>

namespace hadrel::util {

// The logger of `target` (e.g. "tolvane::lifecycle"), created on first use;
// later calls return the same logger.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Binds every existing and future target logger to `sinks`, letting through
// records up to `max_level` in verbosity.
void set_log_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum max_level);

}  // namespace hadrel::util
