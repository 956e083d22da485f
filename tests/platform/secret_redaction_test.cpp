#include "platform/secret_redaction.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/log.h"

namespace quorvel::platform {
namespace {

class SecretRedactionTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::forget_secrets(); }
  void TearDown() override { testing::forget_secrets(); }
};

TEST_F(SecretRedactionTest, EverySecretIsHiddenWhereverItAppears) {
  add_secret("sk-0123456789");
  add_secret("sk-0123456789-longer");  // holds the first: replaced whole
  add_secret("short");                 // under 8 bytes: ordinary words stay
  add_secret("");
  const struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"Bearer sk-0123456789", "Bearer [redacted]"},
      {"sk-0123456789sk-0123456789 and sk-0123456789-longer",
       "[redacted][redacted] and [redacted]"},
      {"a short text", "a short text"},
      {"sk-012345678", "sk-012345678"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_secrets(c.text), c.shown) << c.text;
}

// Every log record is written without the secrets, whoever logged it: a debug record quotes the
// bodies a peer sent back.
TEST_F(SecretRedactionTest, LogRecordsNeverHoldASecret) {
  add_secret("tok-abcdefgh");
  testing::LogCapture capture;
  log_message("lm_bridge", LogLevel::Debug, "body={\"echo\":\"Bearer tok-abcdefgh\"}");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].text, "body={\"echo\":\"Bearer [redacted]\"}");
}

}  // namespace
}  // namespace quorvel::platform
