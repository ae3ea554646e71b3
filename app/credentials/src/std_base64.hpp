// Standard-alphabet Base64 without padding, strict on decoding. Internal to
// the credentials library.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <hadrel_credentials/credential_error.hpp>
#include <hadrel_credentials/secret_bytes.hpp>

namespace hadrel::credentials::std_base64 {

std::string encode_unpadded(std::span<const std::uint8_t> bytes);

// Refuses "=" and any other character outside the alphabet, a length that
// leaves a single trailing character, and unused trailing bits that are not
// zero; the error describes the offending character or the length.
TextResult<SecretBytes> decode_unpadded(std::string_view text);

}  // namespace hadrel::credentials::std_base64
