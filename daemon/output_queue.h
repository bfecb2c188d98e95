// Output that is produced but not yet delivered, in order, cut for
// delivery into writes that end at line ends.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Output a queue holds before its producer stops producing and delivers
// first: the watch loop stops reading the file (beyond it, the file itself
// is the buffer), a report child stops scanning.
inline constexpr size_t kQueueLimit = size_t{256} * 1024;

class OutputQueue {
 public:
  void append(std::string_view text) { buf_.append(text); }
  std::string& tail() { return buf_; }  // appending to it appends to the queue
  size_t size() const { return buf_.size() - head_; }
  bool empty() const { return size() == 0; }

  // The next write: the longest run of whole lines from the front that
  // fits in max bytes; a line longer than max alone goes in pieces of max
  // bytes; text without a final line feed goes whole (up to max).
  std::string_view nextWrite(size_t max = PIPE_BUF) const;
  // n bytes from the front have been delivered.
  void consume(size_t n);
  // Whether the front begins a line: no line has been delivered in part.
  bool atLineStart() const { return !midLine_; }
  // Bytes delivered since the queue was made, and bytes ever appended:
  // output appended when produced() was P has been delivered whole once
  // delivered() reaches P.
  uint64_t delivered() const { return delivered_; }
  uint64_t produced() const { return delivered_ + size(); }
  // Gives back the room of an empty queue beyond a few lines; true when
  // there was much.
  bool rest();

 private:
  std::string buf_;       // delivered bytes before head_, pending bytes from head_ on
  size_t head_ = 0;       // offset in buf_ of the first pending byte
  bool midLine_ = false;  // the last byte delivered was not a line feed
  uint64_t delivered_ = 0;
};
