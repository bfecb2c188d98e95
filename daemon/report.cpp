#include "report.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <vector>

#include "fatal.h"
#include "fd.h"
#include "history.h"
#include "holes.h"
#include "monotonic_clock.h"
#include "report_block.h"
#include "watched_file.h"

namespace {

// The child's own descriptor on the destination its block began in.
class BlockSink {
 public:
  explicit BlockSink(Dest d) : dest_(d) {}

  // Delivers the whole queue, waiting as long as it takes: for room in the
  // FIFO, and for the next printer window when one goes away.
  void deliverAll(OutputQueue& q) {
    int retryMs = kFirstRetryMs;
    while (!q.empty()) {
      if (!fd_.valid()) fd_.reset(connect());
      switch (deliver(fd_.get(), q, dest_ == Dest::File)) {
        case Delivery::Done:
          return;
        case Delivery::Again: {
          pollfd p{fd_.get(), POLLOUT, 0};
          poll(&p, 1, -1);
          break;
        }
        case Delivery::Broken:
          // The new descriptor first: bytes still in the FIFO survive.
          fd_.reset(connect());
          break;
        case Delivery::Busy:
        case Delivery::Failed:
          sleepMs(retryMs);
          retryMs = std::min(retryMs * 2, kLastRetryMs);
          break;
      }
    }
  }

 private:
  // Opens the destination, waiting for a printer window if need be; throws
  // Fatal (status 1) when it cannot be opened otherwise.
  int connect() {
    int retryMs = kFirstRetryMs;
    for (;;) {
      int fd = openDestination(dest_);
      if (fd != -1) return fd;
      if (dest_ != Dest::Pipe || errno != ENXIO) throw destinationFailure(dest_);
      sleepMs(retryMs);
      retryMs = std::min(retryMs * 2, kLastRetryMs);
    }
  }

  Dest dest_;  // where the block goes, for its whole length
  Fd fd_;      // open on dest_; none before the first write
};

int heldFd(const std::vector<HeldFile>& files, uint32_t gen) {
  for (const HeldFile& f : files)
    if (f.gen == gen) return f.fd;
  return -1;
}

// Scans fd from the block's present place to the end the file has now,
// passing over holes, delivering as the queue fills.
void rescan(int fd, int64_t from, ReportBlock& block, OutputQueue& q, BlockSink& sink,
            std::vector<char>& buf) {
  struct stat st;
  int64_t end = fstat(fd, &st) == 0 ? st.st_size : 0;
  HoleFinder holes;  // holes are passed over as the watch loop does
  for (int64_t pos = from; pos < end;) {
    HoleFinder::sSpan span = holes.at(fd, pos, end);
    if (span.hole > 0) {
      block.gap(span.hole);
      pos += span.hole;
      continue;
    }
    size_t want = static_cast<size_t>(std::min<int64_t>(kReadBlock, span.data));
    ssize_t n = pread(fd, buf.data(), want, pos);
    if (n <= 0) break;
    pos += n;
    block.feed(buf.data(), static_cast<size_t>(n));
    while (!block.scan(q, kQueueLimit)) sink.deliverAll(q);
  }
}

void reportChild(const std::string& text, const char* path, PLL hist, Dest dest,
                 const std::vector<HeldFile>& files) {
  time_t now = time(nullptr);
  Occurr start = firstRecent(hist, now);
  ReportBlock block(text, path, start);
  OutputQueue q;
  BlockSink sink(dest);
  q.append(block.header());
  if (start != nullptr) {
    // Each file's part begins at its first record of the span.
    std::vector<Occurr> parts;
    bool recent = false;
    for (PNode n = hist->head; n != nullptr; n = n->next) {
      Occurr o = static_cast<Occurr>(n->data);
      recent = recent || o == start;
      if (!recent) continue;
      bool seen = false;
      for (Occurr p : parts) seen = seen || p->gen == o->gen;
      if (!seen) parts.push_back(o);
    }
    std::vector<char> buf(kReadBlock);
    for (Occurr p : parts) {
      int fd = heldFd(files, p->gen);
      if (fd == -1) continue;  // cut short since, or closed: its lines are gone
      block.restart(*p);
      rescan(fd, p->offset, block, q, sink, buf);
    }
  }
  q.append(block.ending());
  sink.deliverAll(q);
}

}  // namespace

int printNonMonitored(const std::string& text, const char* path, PLL hist, Dest dest,
                      const std::vector<int>& loopFds, const std::vector<HeldFile>& files) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) == -1) return -1;
  Fd doneRead(ends[0]);
  Fd doneWrite(ends[1]);
  pid_t watcher = getpid();
  pid_t pid = fork();
  if (pid != 0) {
    doneWrite.reset();
    return pid == -1 ? -1 : doneRead.release();
  }
  // The child ends with its watcher, however the watcher ends (a block
  // that outlived it could reach a later system's window); a watcher that
  // ended before the death signal was asked for is seen by getppid.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != watcher) _exit(0);
  // The write end stays open until the child ends.
  doneRead.reset();
  for (int fd : loopFds)
    if (fd != -1) close(fd);
  // The child's one exit path.  It ends with _exit: the exit handlers and
  // static objects it has from the fork are the watcher's, not its own.
  int status = 0;
  try {
    reportChild(text, path, hist, dest, files);
  } catch (const Fatal& f) {
    status = f.report();
  }
  _exit(status);
}
