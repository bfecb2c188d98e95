// The system's group signals reach the system alone, and its watchers end
// with their overseer.  Ground truth: which processes are alive, what a
// script that ran the programs went on to print, and which match lines a
// printer window got.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <regex>

#include "fault_support.h"
#include "paths.h"

namespace fault {
namespace {

// Runs script with sh in the build directory (a session of its own, as
// from a terminal; sh runs its & jobs in its own process group), and
// returns its standard output once it has ended; its wait status in *st.
std::string runScript(const std::string& script, int* st, Millis timeout = 60000ms) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) == -1) return "";
  Session sh({"/bin/sh", "-c", script}, binDir(), Stdio{-1, out[1], -1});
  close(out[1]);
  std::string text;
  readUntil(
      out[0], text, [](const std::string&) { return false; }, timeout);
  close(out[0]);
  *st = -1;
  if (!sh.wait(st, 5000ms)) *st = -1;
  return text;
}

// A script that starts the overseer with & (in the script's own process
// group) and shuts it down later goes on: shutdown ends the overseer and
// its watchers, never the script.
TEST(ProcessGroup, ShutdownEndsTheSystemNotTheScriptThatStartedIt) {
  writeFile("/tmp/a.log", "");
  int st;
  std::string out = runScript(
      "./overseer >/dev/null 2>&1 &\n"
      "echo \"overseer $!\"\n"
      "./interp --wait=10 --timeout 20 add-file /tmp/a.log\n"
      "./interp --timeout 20 status\n"
      "./interp --timeout 20 shutdown\n"
      "echo \"survived $?\"\n",
      &st);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("overseer ([0-9]+)\n"))) << out;
  pid_t ov = std::stoi(m[1]);
  ASSERT_TRUE(std::regex_search(out, m, std::regex("PID: ([0-9]+)\nFILEPATH: /tmp/a.log\n")))
      << out;
  pid_t watcher = std::stoi(m[1]);
  EXPECT_NE(out.find(FILE_ADDED), std::string::npos) << out;
  EXPECT_NE(out.find("survived 0\n"), std::string::npos) << out;
  EXPECT_TRUE(gone(ov));
  EXPECT_TRUE(gone(watcher));
}

// main ends with a SIGKILL to its process group: that group is its own,
// so the script that ran it goes on (and sees main's end by SIGKILL).
TEST(ProcessGroup, MainEndsItselfAndItsChildrenNotTheScriptThatRanIt) {
  int st;
  std::string out = runScript(
      "./pipe_sem_reader >/dev/null 2>&1 &\n"
      "reader=$!\n"
      "./main >/dev/null 2>&1\n"
      "echo \"survived $?\"\n"
      "kill $reader\n",
      &st);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << out;
  EXPECT_EQ(out, "survived 137\n");
}

