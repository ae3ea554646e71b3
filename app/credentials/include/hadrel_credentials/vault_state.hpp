// The process-wide state of the secret vault (its data directory and key) and
// the switch lock that serialises pointing the vault at another directory.
//
// Thread safety: every function here is safe for concurrent use. The holds
// below are bound to the thread that takes them and must never live across a
// suspension point (co_await) of a coroutine.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <hadrel_credentials/credential_error.hpp>
#include <hadrel_credentials/secret_bytes.hpp>

namespace hadrel::credentials::vault {

namespace vault_state_detail {
class SwitchLockHold;
}

inline constexpr const char* kVaultUninitialized = "secret vault 未初始化";
inline constexpr const char* kVaultKeyUninitialized = "secret vault 未初始化（先 credentials::vault::init）";

// Prepares `<data_dir>/secrets/install.key` (creating it when it does not
// exist) and installs the directory and key as the vault's state, replacing
// any previous one. A failure leaves the previous state in force.
TextStatus init(const std::filesystem::path& data_dir);

// The installed data directory, or none when the vault is uninitialised.
std::optional<std::filesystem::path> vault_data_dir();
// Re-installs what an earlier vault_data_dir() returned: init() of the
// directory (its error dropped), or the uninitialised state for none.
void vault_restore(const std::optional<std::filesystem::path>& previous);
bool vault_is_initialized();
// A copy of the installed key.
TextResult<VaultKey> vault_key();

// init() under the vault switch lock, unless this thread holds it already.
TextStatus init_vault_locked(const std::filesystem::path& data_dir);

// A shared hold of the vault switch lock for one use of the vault: while any
// hold lives, no other thread can point the vault elsewhere. Nested holds on
// one thread, and holds inside a VaultSwitch of the same thread, take nothing.
class VaultUseHold {
 public:
  VaultUseHold();
  ~VaultUseHold();
  VaultUseHold(const VaultUseHold&) = delete;
  VaultUseHold& operator=(const VaultUseHold&) = delete;

 private:
  bool locked_ = false;
  bool counted_ = false;
};

// An exclusive hold of the vault switch lock that remembers the vault's state
// (directory and key) when taken and puts it back when dropped. Nested switches on the
// thread that holds one take no lock. Must not be taken while the same thread
// holds a VaultUseHold (the process aborts: it could never be granted).
class VaultSwitch {
 public:
  VaultSwitch();
  ~VaultSwitch();
  VaultSwitch(const VaultSwitch&) = delete;
  VaultSwitch& operator=(const VaultSwitch&) = delete;

  // Points the vault at `data_dir` for the rest of this hold.
  TextStatus point_to(const std::filesystem::path& data_dir);
  const std::optional<std::filesystem::path>& saved_data_dir() const noexcept;

 private:
  struct Saved;
  std::unique_ptr<vault_state_detail::SwitchLockHold> hold_;  // taken first, released last
  std::unique_ptr<Saved> saved_;
};

}  // namespace hadrel::credentials::vault
