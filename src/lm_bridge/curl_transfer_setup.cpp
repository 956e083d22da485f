/*
 * Sets up curl transfers: global initialisation done once, a share object, and helpers for an easy
 * handle's URL, POST body, header lines and callbacks. The share object lets one client's
 * transfers reuse connections, DNS answers and TLS sessions. CurlShare registers static lock and
 * unlock callbacks with itself as the user data. curl calls them with the kind of data it touches,
 * and each kind maps to its own mutex.
 */
#include "lm_bridge/curl_transfer_setup.h"

namespace quorvel::lm_bridge {
namespace {

std::size_t lock_index(curl_lock_data data) {
  const auto i = static_cast<std::size_t>(data);
  // A kind at or past CURL_LOCK_DATA_LAST falls back to mutex 0, so the index always stays within
  // the array.
  return i < CURL_LOCK_DATA_LAST ? i : 0;
}

}  // namespace

void init_curl_once() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait until curl_global_init has run.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlShare::CurlShare() {
  init_curl_once();
  share_ = curl_share_init();
  // Without a share object no lock callbacks are registered, and get() returns null.
  if (share_ == nullptr) return;
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
  // lock and unlock cast this user data back to CurlShare, which is why the object must never be
  // copied or moved.
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CurlShare::~CurlShare() {
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void CurlShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<CurlShare*>(self)->mutexes_[lock_index(data)].lock();
}

void CurlShare::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<CurlShare*>(self)->mutexes_[lock_index(data)].unlock();
}

bool append_curl_line(curl_slist*& list, const std::string& line) {
  // curl copies the text, so line need not outlive the call, and on failure the old list is kept
  // unchanged.
  curl_slist* next = curl_slist_append(list, line.c_str());
  if (next == nullptr) return false;
  list = next;
  return true;
}

bool append_header(curl_slist*& list, const std::string& name, const std::string& value) {
  // For name "X-Foo", an empty value gives "X-Foo;" and the value "bar" gives "X-Foo: bar".
  return append_curl_line(list, value.empty() ? name + ";" : name + ": " + value);
}

void set_transfer_basics(CURL* easy, const std::string& url, std::chrono::milliseconds timeout) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // The limit covers the whole exchange, and curl takes 0 as no limit.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
}

void set_post_body(CURL* easy, const std::string& body) {
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  // The explicit size lets a body that contains zero bytes be sent whole, rather than ending at
  // the first one.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
}

void set_transfer_callbacks(CURL* easy, curl_write_callback on_header, curl_write_callback on_body,
                            curl_xferinfo_callback on_progress, void* user) {
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, user);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, user);
  // NOPROGRESS must be 0, or curl never calls the progress function.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, user);
}

}  // namespace quorvel::lm_bridge
