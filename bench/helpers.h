// What the sections share: the system's answers, the writer, files,
// statistics, and the requests that watch and probe a file.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "sections.h"
#include "workload.h"

namespace bench {

constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000000000;
constexpr size_t kBlockWrite = 64 * 1024;

void progress(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
bool createEmpty(const std::string& path);
bool writeAll(int fd, const char* p, size_t n);
bool appendText(const std::string& path, std::string_view text);
double median(std::vector<double> v);
double percentile(std::vector<double> v, double p);
int64_t groupCpuNs(pid_t pgid);
// Sends a request and checks its answer against want (answers.h of the test kit).
bool expect(Bench& b, uint8_t code, std::initializer_list<std::string_view> args,
            const std::string& want, std::string& why);
bool watchFile(Bench& b, const std::string& path, const std::vector<std::string>& strings,
               std::string& why);
void unwatchFile(Bench& b, const std::string& path);
bool probeOurs(Bench& b, const std::string& path, const std::string& s, int64_t& probes,
               std::string& why);
// probeOurs for many files at once, within timeoutNs; probes: path: the
// last probe line appended to it.
bool probeAllOurs(Bench& b, const std::vector<std::string>& files, const std::string& s,
                  int64_t timeoutNs, std::map<std::string, int64_t>& probes);
bool probePipe(LineReader& r, const std::string& path, const std::string& s, std::string& why);

// The bytes every file of a throughput run holds before its first timed
// write, whoever follows it: the probe lines and lead lines for ours and
// the peers, lead lines alone for the writer alone and the bare reader.
// The kernel's writes cost by where they fall: 64 KiB appended at an
// offset that is not a multiple of 64 KiB take ext4, xfs and btrfs up to
// three times as long as the same writes from the start of a file, so the
// runs compared start at the same offset (one that is not a multiple of
// a page, as a log's size is not).
constexpr int64_t kLeadBytes = 10000;
constexpr int64_t kLeadRound = int64_t{2} << 20;  // the largest folio of the page cache
// Appends lines without an upper-case letter (so holding no watched
// string) to path until it holds kLeadBytes, or kLeadBytes past a
// multiple of kLeadRound when it held more; lines: the lines appended.
// Its size after, or -1.
int64_t padToLead(const std::string& path, int64_t& lines);

enum class Mode { Block, Line };  // 64 KiB writes; one write per line
inline const char* modeName(Mode m) { return m == Mode::Block ? "64 KiB" : "1 line"; }

// The writer: data appended as fast as it goes, in writes of the mode.
struct Writer {
  std::atomic<int64_t> start{0};
  int64_t end = 0;
  bool ok = false;

  void run(const std::string& path, const std::string& data, Mode m) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd == -1) return;
    size_t step = m == Mode::Block ? kBlockWrite : kLineBytes;
    ok = true;
    start = nowNs();
    for (size_t off = 0; off < data.size() && ok; off += step)
      ok = writeAll(fd, data.data() + off, std::min(step, data.size() - off));
    end = nowNs();
    close(fd);
  }
};

}  // namespace bench
