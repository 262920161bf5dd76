/*
 * Checks the error type and Result. Error::wrap puts a new message over an inner error: message()
 * gives the outermost, chain() joins them all with ": ", and messages() lists them. Result holds
 * either a value or an Error, and reading the side it does not hold throws InternalFault.
 * catch_out_of_memory runs a callable, turns std::bad_alloc into an "out of memory" error, and
 * lets other exceptions pass through.
 */
#include <gtest/gtest.h>

#include <new>

#include "common/error.hpp"

using tamsio::Error;
using tamsio::Result;

TEST(Error, ChainJoinsOutermostToInnermost) {
  Error inner("No such file or directory (os error 2)");
  Error outer = Error::wrap("Failed to read config file: cfg.json", inner);
  EXPECT_EQ(outer.message(), "Failed to read config file: cfg.json");
  EXPECT_EQ(outer.chain(), "Failed to read config file: cfg.json: No such file or directory (os error 2)");
  // outer already holds two messages, so wrapping it once more gives three.
  EXPECT_EQ(Error::wrap("top", outer).messages().size(), 3u);
}

TEST(Result, HoldsValueOrErrorAndRefusesTheWrongRead) {
  Result<int> ok = 5;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
  EXPECT_THROW((void)bad.value(), tamsio::InternalFault);
  EXPECT_THROW((void)ok.error(), tamsio::InternalFault);

  Result<void> done;
  Result<void> failed = Error("x");
  EXPECT_TRUE(done);
  EXPECT_FALSE(failed);
  // For Result<void>, value() on an error also throws, even though there is no value to read.
  EXPECT_THROW(failed.value(), tamsio::InternalFault);
}

TEST(Error, RunningOutOfMemoryBecomesAnErrorAndNothingElseDoes) {
  auto failed = tamsio::catch_out_of_memory([]() -> Result<int> { throw std::bad_alloc(); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "out of memory");
  auto done = tamsio::catch_out_of_memory([]() -> Result<int> { return 3; });
  EXPECT_EQ(*done, 3);
  // A broken invariant stays an internal fault.
  EXPECT_THROW((void)tamsio::catch_out_of_memory([]() -> Result<int> { throw tamsio::InternalFault("x"); }),
               tamsio::InternalFault);
}
