// The overseer's connection to the interpreter, one at a time, through
// PIPE_FROM_INT and PIPE_TO_INT: the waits for one to connect and for its
// requests' bytes, who asked the request being served, its answers, and
// the drops of one that holds the others up (a stalled reader, a turn
// holder stopped while another interpreter waits for the turn).
#pragma once

// The work that the waits do meanwhile, the overseer's own.
struct sWaitWork {
  void (*serveWatches)();                   // the awaited files' and globs' directories
  void (*rememberingWork)(bool connected);  // remembering's work, due between requests
};

// Takes INTERP_LOCK, open as lockFd, and starts watching it (turn_watch.h).
void connectionInit(int lockFd, sWaitWork work);

// Whether an interpreter is connected: both FIFOs open.
bool interpConnected();

// Opens both interpreter FIFOs in the interpreter's order, doing the waits'
// work and the holder check meanwhile.  Throws Fatal (status 1) when one
// cannot be opened, labelled "Open PIPE_FROM_INT : " or "Open PIPE_TO_INT :"
// (fixed texts, spaces included).
void openPipes();

// Reconnects: the watchers to the fallback file (SIG_TO_FILE) while none
// is connected, to the printer FIFO again (SIG_TO_PIPE) once one is.
void reopen_pipes();

// Waits for the next bytes of a request on requestFd(), doing the waits'
// work meanwhile; true when there is something to read (or its end of
// file).  Between requests (partial false) a turn holder stopped for 3 s
// while another waits is dropped here.
bool awaitRequestBytes(bool partial);

// PIPE_FROM_INT, open for reading; -1 while closed.
int requestFd();

// Notes who asked the request just read: the current turn and its holder.
void noteAsker();

// Whether the asker is still the connected interpreter.
bool askerStillThere();

// Sends one answer with its NUL, bounded (client_write.h); dropped when
// its asker has gone.
void printAnswer(const char* answer);

// Drops the connected interpreter, which held the others up (why says
// how), and waits for the next one.
void dropClient(const char* why);
