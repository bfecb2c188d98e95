// The output slot: the one descriptor, `out`, through which the watch loop
// delivers its output, and the destinations it can point at.
//
// The slot's target is the printer FIFO or the fallback file.  A FIFO is
// opened without blocking, so while no printer window reads it the slot
// waits, disconnected, and the loop keeps serving signals and retries with
// a backoff.  When the slot is pointed anew, the new descriptor is opened
// before the old one is closed (the new one is duplicated onto `out`), and
// while the slot points at the fallback file a descriptor of the FIFO is
// kept, so bytes still in the FIFO survive for the next printer window.
#pragma once

#include <cstdint>

#include "fatal.h"
#include "output_queue.h"

enum class Dest { Pipe, File };  // PIPE_PRINTER, FILE_PRINTER

// Opens a destination for writing: PIPE_PRINTER without blocking (-1 with
// ENXIO while no printer window reads it), FILE_PRINTER for appending.
// -1 with errno on failure.
int openDestination(Dest d);
// The failure to open the destination (errno), to be thrown: it ends the
// process with status 1, saying "daemon: PATH: reason".
Fatal destinationFailure(Dest d);

enum class Delivery {
  Done,    // the queue is empty
  Again,   // the destination takes nothing more now (wait for POLLOUT)
  Broken,  // no reader on the FIFO any more (EPIPE)
  Failed,  // another write error; the text stays queued
  Busy,    // another writer holds the fallback file's lock: try again soon
};
// Writes the queue's front to fd, whole lines of at most PIPE_BUF bytes a
// write, until the queue is empty or a write does not go through.  toFile:
// fd is the fallback file, written only under its flock (not waited for:
// Busy) and only while fd is the file at FILE_PRINTER (fd is replaced in
// place, dup3, when it is not); a line that would pass fallbackLimit first
// renames the file to FILE_PRINTER.1.  Invariant: every line lies whole in
// one of the two files (docs/architecture.md, "Why it is built so").
Delivery deliver(int fd, OutputQueue& q, bool toFile);

// The fallback file's size limit (fallback_limit.h), from the environment
// at start; 0: none.
extern uint64_t fallbackLimit;

// Backoff between retries: from kFirstRetryMs, doubling up to kLastRetryMs.
inline constexpr int kFirstRetryMs = 2;
inline constexpr int kLastRetryMs = 100;

// The watch loop's slot.
extern int out;  // the slot's descriptor number: 0, for the life of the process

struct SlotState {
  Dest target = Dest::Pipe;  // where output goes
  bool connected = false;    // `out` holds an open descriptor of target
  int64_t retryAt = 0;  // nowMs() at which the next attempt is due (while not connected or stalled)
  int retryMs = kFirstRetryMs;  // the backoff's present step
  bool stalled = false;         // a write failed (not EAGAIN/EPIPE): retry at retryAt
  bool saidFull = false;        // the failure was said on standard error (once, until a write goes)
};
extern SlotState slot;

// Points the slot at PIPE_PRINTER: disconnected until a printer window
// reads (tryConnect).  Also the way back after the printer window left.
void writeToPipe();
// Points the slot at FILE_PRINTER at once.  Throws Fatal (status 1) when
// the file cannot be opened.
void writeToFile();
// Whether an interpreter is connected to the overseer whose pid sent a
// switch: the overseer holds PIPE_TO_INT open exactly then (it closes both
// interpreter FIFOs before SIG_TO_FILE and has opened both before SIG_TO_PIPE).
// When that cannot be seen, true: disconnect-then-reconnect is the usual
// order of two switches.
bool interpreterConnected(int overseer);
// While the slot waits for a printer window: one attempt, when due.
// Throws Fatal (status 1) when PIPE_PRINTER cannot be opened for another
// reason than the lack of a reader.
void tryConnect();
// Delivers what the queue holds as far as the slot takes it.
void flushSlot(OutputQueue& q);
// Milliseconds until the slot wants another attempt; -1 when it waits for
// nothing.
int slotTimeout();
