// A child command prepared in the parent before it is spawned: program,
// arguments, working directory, its whole environment and, when the process
// sandbox applies, the confinement the child enters before it executes.
// Plain value; REQUIRES external synchronization.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hadrel::hooks {

// The kernel objects of a confinement, built in the parent (defined in the sandbox).
struct Confinement;

struct ChildCommand {
  std::string program;  // an absolute path; no PATH lookup
  std::vector<std::string> args;  // argv[1..]
  std::string cwd;
  // The child's complete environment, in order; nothing is inherited.
  std::vector<std::pair<std::string, std::string>> env;
  std::shared_ptr<const Confinement> confinement;
};

// Sets `name`, replacing an earlier value in place.
void set_child_env(ChildCommand& command, std::string_view name, std::string_view value);
// The value of `name`, if set.
std::optional<std::string> child_env(const ChildCommand& command, std::string_view name);

}  // namespace hadrel::hooks
