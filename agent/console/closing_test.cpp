#include "agent/console/closing.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(CloseConsole, WaitsForEnterOnlyInAWindowOfItsOwn) {
  struct Case {
    ConsoleFacts console;
    bool waits;
  };
  const Case cases[] = {
      {{1, true}, true},    // double-clicked: the window is the program's own
      {{2, true}, false},   // started from cmd or PowerShell, which share the console
      {{3, true}, false},   // cmd /k started by the Win+R line, and curl before it
      {{1, false}, false},  // input redirected: nobody to press Enter
      {{0, false}, false},  // no console at all
      {{0, true}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(waitsForEnter(c.console), c.waits)
        << c.console.processesOnConsole << " " << c.console.inputIsConsole;
  }
}

TEST(CloseConsole, PromptsAndReadsOneLine) {
  StringInput input("\nleft for nobody\n");
  StringOutput out;
  closeConsole({1, true}, input, out);
  EXPECT_EQ(out.text(), "\n按回车键关闭窗口");
  EXPECT_EQ(input.reads(), 1U);  // the line feed ends the wait at once

  StringInput closed("");
  StringOutput shown;
  closeConsole({1, true}, closed, shown);  // the end of input ends it too
  EXPECT_EQ(shown.text(), "\n按回车键关闭窗口");

  StringInput untouched("\n");
  StringOutput silent;
  closeConsole({2, true}, untouched, silent);
  EXPECT_EQ(silent.text(), "");
  EXPECT_EQ(untouched.reads(), 0U);
}

}  // namespace
}  // namespace netcheck
