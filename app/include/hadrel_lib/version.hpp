// The release of tolvane-core, as the shell and the logs see it.
#pragma once

namespace hadrel::app {

inline constexpr const char* kCoreVersion = "0.2.17";

}  // namespace hadrel::app
