// The installation key file `<data_dir>/secrets/install.key`: exactly 32 raw
// bytes, the AES-256 key that seals every row of the secret vault.
#pragma once

#include <filesystem>

#include <hadrel_credentials/credential_error.hpp>
#include <hadrel_credentials/secret_bytes.hpp>

namespace hadrel::credentials::vault {

inline constexpr const char* kInstallKeyWrongLength = "install.key 必须是 32 字节";

std::filesystem::path install_key_path(const std::filesystem::path& data_dir);

// Reads the key file, creating it (and the `secrets` directory, mode 0700) when
// it does not exist. A key that exists but cannot be read is an error and is
// never replaced: a new key would make every sealed row unreadable.
TextResult<VaultKey> prepare_install_key(const std::filesystem::path& data_dir);

// Reads an existing key file that must hold exactly 32 bytes; the OS error
// text on failure, or kInstallKeyWrongLength.
TextResult<VaultKey> read_install_key(const std::filesystem::path& data_dir);

}  // namespace hadrel::credentials::vault
