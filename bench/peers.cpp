/*
 * Drives the overseer from outside and reads what it and its watchers send back. Overseer starts
 * and kills the process, Interp sends requests over one FIFO and takes answers from another, and
 * Printer reads the printer FIFO through a LineReader, whose lines parseMatchLine takes apart.
 * Reads wait in poll up to a nowNs deadline. Interp::connect must succeed before ask, and
 * Printer::open before drain.
 */
#include "peers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "clock.h"
#include "fixed_path.h"
#include "paths.h"

// True once onLine accepts a line; false at the deadline, at end of file or on a read error. The
// view points into buf_ and holds only during the call. Lines after the accepted one wait for the
// next call.
bool LineReader::until(int64_t deadlineNs, const std::function<bool(std::string_view)>& onLine) {
  for (;;) {
    // Lines already here first.
    for (;;) {
      size_t lf = buf_.find('\n', head_);
      if (lf == std::string::npos) break;
      std::string_view l(buf_.data() + head_, lf + 1 - head_);
      head_ = lf + 1;
      if (onLine(l)) return true;
    }
    // Only an unfinished line is left here; it moves to the front for the next read to complete.
    buf_.erase(0, head_);
    head_ = 0;
    int64_t left = deadlineNs - nowNs();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Rounded up, so that the last part of a millisecond doesn't become a zero timeout and a busy
    // loop.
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

bool Overseer::start(const std::string& binDir, const std::string& errPath) {
  std::string prog = binDir + "/overseer";
  pid_ = fork();
  if (pid_ == 0) {
    // Makes the child the leader of a new process group numbered pid_, which stop relies on to
    // kill the whole group.
    setsid();
    int null = open("/dev/null", O_RDWR);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err != -1 ? err : null, 2);
    close_range(3, ~0U, 0);
    // Signals as a shell leaves them.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(binDir.c_str()) == -1) _exit(126);
    execl(prog.c_str(), "overseer", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Tells only that fork worked; a failed exec shows as exit status 127.
  return pid_ > 0;
}

void Overseer::stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  int st;
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

bool Interp::connect(int timeoutMs) {
  disconnect();
  int64_t deadline = nowNs() + int64_t{timeoutMs} * 1000000;
  // The overseer waits in a read-only open: until then a non-blocking
  // write-only open fails with ENXIO.
  while ((out_ = openOrCreateFifo(PIPE_FROM_INT, O_WRONLY | O_NONBLOCK)) == -1) {
    if (errno != ENXIO || nowNs() > deadline) return false;
    sleepNs(1000000);
  }
  // Non-blocking was only for the open. From here writes block, so send needs no case for a full
  // pipe.
  fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) & ~O_NONBLOCK);
  in_ = openOrCreateFifo(PIPE_TO_INT, O_RDONLY | O_NONBLOCK);
  if (in_ == -1) {
    disconnect();
    return false;
  }
  return true;
}

void Interp::disconnect() {
  if (out_ != -1) close(out_);
  if (in_ != -1) close(in_);
  out_ = in_ = -1;
  // Bytes left from this connection must not pass for an answer on the next.
  pending_.clear();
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

std::optional<std::string> Interp::ask(uint8_t code, std::initializer_list<std::string_view> args,
                                       int timeoutMs) {
  std::string r(1, static_cast<char>(code));
  for (std::string_view a : args) {
    // The length is one byte, so an argument may have at most 255 bytes; 256 would go out as 0.
    r.push_back(static_cast<char>(static_cast<uint8_t>(a.size())));
    r.append(a);
  }
  if (!send(r)) return std::nullopt;
  int64_t deadline = nowNs() + int64_t{timeoutMs} * 1000000;
  for (;;) {
    size_t nul = pending_.find('\0');
    if (nul != std::string::npos) {
      std::string a = pending_.substr(0, nul);
      pending_.erase(0, nul + 1);
      return a;
    }
    int64_t left = deadline - nowNs();
    if (left <= 0) return std::nullopt;
    pollfd p{in_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left / 1000000 + 1)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(in_, buf, sizeof buf);
    if (n > 0)
      pending_.append(buf, static_cast<size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
      return std::nullopt;
  }
}

Printer::~Printer() {
  if (keep_ != -1) close(keep_);
  if (fd_ != -1) close(fd_);
}

bool Printer::open() {
  fd_ = openOrCreateFifo(PIPE_PRINTER, O_RDONLY | O_NONBLOCK);
  if (fd_ == -1) return false;
  // Our own write end keeps the reader from seeing end of file when the last other writer closes.
  // It is opened second because a non-blocking write-only open needs a reader.
  keep_ = openOrCreateFifo(PIPE_PRINTER, O_WRONLY | O_NONBLOCK);
  reader_.reset(fd_);
  return keep_ != -1;
}

void Printer::drain() {
  // With the deadline already reached, this only uses up buffered lines and never polls; the loop
  // below then empties the FIFO.
  reader_.until(nowNs(), [](std::string_view) { return false; });
  char buf[65536];
  while (read(fd_, buf, sizeof buf) > 0) {
  }
  reader_.reset(fd_);
}

bool parseMatchLine(std::string_view line, std::string_view path, int64_t& number,
                    std::string_view& s) {
  // The 6 are ": ", " [" and "]\n", two characters each.
  if (line.size() < path.size() + 6 || line.substr(0, path.size()) != path) return false;
  std::string_view rest = line.substr(path.size());
  if (rest.substr(0, 2) != ": " || rest.substr(rest.size() - 2) != "]\n") return false;
  rest.remove_prefix(2);
  size_t open = rest.find(" [");
  if (open == std::string_view::npos) return false;
  std::string_view num = rest.substr(0, open);
  while (!num.empty() && num.front() == ' ') num.remove_prefix(1);
  if (num.empty()) return false;
  number = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  // For path "/a" and line "/a: 12 [x]\n", rest is "12 [x]\n", 7 long with open at 2, so one
  // character from position 4 is taken: x. It is a view into line.
  s = rest.substr(open + 2, rest.size() - open - 4);
  return true;
}
