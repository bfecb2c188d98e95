// Writes to a command interpreter (answers, the status listing) that a
// stalled interpreter cannot hold up for ever.
#pragma once

#include <cstddef>

// How long a write to an interpreter may go without progress: neither a
// byte written by us nor one taken by the reader.
inline constexpr int kClientStallMs = 3000;

enum ClientWrite {
  CLIENT_WRITTEN,  // every byte is in the FIFO
  CLIENT_GONE,     // no reader any more (EPIPE)
  CLIENT_STALLED,  // no progress for kClientStallMs
  CLIENT_FAILED,   // another write error (errno set)
};

// Writes len bytes of data into the FIFO whose write end fd is (made
// non-blocking here), waiting while the reader takes what is there, however
// slowly; gives up once kClientStallMs have passed since the last
// progress.
ClientWrite writeToClient(int fd, const char* data, size_t len);
