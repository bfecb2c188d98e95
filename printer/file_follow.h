// Following FILE_PRINTER as tail -F follows a file: from its end at start,
// on through appends, from the start again when it is truncated, and on to
// a new file when one appears at the path or replaces the old one (the old
// one read to its end first).  Nothing is read twice and nothing skipped;
// a line longer than kShownLineMax is shown cut, with the cut marked.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "line_assembler.h"

// One followed file.
struct sFollow {
  const char* path = nullptr;  // the path followed
  int fd = -1;                 // the file read; -1 while none is followed
  dev_t dev = 0;               // its identity, to notice a replacement
  ino_t ino = 0;
  off_t offset = 0;          // how much of it has been read
  int ifd = -1;              // inotify instance; -1: looked at on a timer only
  int dirWd = -1;            // watch on the path's directory (appearance, replacement)
  int fileWd = -1;           // watch on the file followed (appends, truncation); -1: none
  bool refusalSaid = false;  // a refused object at the path has been reported
  sLineAssembler lines;      // its unfinished last line (long lines cut: followStart)
};

// Starts following path, at the end of the file if there is one.
void followStart(sFollow& f, const char* path);

// Right after followStart: appends to out the last n complete lines that
// the file held before (-n); an unfinished last line is kept to be
// finished by what comes.  Following goes on from where they end.
void followBacklog(sFollow& f, long n, std::vector<std::string>& out);

// Reads whatever is new; appends the finished lines to out.
void followRead(sFollow& f, std::vector<std::string>& out);

// The descriptor that becomes readable when the file may have changed
// (-1 when there is none: look on a timer), and the draining of it.
int followEventFd(const sFollow& f);
void followDrainEvents(const sFollow& f);
