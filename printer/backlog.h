// The backlog that -n shows: the last lines of the fallback file, written
// there while no printer window was open.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "line_assembler.h"

// The bytes the file is read in at a time, backwards and then forwards.
inline constexpr size_t kBacklogBlock = 65536;

// The offset in the file open at fd where its last n complete lines before
// offset end begin (like tail -n; the unfinished line after the last line
// feed, if any, is not counted).  Reads backwards in blocks, so a large
// file costs only its tail.  end when n is 0; 0 when the file has no more.
off_t lastLinesStart(int fd, off_t end, long n);

// How many complete lines the file open at fd holds before offset end,
// counted up to cap at most (backwards from end, so cap lines cost only
// the tail).
long completeLinesBefore(int fd, off_t end, long cap);

// Reads the file open at fd from where its last n complete lines before
// offset end begin, up to end, into a: the lines it finishes go to out,
// the unfinished line after the last line feed (if any) stays in a, to be
// finished by what the file gains after end.  Read in blocks, so with a
// cap on a, a line however long costs no more memory than the cap.
void readBacklog(int fd, off_t end, long n, sLineAssembler& a, std::vector<std::string>& out);
