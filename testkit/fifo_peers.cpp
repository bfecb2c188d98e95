/*
 * Plays the far ends of the overseer's FIFOs: one side frames requests and reads NUL-ended
 * answers, the other gathers what is written to the printer FIFO, as one growing text or line by
 * line. Bytes go from non-blocking reads into a buffer that outlives the call, so an answer or
 * line split across reads is completed later. Waits pair poll with a steady or monotonic deadline
 * and recheck both after each wakeup. A session starts with connect or open; requests and reads
 * come after it.
 */
#include "fifo_peers.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "fixed_path.h"
#include "monotonic_clock.h"
#include "paths.h"

namespace testsys {

// Each length is one byte, so an argument must hold at most 255 bytes. Code 1 with "ab" and ""
// gives the bytes 1, 2, 'a', 'b', 0.
std::string encode(uint8_t code, std::initializer_list<std::string_view> args) {
  std::string r(1, static_cast<char>(code));
  for (std::string_view a : args) {
    r.push_back(static_cast<char>(static_cast<uint8_t>(a.size())));
    r += a;
  }
  return r;
}

bool Interp::connect(Millis timeout) {
  // Drops the previous session's descriptors and buffered bytes, so that an old answer can't be
  // taken for a new one.
  disconnect();
  // A non-blocking write-only open succeeds once the overseer waits in its
  // read-only open; until then it fails with ENXIO.
  bool ok = testsys::waitFor(
      [&] {
        out_ = openOrCreateFifo(PIPE_FROM_INT, O_WRONLY | O_NONBLOCK);
        return out_ != -1;
      },
      timeout);
  if (!ok) return false;
  // Back to blocking, so that a write to a full pipe in send waits instead of failing with EAGAIN.
  fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) & ~O_NONBLOCK);
  // The overseer opens PIPE_TO_INT for writing right after: a blocking
  // read-only open meets it.  Bound it by opening non-blocking and waiting
  // until the writer shows (poll never reports a hang-up before one came).
  in_ = openOrCreateFifo(PIPE_TO_INT, O_RDONLY | O_NONBLOCK);
  return in_ != -1;
}

void Interp::disconnect() {
  if (out_ != -1) ::close(out_);
  if (in_ != -1) ::close(in_);
  out_ = in_ = -1;
  pending_.clear();
}

// Requests can still be sent afterwards, but answer gives nullopt at once, even with bytes
// pending.
void Interp::closeAnswers() {
  if (in_ != -1) ::close(in_);
  in_ = -1;
}

