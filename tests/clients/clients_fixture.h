// What the system tests of the clients share: the real interp run to its
// end, the real printer read from a pipe, and the fixture of a printer
// window and an overseer as a user starts them; each test in a private
// /tmp.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fifo_peers.h"
#include "fixed_path.h"
#include "match_line.h"
#include "paths.h"
#include "system.h"

namespace clients_sys {

using namespace testsys;

const std::string LOG = "/tmp/app.log";

inline std::string bin(const char* name) { return binDir() + "/" + name; }

// An answer as a terminal shows it: without its line feed.
inline std::string shown(const std::string& answer) { return answer.substr(0, answer.size() - 1); }

// How a program run to its end went.
struct sRun {
  bool ended = false;  // it ended within the bound
  int status = -1;     // its exit status (128 + signal when killed)
  std::string out, err;
};

inline int exitStatus(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// Runs argv with input on its standard input, to its end (bounded).
inline sRun runToEnd(const std::vector<std::string>& argv, const std::string& input = "",
                     Millis timeout = 20000ms) {
  sPipe in, out, err;
  Session s(argv, binDir(), Stdio{in.r, out.w, err.w});
  in.closeRead();
  out.closeWrite();
  err.closeWrite();
  if (!input.empty()) (void)!write(in.w, input.data(), input.size());
  in.closeWrite();
  sRun r;
  auto never = [](const std::string&) { return false; };
  readUntil(out.r, r.out, never, timeout);
  readUntil(err.r, r.err, never, 2000ms);
  int st;
  r.ended = s.wait(&st, timeout);
  if (r.ended) r.status = exitStatus(st);
  return r;
}

inline sRun interp(const std::vector<std::string>& args, Millis timeout = 20000ms) {
  std::vector<std::string> argv{bin("interp"), "--timeout", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runToEnd(argv, "", timeout);
}

// argv run with the instance directory dir (VIGILOG_DIR); as it is for "".
inline std::vector<std::string> inInstance(const std::string& dir, std::vector<std::string> argv) {
  if (dir.empty()) return argv;
  argv.insert(argv.begin(), {"/usr/bin/env", "VIGILOG_DIR=" + dir});
  return argv;
}

// The real printer, its output collected from a pipe.
struct sPrinterWindow {
  sPipe out;
  Session s;
  std::string text;
  explicit sPrinterWindow(const std::vector<std::string>& options = {}, const std::string& dir = "")
      : s(inInstance(dir, argv(options)), binDir(), Stdio{-1, out.w, out.w}) {
    out.closeWrite();
  }
  static std::vector<std::string> argv(const std::vector<std::string>& options) {
    std::vector<std::string> a = {bin("printer")};
    a.insert(a.end(), options.begin(), options.end());
    return a;
  }
  bool waitFor(const std::function<bool(const std::string&)>& pred, Millis t = 10000ms) {
    return readUntil(out.r, text, pred, t);
  }
  bool shows(const std::string& needle, size_t times = 1, Millis t = 10000ms) {
    return waitFor([&](const std::string& d) { return count(d, needle) >= times; }, t);
  }
  // Reads for a while, to see that nothing more comes.
  void settle(Millis t = 300ms) {
    waitFor([](const std::string&) { return false; }, t);
  }
};

// A printer window and an overseer, as a user starts them.
class Clients : public ::testing::Test {
 protected:
  void SetUp() override {
    unlink(FILE_PRINTER);  // when the tests share one /tmp (run by hand)
    printer = std::make_unique<sPrinterWindow>();
    ASSERT_TRUE(printerListening());
    overseer = Session({bin("overseer")});
    // interp sends nothing before an overseer holds its lock (a user's
    // script that starts one would say --wait).
    ASSERT_TRUE(waitFor([] { return fixedLockHeld(OVERSEER_LOCK) == 1; }, 5000ms));
    writeFile(LOG, "uma\nduas\n");
    lines = 2;
  }

  // The watcher begins to read its file shortly after it starts: append
  // lines holding s until one is reported; they are numbered all the same.
  void appendUntilWatched(const std::string& s) {
    for (int k = 0; k < 40; ++k) {
      appendFile(LOG, "sonda " + std::to_string(k) + " " + s + "\n");
      ++lines;
      if (printer->shows(matchLine(LOG, lines, s), 1, 250ms)) return;
    }
    FAIL() << "the watcher reported none of the lines appended";
  }

  // The process id of the first watcher of a status listing.
  static pid_t watcherPidFrom(const std::string& listing) {
    size_t at = listing.find("PID: ");
    if (at == std::string::npos) return -1;
    return static_cast<pid_t>(std::atoi(listing.c_str() + at + 5));
  }

  // Where a watcher's output slot (its descriptor 0) points.
  static std::string outputOf(pid_t pid) {
    char link[PATH_MAX] = {};
    std::string fd0 = "/proc/" + std::to_string(pid) + "/fd/0";
    ssize_t n = readlink(fd0.c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : "";
  }

  std::unique_ptr<sPrinterWindow> printer;
  Session overseer;
  int lines = 0;  // lines of LOG
};

}  // namespace clients_sys
