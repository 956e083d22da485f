/*
 * OnDemandLibrary opens a shared library by name. resolve stores each symbol it finds into the
 * given function pointer, or null when the symbol is absent. complete tells whether every lookup
 * succeeded, and failure builds a message around the caller's description.
 */
#include "platform/on_demand_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quorvel::platform {
namespace {

TEST(OnDemandLibraryTest, FindsTheLibrarysOwnFunctionsAndSaysWhatIsMissing) {
  OnDemandLibrary libc("libc.so.6");
  decltype(&std::strlen) length = nullptr;
  libc.resolve("strlen", length);
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
  EXPECT_TRUE(libc.complete());

  // Starts non-null so the test sees resolve overwrite a missing symbol with null.
  decltype(&std::strlen) absent = &std::strlen;
  libc.resolve("no_such_function_here", absent);
  EXPECT_EQ(absent, nullptr);
  libc.resolve("another_missing_one", absent);
  EXPECT_FALSE(libc.complete());
  // With two symbols missing, the message names only the first.
  EXPECT_EQ(libc.failure("C library"),
            "the C library libc.so.6 could not be loaded: it has no no_such_function_here");

  OnDemandLibrary missing("libquorvel-missing.so.9");
  decltype(&std::strlen) none = &std::strlen;
  missing.resolve("strlen", none);
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(missing.complete());
  // rfind at position 0 checks the start only; the text that follows it is not fixed.
  EXPECT_EQ(missing.failure("test library")
                .rfind("the test library libquorvel-missing.so.9 could not be loaded: ", 0),
            0u);
}

}  // namespace
}  // namespace quorvel::platform
