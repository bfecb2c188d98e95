// Writer side of the string hand-over on PIPE_STRING: one text to one
// watcher, announced by a signal.
#pragma once

#include <string_view>

#include "protocol.h"
#include "registry.h"

// Makes sure no earlier reader holds PIPE_STRING, signals the watcher
// (through its pidfd) with sig, waits for it to open the FIFO, writes text
// (0..255 bytes; a pattern's, a NUL and its key of up to 256) with one write and waits for it to
// let go of the FIFO. False when the watcher has ended, or when it did not take the text and let go
// within kOverseerWaitMs each: then it is ended first (SIGKILL, and its end awaited), so that the
// answer "terminated" is true and no reader that missed its own text can ever take a later one.
// Throws Fatal (status 1) when PIPE_STRING cannot be opened for any reason but the absence of a
// reader.
bool handOverString(const sWatcher& w, int sig, std::string_view text);
