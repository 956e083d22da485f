// The HTTP client library is loaded when it is first used, not when the program starts.
//
// libcurl brings some thirty shared libraries with it (TLS, Kerberos, LDAP, SSH, IDN...), and the
// dynamic loader's work on them was most of the start-up time and memory of every run, also of
// those that never send a request (`--version`, completions, help). The functions the program
// uses are defined here with libcurl's own signatures and forward to the library opened on the
// first call, so the linker finds every reference satisfied and drops libcurl from the list of
// libraries loaded at start. Where libcurl is still loaded at start (builds that link without
// dropping unused libraries), these definitions take precedence and forward to the same library.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>
#include <string>
#include <type_traits>

#include "platform/on_demand_library.h"

namespace {

constexpr const char* kLibraryName = "libcurl.so.4";

struct CurlLibrary : quorvel::platform::OnDemandFunctions {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_pause) easy_pause = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_share_init) share_init = nullptr;
  decltype(&curl_share_setopt) share_setopt = nullptr;
  decltype(&curl_share_cleanup) share_cleanup = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_dup) url_dup = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
};

void load(CurlLibrary& lib) {
  quorvel::platform::OnDemandLibrary so(kLibraryName);
  so.resolve("curl_global_init", lib.global_init);
  so.resolve("curl_free", lib.free);
  so.resolve("curl_slist_append", lib.slist_append);
  so.resolve("curl_slist_free_all", lib.slist_free_all);
  so.resolve("curl_easy_init", lib.easy_init);
  so.resolve("curl_easy_cleanup", lib.easy_cleanup);
  so.resolve("curl_easy_setopt", lib.easy_setopt);
  so.resolve("curl_easy_perform", lib.easy_perform);
  so.resolve("curl_easy_pause", lib.easy_pause);
  so.resolve("curl_easy_getinfo", lib.easy_getinfo);
  so.resolve("curl_easy_strerror", lib.easy_strerror);
  so.resolve("curl_share_init", lib.share_init);
  so.resolve("curl_share_setopt", lib.share_setopt);
  so.resolve("curl_share_cleanup", lib.share_cleanup);
  so.resolve("curl_multi_init", lib.multi_init);
  so.resolve("curl_multi_cleanup", lib.multi_cleanup);
  so.resolve("curl_multi_add_handle", lib.multi_add_handle);
  so.resolve("curl_multi_remove_handle", lib.multi_remove_handle);
  so.resolve("curl_multi_perform", lib.multi_perform);
  so.resolve("curl_multi_poll", lib.multi_poll);
  so.resolve("curl_multi_wakeup", lib.multi_wakeup);
  so.resolve("curl_multi_info_read", lib.multi_info_read);
  so.resolve("curl_url", lib.url);
  so.resolve("curl_url_cleanup", lib.url_cleanup);
  so.resolve("curl_url_dup", lib.url_dup);
  so.resolve("curl_url_get", lib.url_get);
  so.resolve("curl_url_set", lib.url_set);
  lib.note(so, "HTTP client library");
}

const CurlLibrary& curl_library() {
  return quorvel::platform::functions_once<CurlLibrary, load>();
}

}  // namespace

// The header declares the variadic functions with an enumeration as the last named parameter.
// C++ leaves va_start undefined on a parameter that the default promotions change, as they change
// an enumeration to int, so those functions are defined under names of their own, with the
// enumeration's underlying type (passed the same way), and given libcurl's symbol names.
using EasyOptionCode = std::underlying_type_t<CURLoption>;
using EasyInfoCode = std::underlying_type_t<CURLINFO>;
using ShareOptionCode = std::underlying_type_t<CURLSHoption>;
// Unary plus applies the integral promotions.
static_assert(std::is_same_v<decltype(+EasyOptionCode{}), EasyOptionCode> &&
                  std::is_same_v<decltype(+EasyInfoCode{}), EasyInfoCode> &&
                  std::is_same_v<decltype(+ShareOptionCode{}), ShareOptionCode>,
              "the promotions leave each parameter's type as it is");

