// The benchmark's sections.  Each runs the same workload through the
// system and through the tail | grep pipeline, and adds its tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "peers.h"
#include "table.h"

struct Options {
  size_t lines = 2000000;                       // throughput: lines per run
  double share = 0.01;                          // throughput: share of matching lines
  std::vector<size_t> ks = {1, 10, 100, 1000};  // throughput: watched strings
  int repeat = 3;                               // throughput: runs of each, the median counts
  int latencySeconds = 10;                      // latency: duration
  int latencyRate = 200;                        // latency: lines per second
  int idleSeconds = 10;                         // idle: duration
  std::vector<size_t> scale = {1, 10, 100, 1000, 10000};  // scale: watched files
  size_t reportMb = 100;                 // report: megabytes appended before the request
  size_t bigMb = 1024;                   // bigfile: size of the file added
  size_t manyFiles = 1000;               // many: watched files (a tenth of them written to)
  int manySeconds = 10;                  // many: duration of the steady writing
  std::string disks = "ext4,xfs,btrfs";  // disk: the filesystems, in order
  uint64_t seed = 1;
  std::string binDir;  // where overseer and daemon are
};

// The throughput on one disk filesystem, MB/s per k.
struct DiskFigures {
  std::string name;  // ext4, xfs, btrfs
  std::vector<size_t> ks;
  std::vector<double> ours, pipe, writer, bare;  // 64 KiB writes
  std::vector<double> oursLine, writerLines;     // one write per line
};

// What the goals are checked against, filled in by the sections that
// measure them (negative: not measured).
struct Figures {
  std::vector<size_t> ks;
  std::vector<double> oursBlock, pipeBlock, oursLine;  // MB/s per k (64 KiB writes; one per line)
  std::vector<double> writerBlock, writerLines;  // the writer alone in the same run, MB/s per k
  std::vector<double> bareBlock;                 // the bare reader behind the writer, MB/s per k
  std::vector<double> grepFile;                  // grep -F -c -f on the finished file, MB/s per k
  double writerLine = -1;                        // writer alone, one write per line, MB/s
  double latP50 = -1, latP99 = -1;               // µs
  bool idleChecked = false;
  int64_t idleCpuNs = 0, idleWakeups = 0;  // the system's processes, in all
  double pssAt100 = -1;                    // kB per watched file with 100 files
  size_t rttFiles = 0;                     // files watched when the round trip was measured
  double rttP50 = -1;                      // µs, the slower of the two request kinds
  double reportSeconds = -1;               // report child: the request to the end of its block
  double reportMb = 0;
  // The same throughput on each disk filesystem measured.
  std::vector<DiskFigures> disks;
  double latCatP50 = -1, latCatP99 = -1;    // the harness floor: a pipe through cat, µs
  double latPipeP50 = -1, latPipeP99 = -1;  // tail | grep in the same run, µs
  double latTailP50 = -1, latTailP99 = -1;  // tail -n0 -F alone, the inotify floor, µs
  double bigReadySeconds = -1, bigWcSeconds = -1, bigMb = 0;  // add-file of a big file; wc -l
  size_t manyFiles = 0, manyActive = 0;
  double manyOursNsPerLine = -1, manyPipesNsPerLine = -1, manyOneNsPerLine = -1;
  double manyOursPssPerFile = -1;
};

// The system under test and the peers that drive it.
class Bench {
 public:
  explicit Bench(Options o) : opt(std::move(o)) {}
  ~Bench();
  // Starts the overseer and connects as interpreter and printer (once).
  bool system(std::string& why);

  Options opt;
  Figures fig;
  Overseer overseer;
  Interp interp;
  Printer printer;
  std::string dir = "/tmp/vigilog-bench";  // the watched files
  std::vector<Table> tables;
  std::string where = "tmpfs";  // the filesystem of dir, for the titles
  bool grepFile = true;         // throughput: also grep -F -c -f on the finished file

 private:
  bool started_ = false;
};

void throughputSection(Bench& b);
void latencySection(Bench& b);
void idleSection(Bench& b);
void scaleSection(Bench& b);
void reportSection(Bench& b);
// The physical references: the writer alone, cat, grep on finished files.
void referenceSection(Bench& b);
// The throughput again on ext4, xfs and btrfs images on loop devices.
void diskSection(Bench& b);
// add-file of a big existing file against wc -l on it.
void bigFileSection(Bench& b);
// Many watched files, a tenth of them written to at a steady pace.
void manySection(Bench& b);
// add-glob of a pattern matching 1,000 of 10,000 files: ready, new files
// first lines, memory.
void globSection(Bench& b);
// Lines through the real printer window, with and without --exec.
void printerSection(Bench& b);
// K regular expressions on one file, against tail | grep -E.
void patternsSection(Bench& b);
// The goals against the figures measured.
void goalsSection(Bench& b);
