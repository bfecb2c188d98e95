// Restarts of a system that remembers (overseer --state), against a
// writer that appends numbered lines fast: the writer's numbers are the
// ground truth.  After each clean end (a shutdown request, or SIGTERM as
// systemd sends it) every line is shown exactly once across the runs,
// with its right number; after a kill -9 of the overseer, of a watcher, or
// of everything at once (a power cut between two saves), no line is lost,
// and the lines shown again are bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "fault_support.h"
#include "paths.h"

namespace fault {
namespace {

constexpr int kRestarts = 20;
constexpr int kLinesPerSecond = 10000;
const std::string kState = "/tmp/state";

// Appends "N erro\n" to each file, N counting its lines, at kLinesPerSecond
// in all, until stopped.
class Writer {
 public:
  explicit Writer(std::vector<std::string> files) : files_(std::move(files)) {
    for (const auto& f : files_) fds_.push_back(open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    counts_ = std::vector<std::atomic<long>>(files_.size());
    thread_ = std::thread([this] { run(); });
  }
  ~Writer() {
    stop();
    for (int fd : fds_) close(fd);
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long written(size_t i) const { return counts_[i].load(); }

 private:
  void run() {
    auto t0 = std::chrono::steady_clock::now();
    long done = 0;
    while (!stop_) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - t0)
                    .count();
      long due = ms * kLinesPerSecond / 1000;
      // A writer held up by the load writes what is due at once, in one
      // go per file.
      std::vector<std::string> text(files_.size());
      for (; done < due; ++done) {
        size_t i = static_cast<size_t>(done) % files_.size();
        text[i] += std::to_string(counts_[i] + 1 + countIn(text[i])) + " erro\n";
      }
      for (size_t i = 0; i < files_.size(); ++i) {
        if (text[i].empty()) continue;
        long n = countIn(text[i]);
        ASSERT_EQ(write(fds_[i], text[i].data(), text[i].size()),
                  static_cast<ssize_t>(text[i].size()));
        counts_[i] += n;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  static long countIn(const std::string& t) {
    return static_cast<long>(std::count(t.begin(), t.end(), '\n'));
  }
  std::vector<std::string> files_;
  std::vector<int> fds_;
  std::vector<std::atomic<long>> counts_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Everything the watchers delivered, from the fallback file and from a
// printer window that stays open across the runs: per file, how often
// each line number was shown.
class Shown {
 public:
  explicit Shown(std::vector<std::string> files) : files_(std::move(files)) {
    seen_.resize(files_.size());
  }
  Printer printer;
  // Reads what came since the last look.
  void look() {
    std::string all = slurp(FILE_PRINTER);
    take(all, fileAt_);
    printer.waitFor([](const std::string&) { return true; }, 0ms);
    take(printer.text(), printerAt_);
  }
  // How many times line n of file i was shown.
  int times(size_t i, long n) const {
    return n < static_cast<long>(seen_[i].size()) ? seen_[i][static_cast<size_t>(n)] : 0;
  }
  long highest(size_t i) const { return static_cast<long>(seen_[i].size()) - 1; }
  size_t unexpected = 0;

 private:
  void take(const std::string& text, size_t& at) {
    for (;;) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) return;
      std::string line = text.substr(at, nl + 1 - at);
      at = nl + 1;
      bool known = false;
      for (size_t i = 0; i < files_.size() && !known; ++i) {
        std::string head = files_[i] + ": ";
        if (line.rfind(head, 0) != 0) continue;
        long n = std::atol(line.c_str() + head.size());
        if (n <= 0 || line != matchLine(files_[i], n, "erro")) break;
        if (seen_[i].size() <= static_cast<size_t>(n)) seen_[i].resize(static_cast<size_t>(n) + 1);
        ++seen_[i][static_cast<size_t>(n)];
        known = true;
      }
      if (!known) ++unexpected;
    }
  }
  std::vector<std::string> files_;
  std::vector<std::vector<int>> seen_;
  size_t fileAt_ = 0, printerAt_ = 0;
};

// The watcher of path among the processes of session sid; 0 when none.
pid_t watcherOf(pid_t sid, const std::string& path) {
  for (const ProcInfo& p : processesOfSession(sid)) {
    if (p.comm != "daemon") continue;
    std::string cmd = slurp("/proc/" + std::to_string(p.pid) + "/cmdline");
    if (cmd == std::string("daemon\0", 7) + path + std::string(1, '\0')) return p.pid;
  }
  return 0;
}

enum class Kind { Clean, OverseerKilled, WatcherKilled, PowerCut };

class RememberRestart : public ::testing::TestWithParam<Kind> {
 protected:
  std::unique_ptr<Overseer> start() {
    OverseerStart how;
    how.argv = {binDir() + "/overseer", "--state", kState};
    how.errPath = "/tmp/overseer.err";
    return std::make_unique<Overseer>(how);
  }
};

TEST_P(RememberRestart, NoLineIsLost) {
  const Kind kind = GetParam();
  // Watchers killed are started again at most 5 times a minute per file:
  // the kills go round four files.
  std::vector<std::string> files = {"/tmp/a.log"};
  if (kind == Kind::WatcherKilled) files = {"/tmp/a.log", "/tmp/b.log", "/tmp/c.log", "/tmp/d.log"};
  for (const auto& f : files) writeFile(f, "");
  Shown shown(files);
  ASSERT_TRUE(shown.printer.open());
  std::unique_ptr<Overseer> ov = start();
  {
    Interp in;
    ASSERT_TRUE(in.connect());
    for (const auto& f : files) {
      ASSERT_TRUE(addFile(in, f));
      ASSERT_TRUE(addString(in, f, "erro"));
    }
  }
  // The overseer has taken our leaving once the watchers write to the
  // fallback file: the next interpreter cannot meet the old connection.
  for (const auto& f : files) ASSERT_TRUE(waitOutput(watcherOf(ov->pid(), f), FILE_PRINTER)) << f;
  Writer writer(files);
  for (int round = 0; round < kRestarts; ++round) {
    // Each run shows what was appended while the system was down before
    // it ends: so every run makes progress, however loaded the machine.
    std::vector<long> due;
    for (size_t i = 0; i < files.size(); ++i) due.push_back(writer.written(i));
    ASSERT_TRUE(waitFor(
        [&] {
          shown.look();
          for (size_t i = 0; i < files.size(); ++i)
            if (shown.highest(i) < due[i]) return false;
          return true;
        },
        20000ms))
        << "round " << round << ": " << [&] {
             std::string t;
             for (size_t i = 0; i < files.size(); ++i)
               t += files[i] + " shown to " + std::to_string(shown.highest(i)) + " of " +
                    std::to_string(due[i]) + "; ";
             for (const ProcInfo& p : processesOfSession(ov->pid()))
               t += std::to_string(p.pid) + " " + p.comm + " " + p.state + "; ";
             return t + "\n" + slurp("/tmp/overseer.err") + slurp(kState + "/" + "state");
           }();
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 37 * (round % 5)));
    switch (kind) {
      case Kind::Clean:
        if (round % 2 == 0) {
          // Connected until the overseer has ended: it opens its answer
          // FIFO after the request FIFO, and one that left before that
          // would leave it waiting there.
          Interp in;
          ASSERT_TRUE(in.connect());
          ASSERT_TRUE(in.send(encode(SHUTDOWN)));
          ASSERT_NE(ov->exitStatus(10000ms), -1) << "round " << round;
        } else {
          ASSERT_EQ(kill(ov->pid(), SIGTERM), 0);
          ASSERT_NE(ov->exitStatus(10000ms), -1) << "round " << round;
        }
        ov = start();
        break;
      case Kind::OverseerKilled:
        ASSERT_EQ(kill(ov->pid(), SIGKILL), 0);
        ASSERT_NE(ov->exitStatus(10000ms), -1);
        ov = start();
        break;
      case Kind::PowerCut:
        ov->session().killGroup(SIGKILL);
        ASSERT_NE(ov->exitStatus(10000ms), -1);
        ov = start();
        break;
      case Kind::WatcherKilled: {
        const std::string& f = files[static_cast<size_t>(round) % files.size()];
        pid_t w = watcherOf(ov->pid(), f);
        ASSERT_GT(w, 0) << f;
        ASSERT_EQ(kill(w, SIGKILL), 0);
        ASSERT_TRUE(waitFor(
            [&] {
              pid_t again = watcherOf(ov->pid(), f);
              return again > 0 && again != w;
            },
            10000ms))
            << f;
        break;
      }
    }
  }
  writer.stop();
  std::vector<long> total;
  for (size_t i = 0; i < files.size(); ++i) total.push_back(writer.written(i));
  ASSERT_TRUE(waitFor(
      [&] {
        shown.look();
        for (size_t i = 0; i < files.size(); ++i)
          for (long n = 1; n <= total[i]; ++n)
            if (shown.times(i, n) == 0) return false;
        return true;
      },
      20000ms));
  shown.printer.settle(300ms);
  shown.look();
  EXPECT_EQ(shown.unexpected, 0U);
  long lost = 0, again = 0, beyond = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(shown.highest(i), total[i]);
    for (long n = 1; n <= total[i]; ++n) {
      int t = shown.times(i, n);
      if (t == 0) ++lost;
      if (t > 1) again += t - 1;
    }
    beyond += std::max<long>(shown.highest(i) - total[i], 0);
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(beyond, 0);
  RecordProperty("shown_again", static_cast<int>(again));
  RecordProperty("lines", static_cast<int>(std::accumulate(total.begin(), total.end(), 0L)));
  if (kind == Kind::Clean) {
    EXPECT_EQ(again, 0) << "lines shown twice across clean ends";
  } else {
    // Lines after the last saved position may come again: positions are
    // saved once a second, so at most about a second's worth per restart
    // (and a half, for the load of a shared machine).
    EXPECT_LE(again, static_cast<long>(kRestarts) * kLinesPerSecond * 3 / 2);
  }
  std::string err = slurp("/tmp/overseer.err");
  EXPECT_EQ(err.find("não pôde ser guardad"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(EachKind, RememberRestart,
                         ::testing::Values(Kind::Clean, Kind::OverseerKilled, Kind::WatcherKilled,
                                           Kind::PowerCut),
                         [](const ::testing::TestParamInfo<Kind>& i) {
                           switch (i.param) {
                             case Kind::Clean:
                               return "CleanEnd";
                             case Kind::OverseerKilled:
                               return "OverseerKilled";
                             case Kind::WatcherKilled:
                               return "WatcherKilled";
                             case Kind::PowerCut:
                               return "PowerCut";
                           }
                           return "";
                         });

}  // namespace
}  // namespace fault
