// The interpreter's end of the command channel: connecting to the overseer
// (PIPE_FROM_INT for writing first, PIPE_TO_INT for reading second), one
// request and its answer at a time, and the status listing on PIPE_STATUS.
//
// Every wait is bounded by a deadline (or lasts until Ctrl-C when there is
// none) and ends early on SIGINT.  SIGINT is kept blocked outside the waits
// and let through only inside them (ppoll), so one that comes in between is
// never lost: it ends the next wait.
#pragma once

#include <chrono>
#include <string>

using Clock = std::chrono::steady_clock;

// When a wait gives up.
struct sDeadline {
  bool none = true;      // no deadline: wait until Ctrl-C
  Clock::time_point at;  // the deadline, when there is one
};

// How a wait ended.
enum Outcome {
  OUT_OK,           // done
  OUT_TIMED_OUT,    // the deadline passed
  OUT_INTERRUPTED,  // Ctrl-C
  OUT_GONE,         // the overseer went away
  OUT_FAILED,       // a fixed path could not be opened (already reported)
  OUT_BUSY,         // another interpreter kept its turn past the deadline (busyHolder)
  OUT_DROPPED,      // the overseer dropped us (we did not read in time) and ended our turn
  OUT_TURN_LOST,    // stopped before we connected, we lost our turn; nothing was sent
  OUT_UNREAD,       // the overseer put fresh FIFOs in place before it read the request,
                    // also after it was sent again: not performed
  OUT_LOST,         // the overseer, still running, let go of the connection without a
                    // reply, having perhaps read the request
  OUT_RELAY_LOST,   // the turn holder took the request to send on and gave no reply
                    // (it ended, or had none itself): perhaps performed
  OUT_RELAYED,      // within the channel only: served through the turn holder
};

// The interpreter whose turn we waited for, after OUT_BUSY.
int busyHolder();

// Blocks SIGINT and installs its recording handler; ignores SIGPIPE (a write
// to a FIFO without reader fails with EPIPE, an outcome; it is also the
// overseer's SIG_TO_PIPE) and SIG_TO_FILE (which the overseer broadcasts to
// its process group).  Call once at start.
void channelInit();

// The signal mask to let SIGINT through during a wait.
const sigset_t* waitMask();

// True once SIGINT came; clearInterrupt forgets it.
bool interrupted();
void clearInterrupt();
// Also takes a SIGINT still pending (blocked) into account.
bool takePendingInterrupt();

// Sessions serve the interpreters that wait for the turn they hold
// (forward.h): from now on, while connected, we listen for them.
void serveWaitingInterps();
// The socket to wait on beside standard input for them (-1: none), and
// serving every one that has come (each request sent on and its reply sent
// back; SIGINT stays blocked meanwhile, bounded by FORWARD_WAIT).  True
// when something was said on standard error (the prompt is to be shown
// again).
int waitingInterpsFd();
bool serveWaiting();

// The process id of the interpreter session that holds the turn and
// serves the waiting ones (not stopped, listening): a session of ours
// need not wait for the turn to begin, its requests go through that one.
// 0 when there is none.
int servingHolder();

// Connects to the overseer; says once on standard error that it waits when
// none comes at once.  Nothing to do when connected already, unless the
// overseer has dropped us meanwhile: then connects again.
//
// One interpreter at a time: before connecting we take the interpreters'
// turn (interp_turn.h), waiting (bounded by dl, and saying so) while
// another interpreter holds it, and hold it for the whole connection;
// disconnecting ends it.  So no other interpreter can read our answers, nor
// we one of theirs.
Outcome connectOverseer(const sDeadline& dl);
void disconnectOverseer();
bool connectedToOverseer();

// Sends one request (one write, so it arrives whole).  First takes and
// drops, in order, the replies still owed for requests whose wait was given
// up (readAnswer and readStatus ended by Ctrl-C or the deadline): the
// overseer serves every request it has read, so only then is the next
// reply this request's.  When the overseer has closed its end, nothing of
// the request went in: on a connection it has not served yet (it is still
// closing the previous interpreter's), or while it still runs (it holds
// OVERSEER_LOCK), connects again and resends; otherwise it is gone.
//
// Not connected, and the turn held by a session that serves the waiting
// interpreters: the request goes through it (forward.h), and its reply is
// what readAnswer, readStatus or awaitShutdown then give.  A holder that
// is stopped, or that has not taken the request when the deadline passes,
// gets it withdrawn, and we wait for the turn as before.
//
// The overseer may also put fresh FIFOs in place (it drops a stalled
// client, and the FIFOs with it) while the request waits, unread, in the
// old one: readAnswer, readStatus and awaitShutdown then send it again,
// once, on the fresh FIFOs (see lostConnection in channel.cpp for why that
// never performs a request twice).  An overseer that lets go without a
// reply is reported gone (OUT_GONE) only once it no longer holds its lock.
Outcome sendRequest(const std::string& bytes, const sDeadline& dl);

// True while replies to requests whose wait was given up are still owed
// on the connection (see sendRequest).
bool repliesOwed();

// The next answer, without its NUL.
Outcome readAnswer(std::string& answer, const sDeadline& dl);

// After CMD_STATUS: the listing read from PIPE_STATUS to end of file.
Outcome readStatus(std::string& listing, const sDeadline& dl);

// After CMD_SHUTDOWN: waits a little for the overseer to be gone, then
// disconnects.  Nothing is read.  True once the overseer is gone (it no
// longer holds OVERSEER_LOCK).
bool awaitShutdown(const sDeadline& dl);

// Whether no printer window reads PIPE_PRINTER: no process holds that FIFO
// open for reading.  False when one does, or when it cannot be told.
bool noPrinterWindow();
