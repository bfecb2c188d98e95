#include "watched_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fatal.h"
#include "format.h"

// The block is a mapping of its own, so that its pages can be given back
// after a burst and come back, zeroed, as they are needed.
WatchedFile::WatchedFile() {
  // An anonymous mapping takes no descriptor: -1, as mmap asks.
  // cppcheck-suppress invalidFunctionArg
  void* m = mmap(nullptr, kReadBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw fatalError(1, "daemon: mmap");
  block_ = static_cast<char*>(m);
}

WatchedFile::~WatchedFile() { munmap(block_, kReadBlock); }

bool WatchedFile::rest() {
  bool gave = scanner_.rest();
  if (touched_ > kRestingBlock && scanner_.drained()) {
    madvise(block_ + kRestingBlock, touched_ - kRestingBlock, MADV_DONTNEED);
    touched_ = kRestingBlock;
    gave = true;
  }
  window_.release();
  return gave;
}

void WatchedFile::startOn(int fd) {
  fd_ = fd;
  window_.release();  // a window maps the file it was made for
}

void WatchedFile::begin(int fd, int64_t size) {
  startOn(fd);
  size_ = size;
  recount(size);
}

void WatchedFile::beginNew(int fd) {
  startOn(fd);
  size_ = 0;
  recount(0);
}

void WatchedFile::resume(int fd, int64_t offset, int64_t lines) {
  startOn(fd);
  size_ = offset;
  scanner_ = LineScanner(offset, lines);
  holes_.reset();
  readPos_ = offset;
  countUntil_ = 0;
}

int64_t WatchedFile::scannedTo() const { return recounting() ? countUntil_ : scanner_.consumed(); }

void WatchedFile::recount(int64_t upTo) {
  scanner_ = LineScanner(0, 0);
  holes_.reset();
  readPos_ = 0;
  countUntil_ = upTo;
}

bool WatchedFile::rewritten() const {
  // Scanning stopped just past a line feed; if that byte is no longer
  // one, the file was cut and written past that point again before it
  // was measured (copytruncate under a busy writer).
  int64_t at = scanner_.consumed();
  if (recounting() || at == 0 || at != scanner_.lineStart() || readPos_ != at) return false;
  char c;
  return pread(fd_, &c, 1, at - 1) == 1 && c != '\n';
}

void WatchedFile::holdFrom(int64_t offset) {
  holds_.push_back(holds_.empty() ? offset : std::max(offset, holds_.back()));
}

void WatchedFile::release() {
  if (!holds_.empty()) holds_.erase(holds_.begin());
}

bool WatchedFile::modified(int64_t newSize) {
  bool shrank = newSize < size_ || (newSize > size_ && rewritten());
  if (shrank) {
    recount(0);
    std::fill(holds_.begin(), holds_.end(), 0);
  } else if (newSize == size_) {
    recount(scannedTo());
  }
  size_ = newSize;
  recordDue_ = true;
  return shrank;
}

size_t WatchedFile::dataAhead(int64_t limit) {
  HoleFinder::sSpan span = holes_.at(fd_, readPos_, limit);
  if (span.hole > 0) {
    scanner_.gap(span.hole);
    readPos_ += span.hole;
    return 0;
  }
  return static_cast<size_t>(std::min<int64_t>(kReadBlock, span.data));
}

ssize_t WatchedFile::readBlock(size_t want) {
  if (mapped_) {
    ssize_t n = window_.copy(fd_, block_, want, readPos_);
    if (n >= 0) return n;
    mapped_ = false;  // not to be mapped: read as any file
  }
  return pread(fd_, block_, want, readPos_);
}

bool WatchedFile::busy() const {
  return recounting() || !scanner_.drained() || readPos_ < scanLimit();
}

void WatchedFile::step(const Matcher& m, OutputQueue& q, size_t limit, std::string_view path) {
  if (recounting()) {
    size_t want = dataAhead(countUntil_);
    if (want == 0) return;
    ssize_t n = readBlock(want);
    if (n <= 0) {
      // Shorter than measured: it shrank again, and its event will come.
      countUntil_ = size_ = readPos_;
      return;
    }
    touched_ = std::max(touched_, static_cast<size_t>(n));
    scanner_.count(block_, static_cast<size_t>(n));
    readPos_ += n;
    return;
  }
  if (scanner_.drained()) {
    if (readPos_ >= scanLimit()) return;
    size_t want = dataAhead(scanLimit());
    if (want == 0) return;
    ssize_t n = readBlock(want);
    if (n <= 0) {
      size_ = readPos_;
      return;
    }
    touched_ = std::max(touched_, static_cast<size_t>(n));
    scanner_.feed(block_, static_cast<size_t>(n));
    readPos_ += n;
  }
  // The lines in which no string occurs are passed over in one search;
  // the next line that holds one is tested alone.
  Line l;
  while (q.size() < limit) {
    std::string_view run = scanner_.wholeLines();
    if (!run.empty()) scanner_.skip(m.firstMatchingLine(run));
    if (!scanner_.next(l)) break;
    m.matches(std::string_view(l.text, l.len), hits_);
    for (uint32_t h : hits_) {
      if (lineTextShown())
        appendMatchLineWithText(q.tail(), path, l.number, m.pattern(h),
                                std::string_view(l.text, l.len));
      else
        appendMatchLine(q.tail(), path, l.number, m.pattern(h));
    }
  }
}
