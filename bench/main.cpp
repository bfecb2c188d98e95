// bench: the system against `tail -n0 -F FILE | grep -F --line-buffered`,
// side by side, on the same workload, in one run.
//
//   build/bench [--quick] [--sections LIST] [--lines N] [--k LIST]
//               [--repeat R] [--scale LIST] [--seconds S] [--report-mb M]
//               [--big-mb M] [--many FILES] [--disks LIST]
//
// Sections (LIST is comma-separated; default all): throughput (with the
// peers swatchdog and sec at K = 1 and 10), disk (the throughput on ext4,
// xfs and btrfs images on loop devices), refs, latency, idle,
// scale, report, bigfile (add-file of a big file against wc -l), many
// (FILES watched, a tenth written to), glob (add-glob of 1,000 of 10,000
// files), printer (lines through the real printer window, with and without
// --exec: a tenth of --lines), patterns (K regular expressions against
// tail | grep -E: a quarter of --lines).
// --quick: 200000 lines, one run each, 3-second latency, idle and many
// times, files up to 100, a 20 MB report, a 200 MB big file.
// --seconds sets the latency and idle times.
//
// The benchmark starts its own overseer (from the directory of this
// program, where the overseer and the daemon are built), acts as command
// interpreter and as printer window on the real FIFOs, and appends to files
// of its own.  It runs in a private /tmp: it re-executes itself in a new
// mount namespace with a fresh tmpfs on /tmp, so that it never meets a
// system that someone runs; where no namespace can be had, it runs in the
// real /tmp, and refuses to while an overseer serves there.
//
// Exit status: 0 when every run passed its checks (whatever the goals
// say), 1 when a run failed, 2 on a usage error or a refusal to run.
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "private_tmp.h"
#include "sections.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: bench [--quick] [--sections "
               "throughput,disk,refs,latency,idle,scale,report,bigfile,many,\n"
               "             glob,printer,patterns]\n"
               "             [--lines N] [--k 1,10,100,1000] [--repeat R] [--scale 1,...,10000]\n"
               "             [--seconds S] [--report-mb M] [--big-mb M] [--many FILES]\n"
               "             [--disks ext4,xfs,btrfs]\n");
}

bool parseList(const char* text, std::vector<size_t>& out) {
  out.clear();
  for (const char* p = text; *p != '\0';) {
    char* end;
    unsigned long v = std::strtoul(p, &end, 10);
    if (end == p || v == 0) return false;
    out.push_back(v);
    p = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') return false;
  }
  return !out.empty();
}

bool parseNumber(const char* text, size_t& out) {
  char* end;
  unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || v == 0) return false;
  out = v;
  return true;
}

std::string dirOfSelf() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  char* slash = std::strrchr(buf, '/');
  if (slash != nullptr) *slash = '\0';
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::vector<std::string> sections = {"throughput", "disk",  "refs",    "latency",
                                       "idle",       "scale", "report",  "bigfile",
                                       "many",       "glob",  "printer", "patterns"};
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    }
  }
  if (quick) {
    opt.lines = 200000;
    opt.repeat = 1;
    opt.latencySeconds = opt.idleSeconds = 3;
    opt.scale = {1, 10, 100};
    opt.reportMb = 20;
    opt.bigMb = 200;
    opt.manySeconds = 3;
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    size_t n;
    bool ok = true;
    if (a == "--quick") {
    } else if (a == "--sections") {
      sections.clear();
      std::string list = value();
      for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        std::string s = list.substr(at, comma - at);
        if (s != "throughput" && s != "latency" && s != "idle" && s != "scale" && s != "report" &&
            s != "refs" && s != "disk" && s != "bigfile" && s != "many" && s != "glob" &&
            s != "printer" && s != "patterns")
          ok = false;
        sections.push_back(s);
        at = comma + 1;
      }
    } else if (a == "--lines") {
      ok = parseNumber(value(), opt.lines);
    } else if (a == "--k") {
      ok = parseList(value(), opt.ks);
    } else if (a == "--scale") {
      ok = parseList(value(), opt.scale);
    } else if (a == "--repeat") {
      ok = parseNumber(value(), n);
      opt.repeat = static_cast<int>(n);
    } else if (a == "--seconds") {
      ok = parseNumber(value(), n);
      opt.latencySeconds = opt.idleSeconds = static_cast<int>(n);
    } else if (a == "--report-mb") {
      ok = parseNumber(value(), opt.reportMb);
    } else if (a == "--big-mb") {
      ok = parseNumber(value(), opt.bigMb);
    } else if (a == "--many") {
      ok = parseNumber(value(), opt.manyFiles);
    } else if (a == "--disks") {
      opt.disks = value();
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "bench: bad argument: %s%s%s\n", a.c_str(),
                   i < argc && argv[i] != a ? " " : "", i < argc && argv[i] != a ? argv[i] : "");
      usage();
      return 2;
    }
  }

  std::string note;
  if (!inPrivateTmp()) {
    std::string why;
    reexecInPrivateTmp(argv, why);  // returns only when it could not
    if (systemRunning()) {
      std::fprintf(stderr,
                   "bench: no private /tmp (%s), and an overseer serves on this /tmp: "
                   "not run\n",
                   why.c_str());
      return 2;
    }
    note = "not in a private /tmp (" + why + "): ran in the real /tmp";
    std::fprintf(stderr, "bench: %s\n", note.c_str());
  }
  // The watchers that the overseer's shutdown leaves are ours to reap.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  signal(SIGPIPE, SIG_IGN);
  opt.binDir = dirOfSelf();

  Bench b(opt);
  auto has = [&](const char* s) {
    for (const auto& x : sections)
      if (x == s) return true;
    return false;
  };
  if (has("throughput")) throughputSection(b);
  if (has("disk")) diskSection(b);
  if (has("refs")) referenceSection(b);
  if (has("latency")) latencySection(b);
  if (has("idle")) idleSection(b);
  if (has("scale")) scaleSection(b);
  if (has("report")) reportSection(b);
  if (has("bigfile")) bigFileSection(b);
  if (has("many")) manySection(b);
  if (has("glob")) globSection(b);
  if (has("printer")) printerSection(b);
  if (has("patterns")) patternsSection(b);
  goalsSection(b);

  char date[64];
  time_t now = time(nullptr);
  strftime(date, sizeof date, "%Y-%m-%d %H:%M", localtime(&now));
  utsname u;
  uname(&u);
  std::printf("# vigilog benchmark, %s, %u cores (nproc), Linux %s\n\n", date,
              std::thread::hardware_concurrency(), u.release);
  if (!note.empty()) std::printf("%s\n\n", note.c_str());
  bool failed = false;
  for (const Table& t : b.tables) {
    std::string r = t.render();
    if (r.find("FAILED") != std::string::npos) failed = true;
    std::fputs(r.c_str(), stdout);
  }
  std::fflush(stdout);
  return failed ? 1 : 0;
}
