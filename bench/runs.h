// One run of a workload through the system or through tail | grep: the
// writer appends the data, and every expected line must arrive once and
// nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helpers.h"
#include "peers.h"
#include "workload.h"

namespace bench {

struct Run {
  bool ok = false;
  std::string why;
  double seconds = 0;       // first write to the arrival of the last expected line
  double cpuSeconds = 0;    // of the watching processes, over the same time
  double writeSeconds = 0;  // the writer's own time, from its first write to its last
  size_t got = 0;           // expected lines received
};

// Checks the lines of one run as they come: each expected once, nothing else.
class Tally {
 public:
  explicit Tally(const Workload& w) : w_(w), seen_(w.lines(), 0) {}
  // Takes the data line idx reported for string s; false (with why) when
  // it was not to be reported or came before.
  bool take(int64_t idx, std::string_view s) {
    if (idx < 0 || static_cast<size_t>(idx) >= w_.lines())
      return fail("a line number beyond the data");
    int32_t m = w_.match[static_cast<size_t>(idx)];
    if (m < 0 || w_.strings[static_cast<size_t>(m)] != s)
      return fail("a line reported that does not match");
    if (seen_[static_cast<size_t>(idx)]++) return fail("a line reported twice");
    ++got_;
    return true;
  }
  bool fail(const char* why) {
    if (why_.empty()) why_ = why;
    return false;
  }
  bool complete() const { return got_ == w_.matching; }
  size_t got() const { return got_; }
  const std::string& why() const { return why_; }

 private:
  const Workload& w_;
  std::vector<uint8_t> seen_;
  size_t got_ = 0;
  std::string why_;
};

inline int64_t runDeadline(const Workload& w) {
  return nowNs() + 60 * kSec + static_cast<int64_t>(w.lines()) * 50000;  // 20000 lines/s at worst
}

// Reads until the tally is complete, then a moment more for stray lines.
template <typename Parse>
void collect(LineReader& r, Tally& t, const Workload& w, Run& run, int64_t& last, Parse parse) {
  bool done = r.until(runDeadline(w), [&](std::string_view l) {
    if (!parse(l)) return true;
    return t.complete();
  });
  last = r.lastReadNs();
  if (done && t.why().empty()) {
    r.until(nowNs() + 100 * kMs, [&](std::string_view) {
      t.fail("a line beyond the expected ones");
      return true;
    });
  }
  run.got = t.got();
  if (!t.why().empty())
    run.why = t.why();
  else if (!t.complete())
    run.why = "timed out with " + std::to_string(t.got()) + " of " + std::to_string(w.matching);
  else
    run.ok = true;
}

// Appends data in writes of mode m to path, which the system watches with
// `probes` probe lines before it, and takes the file's match lines from the
// printer window until every line that `expected` names has come once.
// last: when the last of them was read.
Run appendWatched(Bench& b, const std::string& path, const std::string& data, Mode m,
                  const Workload& expected, int64_t probes, Writer& writer, int64_t& last);

// The data written in writes of mode m to a new file at path, watched by
// the system (for w's strings) or by tail | grep.
Run runOurs(Bench& b, const Workload& w, Mode m, const std::string& path);
Run runPipe(const Workload& w, Mode m, const std::string& path);
// The floor of reading close behind the writer at all: a process that
// only reads the file behind it, at the watcher's pace (a measure every
// millisecond, then blocks of the watcher's size up to the size found),
// and neither searches nor writes.  Its seconds: the first write to its
// read of the last byte.
Run runBare(const Workload& w, Mode m, const std::string& path);

// The Perl log watchers of Debian, run as programs on the same workload:
// swatchdog (package swatch; its own tail -n0 -F, an echo of each line
// that matches) and sec (its own following of the file, a write of each
// line that matches to standard output).  One rule: the alternation of
// the watched strings (letters and digits, so literal as a regular
// expression).
enum class PeerProgram { Swatchdog, Sec };
const char* peerName(PeerProgram p);
// Whether the peer is installed (tools/setup-deps bench installs both).
bool peerInstalled(PeerProgram p);
// The data written in writes of mode m to a new file at path, followed by
// the peer; its configuration goes beside the file.  Every expected line
// must arrive once and nothing else.
Run runPeerProgram(PeerProgram p, const Workload& w, Mode m, const std::string& path);

struct Summary {
  bool ok = true;
  std::string why;
  double seconds = -1, cpu = -1;
};

// The medians of runs that all passed; else the first failure's reason.
Summary summarize(const std::vector<Run>& runs);

}  // namespace bench
