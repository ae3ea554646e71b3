#include <hadrel_lib/agent/context/run_memory_context.hpp>

#include <hadrel_util/char_count.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/text.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <variant>

namespace hadrel::app::agent_context {
namespace {

namespace asio = boost::asio;

// The awaited value, or none when the timer rang first.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> call, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto raced = co_await (std::move(call) || timer.async_wait(asio::use_awaitable));
  if (raced.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(raced));
}

// Length of the longest prefix of `bytes` that ends on a whole UTF-8 character
// when the only fault is a character cut at the end; none for other faults.
std::optional<std::size_t> whole_chars_prefix(std::string_view bytes) {
  if (util::is_valid_utf8(bytes)) return bytes.size();
  // A cut character leaves at most three bytes of a lead and its continuations.
  for (std::size_t drop = 1; drop <= 3 && drop <= bytes.size(); ++drop) {
    const auto lead = static_cast<unsigned char>(bytes[bytes.size() - drop]);
    if ((lead & 0xC0) == 0x80) continue;
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (need <= drop) return std::nullopt;
    const std::string_view kept = bytes.substr(0, bytes.size() - drop);
    if (util::is_valid_utf8(kept)) return kept.size();
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> read_user_md(const std::filesystem::path& dir) {
  std::ifstream in(dir / "USER.md", std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(kUserContextMaxBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() <= kUserContextMaxBytes) {
    if (!util::is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
  }
  const std::size_t cut = kUserContextMaxBytes - kUserContextTruncatedMarker.size();
  const auto kept = whole_chars_prefix(std::string_view(bytes).substr(0, cut));
  if (!kept) return std::nullopt;
  bytes.resize(*kept);
  bytes += kUserContextTruncatedMarker;
  return bytes;
}

// The whole MEMORY.md as text; none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_memory_md(const std::filesystem::path& dir) {
  std::ifstream in(dir / "MEMORY.md", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool wrapped_in_memory_context(std::string_view text) {
  return text.starts_with("<memory-context") && text.ends_with("</memory-context>");
}

}  // namespace

asio::awaitable<std::optional<std::string>> load_legacy_user_context(LegacyMemory legacy, std::string session_id,
                                                                     std::string run_id,
                                                                     std::shared_ptr<MemoryContextPort> port,
                                                                     std::chrono::milliseconds timeout) {
  (void)run_id;
  if (!port) {
    if (legacy.memory_host_installed) co_return std::nullopt;
  } else {
    auto allowed = co_await within(port->may_read_memory(std::move(session_id)), timeout);
    if (!allowed || !*allowed || !**allowed) co_return std::nullopt;
  }
  co_return read_user_md(legacy.dir);
}

std::string memory_md_excerpt(std::string_view text) {
  const std::string_view trimmed = util::trim_unicode(text);
  const std::size_t total = util::char_count(trimmed);
  if (total <= kMemoryExcerptMaxChars) return std::string(trimmed);
  const std::string_view head = trimmed.substr(0, util::char_offset(trimmed, kMemoryExcerptHeadChars));
  const std::string_view tail = trimmed.substr(util::char_offset(trimmed, total - kMemoryExcerptTailChars));
  return fmt::format("{}\n\n…（MEMORY.md 已截断，全文约 {} 字；需要细节请用 memory_search / memory_get）…\n\n{}", head,
                     total, tail);
}

asio::awaitable<std::optional<std::string>> load_memory_injection(std::shared_ptr<MemoryContextPort> port,
                                                                  MemoryInjectionRequest request,
                                                                  std::optional<std::string> fallback,
                                                                  bool memory_host_installed,
                                                                  std::chrono::milliseconds timeout) {
  if (!port) {
    if (memory_host_installed) co_return std::nullopt;
    co_return fallback;
  }
  const std::string run_id = request.run_id;
  auto answered = co_await within(port->memory_injection(std::move(request)), timeout);
  if (answered && *answered) {
    const std::string_view trimmed = util::trim_unicode(**answered);
    if (trimmed.empty()) co_return std::nullopt;
    if (wrapped_in_memory_context(trimmed)) co_return std::string(trimmed);
  }
  util::logger("tolvane::agent")->warn("run_id={} memory injection unavailable; continuing without memory", run_id);
  co_return std::nullopt;
}

asio::awaitable<RunMemoryTexts> gather_run_memory_context(RunMemoryInput input) {
  RunMemoryTexts texts;
  auto user = load_legacy_user_context(input.legacy, input.request.session_id, input.request.run_id, input.port,
                                       input.timeout);
  texts.user_context = co_await std::move(user);
  std::optional<std::string> fallback;
  if (!input.memory_files_disabled && !input.legacy.memory_host_installed) {
    if (auto memory_md = read_memory_md(input.legacy.dir)) {
      // A blank file adds nothing rather than an empty memory section.
      if (std::string excerpt = memory_md_excerpt(*memory_md); !excerpt.empty()) fallback = std::move(excerpt);
    }
  }
  auto injection = load_memory_injection(input.port, std::move(input.request), std::move(fallback),
                                         input.legacy.memory_host_installed, input.timeout);
  texts.memory_context = co_await std::move(injection);
  co_return texts;
}

}  // namespace hadrel::app::agent_context
