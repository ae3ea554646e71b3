#include <hadrel_util/mojibake_guard.hpp>

#include <hadrel_util/digest.hpp>
#include <hadrel_util/text.hpp>
#include <hadrel_util/utf8_lossy.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <vector>

namespace hadrel::util {
namespace mojibake_guard_detail {

constexpr double kNulShareThreshold = 0.15;
constexpr std::size_t kPreviewChars = 48;
constexpr std::size_t kDetailChars = 80;
constexpr std::size_t kMaxLines = 6;

constexpr std::string_view kLabelReplacement = "含替换符 U+FFFD";
constexpr std::string_view kLabelMisread = "UTF-8 被按 Latin1/CP1252 误读（中文回环还原）";
constexpr std::string_view kLabelUtf16 = "UTF-16 字节被当作文本（NUL 分隔）";

// Windows-1252 characters of bytes 0x80..0x9F; 0 marks the five unassigned bytes.
constexpr std::array<char32_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The byte Windows-1252 assigns to `cp` in 0x80..0x9F, or -1.
int cp1252_byte_of(char32_t cp) noexcept {
  for (std::size_t i = 0; i < kCp1252High.size(); ++i) {
    if (kCp1252High[i] != 0 && kCp1252High[i] == cp) return static_cast<int>(0x80 + i);
  }
  return -1;
}

// Decodes valid UTF-8 into code points (the caller makes the text valid first).
std::vector<char32_t> decode_code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    char32_t cp = b0;
    if (b0 >= 0xF0) {
      len = 4, cp = b0 & 0x07;
    } else if (b0 >= 0xE0) {
      len = 3, cp = b0 & 0x0F;
    } else if (b0 >= 0xC0) {
      len = 2, cp = b0 & 0x1F;
    }
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}


std::string encode_code_points(const std::vector<char32_t>& cps) {
  std::string out;
  for (char32_t cp : cps) append_utf8(out, cp);
  return out;
}

// The text itself when it has at most `n` characters, else n - 1 of them and "…".
std::string preview_chars(const std::vector<char32_t>& cps, std::size_t n) {
  if (cps.size() <= n) return encode_code_points(cps);
  std::vector<char32_t> head(cps.begin(), cps.begin() + static_cast<std::ptrdiff_t>(n - 1));
  head.push_back(U'\u2026');
  return encode_code_points(head);
}

std::string preview_text(std::string_view text, std::size_t n) {
  return preview_chars(decode_code_points(text), n);
}

bool is_cjk(char32_t cp) noexcept {
  return (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xAC00 && cp <= 0xD7AF) ||
         (cp >= 0xFF00 && cp <= 0xFFEF);
}

// The detail "{run} → {repair}" when `bytes` is a plausible repair of `run`.
std::optional<std::string> repair_detail(const std::vector<char32_t>& run, const std::string& bytes) {
  if (run.size() < 2 || bytes.empty() || !is_valid_utf8(bytes)) return std::nullopt;
  const std::string run_text = encode_code_points(run);
  if (bytes == run_text) return std::nullopt;
  const auto repaired = decode_code_points(bytes);
  std::size_t non_ascii = 0;
  bool has_cjk = false;
  for (char32_t cp : repaired) {
    if (cp >= 0x80) ++non_ascii;
    if (is_cjk(cp)) has_cjk = true;
  }
  if (!has_cjk || non_ascii == 0 || non_ascii >= run.size()) return std::nullopt;
  return fmt::format("{} → {}", preview_chars(run, kPreviewChars), preview_chars(repaired, kPreviewChars));
}

// Splits `cps` into maximal runs of characters accepted by `suspicious` and
// returns the first run's detail whose bytes (from `to_byte`, -1 abandons the
// run) repair into plausible CJK text.
template <class Suspicious, class ToByte>
std::optional<std::string> first_repairable_run(const std::vector<char32_t>& cps, Suspicious suspicious,
                                                ToByte to_byte) {
  std::size_t i = 0;
  while (i < cps.size()) {
    if (!suspicious(cps[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < cps.size() && suspicious(cps[end])) ++end;
    std::vector<char32_t> run(cps.begin() + static_cast<std::ptrdiff_t>(i),
                              cps.begin() + static_cast<std::ptrdiff_t>(end));
    std::string bytes;
    bool abandoned = false;
    for (char32_t cp : run) {
      const int b = to_byte(cp);
      if (b < 0) {
        abandoned = true;
        break;
      }
      bytes.push_back(static_cast<char>(b));
    }
    if (!abandoned) {
      if (auto detail = repair_detail(run, bytes)) return detail;
    }
    i = end;
  }
  return std::nullopt;
}

std::optional<std::string> misread_utf8_detail(const std::vector<char32_t>& cps) {
  auto cp1252_suspicious = [](char32_t cp) { return (cp >= 0x80 && cp <= 0xFF) || cp1252_byte_of(cp) >= 0; };
  auto cp1252_byte = [](char32_t cp) -> int {
    if (cp >= 0xA0 && cp <= 0xFF) return static_cast<int>(cp);
    return cp1252_byte_of(cp);  // U+0080..U+009F give -1 and abandon the run
  };
  if (auto d = first_repairable_run(cps, cp1252_suspicious, cp1252_byte)) return d;
  auto latin1_suspicious = [](char32_t cp) { return cp >= 0x80 && cp <= 0xFF; };
  auto latin1_byte = [](char32_t cp) { return static_cast<int>(cp); };
  return first_repairable_run(cps, latin1_suspicious, latin1_byte);
}

// Two printable-ASCII-plus-NUL pairs directly after each other.
bool has_utf16_pairs(const std::vector<char32_t>& cps) {
  const std::size_t n = cps.size();
  bool previous_pair = false;
  std::size_t i = 0;
  while (i + 1 < n) {
    const bool pair = cps[i] >= 0x20 && cps[i] <= 0x7E && cps[i + 1] == 0;
    if (pair) {
      if (previous_pair) return true;
      previous_pair = true;
      i += 2;
    } else {
      previous_pair = false;
      i += 1;
    }
  }
  return false;
}

struct Finding {
  std::string_view label;
  std::string detail;
};

std::vector<Finding> collect_findings(std::string_view content) {
  // Bytes that are not UTF-8 are shown as U+FFFD, which is itself a finding.
  const std::string text = is_valid_utf8(content) ? std::string(content) : utf8_lossy(content);
  const auto cps = decode_code_points(text);
  std::vector<Finding> findings;

  std::size_t replacements = 0;
  std::size_t nuls = 0;
  for (char32_t cp : cps) {
    if (cp == 0xFFFD) ++replacements;
    if (cp == 0) ++nuls;
  }
  if (replacements > 0) {
    findings.push_back({kLabelReplacement, fmt::format("U+FFFD 替换符 ×{}", replacements)});
  }
  if (nuls > 1) {
    const double share = static_cast<double>(nuls) / static_cast<double>(cps.size());
    if (share >= kNulShareThreshold || has_utf16_pairs(cps)) {
      findings.push_back({kLabelUtf16, fmt::format("NUL ×{}（UTF-16 字节被当作文本）", nuls)});
    }
  }
  if (auto detail = misread_utf8_detail(cps)) findings.push_back({kLabelMisread, std::move(*detail)});
  return findings;
}

std::string block_message(std::string_view path, const std::vector<Finding>& findings) {
  std::string lines;
  std::size_t count = 0;
  for (const auto& f : findings) {
    if (count == kMaxLines) break;
    if (count > 0) lines += '\n';
    lines += fmt::format("• {}：{}", f.label, preview_text(f.detail, kDetailChars));
    ++count;
  }
  return fmt::format(
      "[乱码拦截] 已拦截写入 \"{}\"：内容疑似编码错误。\n{}\n请复查编码后重写。若已核实确为原文，请原样重试同一次写入，拦截器将放行。",
      path, lines);
}

std::string allow_key(std::string_view path, std::string_view content) {
  std::string keyed;
  keyed.reserve(path.size() + 1 + content.size());
  keyed.append(path);
  keyed.push_back('\0');
  keyed.append(content);
  return sha256_hex(keyed);
}

}  // namespace mojibake_guard_detail

std::optional<std::string> MojibakeGuard::check(std::string_view path, std::string_view content) {
  namespace d = mojibake_guard_detail;
  if (content.empty()) return std::nullopt;
  const auto findings = d::collect_findings(content);
  if (findings.empty()) return std::nullopt;

  std::string key = d::allow_key(path, content);
  std::lock_guard lock(mutex_);
  if (allowed_.contains(key)) return std::nullopt;
  if (allowed_.size() >= kMojibakeAllowSetLimit) allowed_.clear();
  allowed_.insert(std::move(key));
  return d::block_message(path, findings);
}

std::size_t MojibakeGuard::allow_set_size() const {
  std::lock_guard lock(mutex_);
  return allowed_.size();
}

std::optional<std::string> mojibake_guard_check(std::string_view path, std::string_view content) {
  static MojibakeGuard guard;
  return guard.check(path, content);
}

}  // namespace hadrel::util
