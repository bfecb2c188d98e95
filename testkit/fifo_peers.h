// Stand-ins for the system's two outside peers, for the tests and the
// benchmark: a command interpreter speaking the request framing over the
// fixed FIFOs, and printer windows reading the watchers' output.  Every
// wait is bounded.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "system.h"

namespace testsys {

// One framed request: the code byte, then per argument a length byte and
// its bytes.
std::string encode(uint8_t code, std::initializer_list<std::string_view> args = {});

class Interp {
 public:
  ~Interp() { disconnect(); }
  // Opens PIPE_FROM_INT for writing, then PIPE_TO_INT for reading, as the
  // overseer expects; false when no overseer meets us within timeout.
  bool connect(Millis timeout = 5000ms);
  bool connect(int timeoutMs) { return connect(Millis(timeoutMs)); }
  bool connected() const { return out_ != -1; }
  void disconnect();    // closes both ends
  void closeAnswers();  // closes only the PIPE_TO_INT end
  bool send(const std::string& bytes);
  // The next answer, without its NUL; nullopt on timeout or end of file.
  std::optional<std::string> answer(Millis timeout = 5000ms);
  // Sends one request of code 0..4 and waits for its answer.
  std::optional<std::string> ask(uint8_t code, std::initializer_list<std::string_view> args,
                                 Millis timeout = 10000ms);
  std::optional<std::string> ask(uint8_t code, std::initializer_list<std::string_view> args,
                                 int timeoutMs) {
    return ask(code, args, Millis(timeoutMs));
  }
  // Sends CMD_STATUS and reads PIPE_STATUS to end of file.
  std::optional<std::string> status(Millis timeout = 5000ms);
  int requestFd() const { return out_; }

 private:
  int out_ = -1;  // PIPE_FROM_INT, write end
  int in_ = -1;   // PIPE_TO_INT, read end
  std::string pending_;
};

// A printer window on PIPE_PRINTER that keeps the FIFO open for reading
// across writers coming and going, and collects everything it reads.
class Printer {
 public:
  ~Printer() { close(); }
  bool open();
  void close();
  bool isOpen() const { return fd_ != -1; }
  // Reads until pred(text()) holds or timeout passes.
  bool waitFor(const std::function<bool(const std::string&)>& pred, Millis timeout = 5000ms);
  // Reads for the given time and returns what came (for "nothing more").
  const std::string& settle(Millis quiet = 300ms);
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  void drain();
  int fd_ = -1;
  std::string text_;
};

// Reads a descriptor line by line.
class LineReader {
 public:
  explicit LineReader(int fd = -1) : fd_(fd) {}
  void reset(int fd) {
    fd_ = fd;
    buf_.clear();
    head_ = 0;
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

// A printer window read line by line, that holds PIPE_PRINTER open for
// reading for its whole life, with a write end of its own so that it never
// shows end of file between watchers.
class LinePrinter {
 public:
  LinePrinter() = default;
  ~LinePrinter();
  LinePrinter(const LinePrinter&) = delete;
  LinePrinter& operator=(const LinePrinter&) = delete;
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

// Counts the non-overlapping occurrences of needle in hay.
size_t count(const std::string& hay, const std::string& needle);

// True once a reader holds the printer FIFO (a printer window is up), at
// fifo or, when null, at PIPE_PRINTER; false after timeout.
bool printerListening(const char* fifo = nullptr, Millis timeout = 5000ms);

}  // namespace testsys
