// What the overseer's answers mean for the interpreter's exit status.
#pragma once

#include <string>

// Exit statuses of interp.
inline constexpr int kExitDone = 0;           // performed, or it was so already
inline constexpr int kExitRefused = 1;        // the overseer refused or could not perform it
inline constexpr int kExitUsage = 2;          // bad command line or command; nothing sent
inline constexpr int kExitNoOverseer = 3;     // no overseer answered (--timeout, or it went away)
inline constexpr int kExitInterrupted = 130;  // Ctrl-C while waiting (128 + SIGINT)

// Exit status for an answer text (without its NUL): kExitDone when the
// request was performed or the registry was so already, kExitRefused when
// the overseer refused it or could not perform it, and for any text it does
// not know (nothing says that an unknown answer means success).
int classifyAnswer(const std::string& answer);
