/*
 * Checks only that encoding an empty record yields text starting with a brace.
 */
#include "record/client_data.h"
#include <gtest/gtest.h>
TEST(Placeholder, Build) {
  EXPECT_EQ(netcheck::encodeClientData({}).front(), '{');
}
