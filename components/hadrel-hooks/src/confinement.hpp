// The Landlock layer of the process sandbox: the ruleset is built in the
// parent from the sandbox's roots; the child only restricts itself with it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <hadrel_hooks/child_command.hpp>
#include <hadrel_util/unique_fd.hpp>

namespace hadrel::hooks {

// Shared by every spawn of one prepared command; the ruleset fd is only read.
struct Confinement {
  util::UniqueFd ruleset;
};

struct LandlockPlan {
  bool strict = false;  // reads confined too, not only writes
  std::vector<std::string> read_roots;
  std::vector<std::string> write_roots;
  bool block_net = false;
};

struct LandlockBuild {
  Confinement confinement;
  // Set when part of the plan could not be enforced (the rest is).
  std::optional<std::string> partial_reason;
};

// The ruleset of the plan; the error text says why none could be built.
std::expected<LandlockBuild, std::string> build_landlock_ruleset(const LandlockPlan& plan);

// Child side, async-signal-safe: no new privileges, then restrict_self.
// 0 on success, else the errno of the failed call.
int enter_confinement(const Confinement& confinement) noexcept;

}  // namespace hadrel::hooks
