#include <hadrel_lib/agent/run/llm_stream_preview.hpp>

#include <filesystem>

#include <fmt/format.h>

#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_run {

namespace llm_stream_preview_detail {

using Target = WritePreviewScanner::Target;
constexpr char32_t kReplacement = 0xFFFD;

// Where decoded characters of the current string go.
class ScanSink {
 public:
  ScanSink(WritePreviewScanner& scanner, WritePreviewState& state) : scanner_(scanner), state_(state) {}

  void put_byte(char c) {
    if (std::string* out = target()) out->push_back(c);
  }
  void put(char32_t cp) {
    if (std::string* out = target()) util::append_utf8(*out, cp);
  }
  // A high surrogate that no low half followed.
  void drop_pending_high() {
    if (scanner_.pending_high) {
      scanner_.pending_high.reset();
      put(kReplacement);
    }
  }
  void put_unit(std::uint32_t unit) {
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      drop_pending_high();
      scanner_.pending_high = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (!scanner_.pending_high) {
        put(kReplacement);
        return;
      }
      const std::uint32_t high = *scanner_.pending_high;
      scanner_.pending_high.reset();
      put(static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00)));
    } else {
      drop_pending_high();
      put(static_cast<char32_t>(unit));
    }
  }

 private:
  std::string* target() {
    switch (scanner_.target) {
      case Target::key: return &scanner_.key_text;
      case Target::path: return &state_.path;
      case Target::content: return &state_.pending_content;
      default: return nullptr;
    }
  }
  WritePreviewScanner& scanner_;
  WritePreviewState& state_;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void scan_outside_string(WritePreviewScanner& s, char c) {
  switch (c) {
    case '{':
    case '[': ++s.depth; break;
    case '}':
    case ']':
      if (s.depth > 0) --s.depth;
      break;
    case ',':
      if (s.depth == 1) s.current_key.reset();
      break;
    case '"':
      s.in_string = true;
      if (s.depth != 1) {
        s.target = Target::none;
      } else if (!s.current_key) {
        s.target = Target::key;
        s.key_text.clear();
      } else if (*s.current_key == "path") {
        s.target = Target::path;
      } else if (*s.current_key == "content") {
        s.target = Target::content;
      } else {
        s.target = Target::other;
      }
      break;
    default: break;
  }
}

void end_string(WritePreviewScanner& s, WritePreviewState& state) {
  s.in_string = false;
  if (s.target == Target::key) s.current_key = s.key_text;
  if (s.target == Target::path) state.path_complete = true;
  if (s.target == Target::content) state.content_complete = true;
  s.target = Target::none;
}

void scan_char(WritePreviewState& state, char c) {
  WritePreviewScanner& s = state.scanner;
  if (!s.in_string) {
    scan_outside_string(s, c);
    return;
  }
  ScanSink out(s, state);
  if (s.in_unicode) {
    const int digit = hex_value(c);
    if (digit >= 0) {
      s.unicode_value = s.unicode_value * 16 + static_cast<std::uint32_t>(digit);
      if (++s.unicode_digits == 4) {
        s.in_unicode = false;
        out.put_unit(s.unicode_value);
      }
      return;
    }
    // A cut-short \u escape: its replacement, then the character as usual.
    s.in_unicode = false;
    out.drop_pending_high();
    out.put(kReplacement);
  } else if (s.in_escape) {
    s.in_escape = false;
    if (c == 'u') {
      s.in_unicode = true;
      s.unicode_value = 0;
      s.unicode_digits = 0;
      return;
    }
    out.drop_pending_high();
    switch (c) {
      case '"':
      case '\\':
      case '/': out.put_byte(c); break;
      case 'b': out.put_byte('\b'); break;
      case 'f': out.put_byte('\f'); break;
      case 'n': out.put_byte('\n'); break;
      case 'r': out.put_byte('\r'); break;
      case 't': out.put_byte('\t'); break;
      default: out.put(kReplacement); break;
    }
    return;
  }
  if (c == '\\') {
    s.in_escape = true;
    return;
  }
  out.drop_pending_high();
  if (c == '"') {
    end_string(s, state);
    return;
  }
  out.put_byte(c);
}

std::string display_name_of(const std::string& resolved, const std::string& raw) {
  const std::string name = std::filesystem::path(resolved).filename().string();
  return name.empty() ? raw : name;
}

void send_chunk(WritePreviewScope& scope, WritePreviewState& state, std::chrono::steady_clock::time_point now) {
  ++state.chunks;
  scope.sink->send(
      WritePreviewChunk{scope.scope_text, state.preview_id, std::move(state.pending_content), state.chunks});
  state.pending_content.clear();
  state.last_chunk = now;
}

}  // namespace llm_stream_preview_detail

std::string resolve_preview_path(std::string_view base, std::string_view path) {
  namespace fs = std::filesystem;
  if (path.starts_with('/')) return fs::path(path).lexically_normal().string();
  return (fs::path(base) / fs::path(path)).lexically_normal().string();
}

std::string_view preview_kind(std::string_view raw_path) {
  const std::size_t slash = raw_path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? raw_path : raw_path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "text";
  const std::string ext = util::ascii_lower(name.substr(dot + 1));
  if (ext == "md" || ext == "markdown") return "markdown";
  if (ext == "htm" || ext == "html") return "html";
  return "text";
}

void open_write_preview(WritePreviewScope& scope, std::uint64_t call_index,
                        std::chrono::steady_clock::time_point now) {
  if (!scope.sink || scope.states.contains(call_index)) return;
  WritePreviewState state;
  state.preview_id = fmt::format("{}:{}:{}", scope.scope_text, scope.second_id, call_index);
  state.last_chunk = now;
  scope.sink->send(WritePreviewStart{scope.scope_text, state.preview_id, "write_file"});
  scope.states.emplace(call_index, std::move(state));
}

void feed_write_preview(WritePreviewScope& scope, std::uint64_t call_index, std::string_view delta,
                        std::chrono::steady_clock::time_point now) {
  namespace d = llm_stream_preview_detail;
  auto it = scope.states.find(call_index);
  if (it == scope.states.end() || !scope.sink) return;
  WritePreviewState& state = it->second;
  for (char c : delta) d::scan_char(state, c);

  if (state.path_complete && !state.announced) {
    std::string resolved = scope.resolve ? scope.resolve(scope.base_dir, state.path) : state.path;
    std::string display = d::display_name_of(resolved, state.path);
    scope.sink->send(WritePreviewFile{scope.scope_text, state.preview_id, std::move(resolved), state.path,
                                      std::move(display), std::string(preview_kind(state.path))});
    state.announced = true;
  }
  if (!state.pending_content.empty() &&
      (state.pending_content.size() > kPreviewChunkBytes || now - state.last_chunk >= kPreviewChunkInterval ||
       state.content_complete)) {
    d::send_chunk(scope, state, now);
  }
}

void close_write_previews(WritePreviewScope& scope, const std::optional<std::string>& note) {
  namespace d = llm_stream_preview_detail;
  if (scope.sink) {
    for (auto& [index, state] : scope.states) {
      if (!note && !state.pending_content.empty()) d::send_chunk(scope, state, state.last_chunk);
      scope.sink->send(WritePreviewEnd{scope.scope_text, state.preview_id, note});
    }
  }
  scope.states.clear();
}

}  // namespace hadrel::app::agent_run
