// The failure of one hook step: a stable upper-snake code and its message.
#pragma once

#include <string>

namespace hadrel::hooks {

struct HookError {
  std::string code;
  std::string message;
  bool operator==(const HookError&) const = default;
};

}  // namespace hadrel::hooks
