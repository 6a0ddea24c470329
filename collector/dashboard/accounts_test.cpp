#include "collector/dashboard/accounts.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace netcheck {
namespace {

TEST(AccountNames, LettersDigitsDashAndUnderscoreUpToTheLimit) {
  for (const std::string& name :
       std::initializer_list<std::string>{"admin", "east-1", "Wang_Li", std::string(32, 'a')}) {
    EXPECT_TRUE(validAccountName(name)) << name;
  }
  for (const std::string& name : std::initializer_list<std::string>{
           "", "a.b", "a b", "王老师", "a/b", "a;b", std::string(33, 'a')}) {
    EXPECT_FALSE(validAccountName(name)) << name;
  }
}

// The passwords people choose: long enough in characters, not the one before, and neither a
// dictionary word, a simple run, nor the account's name, as libpwquality's cracklib check sees it.
TEST(AccountPasswords, RefusesShortDictionaryAndSimplePasswords) {
  struct Case {
    std::string password;
    std::string old;
    bool accepted;
  };
  const Case cases[] = {
      {"学校网络 2026 春", "", true},  // ten characters, more bytes
      {"Tr0ub4dor&3-zebra", "old one 123", true},
      {"学校网络2026春", "", false},  // nine characters
      {"short 9ch", "", false},
      {"password12", "", false},
      {"qwertyuiop", "", false},
      {"1234567890", "", false},
      {"east-teacher1", "", false},  // the account's name
      {"Tr0ub4dor&3-zebra", "Tr0ub4dor&3-zebra", false},
  };
  for (const auto& c : cases) {
    const auto weakness = passwordWeakness(c.password, "east", c.old);
    EXPECT_EQ(!weakness.has_value(), c.accepted) << c.password << ": " << weakness.value_or("");
  }
}

}  // namespace
}  // namespace netcheck
