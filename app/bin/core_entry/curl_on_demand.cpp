// libcurl, loaded at its first use instead of at process start. With the TLS,
// HTTP/2, IDN, LDAP, SSH and Kerberos libraries it pulls in, it is about thirty
// of the shared objects the loader would otherwise map and relocate before
// main(), for a client that many starts never use. Every function of the curl
// API that the core calls is defined here and forwards to the real one, which
// is looked up once; linked with --as-needed, tolvane-core then no longer
// lists libcurl among the libraries it needs at start.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

#include <hadrel_util/stderr_line.hpp>

#define HADREL_CURL_API(X) \
  X(curl_global_init)      \
  X(curl_easy_init)        \
  X(curl_easy_cleanup)     \
  X(curl_easy_setopt)      \
  X(curl_easy_getinfo)     \
  X(curl_easy_pause)       \
  X(curl_easy_strerror)    \
  X(curl_easy_escape)      \
  X(curl_free)             \
  X(curl_slist_append)     \
  X(curl_slist_free_all)   \
  X(curl_multi_init)       \
  X(curl_multi_cleanup)    \
  X(curl_multi_add_handle) \
  X(curl_multi_remove_handle) \
  X(curl_multi_perform)    \
  X(curl_multi_poll)       \
  X(curl_multi_info_read)  \
  X(curl_url)              \
  X(curl_url_cleanup)      \
  X(curl_url_get)          \
  X(curl_url_set)          \
  X(curl_url_strerror)

namespace curl_on_demand_detail {

constexpr const char* kLibrary = "libcurl.so.4";

struct CurlApi {
#define HADREL_CURL_POINTER(name) decltype(&::name) name = nullptr;
  HADREL_CURL_API(HADREL_CURL_POINTER)
#undef HADREL_CURL_POINTER
};

// The real functions, or null (said once on standard error) when the library
// or one of its functions cannot be found: every call then fails the way the
// function reports failures.
const CurlApi* curl_api() {
  static const CurlApi* const api = []() -> const CurlApi* {
    void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      hadrel::util::write_stderr_line(std::string("[tolvane-core] cannot load ") + kLibrary + ": " +
                                      (why ? why : "unknown error"));
      return nullptr;
    }
    static CurlApi loaded;
    bool complete = true;
#define HADREL_CURL_LOOKUP(name)                                                               \
  loaded.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name));                   \
  if (loaded.name == nullptr) {                                                                 \
    hadrel::util::write_stderr_line(std::string("[tolvane-core] ") + kLibrary + " lacks " + #name); \
    complete = false;                                                                           \
  }
    HADREL_CURL_API(HADREL_CURL_LOOKUP)
#undef HADREL_CURL_LOOKUP
    return complete ? &loaded : nullptr;
  }();
  return api;
}

}  // namespace curl_on_demand_detail

using curl_on_demand_detail::curl_api;

extern "C" {

CURLcode curl_global_init(long flags) {
  const auto* api = curl_api();
  return api ? api->curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const auto* api = curl_api();
  return api ? api->curl_easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  if (const auto* api = curl_api()) api->curl_easy_cleanup(handle);
}

// The one argument after the option has the type its number range says.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const auto* api = curl_api();
  if (api == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = api->curl_easy_setopt(handle, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    result = api->curl_easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    // Object, string, list, callback data, blob and function pointers alike.
    result = api->curl_easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

// Every information item is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const auto* api = curl_api();
  if (api == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  const CURLcode result = api->curl_easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return result;
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  const auto* api = curl_api();
  return api ? api->curl_easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  const auto* api = curl_api();
  return api ? api->curl_easy_strerror(code) : "libcurl is not available";
}

char* curl_easy_escape(CURL* handle, const char* text, int length) {
  const auto* api = curl_api();
  return api ? api->curl_easy_escape(handle, text, length) : nullptr;
}

void curl_free(void* memory) {
  if (const auto* api = curl_api()) api->curl_free(memory);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const auto* api = curl_api();
  return api ? api->curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const auto* api = curl_api()) api->curl_slist_free_all(list);
}

CURLM* curl_multi_init() {
  const auto* api = curl_api();
  return api ? api->curl_multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const auto* api = curl_api();
  return api ? api->curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  const auto* api = curl_api();
  return api ? api->curl_multi_add_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  const auto* api = curl_api();
  return api ? api->curl_multi_remove_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const auto* api = curl_api();
  return api ? api->curl_multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extra_count, int timeout_ms, int* ready) {
  const auto* api = curl_api();
  return api ? api->curl_multi_poll(multi, extra, extra_count, timeout_ms, ready) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* remaining) {
  const auto* api = curl_api();
  return api ? api->curl_multi_info_read(multi, remaining) : nullptr;
}

CURLU* curl_url() {
  const auto* api = curl_api();
  return api ? api->curl_url() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  if (const auto* api = curl_api()) api->curl_url_cleanup(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** out, unsigned int flags) {
  const auto* api = curl_api();
  return api ? api->curl_url_get(url, part, out, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  const auto* api = curl_api();
  return api ? api->curl_url_set(url, part, text, flags) : CURLUE_BAD_HANDLE;
}

const char* curl_url_strerror(CURLUcode code) {
  const auto* api = curl_api();
  return api ? api->curl_url_strerror(code) : "libcurl is not available";
}

}  // extern "C"
