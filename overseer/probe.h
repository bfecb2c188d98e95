// What the existence probe found at a request's path.  The probe never
// blocks: it looks with stat first and opens only regular files, and those
// non-blocking.
#pragma once

enum ProbeResult {
  PROBE_MISSING,      // no such path (ENOENT, ENOTDIR)
  PROBE_UNREADABLE,   // there, but it cannot be looked at or read
  PROBE_NOT_REGULAR,  // there, not a regular file (asked only for CMD_ADD_FILE)
  PROBE_READABLE,     // there and readable
};

// Probes path (relative paths against the working directory).  With
// wantRegular, anything but a regular file is PROBE_NOT_REGULAR and is not
// opened; otherwise a path that is not a regular file is checked for read
// permission without opening it.
ProbeResult probePath(const char* path, bool wantRegular);
