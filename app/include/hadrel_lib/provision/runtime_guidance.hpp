// The first-turn guidance on the shell and the local runtimes: which runtime
// programs resolve for the registered runtime root, so the model neither
// assumes a missing one nor installs one the machine already has.
#pragma once

#include <hadrel_runtime/runtime_resolution.hpp>

#include <string>

namespace hadrel::app::provision {

// The guidance for `root` (none: no runtime root is registered).
std::string shell_and_runtime_guidance_text(const runtime::RuntimeRoot& root);

}  // namespace hadrel::app::provision
