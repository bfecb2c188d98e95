// The status listing of the registry, as written on PIPE_STATUS.
#pragma once

#include <string>

#include "pll.h"

// The listing of registry (a list of Process, walked from the head): one
// block per entry, or the single line for an empty registry.  No terminator.
std::string statusListing(PLL registry);

// Writes the listing of `processes` on PIPE_STATUS, waiting for the
// interpreter to open it: for as long as it holds its end of PIPE_FROM_INT,
// and OVERSEER_WAIT_MS more once it has let go.  The writing is bounded
// like an answer's (client_write.h).  False when the reader stalled: it is
// to be dropped.  Throws Fatal (status 1) when the FIFO cannot be opened.
bool printStatus();

// The overseer's end of PIPE_FROM_INT, open for reading (main.cpp); -1
// while closed.
extern int p_in_mdm;
