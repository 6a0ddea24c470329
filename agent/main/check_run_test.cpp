#include "main/check_run.h"
#include <gtest/gtest.h>
TEST(Placeholder, Build) {
  EXPECT_EQ(netcheck::encodeClientData({}).front(), '{');
}
