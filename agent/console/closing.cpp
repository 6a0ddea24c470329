/*
 * Holds a console window the program owns open until Enter: prompts, then reads one byte at a
 * time.
 */
#include "agent/console/closing.h"

#include <string>

namespace netcheck {

bool waitsForEnter(const ConsoleFacts& console) {
  return console.processesOnConsole == 1 && console.inputIsConsole;
}

void closeConsole(const ConsoleFacts& console, Input& input, Output& out) {
  if (!waitsForEnter(console)) {
    return;
  }
  out.write("\n" + std::string(kCloseWindowPrompt));
  char c = 0;
  // A read that returns 0 bytes also ends the wait.
  while (input.read(&c, 1) == 1 && c != '\n') {
  }
}

}  // namespace netcheck
