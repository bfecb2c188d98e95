// Writer side of the string hand-over on PIPE_STRING: one text to one
// watcher, announced by a signal.
#pragma once

#include <string_view>

#include "protocol.h"
#include "registry.h"

// Hands text (0..255 bytes; a pattern's, a NUL and its key of up to 256)
// to the watcher signalled with sig, in one write.  False when the watcher
// has ended, or did not take the text and close the FIFO within
// kOverseerWaitMs each: it is then ended first, so no reader that missed
// its own text ever takes a later one.  Throws Fatal (status 1) when
// PIPE_STRING cannot be opened for any reason but the absence of a reader.
bool handOverString(const sWatcher& w, int sig, std::string_view text);
