#include <hadrel_agent_runtime/delivery/archive_parts.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace hadrel::agent_runtime {

namespace archive_parts_detail {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;

std::optional<std::uint32_t> u32(std::string_view b, std::size_t at) {
  if (at > b.size() || b.size() - at < 4) return std::nullopt;
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::optional<std::uint16_t> u16(std::string_view b, std::size_t at) {
  if (at > b.size() || b.size() - at < 2) return std::nullopt;
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

void put_u32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

struct Part {
  std::string name;
  std::size_t central_at = 0;
  std::size_t central_size = 0;
  std::size_t local_at = 0;
  std::size_t local_size = 0;  // header, data and descriptor
};

ArchiveMerge failed(std::string code) { return ArchiveMerge{ArchiveMerge::Kind::failed, {}, std::move(code)}; }

}  // namespace archive_parts_detail

bool is_pptx_path(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 4) return false;
  const char* want = "pptx";
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = ext[i] >= 'A' && ext[i] <= 'Z' ? static_cast<char>(ext[i] - 'A' + 'a') : ext[i];
    if (c != want[i]) return false;
  }
  return true;
}

ArchiveMerge merge_duplicate_archive_parts(std::string_view b) {
  using namespace archive_parts_detail;
  if (b.size() < 22) return failed("malformed");
  std::optional<std::size_t> end;
  const std::size_t lowest = b.size() > 22 + 65535 ? b.size() - 22 - 65535 : 0;
  for (std::size_t at = b.size() - 22 + 1; at-- > lowest;) {
    if (u32(b, at) == kEndSig) {
      end = at;
      break;
    }
  }
  if (!end) return failed("malformed");
  const std::uint16_t count = *u16(b, *end + 10);
  const std::uint32_t central_size = *u32(b, *end + 12);
  const std::uint32_t central_offset = *u32(b, *end + 16);
  if (count == 0xFFFF || central_size == 0xFFFFFFFF || central_offset == 0xFFFFFFFF ||
      (*end >= 20 && u32(b, *end - 20) == kZip64LocatorSig)) {
    return failed("zip64");
  }
  if (static_cast<std::size_t>(central_offset) + central_size > *end) return failed("malformed");
  std::vector<Part> parts;
  std::map<std::string, std::size_t> last_of;  // name -> index of the part written last
  bool duplicates = false;
  std::size_t at = central_offset;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (u32(b, at) != kCentralSig || at + 46 > *end) return failed("malformed");
    const std::uint16_t flags = *u16(b, at + 8);
    const std::uint16_t method = *u16(b, at + 10);
    const std::uint32_t compressed = *u32(b, at + 20);
    const std::size_t name_len = *u16(b, at + 28);
    const std::size_t extra_len = *u16(b, at + 30);
    const std::size_t comment_len = *u16(b, at + 32);
    const std::uint32_t local = *u32(b, at + 42);
    Part part;
    part.central_at = at;
    part.central_size = 46 + name_len + extra_len + comment_len;
    if (at + part.central_size > *end) return failed("malformed");
    part.name = std::string(b.substr(at + 46, name_len));
    if ((flags & 0x1) != 0) return failed("encrypted");
    if (method != 0 && method != 8) return failed("method");
    if (u32(b, local) != kLocalSig || local + 30 > central_offset) return failed("malformed");
    const std::size_t local_name_len = *u16(b, local + 26);
    const std::size_t local_extra_len = *u16(b, local + 28);
    if (b.substr(local + 30, local_name_len) != part.name) return failed("malformed");
    std::size_t size = 30 + local_name_len + local_extra_len + compressed;
    if ((flags & 0x8) != 0) size += u32(b, local + size) == kDescriptorSig ? 16 : 12;
    if (local + size > central_offset) return failed("malformed");
    part.local_at = local;
    part.local_size = size;
    auto [it, inserted] = last_of.emplace(part.name, parts.size());
    if (!inserted) {
      duplicates = true;
      if (parts[it->second].local_at < local) it->second = parts.size();
    }
    parts.push_back(std::move(part));
    at += parts.back().central_size;
  }
  if (!duplicates) return {};
  std::string out;
  std::string central;
  std::uint16_t kept = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& part = parts[i];
    if (last_of[part.name] != i) continue;
    const std::size_t offset = out.size();
    out.append(b.substr(part.local_at, part.local_size));
    std::string entry(b.substr(part.central_at, part.central_size));
    put_u32(entry, 42, static_cast<std::uint32_t>(offset));
    central += entry;
    ++kept;
  }
  std::string tail(b.substr(*end));
  put_u16(tail, 8, kept);
  put_u16(tail, 10, kept);
  put_u32(tail, 12, static_cast<std::uint32_t>(central.size()));
  put_u32(tail, 16, static_cast<std::uint32_t>(out.size()));
  out += central;
  out += tail;
  return ArchiveMerge{ArchiveMerge::Kind::merged, std::move(out), {}};
}

}  // namespace hadrel::agent_runtime
