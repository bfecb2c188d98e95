// The status listing of the registry, as written on PIPE_STATUS.
#pragma once

#include <string>

#include "pll.h"

// The listing of registry (a list of Process, walked from the head): one
// block per entry, or the single line for an empty registry.  No terminator.
//
// Each string is shown between double quotes, escaped so that the listing
// reads back to the strings it lists (no string passes for two, none adds
// a line): \" for a double quote, \\ for a backslash, \n for a line feed,
// \t for a tab, \r for a carriage return, \xHH (two lower-case hex
// digits) for every other byte below 0x20 and for 0x7f, and \xc2\xHH for
// a C1 control (U+0080 to U+009F in UTF-8), which a terminal could take as
// a command.  Every other byte, UTF-8 included, is shown as it is.  The
// patterns (pattern.h) follow the strings, each shown as match lines show
// it ("TEXT"i, /TEXT/, /TEXT/i), its text escaped alike.  A path
// is shown as it is: it stands alone on its line, and no path with a C0
// control byte is watched (ANS_PATH_CONTROL).
//
// An awaited file's entry shows "-" for its PID and, after its path, the
// line LISTING_AWAITED.  The globs (a list of Glob), when given, follow:
// one block per glob, its pattern on a GLOB: line, then a PID: and a
// FILEPATH: line per file (or LISTING_GLOB_NO_FILES), then its strings.
// The single line of an empty listing is written only when there is
// neither file nor glob.
std::string statusListing(PLL registry, PLL globList = nullptr);

// How a listing went.
enum StatusDelivery {
  LISTING_DONE,        // written whole, cut short by its reader, or given up (nobody to list for)
  LISTING_NOT_OPENED,  // the interpreter that asked, still connected, did not open PIPE_STATUS
                       // within kClientStallMs: it is to be dropped
  LISTING_STALLED,     // its reader stalled (client_write.h): it is to be dropped
};

// Writes the listing of `processes` on PIPE_STATUS, waiting for the
// interpreter to open it for reading, at most kClientStallMs (like every
// other wait on an interpreter: one stopped with Ctrl-Z after it asked
// holds nobody up).  requests is the overseer's end of PIPE_FROM_INT,
// open for reading: once the interpreter has closed it, or a further
// request waits there, the listing is given up instead (at once when
// both).  The writing is bounded like an answer's (client_write.h).
// Throws Fatal (status 1) when the FIFO cannot be opened.
StatusDelivery printStatus(int requests);
