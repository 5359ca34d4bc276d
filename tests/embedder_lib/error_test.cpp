/*
 * Checks that Error::context wraps a message, with message() showing the outermost text and the
 * cause kept at chain index 1, and that from_os renders the system text followed by "(os error
 * N)".
 */
#include "embedder_lib/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tavo_embedder_lib {
namespace {

TEST(Error, DisplayIsOutermostAndChainKeepsCauses) {
  Error e = Error("disk on fire").context("Failed to load tokenizer from /m/t.json");
  EXPECT_EQ(e.message(), "Failed to load tokenizer from /m/t.json");
  ASSERT_EQ(e.chain().size(), 2u);
  EXPECT_EQ(e.chain()[1], "disk on fire");
}

TEST(Error, OsErrorCarriesCode) {
  EXPECT_EQ(Error::from_os(EADDRINUSE).message(), "Address already in use (os error 98)");
  EXPECT_EQ(Error::from_os(ENOENT).message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tavo_embedder_lib
