// The floor with the HTTP client library loaded: what its shared-library tree alone adds to
// every start of a program that links it.
#include <curl/curl.h>

#include <iostream>

int main() {
  std::cout << curl_version() << "\n";
  return 0;
}
