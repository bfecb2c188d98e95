// The watched file as the watch loop reads it: what has been scanned, what
// is still to read, and the rules by which a modification moves them.
//
// Every byte the file gains is read once, in order, in blocks; complete
// lines are numbered and tested against the watched strings.  A shrink
// makes every line of the file new (it was cut, then written again, as by
// copytruncate): scanning starts over from its start, numbered from 1.  A
// modification that keeps the size rebuilds the line count from the start
// of the file up to where scanning had got (a recount: counted, not
// scanned); scanning then goes on from there.  Holes are passed over
// without being read: they hold no line feed.  Work goes in steps of one
// block, so the loop can serve signals between them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "file_window.h"
#include "holes.h"
#include "matcher.h"
#include "output_queue.h"
#include "scanner.h"

inline constexpr size_t kReadBlock = size_t{256} * 1024;  // bytes asked for in one read of the file
// Bytes at the start of the read block that stay in memory while the
// watcher rests: as much as a few lines need, not what a burst needed.
inline constexpr size_t kRestingBlock = size_t{16} * 1024;

class WatchedFile {
 public:
  // Throws Fatal (status 1) when its block cannot be mapped: no memory.
  WatchedFile();
  ~WatchedFile();
  WatchedFile(const WatchedFile&) = delete;
  WatchedFile& operator=(const WatchedFile&) = delete;
  // Starts on the open file fd, whose size is size: its lines are counted,
  // not scanned (they were there before the watcher).
  void begin(int fd, int64_t size);
  // Starts on the open file fd from its start: every line it has and gets
  // is scanned (a file that took the path's place).
  void beginNew(int fd);
  // Starts on the open file fd at offset, where a line begins and lines
  // complete lines lie before it: what follows is scanned, numbered on
  // from there (a watch resumed from its saved position).
  void resume(int fd, int64_t offset, int64_t lines);
  // Reads through a mapping of the file (see file_window.h) rather than
  // with pread: for a file on which reads exclude writes.
  void mapReads(bool on) { mapped_ = on; }
  // The file was modified and now has newSize bytes.  True when it shrank
  // (or was cut and has grown past its old size since: the line feed that
  // ended the last line scanned is gone): scanning starts over, and
  // offsets taken before mean nothing now.
  bool modified(int64_t newSize);
  // One step of work: one block counted, or the lines of one block
  // scanned as long as q holds less than limit bytes.
  void step(const Matcher& m, OutputQueue& q, size_t limit, std::string_view path);

  // The lines that end past offset wait for a matcher still to come: they
  // are not scanned until release().  Each hold stands for one matcher to
  // come, and the holds are lifted in the order they were made, one per
  // matcher made; a hold is never before an earlier one, and a shrink moves
  // every hold to the start of the file (all of it is new).
  void holdFrom(int64_t offset);
  void release();
  // Offset of the first byte not yet read for scanning (or counting).
  int64_t unreadFrom() const { return std::max(readPos_, countUntil_); }
  // Bytes past the oldest hold wait for its matcher.
  bool waiting() const { return !holds_.empty() && size_ > holds_.front(); }

  bool busy() const;                      // a step has work to do now
  int64_t size() const { return size_; }  // the file's size at the last measure
  bool recounting() const { return readPos_ < countUntil_; }
  // A modification was seen since the last record, and the record's place
  // is known (no recount under way).
  bool recordDue() const { return recordDue_ && !recounting(); }
  void recorded() { recordDue_ = false; }
  const LineScanner& scanner() const { return scanner_; }
  // Gives back the memory that a burst made resident and a resting
  // watcher does not need (the read block beyond kRestingBlock, the
  // scanner's spare room); true when there was some.
  bool rest();

 private:
  void startOn(int fd);       // the file every read is of, from now on
  int64_t scannedTo() const;  // offset up to which the file counts as scanned
  bool rewritten() const;     // the bytes already scanned were cut and written anew
  void recount(int64_t upTo);
  // Bytes from readPos_ (below limit) that are to be read now, at most
  // kReadBlock; a hole before them is passed over first (the step then
  // returns 0).
  size_t dataAhead(int64_t limit);
  // Reads want bytes at readPos_ into the block: its bytes, 0 at the end,
  // -1 on failure.
  ssize_t readBlock(size_t want);
  // Offset up to which bytes may be scanned now.
  int64_t scanLimit() const { return holds_.empty() ? size_ : std::min(size_, holds_.front()); }

  int fd_ = -1;             // the watched file, open for the life of the process
  int64_t size_ = 0;        // its size at the last measure
  int64_t readPos_ = 0;     // next offset to read: bytes before it went to the scanner
  int64_t countUntil_ = 0;  // a recount runs while readPos_ is below it
  HoleFinder holes_;        // where the file holds holes, as far as looked
  bool recordDue_ = false;  // a history record is owed for a modification
  LineScanner scanner_;
  char* block_;                 // the block the scanner works on: kReadBlock bytes, mapped
  size_t touched_ = 0;          // bytes of block_ made resident since it last rested
  std::vector<uint32_t> hits_;  // the matcher's answer for one line
  std::vector<int64_t> holds_;  // ascending; the bytes past the first wait (holdFrom)
  bool mapped_ = false;         // reads go through window_
  FileWindow window_;
};
