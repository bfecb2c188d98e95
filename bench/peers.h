// The benchmark's side of the system: the overseer it starts, and the two
// outside peers it stands in for, a command interpreter and a printer
// window, over the real FIFOs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

// Reads a descriptor line by line.
class LineReader {
 public:
  explicit LineReader(int fd = -1) : fd_(fd) {}
  void reset(int fd) {
    fd_ = fd;
    buf_.clear();
  }
  // Hands every complete line (line feed included) to onLine, reading as
  // needed, until onLine returns true (then true) or the monotonic clock
  // passes deadlineNs or the descriptor ends (then false).  Bytes after
  // the line that stopped are kept for the next call.
  bool until(int64_t deadlineNs, const std::function<bool(std::string_view)>& onLine);
  // The monotonic time of the read that brought the last line handed out.
  int64_t lastReadNs() const { return lastRead_; }

 private:
  int fd_;
  std::string buf_;
  size_t head_ = 0;
  int64_t lastRead_ = 0;
};

// The overseer, started in a session of its own: its shutdown kills its
// whole process group, which must not be ours.
class Overseer {
 public:
  ~Overseer() { stop(); }
  // Starts binDir/overseer with binDir as its working directory (it runs
  // ./daemon from there); its standard error goes to errPath.
  bool start(const std::string& binDir, const std::string& errPath);
  pid_t pid() const { return pid_; }
  // Kills the group and reaps the leader.
  void stop();

 private:
  pid_t pid_ = -1;
};

// A command interpreter: requests on PIPE_FROM_INT, answers on PIPE_TO_INT.
class Interp {
 public:
  ~Interp() { disconnect(); }
  bool connect(int timeoutMs);
  void disconnect();
  bool connected() const { return out_ != -1; }
  // Sends one request (code and arguments, framed) and waits for its
  // answer, without the NUL; nullopt when none came in time.
  std::optional<std::string> ask(uint8_t code, std::initializer_list<std::string_view> args,
                                 int timeoutMs = 10000);
  bool send(const std::string& bytes);

 private:
  int out_ = -1;
  int in_ = -1;
  std::string pending_;
};

// A printer window: PIPE_PRINTER open for reading for the whole run (with a
// write end of our own, so that it never shows end of file between
// watchers).
class Printer {
 public:
  ~Printer();
  bool open();
  int fd() const { return fd_; }
  LineReader& lines() { return reader_; }
  // Reads and drops whatever is there now.
  void drain();

 private:
  int fd_ = -1;
  int keep_ = -1;
  LineReader reader_;
};

// The request codes.
inline constexpr uint8_t CMD_ADD_FILE = 0;
inline constexpr uint8_t CMD_REMOVE_FILE = 1;
inline constexpr uint8_t CMD_ADD_STRING = 2;
inline constexpr uint8_t CMD_REMOVE_STRING = 3;
inline constexpr uint8_t CMD_RECENT_REPORT = 4;
inline constexpr uint8_t CMD_SHUTDOWN = 6;

// Parses a match line "PATH: %5d [S]\n" of path; false when it is not one.
bool parseMatchLine(std::string_view line, std::string_view path, int64_t& number,
                    std::string_view& s);
