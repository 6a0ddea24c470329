#pragma once

#include "agent/console/closing.h"
#include "agent/console/console.h"

namespace netcheck {

// Readies the process's console for a run, before anything is written. On macOS and Linux: a
// console that goes away (output piped into a program that exits early) must not end the run
// before the record is uploaded, so SIGPIPE is ignored and such writes fail and are dropped.
void prepareConsole();

// The process's standard output, written straight through, nothing held back.
Output& standardOutput();

// The process's standard input, read straight through.
Input& standardInput();

// What the process knows of its console as the run ends (on macOS and Linux nothing: a terminal
// stays open after the program, so it never waits there).
ConsoleFacts consoleFacts();

}  // namespace netcheck
