// A watched file in the private /tmp, its real daemon with the test as
// overseer, and a printer window.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fifo_peers.h"
#include "paths.h"
#include "system.h"
#include "watcher_peer.h"

namespace testsys {

class DaemonTest : public ::testing::Test {
 protected:
  const std::string file = "/tmp/w.log";

  // Each test in a process of its own has a fresh /tmp; tests run one
  // after another in one process start afresh too.
  void SetUp() override {
    for (const char* p : {PIPE_PRINTER, FILE_PRINTER, PIPE_STRING}) unlink(p);
    unlink(file.c_str());
  }

  // Writes the file, opens the printer window (unless told not to) and
  // starts the watcher.
  void start(const std::string& content, bool withPrinter = true) {
    writeFile(file, content);
    if (withPrinter) {
      ASSERT_TRUE(printer.open());
    }
    w = std::make_unique<Watcher>(std::initializer_list<std::string>{file});
    ASSERT_GT(w->pid(), 0);
    if (withPrinter) {
      ASSERT_TRUE(w->waitOutput(PIPE_PRINTER));
    }
  }

  std::string ml(long long n, const std::string& s) const { return matchLine(file, n, s); }

  // Waits until the printer has shown as much as want, lets the watcher
  // serve everything made before, and checks the text is exactly want.
  void expectPrinted(const std::string& want, Millis timeout = 10000ms) {
    printer.waitFor([&](const std::string& t) { return t.size() >= want.size(); }, timeout);
    ASSERT_TRUE(w->sync());
    ASSERT_TRUE(w->sync());
    printer.settle(50ms);
    EXPECT_EQ(printer.text(), want);
  }

  Printer printer;
  std::unique_ptr<Watcher> w;
};

}  // namespace testsys
