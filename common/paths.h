// The fixed paths through which the programs and their peers meet.
#pragma once

inline constexpr const char* PIPE_FROM_INT = "/tmp/mon_pipe_from_interp";  // requests
inline constexpr const char* PIPE_TO_INT = "/tmp/mon_pipe_to_interp";      // answers
inline constexpr const char* PIPE_STATUS = "/tmp/mon_status";              // status listing
inline constexpr const char* PIPE_STRING = "/tmp/mon_string";              // string hand-over
inline constexpr const char* PIPE_PRINTER = "/tmp/mon_pipe_printer";       // watcher output
inline constexpr const char* FILE_PRINTER = "/tmp/mon_file_printer";       // fallback output
// Held locked by the one running overseer.
inline constexpr const char* OVERSEER_LOCK = "/tmp/mon_overseer.lock";
// The interpreters' turn to talk to the overseer (interp_turn.h).
inline constexpr const char* INTERP_LOCK = "/tmp/mon_interp.lock";
