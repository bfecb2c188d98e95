// Test stand-ins for the system's two outside peers: a command interpreter
// speaking the request framing over the fixed FIFOs, and a printer window
// reading the watchers' output.  Every wait is bounded.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "system.h"

namespace testsys {

// One framed request: the code byte, then per argument a length byte and
// its bytes.
std::string encode(uint8_t code, std::initializer_list<std::string> args = {});

class Interp {
 public:
  ~Interp() { disconnect(); }
  // Opens PIPE_FROM_INT for writing, then PIPE_TO_INT for reading, as the
  // overseer expects; false when no overseer meets us within timeout.
  bool connect(Millis timeout = 5000ms);
  void disconnect();                 // closes both ends
  void closeAnswers();               // closes only the PIPE_TO_INT end
  bool send(const std::string& bytes);
  // The next answer, without its NUL; nullopt on timeout or end of file.
  std::optional<std::string> answer(Millis timeout = 5000ms);
  // Sends one request of code 0..4 and waits for its answer.
  std::optional<std::string> ask(uint8_t code, std::initializer_list<std::string> args,
                                 Millis timeout = 10000ms);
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

// Counts the non-overlapping occurrences of needle in hay.
size_t count(const std::string& hay, const std::string& needle);

}  // namespace testsys
