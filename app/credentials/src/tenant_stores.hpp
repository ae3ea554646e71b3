// The process-wide in-memory credential stores, each keyed first by tenant
// key and guarded by its own mutex, held only for one map operation.
// Internal to the credentials library.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <hadrel_credentials/secret_bytes.hpp>

namespace hadrel::credentials {

namespace tenant_stores_detail {
inline void wipe_value(std::string& value) noexcept { wipe_string(value); }
inline void wipe_value(std::map<std::string, std::string, std::less<>>& values) noexcept {
  for (auto& entry : values) wipe_string(entry.second);
}
}  // namespace tenant_stores_detail

// Tenant key -> V. Safe for concurrent use.
template <class V>
class TenantStore {
 public:
  // Runs `f` on the whole map under the store's mutex.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(map_);
  }
  // Drops the tenant's entry, wiping the secrets it held.
  void remove_tenant(std::string_view tenant_key) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(tenant_key);
    if (it == map_.end()) return;
    tenant_stores_detail::wipe_value(it->second);
    map_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, V, std::less<>> map_;
};

using SecretMap = std::map<std::string, std::string, std::less<>>;

// Each built on first use.
TenantStore<SecretMap>& im_secret_store();            // SecretRef -> secret
TenantStore<std::string>& delivery_master_key_store();  // normalised key text
TenantStore<SecretMap>& local_credential_store();     // trimmed name -> value
TenantStore<std::string>& account_token_store();      // trimmed token
TenantStore<std::string>& remembered_identity_store();  // user id

// Removes the tenant's entries from all five stores, one store at a time.
void remove_tenant_from_stores(std::string_view tenant_key);

}  // namespace hadrel::credentials
