// The watcher's side of the string hand-over on PIPE_STRING: after the
// overseer's signal, the text that it writes into the FIFO.
#pragma once

#include <optional>
#include <string>

#include "protocol.h"
// Longest text one read takes.
inline constexpr size_t kHandoverMax = 1024;

enum class HandOver { None, Add, Remove, Report };

// Which request to serve when one drain of the signals brought these: the
// one there is, and none when more than one kind came (they are stale: the
// overseer signals again only after the previous hand-over ended or was
// given up).
HandOver handOverToServe(bool add, bool remove, bool report);

// Reads one handed-over text: opens PIPE_STRING without blocking, waits up
// to kDaemonWaitMs for the writer, then reads once.  The text ends at its
// first NUL byte, if any; but a pattern's hand-over (a NUL, then the
// pattern's key: protocol.h) is returned whole.  nullopt when no writer came in time.  Throws
// Fatal (status 1) when PIPE_STRING cannot be opened (said) or read (silent).
std::optional<std::string> readString();
