#include <hadrel_credentials/vault_state.hpp>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <hadrel_credentials/install_key.hpp>
#include <hadrel_util/stderr_line.hpp>

namespace hadrel::credentials::vault {

namespace vault_state_detail {

struct VaultState {
  std::optional<std::filesystem::path> data_dir;
  VaultKey key;  // meaningful only while data_dir is present
};

std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}

VaultState& state() {
  static VaultState s;
  return s;
}

// The vault switch lock: exclusive for pointing the vault elsewhere, shared
// for every use of its key and directory.
std::shared_mutex& switch_lock() {
  static std::shared_mutex m;
  return m;
}

// Per-thread record of the switch lock, which is not re-entrant: whether this
// thread holds it exclusively, and how many shared holds it has open.
thread_local bool t_switch_held = false;
thread_local int t_use_depth = 0;

// The exclusive hold itself: nothing when this thread has it already.
class SwitchLockHold {
 public:
  SwitchLockHold() {
    if (t_switch_held) return;
    if (t_use_depth > 0) {
      // This thread's own shared hold would block the exclusive one forever.
      util::write_stderr_line("[tolvane::vault] vault switch requested while this thread uses the vault");
      std::abort();
    }
    switch_lock().lock();
    t_switch_held = true;
    locked_ = true;
  }
  ~SwitchLockHold() {
    if (!locked_) return;
    t_switch_held = false;
    switch_lock().unlock();
  }
  SwitchLockHold(const SwitchLockHold&) = delete;
  SwitchLockHold& operator=(const SwitchLockHold&) = delete;

 private:
  bool locked_ = false;
};

}  // namespace vault_state_detail

TextStatus init(const std::filesystem::path& data_dir) {
  using namespace vault_state_detail;
  const std::filesystem::path dir = data_dir;
  auto key = prepare_install_key(dir);
  if (!key) return std::unexpected(std::move(key.error()));
  std::lock_guard lock(state_mutex());
  state().data_dir = dir;
  state().key = *key;
  return {};
}

std::optional<std::filesystem::path> vault_data_dir() {
  using namespace vault_state_detail;
  std::lock_guard lock(state_mutex());
  return state().data_dir;
}

void vault_restore(const std::optional<std::filesystem::path>& previous) {
  using namespace vault_state_detail;
  if (previous) {
    (void)init(*previous);
    return;
  }
  std::lock_guard lock(state_mutex());
  state().data_dir.reset();
  wipe_bytes(state().key.bytes);
}

bool vault_is_initialized() {
  using namespace vault_state_detail;
  std::lock_guard lock(state_mutex());
  return state().data_dir.has_value();
}

TextResult<VaultKey> vault_key() {
  using namespace vault_state_detail;
  std::lock_guard lock(state_mutex());
  if (!state().data_dir) return std::unexpected(std::string(kVaultKeyUninitialized));
  return state().key;
}

TextStatus init_vault_locked(const std::filesystem::path& data_dir) {
  vault_state_detail::SwitchLockHold hold;
  return init(data_dir);
}

VaultUseHold::VaultUseHold() {
  using namespace vault_state_detail;
  if (t_switch_held) return;
  if (t_use_depth == 0) {
    switch_lock().lock_shared();
    locked_ = true;
  }
  ++t_use_depth;
  counted_ = true;
}

VaultUseHold::~VaultUseHold() {
  using namespace vault_state_detail;
  if (!counted_) return;
  --t_use_depth;
  if (locked_) switch_lock().unlock_shared();
}

struct VaultSwitch::Saved {
  std::optional<std::filesystem::path> data_dir;
  VaultKey key;
};

VaultSwitch::VaultSwitch() : hold_(std::make_unique<vault_state_detail::SwitchLockHold>()) {
  using namespace vault_state_detail;
  std::lock_guard lock(state_mutex());
  saved_ = std::make_unique<Saved>(Saved{state().data_dir, state().key});
}

VaultSwitch::~VaultSwitch() {
  using namespace vault_state_detail;
  // The saved state comes back as it was, without touching the key file, so a
  // failing disk can never leave the vault on the other directory's key.
  {
    std::lock_guard lock(state_mutex());
    state().data_dir = saved_->data_dir;
    state().key = saved_->key;
  }
  hold_.reset();
}

const std::optional<std::filesystem::path>& VaultSwitch::saved_data_dir() const noexcept { return saved_->data_dir; }

TextStatus VaultSwitch::point_to(const std::filesystem::path& data_dir) { return init(data_dir); }

}  // namespace hadrel::credentials::vault
