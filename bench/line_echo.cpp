// The floor for the stdio benchmarks: reads newline-delimited frames and writes
// each complete line back at once, with nothing in between.
#include <cstring>
#include <string>

#include <unistd.h>

int main() {
  std::string pending;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    pending.append(buf, static_cast<std::size_t>(n));
    const auto last_nl = pending.rfind('\n');
    if (last_nl == std::string::npos) continue;
    std::size_t off = 0;
    const std::size_t len = last_nl + 1;
    while (off < len) {
      const ssize_t w = ::write(1, pending.data() + off, len - off);
      if (w <= 0) return 1;
      off += static_cast<std::size_t>(w);
    }
    pending.erase(0, len);
  }
}
