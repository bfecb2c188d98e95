// Line scanning of a growing file: bytes go in as they are read, complete
// lines come out, each with its number and the offset at which it begins.
//
// A line is the bytes before a line feed; the line feed ends it and is not
// part of its text.  Bytes after the last line feed are an unfinished line:
// the scanner keeps them and yields the line whole, once, when its line
// feed arrives.  A line of any length is one line.  Its first
// kMaxTestedLine bytes are its tested text; beyond that the bytes are
// counted and dropped, so the scanner's memory stays bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Bytes of a line that are kept and tested; a longer line keeps its head.
inline constexpr size_t kMaxTestedLine = size_t{1} << 20;

// The line feeds among n bytes at p.
size_t countLineFeeds(const char* p, size_t n);

// One complete line, valid until the next call on the scanner that made it.
struct Line {
  const char* text;  // its bytes, without the line feed
  size_t len;        // bytes in text: the line's length, at most kMaxTestedLine
  int64_t number;    // 1 for the file's first line
  int64_t start;     // file offset of its first byte
};

class LineScanner {
 public:
  // A scanner whose next byte is at file offset `offset`, where a line
  // begins, and `line` complete lines lie before it.
  explicit LineScanner(int64_t offset = 0, int64_t line = 0);

  // Hands over the next n bytes of the file; they stay the caller's and
  // must stay in place until next() has returned false.  Call only when
  // drained().
  void feed(const char* data, size_t n);
  // The next complete line of what was fed; false once every fed byte is
  // used (an unfinished line is then kept).
  bool next(Line& out);
  // Takes the next n bytes like feed() and uses them at once, counting
  // their lines without yielding them.
  void count(const char* data, size_t n);
  // Takes the next n bytes of the file as a hole: n zero bytes, which hold
  // no line feed, without their being read.  Call only when drained().
  void gap(int64_t n);
  // The lines still to yield that lie whole in the block fed last: from
  // the next line to yield up to the block's last line feed, included.
  // Empty while the head of the next line came with an earlier block.
  std::string_view wholeLines() const;
  // Passes over the first n bytes of wholeLines(), counting their lines
  // without yielding them; n is 0 or just past one of its line feeds.
  void skip(size_t n);
  // Gives back the unfinished line's spare room; true when there was much.
  bool rest();

  bool drained() const { return cur_ == end_; }
  int64_t lines() const { return lines_; }                   // complete lines so far
  int64_t lineStart() const { return lineStart_; }           // offset of the next line to yield
  int64_t consumed() const { return fed_ - (end_ - cur_); }  // offset past the bytes used

 private:
  void keep(const char* from, size_t n);  // adds to the unfinished line
  void forgetYielded();                   // empties partial_ once it went out as a line

  int64_t lines_;                 // complete lines before lineStart_
  int64_t lineStart_;             // file offset at which the unfinished (or next) line begins
  int64_t fed_;                   // file offset just past the last byte fed
  const char* cur_ = nullptr;     // first unused byte of the block fed last
  const char* end_ = nullptr;     // end of that block
  const char* lastLf_ = nullptr;  // just past its last line feed; null when it has none
  std::string partial_;           // head of the unfinished line, at most kMaxTestedLine bytes
  bool partialYielded_ = false;   // partial_ went out as a line: empty it on the next call
};
