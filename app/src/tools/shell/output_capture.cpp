#include <hadrel_lib/tools/shell/output_capture.hpp>

#include <algorithm>
#include <limits>

#include <unistd.h>

namespace hadrel::app::shell_tool {

namespace output_capture_detail {

enum class Utf8Scan { valid, incomplete, invalid };

std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  return 4;
}

// One character starting at `bytes[0]`: valid, cut short, or invalid.
Utf8Scan scan_char(std::string_view bytes, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) {
    length = 1;
    return Utf8Scan::valid;
  }
  if (b0 < 0xC2 || b0 > 0xF4) return Utf8Scan::invalid;
  length = sequence_length(b0);
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return Utf8Scan::incomplete;
    const auto b = static_cast<unsigned char>(bytes[i]);
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (i == 1) {
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    }
    if (b < low || b > high) return Utf8Scan::invalid;
  }
  return Utf8Scan::valid;
}

// Whole text: valid, valid up to an incomplete last character (its start in
// `incomplete_at`), or invalid.
Utf8Scan scan_text(std::string_view bytes, std::size_t& incomplete_at) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t length = 0;
    const Utf8Scan scan = scan_char(bytes.substr(i), length);
    if (scan == Utf8Scan::invalid) return scan;
    if (scan == Utf8Scan::incomplete) {
      incomplete_at = i;
      return scan;
    }
    i += length;
  }
  return Utf8Scan::valid;
}

// The head cut back to its last complete character.
std::string_view whole_chars_head(std::string_view head) {
  std::size_t incomplete_at = 0;
  if (scan_text(head, incomplete_at) == Utf8Scan::incomplete) return head.substr(0, incomplete_at);
  return head;
}

// The tail after the fewest leading bytes (at most 3) that leave valid UTF-8.
std::string_view whole_chars_tail(std::string_view tail) {
  for (std::size_t skip = 0; skip <= 3 && skip <= tail.size(); ++skip) {
    std::size_t ignored = 0;
    if (scan_text(tail.substr(skip), ignored) == Utf8Scan::valid) return tail.substr(skip);
  }
  return {};
}

}  // namespace output_capture_detail

bool is_partial_utf8_char(std::string_view bytes) {
  std::size_t length = 0;
  return !bytes.empty() && output_capture_detail::scan_char(bytes, length) == output_capture_detail::Utf8Scan::incomplete;
}

OutputCapture::OutputCapture(std::uint64_t capacity)
    : capacity_(capacity), head_capacity_(capacity - capacity / 2), tail_capacity_(capacity / 2) {
  tail_.resize(static_cast<std::size_t>(tail_capacity_));
}

void OutputCapture::check_utf8(std::string_view bytes) {
  using namespace output_capture_detail;
  if (!utf8_pending_.empty()) {
    const std::size_t need = sequence_length(static_cast<unsigned char>(utf8_pending_[0]));
    const std::size_t take = std::min(need - utf8_pending_.size(), bytes.size());
    utf8_pending_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    std::size_t length = 0;
    const Utf8Scan scan = scan_char(utf8_pending_, length);
    if (scan == Utf8Scan::invalid) {
      valid_utf8_ = false;
      utf8_pending_.clear();
      return;
    }
    if (scan == Utf8Scan::incomplete) return;
    utf8_pending_.clear();
  }
  std::size_t incomplete_at = 0;
  const Utf8Scan scan = scan_text(bytes, incomplete_at);
  if (scan == Utf8Scan::invalid) valid_utf8_ = false;
  if (scan == Utf8Scan::incomplete) utf8_pending_.assign(bytes.substr(incomplete_at));
}

void OutputCapture::append(std::string_view bytes) {
  if (valid_utf8_) check_utf8(bytes);
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - total_;
  total_ += std::min<std::uint64_t>(room, bytes.size());
  const std::size_t to_head =
      static_cast<std::size_t>(std::min<std::uint64_t>(head_capacity_ - head_.size(), bytes.size()));
  head_.append(bytes.substr(0, to_head));
  bytes.remove_prefix(to_head);
  if (tail_capacity_ == 0 || bytes.empty()) return;
  push_tail(bytes);
}

void OutputCapture::push_tail(std::string_view bytes) {
  const std::size_t cap = tail_.size();
  if (bytes.size() >= cap) {
    bytes = bytes.substr(bytes.size() - cap);
    std::copy(bytes.begin(), bytes.end(), tail_.begin());
    tail_start_ = 0;
    tail_len_ = cap;
    return;
  }
  const std::size_t overflow = tail_len_ + bytes.size() > cap ? tail_len_ + bytes.size() - cap : 0;
  tail_start_ = (tail_start_ + overflow) % cap;
  tail_len_ -= overflow;
  for (char c : bytes) {
    tail_[(tail_start_ + tail_len_) % cap] = c;
    ++tail_len_;
  }
}

std::string OutputCapture::tail_bytes() const {
  std::string out;
  out.reserve(tail_len_);
  for (std::size_t i = 0; i < tail_len_; ++i) out += tail_[(tail_start_ + i) % tail_.size()];
  return out;
}

std::string OutputCapture::finish() const {
  using namespace output_capture_detail;
  const std::string tail = tail_bytes();
  if (total_ <= capacity_) return head_ + tail;
  std::string_view head_part = head_;
  std::string_view tail_part = tail;
  if (valid_utf8_ && utf8_pending_.empty()) {
    head_part = whole_chars_head(head_part);
    tail_part = whole_chars_tail(tail_part);
  }
  std::string out(head_part);
  out += kMiddleOmittedMarker;
  out += tail_part;
  return out;
}

SharedOutput::SharedOutput(std::uint64_t capacity) : capture_(capacity) {}

void SharedOutput::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard lock(mutex_);
  capture_.append(bytes);
  if (!live_log_) return;
  std::lock_guard log_lock(live_log_->mutex);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(live_log_->fd.get(), bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;  // a failed log write only loses the log copy
    written += static_cast<std::size_t>(n);
  }
}

std::string SharedOutput::finish() const {
  std::lock_guard lock(mutex_);
  return capture_.finish();
}

void SharedOutput::attach_live_log(std::shared_ptr<LiveLog> log) {
  std::lock_guard lock(mutex_);
  live_log_ = std::move(log);
}

void SharedOutput::set_read_error() {
  std::lock_guard lock(mutex_);
  read_error_ = true;
}

bool SharedOutput::read_error() const {
  std::lock_guard lock(mutex_);
  return read_error_;
}

bool SharedOutput::complete(std::uint64_t limit) const {
  std::lock_guard lock(mutex_);
  return !read_error_ && capture_.total() <= limit;
}

}  // namespace hadrel::app::shell_tool
