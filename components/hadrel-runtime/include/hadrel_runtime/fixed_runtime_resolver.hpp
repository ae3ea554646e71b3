// A resolver with fixed answers, installed for the life of a scope: what the
// tests of the runtime rules use instead of the programs of the machine.
#pragma once

#include <map>
#include <memory>
#include <utility>

#include <hadrel_runtime/runtime_resolution.hpp>

namespace hadrel::runtime {

class FixedRuntimeResolver final : public RuntimeResolver {
 public:
  explicit FixedRuntimeResolver(std::map<RuntimeProgram, std::filesystem::path> programs)
      : programs_(std::move(programs)) {}
  std::optional<std::filesystem::path> resolve(RuntimeProgram program, const RuntimeRoot&) const override {
    auto it = programs_.find(program);
    if (it == programs_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<RuntimeProgram, std::filesystem::path> programs_;
};

// Installs a fixed resolver and puts the previous one back at the end of the scope.
class ScopedRuntimeResolver {
 public:
  explicit ScopedRuntimeResolver(std::map<RuntimeProgram, std::filesystem::path> programs)
      : previous_(install_runtime_resolver(std::make_shared<const FixedRuntimeResolver>(std::move(programs)))) {}
  ~ScopedRuntimeResolver() { install_runtime_resolver(std::move(previous_)); }
  ScopedRuntimeResolver(const ScopedRuntimeResolver&) = delete;
  ScopedRuntimeResolver& operator=(const ScopedRuntimeResolver&) = delete;

 private:
  std::shared_ptr<const RuntimeResolver> previous_;
};

}  // namespace hadrel::runtime
