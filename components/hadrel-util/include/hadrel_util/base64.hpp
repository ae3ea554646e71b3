// Standard-alphabet Base64 ("+", "/") with "=" padding, strict on decoding.
// Pure functions; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace hadrel::util {

// The decoded bytes. Refuses a length that is not a multiple of four, a
// character outside the alphabet, padding anywhere but at the end (at most
// two "=") and unused trailing bits that are not zero; the error names the
// offending symbol and its offset, or the length.
std::expected<std::string, std::string> base64_decode_padded(std::string_view text);

}  // namespace hadrel::util
