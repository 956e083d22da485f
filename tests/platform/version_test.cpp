/*
 * Checks only that the version text holds exactly two dots.
 */
#include "platform/version.h"

#include <gtest/gtest.h>

TEST(Version, IsDottedTriple) {
  auto v = quorvel::platform::version();
  EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2);
}
