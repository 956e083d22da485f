/*
 * Stands in for the authorisation server of a browser sign-in on a loopback port. A GET to
 * /authorize checks the client's parameters, stores a one-time code with its challenge and
 * redirect address, and redirects there with that code and the state. A POST to /token records the
 * request, then swaps a stored code for a bearer token only when the grant type, client id,
 * redirect address and the verifier's S256 hash all agree. One mutex guards the codes, counters
 * and records, because the handlers run on the server's threads while a test reads them through
 * the getters. play_browser walks the /authorize step and delivers the redirect to the client's
 * listener, as a browser would.
 */
#pragma once

// A loopback OAuth authorisation server (cpp-httplib) for the browser sign-in: /authorize
// redirects to the client's loopback address with a code, /token exchanges that code for a token
// once the client proves it holds the verifier of the challenge it sent (S256). Its S256 check is
// written here from RFC 7636 itself, not taken from the client, so that the two can disagree.

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/web_test_server.h"

namespace quorvel::mcp_client::testing {

// application/x-www-form-urlencoded pairs, decoded.
inline std::map<std::string, std::string> form_fields(const std::string& text,
                                                      std::vector<std::string>* order = nullptr) {
  // Turns each '+' into a space and each %XX with two characters after the '%' into one byte; a
  // '%' without two characters after it stays as it is, so "a%4" decodes to "a%4".
  auto decode = [](std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '+') {
        out += ' ';
      } else if (value[i] == '%' && i + 2 < value.size()) {
        out += static_cast<char>(std::stoi(std::string(value.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += value[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  // The <= lets the piece after the last '&' be read too, so "a=1&b=2" gives "a=1" and "b=2";
  // empty text gives one empty piece, which is skipped.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('&', start), text.size());
    const std::string piece = text.substr(start, end - start);
    const std::size_t eq = piece.find('=');
    // A piece without '=' is dropped; a repeated key keeps its last value in the map but is pushed
    // to `order` once for each time it appears.
    if (eq != std::string::npos) {
      const std::string key = decode(piece.substr(0, eq));
      fields[key] = decode(piece.substr(eq + 1));
      if (order != nullptr) order->push_back(key);
    }
    start = end + 1;
  }
  return fields;
}

// RFC 7636 section 4.6: BASE64URL-ENCODE(SHA256(ASCII(code_verifier))) == code_challenge.
inline bool s256_matches(const std::string& verifier, const std::string& challenge) {
  // The 32-byte digest base64-encodes to 44 characters with one trailing '=' plus a terminating
  // zero, which fits the 64-byte buffer.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  unsigned char encoded[64] = {};
  const int length = EVP_EncodeBlock(encoded, digest, sizeof(digest));
  std::string text(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length));
  while (!text.empty() && text.back() == '=') text.pop_back();
  // With the padding gone and '+' and '/' swapped for '-' and '_', the text is unpadded URL-safe
  // base64, so the challenge is compared as 43 characters.
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text == challenge;
}

// One /token request as it arrived: the headers the client chose and the form fields in the order
// they were sent, so tests can check how the client encodes its exchange.
struct TokenRequest {
  std::string content_type;
  bool had_authorization = false;
  std::vector<std::string> field_order;
  std::map<std::string, std::string> fields;
};

class FakeAuthorizationServer {
 public:
  // /authorize and /token accept only this client id.
  static constexpr const char* kClientId = "quorvel-test-client";

  FakeAuthorizationServer() {
    auto& server = web_.server();
    server.Get("/authorize", [this](const httplib::Request& req, httplib::Response& res) {
      const auto field = [&](const char* key) {
        return req.has_param(key) ? req.get_param_value(key) : std::string();
      };
      const std::string redirect = field("redirect_uri");
      // Any request that is not a code request from this client, using S256 and redirecting to a
      // loopback address, gets 400 and no code.
      if (field("response_type") != "code" || field("client_id") != kClientId ||
          field("code_challenge_method") != "S256" || !redirect.starts_with("http://127.0.0.1:")) {
        res.status = 400;
        return;
      }
      std::lock_guard lock(mutex_);
      // Codes count from one, "code-1", "code-2" and on, and each keeps the challenge and redirect
      // address it was issued for.
      const std::string code = "code-" + std::to_string(++issued_codes_);
      codes_[code] = {field("code_challenge"), redirect};
      // An absent scope is recorded as "(none)", so every successful authorisation adds one entry
      // to scopes().
      std::string scope = req.has_param("scope") ? field("scope") : "(none)";
      std::replace(scope.begin(), scope.end(), '+', ' ');
      scopes_.push_back(scope);
      res.status = 302;
      // The query is appended to the redirect address as given, and state is echoed unchanged,
      // empty when it was absent.
      res.set_header("Location", redirect + "?code=" + code + "&state=" + field("state"));
    });
    server.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      TokenRequest seen;
      seen.content_type = req.get_header_value("Content-Type");
      seen.had_authorization = req.has_header("Authorization");
      // Parsed and copied into the record before any check, so refused exchanges show in
      // token_requests() too; the lookups through operator[] below change only the local copy.
      seen.fields = form_fields(req.body, &seen.field_order);
      std::lock_guard lock(mutex_);
      token_requests_.push_back(seen);
      // A status other than 200 from set_token_status answers every exchange with that status and
      // an invalid_grant body, without looking at the code, which stays stored.
      if (token_status_ != 200) {
        res.status = token_status_;
        res.set_content("{\"error\":\"invalid_grant\"}", "application/json");
        return;
      }
      auto issued = codes_.find(seen.fields["code"]);
      // The redirect address must match byte for byte the one given to /authorize.
      const bool proven = issued != codes_.end() &&
                          seen.fields["grant_type"] == "authorization_code" &&
                          seen.fields["client_id"] == kClientId &&
                          seen.fields["redirect_uri"] == issued->second.redirect_uri &&
                          s256_matches(seen.fields["code_verifier"], issued->second.challenge);
      if (!proven) {
        res.status = 400;
        res.set_content("{\"error\":\"invalid_grant\"}", "application/json");
        return;
      }
      // Erasing the code makes it single-use: a second exchange of it finds nothing and gets 400.
      codes_.erase(issued);
      // Tokens count from one as "issued-token-1", and the refresh token is that string with
      // "refresh-" in front.
      const std::string token = "issued-token-" + std::to_string(++issued_tokens_);
      res.set_content(nlohmann::json{{"access_token", token},
                                     {"token_type", "Bearer"},
                                     {"refresh_token", "refresh-" + token},
                                     {"expires_in", 3600}}
                          .dump(),
                      "application/json");
    });
    web_.start();
  }

  std::string authorize_url() const { return web_.origin() + "/authorize"; }
  std::string token_url() const { return web_.origin() + "/token"; }
  std::string origin() const { return web_.origin(); }
  void set_token_status(int status) {
    std::lock_guard lock(mutex_);
    token_status_ = status;
  }
  std::vector<TokenRequest> token_requests() const {
    std::lock_guard lock(mutex_);
    return token_requests_;
  }
  std::vector<std::string> scopes() const {
    std::lock_guard lock(mutex_);
    return scopes_;
  }

 private:
  struct Issued {
    std::string challenge;
    std::string redirect_uri;
  };

  // Mutable so the const getters can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, Issued> codes_;
  std::vector<TokenRequest> token_requests_;
  std::vector<std::string> scopes_;
  int issued_codes_ = 0;
  int issued_tokens_ = 0;
  int token_status_ = 200;
  // Declared last, it is constructed after the state its handlers use and destroyed before that
  // state.
  test_support::WebTestServer web_;
};

// The browser: opens the authorisation URL and follows its redirect to the loopback listener.
// The listener's status, or -1 when a step failed.
inline int play_browser(const std::string& authorization_url) {
  const std::size_t path_at = authorization_url.find('/', authorization_url.find("//") + 2);
  httplib::Client authorizer(authorization_url.substr(0, path_at));
  auto redirected = authorizer.Get(authorization_url.substr(path_at));
  // The 302 itself must come back; any other status or a failed request makes the result -1.
  if (!redirected || redirected->status != 302) return -1;
  // "http://127.0.0.1:PORT?code=...": the browser asks for "/?code=...".
  const std::string location = redirected->get_header_value("Location");
  // The listener's address may have no path, so the split is at whichever of '/' or '?' comes
  // first after the scheme.
  const std::size_t target_at = location.find_first_of("/?", location.find("//") + 2);
  httplib::Client listener(location.substr(0, target_at));
  std::string target = location.substr(target_at);
  // A target that is only a query gets a leading '/', because a request target must begin with a
  // path.
  if (target.front() == '?') target.insert(0, "/");
  auto answered = listener.Get(target);
  return answered ? answered->status : -1;
}

}  // namespace quorvel::mcp_client::testing
