#include "request_decoder.h"

#include <cstring>

void RequestDecoder::next() {
  state_ = CODE;
  req_.cmd = 0;
  req_.buf1[0] = '\0';
  req_.buf2[0] = '\0';
  req_.len1 = 0;
  req_.flags = 0;
  req_.len2 = 0;
  len_ = pos_ = 0;
}

size_t RequestDecoder::need() const {
  switch (state_) {
    case CODE:
    case LEN0:
    case LEN1:
    case LEN2:
      return 1;
    case ARG0:
    case ARG1:
    case ARG2:
      return len_ - pos_;
    case DONE:
      return 0;
  }
  return 0;
}

// Closes the argument just read: its text ends at its first NUL, or after
// its N bytes; then the request either goes on or is complete.
void RequestDecoder::endArgument() {
  if (state_ == ARG0 || state_ == LEN0) {
    state_ = LEN1;  // the flags: the first of their bytes was kept
    return;
  }
  char* buf = state_ == ARG2 || state_ == LEN2 ? req_.buf2 : req_.buf1;
  buf[len_] = '\0';
  if (buf == req_.buf1) req_.len1 = len_;
  if (buf == req_.buf2) req_.len2 = len_;
  if ((state_ == ARG1 || state_ == LEN1) && fieldCount(req_.cmd) > 2)
    state_ = LEN2;
  else
    state_ = DONE;
}

size_t RequestDecoder::feed(const unsigned char* bytes, size_t n) {
  size_t used = 0;
  while (used < n && state_ != DONE) {
    switch (state_) {
      case CODE:
        req_.cmd = bytes[used++];
        state_ = fieldCount(req_.cmd) > 3 ? LEN0 : fieldCount(req_.cmd) > 1 ? LEN1 : DONE;
        break;
      case LEN0:
      case LEN1:
      case LEN2:
        len_ = bytes[used++];
        pos_ = 0;
        if (len_ == 0) {
          endArgument();
        } else {
          state_ = state_ == LEN0 ? ARG0 : state_ == LEN1 ? ARG1 : ARG2;
        }
        break;
      case ARG0: {
        // Only the first byte of the flags field means anything.
        size_t take = len_ - pos_;
        if (take > n - used) take = n - used;
        if (pos_ == 0) req_.flags = bytes[used];
        pos_ += static_cast<unsigned>(take);
        used += take;
        if (pos_ == len_) endArgument();
        break;
      }
      case ARG1:
      case ARG2: {
        char* buf = state_ == ARG1 ? req_.buf1 : req_.buf2;
        size_t take = len_ - pos_;
        if (take > n - used) take = n - used;
        std::memcpy(buf + pos_, bytes + used, take);
        pos_ += static_cast<unsigned>(take);
        used += take;
        if (pos_ == len_) endArgument();
        break;
      }
      case DONE:
        break;
    }
  }
  return used;
}
