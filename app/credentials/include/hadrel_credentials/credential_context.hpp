// Bound tenants: the credential context that names whose secrets a piece of
// work reads, and the process-wide registry that binds each tenant id to one
// data directory at a time.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <hadrel_credentials/credential_error.hpp>

namespace hadrel::credentials {

inline constexpr const char* kTenantDataDirConflictMessage = "同一 tenant_id 在进程内不能绑定多个 data_dir";

// Immutable once built; shared by everything that works for the tenant. When
// the last reference goes, the tenant's entries leave every in-memory
// credential store and its registry entry is removed.
struct CredentialContext {
  std::string tenant_id;
  std::string data_dir;
  std::string tenant_key;  // "tenant:" + tenant_id
};

// The current credential context of a piece of work, carried explicitly by
// the callers; null means the work runs for no bound tenant.
using CredentialContextPtr = std::shared_ptr<const CredentialContext>;

// The live context of `tenant_id` when it is bound to the same directory, or a
// new registered one. Refuses blank inputs ("data_dir 不能为空", "tenant_id 不能为空",
// code INVALID_CREDENTIAL_CONTEXT) and a second directory for a live tenant id
// (code TENANT_DATA_DIR_CONFLICT). Thread-safe.
std::expected<CredentialContextPtr, CredentialError> bind_credential_context(std::string_view tenant_id,
                                                                              std::string_view data_dir);

// The live context registered for `tenant_id`, or null.
CredentialContextPtr registered_credential_context(std::string_view tenant_id);

}  // namespace hadrel::credentials
