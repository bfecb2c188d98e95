// The overseer's system tests share this: the real overseer, driven over
// the real FIFOs (in a private /tmp) by an interpreter stand-in, with the
// real watcher as its ./daemon.  What a hand-over or a switch did to a
// watcher shows in the watcher's match lines (on a printer window stand-in
// or in the fallback file), in the status listing, and in what /proc shows
// of the processes.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "answers.h"
#include "fifo_peers.h"
#include "match_line.h"
#include "overseer_peer.h"
#include "paths.h"
#include "process_view.h"
#include "request_codes.h"
#include "system.h"

namespace overseer_sys {

using namespace answers;
using namespace testsys;
using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// The overseer's working directory.
inline const std::string WD = "/tmp/wd";

using namespace codes;  // the request codes

// An entry's strings in a status listing when none are watched.
inline const std::string NO_STRINGS = LISTING_NO_STRINGS + "\n";

// One entry of a status listing.
std::string entry(pid_t pid, const std::string& path, const std::string& strings);

// Where the test reaches a path that the overseer, in WD, was given.
std::string inWd(const std::string& path);
long lineCount(const std::string& path);
std::string linkOf(const std::string& path);
bool gone(pid_t pid);
bool running(pid_t pid);
void mkdirs(const std::string& d);

// The newest watcher of path that the overseer ov started and that still
// runs (waiting for one); -1 if none.
pid_t watcherPid(pid_t ov, const std::string& path);
// Waits until the watcher's output slot (its descriptor 0) is open on dest.
bool outputAt(pid_t pid, const std::string& dest);
// Whether one of the five hand-over and switch signals waits in pid.
bool signalsWaiting(pid_t pid);
// Stops pid: signals sent to it then stay pending, in view.
bool stop(pid_t pid);
// Waits, once no more signals come, until a watcher has taken every one
// and is back in its loop with no hand-over under way.
bool idle(pid_t pid);

// How to start an overseer in dir: its ./daemon a link to the real watcher
// (unless linkDaemon is false), exe the overseer's executable, run without
// the capabilities that let root read any file when dropCaps.
OverseerStart startIn(const std::string& dir = WD, bool linkDaemon = true,
                      const std::string& exe = binDir() + "/overseer", bool dropCaps = false);

// A printer window, then a fresh overseer in WD and an interpreter
// connected to it.
class OverseerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  pid_t watcherOf(const std::string& path) { return watcherPid(ov_->pid(), path); }
  // Adds path and gives its watcher's pid.
  pid_t watch(const std::string& path);

  // Appends lines holding s to path until the match line of one shows at
  // dest: the printer window (PIPE_PRINTER) or the fallback file
  // (FILE_PRINTER).  A watcher scans only what is appended once it has
  // begun to watch, a little after it starts, and after a switch its
  // lines go the new way.
  bool appendUntilShown(const std::string& path, const std::string& s,
                        const std::string& dest = PIPE_PRINTER);

  // Two hand-overs to the watcher of path that change nothing: once the
  // second is answered, the watcher has scanned what was appended before
  // the first and written its match lines out.
  void sync(const std::string& path);

  // Appends line to path, whose watcher scans it, and gives the strings of
  // the match lines it wrote for that line to the printer window, in order.
  Strings matchesFor(const std::string& path, const std::string& line);

  Printer printer;
  std::unique_ptr<Overseer> ov_;
  Interp in;
};

}  // namespace overseer_sys
