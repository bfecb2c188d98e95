#include "report.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "daemon_state.h"
#include "history.h"
#include "report_block.h"
#include "timing.h"
#include "watch.h"

namespace {

constexpr size_t kQueueLimit = size_t{256} * 1024;  // block bytes held before they are delivered

// The child's own descriptor on the destination its block began in.
class BlockSink {
 public:
  explicit BlockSink(Dest d) : dest_(d) {}

  // Delivers the whole queue, waiting as long as it takes: for room in the
  // FIFO, and for the next printer window when one goes away.
  void deliverAll(OutputQueue& q) {
    int retryMs = kFirstRetryMs;
    while (!q.empty()) {
      if (fd_ == -1) fd_ = connect();
      switch (deliver(fd_, q)) {
        case Delivery::Done:
          return;
        case Delivery::Again: {
          pollfd p{fd_, POLLOUT, 0};
          poll(&p, 1, -1);
          break;
        }
        case Delivery::Broken: {
          // The new descriptor first: bytes still in the FIFO survive.
          int fresh = connect();
          close(fd_);
          fd_ = fresh;
          break;
        }
        case Delivery::Failed:
          sleepMs(retryMs);
          retryMs = std::min(retryMs * 2, kLastRetryMs);
          break;
      }
    }
  }

 private:
  // Opens the destination, waiting for a printer window if need be; ends
  // the child (status 1) when it cannot be opened otherwise.
  int connect() {
    int retryMs = kFirstRetryMs;
    for (;;) {
      int fd = openDestination(dest_);
      if (fd != -1) return fd;
      if (dest_ != Dest::Pipe || errno != ENXIO) {
        perrorDestination(dest_);
        _exit(1);
      }
      sleepMs(retryMs);
      retryMs = std::min(retryMs * 2, kLastRetryMs);
    }
  }

  Dest dest_;    // where the block goes, for its whole length
  int fd_ = -1;  // open on dest_; -1 before the first write
};

[[noreturn]] void reportChild(const std::string& text, Dest dest) {
  Occurr start = firstRecent(hist, time(nullptr));
  ReportBlock block(text, path, start);
  OutputQueue q;
  BlockSink sink(dest);
  q.append(block.header());
  if (start != nullptr) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
      std::perror("fopen(path,\"r\")");
      sink.deliverAll(q);
      _exit(0);
    }
    // The rescan goes up to the end the file has now.
    struct stat st;
    int64_t end = fstat(fd, &st) == 0 ? st.st_size : 0;
    std::vector<char> buf(kReadBlock);
    for (int64_t pos = start->offset; pos < end;) {
      size_t want = static_cast<size_t>(std::min<int64_t>(kReadBlock, end - pos));
      ssize_t n = pread(fd, buf.data(), want, pos);
      if (n <= 0) break;
      pos += n;
      block.feed(buf.data(), static_cast<size_t>(n));
      while (!block.scan(q, kQueueLimit)) sink.deliverAll(q);
    }
    close(fd);
  }
  q.append(block.ending());
  sink.deliverAll(q);
  _exit(0);
}

}  // namespace

void printNonMonitored(const std::string& text, Dest dest, std::initializer_list<int> loopFds) {
  if (hist->size == 0) return;
  pid_t pid = fork();
  if (pid != 0) return;  // the loop goes on, also when no child could be made
  for (int fd : loopFds)
    if (fd != -1) close(fd);
  reportChild(text, dest);
}
