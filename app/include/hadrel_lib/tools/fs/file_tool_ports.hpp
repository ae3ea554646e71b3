// The services of other subsystems that the file tools reach: the
// written-files registry of the session and the path grants of the sandbox.
// Each member may be left empty; the tools then keep the conservative
// default stated beside it. Immutable once built; safe to share.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace hadrel::agent_core {
struct SandboxPathPolicy;
}  // namespace hadrel::agent_core

namespace hadrel::app::tools_fs {

struct FileToolPorts {
  // Records a file this session created. Empty: nothing is recorded.
  std::function<void(const std::string& session, const std::string& run, const std::string& path)> register_written_file;
  // True when this session itself produced the file. Empty: never, so the
  // original is always retained before a change.
  std::function<bool(const std::string& session, const std::string& path)> is_session_artifact;
  // May add a user path grant for an absolute target. Empty: no grant is added.
  std::function<bool(const agent_core::SandboxPathPolicy& policy, const std::string& target,
                     const std::string& user_request, bool unattended)>
      extend_path_grant;
  // True when the path lies in the sandbox's writable area. Empty: the
  // workspace root, the extra roots and the user path grants are that area.
  std::function<bool(const agent_core::SandboxPathPolicy& policy, const std::string& path)> path_in_workspace;
};

using FileToolPortsHandle = std::shared_ptr<const FileToolPorts>;

}  // namespace hadrel::app::tools_fs
