#pragma once

#include <string_view>

#include "agent/console/console.h"

namespace netcheck {

// The prompt shown before a console window that the program owns closes.
inline constexpr std::string_view kCloseWindowPrompt = "按回车键关闭窗口";

// What the program knows of its console when the run is over.
struct ConsoleFacts {
  // How many processes are attached to the console (on Windows GetConsoleProcessList). 1: the
  // console is the program's own, made for it when it was started by a double-click, and its
  // window closes with the program. More: a terminal's shell shares it. 0: there is none.
  unsigned processesOnConsole = 0;
  // Whether standard input is that console, so that someone can press Enter there.
  bool inputIsConsole = false;
};

// Whether the run waits for Enter before it ends: only when the window would close with the
// program, so that the report can be read; from a terminal, or with input redirected (as the
// tests drive it), the program ends at once.
bool waitsForEnter(const ConsoleFacts& console);

// When waitsForEnter: an empty line, the prompt, and one line read (up to a line feed, or the end
// of input). Otherwise nothing.
void closeConsole(const ConsoleFacts& console, Input& input, Output& out);

}  // namespace netcheck
