// The benchmark's side of the system: the overseer it starts, and the two
// outside peers it stands in for, a command interpreter and a printer
// window, over the real FIFOs.  They are the tests' peers
// (testkit/), under the names the sections use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "fifo_peers.h"
#include "match_line.h"
#include "overseer_peer.h"
#include "protocol.h"  // the request codes

using testsys::Interp;
using testsys::LineReader;
using testsys::parseMatchLine;
// PIPE_PRINTER open for the whole run, read line by line.
using Printer = testsys::LinePrinter;

// The overseer, started by start() with binDir as its working directory
// (it runs ./daemon from there), its standard error appended to errPath.
class Overseer {
 public:
  bool start(const std::string& binDir, const std::string& errPath) {
    testsys::OverseerStart how = testsys::OverseerStart::in(binDir);
    how.argv = {binDir + "/overseer"};
    how.errPath = errPath;
    peer_.emplace(how);
    return peer_->pid() > 0;
  }
  pid_t pid() const { return peer_ ? peer_->pid() : -1; }
  // Kills its group and reaps the leader.
  void stop() { peer_.reset(); }

 private:
  std::optional<testsys::Overseer> peer_;
};
