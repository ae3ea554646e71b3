#include <hadrel_lib/tools/shell/written_files_store.hpp>

#include <hadrel_agent_core/shell/written_files.hpp>
#include <hadrel_core/session_artifacts.hpp>
#include <hadrel_util/log.hpp>

namespace hadrel::app::shell_tool {

bool install_session_hooks(std::weak_ptr<const core::CoreState> core) {
  agent_core::WrittenFilesHooks hooks;
  hooks.record = [core](const std::string& session, const std::string& run, const std::string& path) {
    auto state = core.lock();
    if (!state) return;
    if (auto done = core::record_session_artifact(*state, session, run, path); !done) {
      util::logger("tolvane::session")->warn("session artifact not recorded error={}", done.error().text());
    }
  };
  hooks.load = [core](const std::string& session) -> std::vector<std::string> {
    auto state = core.lock();
    if (!state) return {};
    auto paths = core::load_session_artifacts(*state, session);
    return paths ? std::move(*paths) : std::vector<std::string>{};
  };
  hooks.check = [core](const std::string& session, const std::string& path) {
    auto state = core.lock();
    if (!state) return false;
    auto exists = core::session_artifact_exists(*state, session, path);
    return exists && *exists;
  };
  return agent_core::install_written_files_hooks(std::move(hooks));
}

}  // namespace hadrel::app::shell_tool
