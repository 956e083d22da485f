#include "cli/base/endpoint_url.h"

#include <gtest/gtest.h>

namespace quorvel::cli {
namespace {

TEST(EndpointUrl, DisplayDropsUserInfoQueryAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"https://user:secret@api.example.com:8443/v1?key=abc#frag",
       "https://api.example.com:8443/v1"},
      {"http://a@b@host/x", "http://host/x"},
      {"https://host?token=1", "https://host"},
      {"host/path#x", "host/path"},
      {"http://[::1]:9/v1", "http://[::1]:9/v1"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(url_for_display(url), shown) << url;
}

TEST(EndpointUrl, OnlyPlainHttpToAnotherHostExposesAKey) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/v1", false},
      {"http://example.com/v1", true},
      {"HTTP://Example.com", true},
      {"http://127.0.0.1:8080/v1", false},
      {"http://localhost/v1", false},
      {"http://[::1]/v1", false},
      {"http://user@127.0.0.2/", false},
      {"http://10.0.0.1/v1", true},
      {"http://127.0.0.1@evil.example/", true},
  };
  for (const auto& [url, exposes] : cases) EXPECT_EQ(exposes_key(url), exposes) << url;
}

}  // namespace
}  // namespace quorvel::cli
