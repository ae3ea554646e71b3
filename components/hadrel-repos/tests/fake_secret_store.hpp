// An in-memory secret store for tests: the local credentials and the vault are
// two maps, and every sealed value is recorded.
#pragma once

#include <hadrel_repos/provider_secrets.hpp>
#include <hadrel_util/text.hpp>

#include <map>
#include <mutex>
#include <string>

namespace hadrel::repos::fake_secret_store {

class FakeSecretStore final : public ProviderSecretStore {
 public:
  std::optional<std::string> local_credential(std::string_view name) override {
    std::lock_guard lock(mutex_);
    const auto it = local.find(std::string(name));
    if (it == local.end()) return std::nullopt;
    return it->second;
  }
  std::expected<std::optional<std::string>, std::string> vault_credential(db::DbConnection&,
                                                                          std::string_view name) override {
    std::lock_guard lock(mutex_);
    if (vault_fails) return std::unexpected(std::string("vault unreadable"));
    const auto it = vault.find(std::string(name));
    if (it == vault.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  std::expected<void, std::string> seal_credential(db::DbConnection&, std::string_view name,
                                                   std::string_view value) override {
    std::lock_guard lock(mutex_);
    if (seal_fails) return std::unexpected(std::string("vault is locked"));
    if (util::is_blank(value)) {
      vault.erase(std::string(name));
      local.erase(std::string(name));
    } else {
      vault[std::string(name)] = std::string(value);
      local[std::string(name)] = std::string(value);
    }
    return {};
  }
  std::expected<void, std::string> remember_credential(std::string_view name, std::string_view value) override {
    std::lock_guard lock(mutex_);
    if (seal_fails) return std::unexpected(std::string("vault is locked"));
    local[std::string(name)] = std::string(value);
    return {};
  }

  std::map<std::string, std::string> local;
  std::map<std::string, std::string> vault;
  bool vault_fails = false;
  bool seal_fails = false;

 private:
  std::mutex mutex_;
};

}  // namespace hadrel::repos::fake_secret_store