// Every function fails the way libcurl itself reports a failed start when the library is
// missing; the error text says why.
extern "C" {

CURLcode forward_easy_setopt(CURL* curl, EasyOptionCode option_code,
                             ...) __asm__("curl_easy_setopt");
CURLcode forward_easy_getinfo(CURL* curl, EasyInfoCode info_code, ...) __asm__("curl_easy_getinfo");
CURLSHcode forward_share_setopt(CURLSH* share, ShareOptionCode option_code,
                                ...) __asm__("curl_share_setopt");

CURLcode curl_global_init(long flags) {
  const auto& lib = curl_library();
  return lib.loaded ? lib.global_init(flags) : CURLE_FAILED_INIT;
}

void curl_free(void* p) {
  const auto& lib = curl_library();
  if (lib.loaded) lib.free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  const auto& lib = curl_library();
  return lib.loaded ? lib.slist_append(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  const auto& lib = curl_library();
  if (lib.loaded) lib.slist_free_all(list);
}

CURL* curl_easy_init() {
  const auto& lib = curl_library();
  return lib.loaded ? lib.easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  const auto& lib = curl_library();
  if (lib.loaded) lib.easy_cleanup(curl);
}

CURLcode forward_easy_setopt(CURL* curl, EasyOptionCode option_code, ...) {
  const auto& lib = curl_library();
  if (!lib.loaded) return CURLE_FAILED_INIT;
  const auto option = static_cast<CURLoption>(option_code);
  // The value is read with the type its option range gives, as libcurl reads it.
  va_list args;
  va_start(args, option_code);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = lib.easy_setopt(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = lib.easy_setopt(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)();
    result = lib.easy_setopt(curl, option, va_arg(args, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = lib.easy_setopt(curl, option, va_arg(args, curl_off_t));
  } else {
    result = lib.easy_setopt(curl, option, va_arg(args, curl_blob*));
  }
  va_end(args);
  return result;
}

CURLcode curl_easy_perform(CURL* curl) {
  const auto& lib = curl_library();
  return lib.loaded ? lib.easy_perform(curl) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  const auto& lib = curl_library();
  return lib.loaded ? lib.easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

CURLcode forward_easy_getinfo(CURL* curl, EasyInfoCode info_code, ...) {
  const auto& lib = curl_library();
  if (!lib.loaded) return CURLE_FAILED_INIT;
  // Every piece of information is written through a pointer.
  va_list args;
  va_start(args, info_code);
  const CURLcode result =
      lib.easy_getinfo(curl, static_cast<CURLINFO>(info_code), va_arg(args, void*));
  va_end(args);
  return result;
}

const char* curl_easy_strerror(CURLcode code) {
  const auto& lib = curl_library();
  return lib.loaded ? lib.easy_strerror(code) : lib.load_error.c_str();
}

CURLSH* curl_share_init() {
  const auto& lib = curl_library();
  return lib.loaded ? lib.share_init() : nullptr;
}

CURLSHcode forward_share_setopt(CURLSH* share, ShareOptionCode option_code, ...) {
  const auto& lib = curl_library();
  if (!lib.loaded) return CURLSHE_NOT_BUILT_IN;
  const auto option = static_cast<CURLSHoption>(option_code);
  va_list args;
  va_start(args, option_code);
  CURLSHcode result;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      result = lib.share_setopt(share, option, va_arg(args, int));
      break;
    case CURLSHOPT_LOCKFUNC:
      result = lib.share_setopt(share, option, va_arg(args, curl_lock_function));
      break;
    case CURLSHOPT_UNLOCKFUNC:
      result = lib.share_setopt(share, option, va_arg(args, curl_unlock_function));
      break;
    default:
      result = lib.share_setopt(share, option, va_arg(args, void*));
      break;
  }
  va_end(args);
  return result;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  const auto& lib = curl_library();
  return lib.loaded ? lib.share_cleanup(share) : CURLSHE_INVALID;
}

CURLM* curl_multi_init() {
  const auto& lib = curl_library();
  return lib.loaded ? lib.multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi_handle) {
  const auto& lib = curl_library();
  return lib.loaded ? lib.multi_cleanup(multi_handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi_handle, CURL* curl_handle) {
  const auto& lib = curl_library();
  return lib.loaded ? lib.multi_add_handle(multi_handle, curl_handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi_handle, CURL* curl_handle) {
  const auto& lib = curl_library();
  return lib.loaded ? lib.multi_remove_handle(multi_handle, curl_handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi_handle, int* running_handles) {
  const auto& lib = curl_library();
  return lib.loaded ? lib.multi_perform(multi_handle, running_handles) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi_handle, curl_waitfd extra_fds[], unsigned int extra_nfds,
                          int timeout_ms, int* ret) {
  const auto& lib = curl_library();
  return lib.loaded ? lib.multi_poll(multi_handle, extra_fds, extra_nfds, timeout_ms, ret)
                    : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi_handle) {
  const auto& lib = curl_library();
  return lib.loaded ? lib.multi_wakeup(multi_handle) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi_handle, int* msgs_in_queue) {
  const auto& lib = curl_library();
  return lib.loaded ? lib.multi_info_read(multi_handle, msgs_in_queue) : nullptr;
}

CURLU* curl_url() {
  const auto& lib = curl_library();
  return lib.loaded ? lib.url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  const auto& lib = curl_library();
  if (lib.loaded) lib.url_cleanup(handle);
}

CURLU* curl_url_dup(CURLU* in) {
  const auto& lib = curl_library();
  return lib.loaded ? lib.url_dup(in) : nullptr;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  const auto& lib = curl_library();
  return lib.loaded ? lib.url_get(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  const auto& lib = curl_library();
  return lib.loaded ? lib.url_set(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

}  // extern "C"
