#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <mutex>
#include <string>

namespace quorvel::lm_bridge {

// curl's global state is set up once, before the first handle of any kind is made.
void init_curl_once();

// Connections, DNS answers and TLS sessions shared by the transfers of one client, each kind of
// data behind its own lock. Its address is handed to curl, so it stays where it was made.
class CurlShare {
 public:
  CurlShare();
  ~CurlShare();
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  // Null when curl could not make one: transfers then keep nothing between them.
  [[nodiscard]] CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// Appends one line to a curl list; false, with the list left as it was, when curl cannot.
[[nodiscard]] bool append_curl_line(curl_slist*& list, const std::string& line);

// Appends a request header line; "Name;" is how curl sends a header whose value is empty.
[[nodiscard]] bool append_header(curl_slist*& list, const std::string& name,
                                 const std::string& value);

// What every transfer sets: the URL, http and https only (after redirects too), no signals from
// curl, and the time limit of the whole exchange.
void set_transfer_basics(CURL* easy, const std::string& url, std::chrono::milliseconds timeout);

// A POST of `body`, which curl reads in place: it must outlive the transfer.
void set_post_body(CURL* easy, const std::string& body);

// The head, body and progress callbacks, all given `user`.
void set_transfer_callbacks(CURL* easy, curl_write_callback on_header, curl_write_callback on_body,
                            curl_xferinfo_callback on_progress, void* user);

}  // namespace quorvel::lm_bridge
