#include <hadrel_util/siphash.hpp>

#include <fmt/format.h>

namespace hadrel::util {

namespace siphash_detail {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) out |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return out;
}

}  // namespace siphash_detail

std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds) {
  namespace d = siphash_detail;
  d::SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                k1 ^ 0x7465646279746573ULL};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() - bytes.size() % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = d::load_le(data + i, 8);
    s.v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) s.round();
    s.v0 ^= m;
  }
  const std::uint64_t last =
      (static_cast<std::uint64_t>(bytes.size()) << 56) | d::load_le(data + whole, bytes.size() - whole);
  s.v3 ^= last;
  for (int r = 0; r < c_rounds; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t text_hash(std::string_view text) {
  std::string bytes(text);
  bytes.push_back(static_cast<char>(0xFF));
  return siphash(bytes, 0, 0, 1, 3);
}

std::string default_hash_str(std::string_view text) {
  return fmt::format("{:016x}:len={}", text_hash(text), text.size());
}

}  // namespace hadrel::util
