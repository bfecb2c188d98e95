// Writer side of the string hand-over on PIPE_STRING: one text to one
// watcher, announced by a signal.
#pragma once

// Bound of each wait of the overseer for a reader of PIPE_STRING.
inline constexpr int OVERSEER_WAIT_MS = 3000;

// Makes sure no earlier reader holds PIPE_STRING, signals watcher pid with
// sig, waits for it to open the FIFO and writes text (0..255 bytes) with one
// write; an empty text, told by the end of file alone, is done only when
// its reader has let go of the FIFO.  False when the watcher has ended or did not take the text
// within OVERSEER_WAIT_MS.  Ends the overseer (status 1) when PIPE_STRING cannot be opened for any
// reason but the absence of a reader.
bool handOverString(int pid, int sig, const char* text);
