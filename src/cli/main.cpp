#include <cstdio>
#include <string_view>

#include "platform/version.h"

int main(int argc, char** argv) {
  std::printf("quorvel %.*s\n", static_cast<int>(quorvel::platform::version().size()),
              quorvel::platform::version().data());
  return 0;
}
