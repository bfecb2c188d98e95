// Benchmark (not a test): the watch loop's reading of a 100 MB append and
// the report's rescan of it, on a file in $TMPDIR (or /tmp); then the
// reading of the system benchmark's lines (1% holding one of K strings),
// with pread and through a mapping, beside the matcher alone in memory.
//
//   build/daemon_scan_bench [megabytes]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../workload.h"
#include "output_queue.h"
#include "report_block.h"
#include "walk.h"
#include "watched_file.h"

namespace {

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const char* dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string name = std::string(dir) + "/scan_bench.XXXXXX";
  // mkstemp writes the chosen name over the X's, so it needs the string's own writable buffer.
  int fd = mkstemp(name.data());
  if (fd == -1) return 1;
  // With its name gone the file lives only as long as fd, so every later return leaves nothing
  // behind in the directory.
  unlink(name.c_str());
  const std::string line =
      "2026-12-22 01:02:03 INFO some service did a thing with request id 1234567 ok\n";
  // Whole lines only, so each full write ends at a line's end.
  std::string block;
  while (block.size() < (4u << 20)) block += line;
  size_t size = 0;
  while (size < mb << 20) size += static_cast<size_t>(write(fd, block.data(), block.size()));
  // The one LASTNEEDLE is on the last line, so finding it takes a pass over everything before it.
  size += static_cast<size_t>(write(fd, "LASTNEEDLE\n", 11));

  WatchedFile counted;
  auto t0 = std::chrono::steady_clock::now();
  // Begins at the file's end and gets no modified() call, unlike the scans below, which begin at
  // 0. The clock here also covers begin().
  counted.begin(fd, static_cast<int64_t>(size));
  OutputQueue q;
  while (counted.busy()) counted.step(Matcher(), q, SIZE_MAX, "f");
  std::printf("count %zu MB: %.3f s\n", size >> 20, since(t0));

  for (int n : {1, 3, 10}) {
    std::vector<std::string> all = {"ERROR", "LASTNEEDLE", "WARN", "p4", "p5",
                                    "p6",    "p7",         "p8",   "p9", "p10"};
    // Keeps the first n: with 1 only ERROR, which the file does not hold; with 3 or 10 LASTNEEDLE
    // too, the only one that occurs.
    all.resize(static_cast<size_t>(n));
    Matcher m(all);
    WatchedFile w;
    w.begin(fd, 0);
    // Presents the whole file as a single append from offset 0.
    w.modified(static_cast<int64_t>(size));
    OutputQueue out;
    t0 = std::chrono::steady_clock::now();
    while (w.busy()) {
      w.step(m, out, 1 << 20, "/tmp/w.log");
      out.consume(out.size());
    }
    std::printf("scan %zu MB, %d strings: %.3f s\n", size >> 20, n, since(t0));
  }

  sOccurrence start{0, 0, 0, 0};
  ReportBlock rb("LASTNEEDLE", "/tmp/w.log", &start);
  std::vector<char> buf(kReadBlock);
  t0 = std::chrono::steady_clock::now();
  for (int64_t pos = 0; pos < static_cast<int64_t>(size);) {
    ssize_t got = pread(fd, buf.data(), buf.size(), pos);
    if (got <= 0) break;
    pos += got;
    // Each block is scanned until scan() returns true, before the next pread overwrites buf.
    rb.feed(buf.data(), static_cast<size_t>(got));
    while (!rb.scan(q, 1 << 20)) q.consume(q.size());
  }
  std::printf("report rescan %zu MB: %.3f s\n", size >> 20, since(t0));

  std::printf(
      "\n| K | matcher alone GB/s | read with pread GB/s | read through a mapping GB/s |\n"
      "|---|---|---|---|\n");
  for (size_t k : {1, 10, 100, 1000}) {
    // For 100 megabytes the first argument is 104857600 / 100 = 1048576.
    Workload wl = makeWorkload((mb << 20) / 100, k, 0.01, 1);
    const std::string& text = wl.data;
    // Emptied first, so that no tail of a longer earlier content stays behind the new text. A
    // short write also ends the run with status 1.
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
      return 1;
    Matcher m(wl.strings);
    // Decimal gigabytes, while the megabytes above are units of 2^20 bytes.
    double gb = static_cast<double>(text.size()) / 1e9;
    t0 = std::chrono::steady_clock::now();
    walk(m, text);
    double alone = gb / since(t0);
    double read[2];
    // Pass 0 reads with pread, pass 1 through a mapping; read[] fills the last two columns in that
    // order.
    for (int mapped = 0; mapped < 2; ++mapped) {
      WatchedFile w;
      w.mapReads(mapped == 1);
      w.begin(fd, 0);
      w.modified(static_cast<int64_t>(text.size()));
      OutputQueue out;
      t0 = std::chrono::steady_clock::now();
      while (w.busy()) {
        w.step(m, out, 1 << 20, "/tmp/w.log");
        out.consume(out.size());
      }
      read[mapped] = gb / since(t0);
    }
    std::printf("| %zu | %.2f | %.2f | %.2f |\n", k, alone, read[0], read[1]);
  }
  close(fd);
}
