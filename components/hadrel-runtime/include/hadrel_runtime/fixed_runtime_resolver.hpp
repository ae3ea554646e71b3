// A resolver with scripted answers, installed for the life of a scope: what
// the tests of the runtime rules use instead of the programs of the machine.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <hadrel_runtime/runtime_resolution.hpp>

namespace hadrel::runtime {

// Safe for concurrent use: a test may change an answer while a command resolves.
class FixedRuntimeResolver final : public RuntimeResolver {
 public:
  explicit FixedRuntimeResolver(std::map<RuntimeProgram, std::filesystem::path> programs)
      : programs_(std::move(programs)) {}
  std::optional<std::filesystem::path> resolve(RuntimeProgram program, const RuntimeRoot&) const override {
    std::lock_guard lock(mutex_);
    auto it = programs_.find(program);
    if (it == programs_.end()) return std::nullopt;
    return it->second;
  }
  void set(RuntimeProgram program, std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    programs_[program] = std::move(path);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    programs_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::map<RuntimeProgram, std::filesystem::path> programs_;
};

// Installs a fixed resolver and puts the previous one back at the end of the scope.
class ScopedRuntimeResolver {
 public:
  explicit ScopedRuntimeResolver(std::map<RuntimeProgram, std::filesystem::path> programs)
      : resolver_(std::make_shared<FixedRuntimeResolver>(std::move(programs))), previous_(install_runtime_resolver(resolver_)) {}
  ~ScopedRuntimeResolver() { install_runtime_resolver(std::move(previous_)); }
  ScopedRuntimeResolver(const ScopedRuntimeResolver&) = delete;
  ScopedRuntimeResolver& operator=(const ScopedRuntimeResolver&) = delete;

  FixedRuntimeResolver& resolver() { return *resolver_; }

 private:
  std::shared_ptr<FixedRuntimeResolver> resolver_;
  std::shared_ptr<const RuntimeResolver> previous_;
};

}  // namespace hadrel::runtime
