// The backlog that -n shows: the last lines of the fallback file, written
// there while no printer window was open.
#pragma once

#include <sys/types.h>

// The offset in the file open at fd where its last n complete lines before
// offset end begin (like tail -n; the unfinished line after the last line
// feed, if any, is not counted).  Reads backwards in blocks, so a large
// file costs only its tail.  end when n is 0; 0 when the file has no more.
off_t lastLinesStart(int fd, off_t end, long n);
