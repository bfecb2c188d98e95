// The request framing on PIPE_FROM_INT, and its decoder.
//
// A request is its code byte, then, per argument the code announces, one
// length byte N (0..255) and N bytes (the codes and their fields:
// protocol.h).  An argument's text is its N bytes up to the first NUL among
// them; the field still ends after all N bytes.  Unknown codes are one byte
// long.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol.h"

// One whole request.  A pattern request (codes 7 to 9) has its flags
// field before the two arguments.
struct Request {
  int cmd = 0;           // the code byte, 0..255
  char buf1[1000] = {};  // first argument's text, NUL-terminated ("" when absent)
  char buf2[1000] = {};  // second argument's text, NUL-terminated ("" when absent)
  unsigned len1 = 0;     // bytes of the first argument's field (a NUL among them cuts buf1)
  unsigned flags = 0;    // a pattern request's flags: its field's first byte (0 when empty)
  unsigned len2 = 0;     // the second argument's N (its text may end sooner, at a NUL)
};

// Incremental decoder: fed the bytes of PIPE_FROM_INT in pieces of any size,
// it yields the same requests.  It never takes a byte beyond the request
// that it is reading, so need() tells a reader how much it may read without
// swallowing the next request.
class RequestDecoder {
 public:
  // Takes bytes up to the end of the current request; returns how many it
  // took (fewer than n only when a request became complete).
  size_t feed(const unsigned char* bytes, size_t n);
  // A whole request is ready in request() and no byte is taken until next().
  bool complete() const { return state_ == DONE; }
  const Request& request() const { return req_; }
  // Forgets the completed request; the following byte is a code byte.
  void next();
  // Drops a request cut short (end of file); the following byte is a code byte.
  void reset() { next(); }
  // Bytes still missing from the field being read: at least 1, 0 when complete.
  size_t need() const;
  // A request is begun and not yet complete.
  bool partial() const { return state_ != CODE && state_ != DONE; }

 private:
  enum State { CODE, LEN0, ARG0, LEN1, ARG1, LEN2, ARG2, DONE };
  void endArgument();
  State state_ = CODE;
  Request req_;
  unsigned len_ = 0;  // N of the argument being read
  unsigned pos_ = 0;  // bytes of it taken so far
};