bool Interp::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = write(out_, bytes.data() + off, bytes.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> Interp::answer(Millis timeout) {
  if (in_ == -1) return std::nullopt;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t nul = pending_.find('\0');
    if (nul != std::string::npos) {
      std::string a = pending_.substr(0, nul);
      // Keeps what follows the NUL: with "a\0b\0" pending, this call returns "a" and the next
      // returns "b" without reading.
      pending_.erase(0, nul + 1);
      return a;
    }
    auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{in_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(in_, buf, sizeof buf);
    if (n > 0) {
      pending_.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return std::nullopt;
    } else if (errno != EAGAIN && errno != EINTR) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> Interp::ask(uint8_t code, std::initializer_list<std::string_view> args,
                                       Millis timeout) {
  if (!send(encode(code, args))) return std::nullopt;
  return answer(timeout);
}

std::optional<std::string> Interp::status(Millis timeout) {
  if (!send(encode(5))) return std::nullopt;
  int fd = -1;
  bool ok = testsys::waitFor(
      [&] {
        fd = openOrCreateFifo(PIPE_STATUS, O_RDONLY | O_NONBLOCK);
        return fd != -1;
      },
      timeout);
  if (!ok) return std::nullopt;
  // Wait for the overseer's writer, then read to its end of file.
  std::string data;
  bool eof = false;
  // The clock starts anew here, so the open and the read may each take up to timeout.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!eof && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) data.append(buf, static_cast<size_t>(n));
    if (n == 0) eof = true;
  }
  ::close(fd);
  // A listing not read to its end is dropped whole rather than returned in part.
  if (!eof) return std::nullopt;
  return data;
}

bool Printer::open() {
  close();
  fd_ = openOrCreateFifo(PIPE_PRINTER, O_RDONLY | O_NONBLOCK);
  return fd_ != -1;
}

void Printer::close() {
  if (fd_ != -1) ::close(fd_);
  fd_ = -1;
}

void Printer::drain() {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return;
    text_.append(buf, static_cast<size_t>(n));
  }
}

bool Printer::waitFor(const std::function<bool(const std::string&)>& pred, Millis timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (fd_ != -1) drain();
    // pred sees all text since the last clear, not just this call's, and is tested before the
    // deadline, so even a zero timeout tests it once.
    if (pred(text_)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    if (fd_ == -1) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    pollfd p{fd_, POLLIN, 0};
    // After the last writer has gone, poll reports a hang-up at once: pace
    // the loop instead of spinning until a writer comes back.
    if (poll(&p, 1, 5) > 0 && !(p.revents & POLLIN)) std::this_thread::sleep_for(1ms);
  }
}

const std::string& Printer::settle(Millis quiet) {
  // A predicate that never holds makes this last the whole quiet time.
  waitFor([](const std::string&) { return false; }, quiet);
  return text_;
}

bool LineReader::until(int64_t deadlineNs, const std::function<bool(std::string_view)>& onLine) {
  for (;;) {
    // Lines already here first.
    for (;;) {
      size_t lf = buf_.find('\n', head_);
      if (lf == std::string::npos) break;
      // The view points into buf_, so onLine must copy what it wants to keep.
      std::string_view l(buf_.data() + head_, lf + 1 - head_);
      head_ = lf + 1;
      if (onLine(l)) return true;
    }
    // Drops the lines handed out and keeps the unfinished one: "a\nbc" leaves "bc" for the next
    // read to extend.
    buf_.erase(0, head_);
    head_ = 0;
    int64_t left = deadlineNs - nowNs();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Rounded up to a whole millisecond: 400000 ns left gives 1, where 0 would make the loop spin
    // until the deadline.
    int r = poll(&p, 1, static_cast<int>(left / 1000000 + 1));
    if (r <= 0) continue;
    char chunk[65536];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    lastRead_ = nowNs();
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      return false;
    } else if (errno != EAGAIN && errno != EINTR) {
      return false;
    }
  }
}

LinePrinter::~LinePrinter() {
  if (keep_ != -1) ::close(keep_);
  if (fd_ != -1) ::close(fd_);
}

bool LinePrinter::open() {
  fd_ = openOrCreateFifo(PIPE_PRINTER, O_RDONLY | O_NONBLOCK);
  if (fd_ == -1) return false;
  // The read end must be open first: a non-blocking write-only open fails with ENXIO while the
  // FIFO has no reader.
  keep_ = openOrCreateFifo(PIPE_PRINTER, O_WRONLY | O_NONBLOCK);
  reader_.reset(fd_);
  return keep_ != -1;
}

void LinePrinter::drain() {
  reader_.until(nowNs(), [](std::string_view) { return false; });
  char buf[65536];
  // Ends when the non-blocking read finds the FIFO empty; the reset below then drops any half line
  // still buffered.
  while (read(fd_, buf, sizeof buf) > 0) {
  }
  reader_.reset(fd_);
}

size_t count(const std::string& hay, const std::string& needle) {
  // An empty needle would match without advancing, and the loop would not end.
  if (needle.empty()) return 0;
  size_t n = 0;
  // Resumes past each match, so "aa" counts once in "aaa" and twice in "aaaa".
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size()))
    ++n;
  return n;
}

bool printerListening(const char* fifo, Millis timeout) {
  const char* path = fifo != nullptr ? fifo : PIPE_PRINTER;
  return waitFor(
      [path] {
        int fd = openOrCreateFifo(path, O_WRONLY | O_NONBLOCK);
        if (fd == -1) return false;
        close(fd);
        return true;
      },
      timeout);
}

}  // namespace testsys
