// The fake provider as a program, for tests that run the quorvel binary end to end.
//
//   quorvel_fake_provider SCRIPT.json [--record REQUESTS.jsonl]
//
// SCRIPT.json holds {"replies": [reply, ...]} in the form scripted_reply_from_json reads. The
// program prints its base URL on the first line of standard output, serves the replies in order,
// appends each request as one JSON line to the record file, and exits when standard input ends.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "support/fake_provider.h"

int main(int argc, char** argv) {
  using namespace quorvel::test_support;
  if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--record")) {
    std::cerr << "usage: quorvel_fake_provider SCRIPT.json [--record REQUESTS.jsonl]\n";
    return 2;
  }
  std::ifstream script_file(argv[1]);
  std::stringstream text;
  text << script_file.rdbuf();
  auto script = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!script_file || !script.is_object() || !script.contains("replies") ||
      !script["replies"].is_array()) {
    std::cerr << "quorvel_fake_provider: " << argv[1] << " holds no {\"replies\": [...]}\n";
    return 2;
  }
  FakeProvider fake;
  for (const auto& value : script["replies"]) {
    auto reply = scripted_reply_from_json(value);
    if (!reply) {
      std::cerr << "quorvel_fake_provider: " << reply.error() << "\n";
      return 2;
    }
    fake.enqueue(std::move(*reply));
  }
  std::mutex record_mutex;
  std::ofstream record;
  if (argc == 4) {
    record.open(argv[3], std::ios::app);
    if (!record) {
      std::cerr << "quorvel_fake_provider: cannot open " << argv[3] << "\n";
      return 2;
    }
    fake.on_request([&](const RecordedRequest& request) {
      std::lock_guard lock(record_mutex);
      record << recorded_request_to_json(request).dump() << "\n" << std::flush;
    });
  }
  std::cout << fake.base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
