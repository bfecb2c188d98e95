// The fixed paths through which the programs and their peers meet.
//
// By default they lie in /tmp, where peers expect them.  With VIGILOG_DIR
// set to an absolute path, every one of them lies in that directory
// instead: one user's system apart from another's, and out of other
// users' reach.  Each program calls pathsFromEnvironment() first thing;
// the names below then hold the paths for the whole run.
#pragma once

extern const char* PIPE_FROM_INT;  // requests
extern const char* PIPE_TO_INT;    // answers
extern const char* PIPE_STATUS;    // status listing
extern const char* PIPE_STRING;    // string hand-over
extern const char* PIPE_PRINTER;   // watcher output
extern const char* FILE_PRINTER;   // fallback output
// Held locked by the one running overseer.
extern const char* OVERSEER_LOCK;
// The interpreters' turn to talk to the overseer (interp_turn.h).
extern const char* INTERP_LOCK;
// Where the turn holder takes the requests of the interpreters that wait
// for the turn (interp/forward.h).
extern const char* INTERP_SOCKET;

// The environment variable that names the instance directory; unset or
// empty: /tmp.  The watchers inherit it from the overseer.
inline constexpr const char* kInstanceDirEnv = "VIGILOG_DIR";

// Puts every fixed path in dir, which must be absolute; dir is created
// (0700) when missing and must then be a directory of ours, itself no
// symbolic link, that no one else may write in (fixed_path.h,
// openInstanceDir).  Its descriptor is kept: every fixed path is reached
// through it (anchorFixedPaths).  Returns 0, or -1 with errno.
int usePathsIn(const char* dir);

// The paths from the environment (kInstanceDirEnv).  False, with
// "program: VIGILOG_DIR DIR: reason" on standard error, when the directory
// is refused.
bool pathsFromEnvironment(const char* program);
