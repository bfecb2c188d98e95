// A request sent through the interpreter that holds the turn (forward.h),
// by one that waits for it, and the wait for its reply.
#pragma once

#include <sys/types.h>

#include <string>

#include "outcome.h"
#include "relay_reply.h"
#include "wait.h"

// Sends request through holder and waits for its reply.  False when it
// was not sent on, and will not be: there was nothing to send to, the
// holder sent nothing to the overseer, or we withdrew it (the holder
// stopped or ended before it took it).  True with o otherwise: OUT_OK (the
// reply in reply), or why none came.
bool forwardToHolder(pid_t holder, const std::string& request, const sDeadline& dl, sRelayed& reply,
                     Outcome& o);
