// SipHash over bytes, and the text fingerprint built on it that journals,
// checkpoints and reports share. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hadrel::util {

// SipHash with `c_rounds` compression and `d_rounds` finalisation rounds over
// `bytes` with the keys `k0` and `k1`.
std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds);

// SipHash-1-3 with zero keys over the text's bytes followed by one 0xFF byte.
std::uint64_t text_hash(std::string_view text);

// text_hash as 16 lower-case hex digits, then ":len=" and the byte length.
std::string default_hash_str(std::string_view text);

}  // namespace hadrel::util