// However the overseer ends, its watchers end with it.  A new overseer
// then watches the files alone: each line is matched once.
TEST(WatchersEndWithTheirOverseer, WhateverItsEnd) {
  struct Case {
    const char* how;
    bool kill9;  // else it ends with status 1: PIPE_STRING holds a regular file
  } cases[] = {{"SIGKILL", true}, {"exit status 1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string a = "/tmp/a.log", b = "/tmp/b.log";
    writeFile(a, "");
    writeFile(b, "");
    Printer printer;
    ASSERT_TRUE(printer.open());
    std::map<std::string, pid_t> watchers;
    {
      Overseer ov;
      Interp in;
      ASSERT_TRUE(in.connect());
      ASSERT_TRUE(addFile(in, a));
      ASSERT_TRUE(addFile(in, b));
      watchers = watcherPids(in.status().value_or(""));
      ASSERT_EQ(watchers.size(), 2u);
      for (const auto& w : watchers) ASSERT_TRUE(waitWatching(w.second)) << w.first;
      if (c.kill9) {
        ASSERT_EQ(kill(ov.pid(), SIGKILL), 0);
      } else {
        unlink(PIPE_STRING);
        writeFile(PIPE_STRING, "");
        ASSERT_TRUE(in.send(encode(ADD_STRING, {a, "x"})));
      }
      int st = ov.exitStatus();
      EXPECT_EQ(c.kill9 ? WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL
                        : WIFEXITED(st) && WEXITSTATUS(st) == 1,
                true)
          << st;
      for (const auto& w : watchers) EXPECT_TRUE(gone(w.second)) << w.first;
    }
    unlink(PIPE_STRING);
    Overseer again;
    Interp in;
    ASSERT_TRUE(in.connect());
    ASSERT_TRUE(addFile(in, a));
    ASSERT_TRUE(addString(in, a, "x"));
    appendFile(a, "x\n");
    ASSERT_TRUE(printer.waitFor([&](const std::string& t) { return !t.empty(); }));
    ASSERT_TRUE(sync(in, a));
    EXPECT_EQ(printer.settle(100ms), matchLine(a, 1, "x"));
  }
}

// A report child ends with its watcher, however the watcher ends: its file
// removed, or the overseer killed (the watcher ending with it), while the
// child waits for a printer window, or waits in a write to a window that
// reads nothing.  No report child is left in the system's session, and a
// printer window opened afterwards gets no block from it.
TEST(ReportChildrenEndWithTheirWatcher, HoweverTheWatcherEnds) {
  struct Case {
    const char* how;
    bool kill9;       // else remove-file
    bool windowOpen;  // a window that reads nothing (else none at all)
  } cases[] = {{"remove-file, waiting for a window", false, false},
               {"kill -9 of the overseer, waiting for a window", true, false},
               {"kill -9 of the overseer, waiting in a write", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string a = "/tmp/a.log";
    writeFile(a, "");
    // The window that reads nothing: a descriptor of ours on the FIFO.
    int window = -1;
    if (c.windowOpen) {
      ASSERT_TRUE(mkfifo(PIPE_PRINTER, 0600) == 0 || errno == EEXIST);
      window = open(PIPE_PRINTER, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_NE(window, -1);
    }
    Overseer ov;
    Interp in;
    ASSERT_TRUE(in.connect());
    ASSERT_TRUE(addFile(in, a));
    pid_t w = watcherPids(in.status().value_or(""))[a];
    ASSERT_TRUE(waitWatching(w));
    // Waiting in a write: a block far longer than the printer FIFO holds.
    const int kLines = c.windowOpen ? 4000 : 1;
    std::string lines;
    for (int i = 0; i < kLines; ++i) lines += "r " + std::string(60, '.') + "\n";
    appendFile(a, lines);
    ASSERT_TRUE(sync(in, a));
    ASSERT_EQ(in.ask(RECENT_REPORT, {a, "r"}), REPORTED);
    std::vector<pid_t> children;
    ASSERT_TRUE(waitFor([&] { return !(children = childrenOf(w)).empty(); }, 5000ms));
    // Waiting in a write: the FIFO as full as whole lines make it.
    int held = 0;
    if (c.windowOpen) {
      ASSERT_TRUE(waitFor(
          [&] { return ioctl(window, FIONREAD, &held) == 0 && held >= 65536 - 4096; }, 5000ms))
          << held;
    }
    if (c.kill9) {
      ASSERT_EQ(kill(ov.pid(), SIGKILL), 0);
    } else {
      ASSERT_EQ(in.ask(REMOVE_FILE, {a}), FILE_REMOVED);
    }
    EXPECT_TRUE(gone(w));
    EXPECT_TRUE(gone(children[0]));
    EXPECT_TRUE(waitFor(
        [&] {
          for (const auto& p : processesOfSession(ov.pid()))
            if (p.pid != ov.pid() && p.state != 'Z') return false;
          return true;
        },
        5000ms));
    if (c.windowOpen) {
      // What the FIFO held when the child ended: the head of its block.
      std::string got;
      readUntil(
          window, got, [](const std::string&) { return false; }, 300ms);
      close(window);
      EXPECT_EQ(count(got, reportHeader("r", a)), 1u);
      EXPECT_LT(count(linesOf(got, a), "\n"), static_cast<size_t>(kLines));
    }
    // Longer than the longest pause between a waiting child's looks.
    Printer next;
    ASSERT_TRUE(next.open());
    EXPECT_EQ(count(next.settle(500ms), reportHeader("r", a)), 0u) << next.text();
  }
}

}  // namespace
}  // namespace fault
