// Reading the interpreter's command lines: with GNU readline (line editing
// and history) when standard input is a terminal and the build has it,
// otherwise plain reads of standard input.  Waits let SIGINT through
// (wait.h) and end on it.
#pragma once

#include <string>

enum LineResult {
  LINE_OK,           // a line, without its line feed
  LINE_EOF,          // end of input
  LINE_INTERRUPTED,  // Ctrl-C: the line being typed is dropped
};

// Starts reading; interactive shows prompts (and uses readline if built in).
void lineInputBegin(bool interactive);

// The next line, after showing prompt when interactive.
LineResult readCommandLine(const char* prompt, std::string& line);

// Restores the terminal.
void lineInputEnd();
