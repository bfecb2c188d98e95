// The interpreter's end of the command channel: connecting to the overseer
// (PIPE_FROM_INT for writing first, PIPE_TO_INT for reading second), one
// request and its answer at a time, and the status listing on PIPE_STATUS.
// Its waits are those of wait.h; the turn it holds while connected, that of
// turn.h.
#pragma once

#include <string>

#include "outcome.h"
#include "wait.h"

// Sets up the waits (waitInit); ignores SIGPIPE (a write to a FIFO without
// reader fails with EPIPE, an outcome; it is also the overseer's
// SIG_TO_PIPE) and SIG_TO_FILE (which the overseer broadcasts to its
// process group).  Call once at start.
void channelInit();

// Sessions serve the interpreters that wait for the turn they hold
// (forward.h): from now on, while connected, we listen for them.
void serveWaitingInterps();
// The socket to wait on beside standard input for them (-1: none), and
// serving every one that has come, SIGINT held, bounded by kForwardWait;
// true when something was said on standard error (show the prompt again).
int waitingInterpsFd();
bool serveWaiting();

// Connects to the overseer, taking the turn first (turn.h); says once on
// standard error that it waits when none comes at once.  Nothing to do
// when connected already, unless the overseer has dropped us meanwhile:
// then connects again.  Disconnecting ends the turn.
Outcome connectOverseer(const sDeadline& dl);
void disconnectOverseer();
bool connectedToOverseer();

// Sends one request in one write, after the replies still owed are taken,
// so the next reply is this request's; through the turn holder when it
// serves (relay.h).  A request is never performed twice (architecture.md,
// "One request", steps 3, 4 and 10).  OUT_GONE: the overseer that served
// this connection has ended.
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
