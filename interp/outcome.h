// How one of interp's waits on the overseer ends: the outcomes of taking
// the turn (turn.h) and of the channel (channel.h), which interp's main
// turns into exit statuses.
#pragma once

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
