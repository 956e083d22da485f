/*
 * Checks that a process identity of pid, start ticks and boot id tells a live process from one
 * that ended, reused its pid or ran under another boot. It also checks that the text form, three
 * single-space-separated fields, parses back to the same identity and that malformed text is
 * refused.
 */
#include "platform/process_identity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel::platform {
namespace {

// A child that waits to be killed, and its identity while it ran.
ProcessIdentity identity_of_a_process_that_ended() {
  // The child blocks in pause until the SIGKILL below, so its identity is read while it surely
  // runs.
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_GT(child, 0);
  auto identity = process_identity(child);
  EXPECT_TRUE(identity.has_value());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The fallback only keeps the return value well formed if the lookup failed; that failure is
  // already reported above.
  return identity.value_or(ProcessIdentity{child, 1, "boot"});
}

TEST(ProcessIdentity, TellsARunningProcessFromOneThatEndedOrReusedItsPid) {
  const auto self = current_process_identity();
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_TRUE(is_running(*self));

  ProcessIdentity reused = *self;
  // A change to start_ticks alone, as a reused pid would show, must be enough for is_running to
  // say no.
  ++reused.start_ticks;
  ProcessIdentity other_boot = *self;
  other_boot.boot_id = "another-boot";
  const ProcessIdentity ended = identity_of_a_process_that_ended();
  for (const ProcessIdentity& gone : {reused, other_boot, ended}) {
    EXPECT_FALSE(is_running(gone)) << identity_text(gone);
  }
  // Pid 0 yields no identity.
  EXPECT_FALSE(process_identity(0).has_value());
}

TEST(ProcessIdentity, TextFormRoundTripsAndRefusesAnythingElse) {
  const ProcessIdentity identity{4242, 987654321, "0b6f4c1e-3d2a-4f7b-9a55-1c2d3e4f5a6b"};
  EXPECT_EQ(identity_text(identity), "4242 987654321 0b6f4c1e-3d2a-4f7b-9a55-1c2d3e4f5a6b");
  EXPECT_EQ(parse_identity_text(identity_text(identity) + "\n"), identity);
  // Refused: missing fields, non-numbers, a negative or zero value, doubled spaces, extra fields,
  // more than one trailing newline and a pid too large.
  for (const char* bad : {"", "4242", "4242 1", "x 1 b", "4242 -1 b", "0 1 b", "-3 1 b",
                          "4242 1 b extra", "4242  1 b", "4242 1 b\n\n", "99999999999 1 b"}) {
    EXPECT_FALSE(parse_identity_text(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quorvel::platform
