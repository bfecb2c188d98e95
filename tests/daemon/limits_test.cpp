// The watcher at the system's limits, against the real daemon: no inotify
// instance or watch to be had (a limit lowered in a user namespace of the
// watcher's own), and a full disk under the fallback file (a tiny tmpfs
// in the test's private mount namespace).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "daemon_fixture.h"
#include "paths.h"

namespace testsys {
namespace {

class Limits : public DaemonTest {};

// Without inotify the file is measured on a timer: lines, rotation and
// truncation are followed as with it; it is said once.
TEST_F(Limits, WithoutInotifyTheFileIsMeasuredOnATimer) {
  struct Case {
    const char* limit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"max_inotify_instances", "inotify_init: Too many open files"},
      {"max_inotify_watches", "inotify_add_watch: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    SetUp();
    writeFile(file, "old\n");
    printer.clear();
    ASSERT_TRUE(printer.open());
    w = std::make_unique<Watcher>(std::initializer_list<std::string>{file},
                                  withoutInotify(c.limit));
    ASSERT_TRUE(w->waitOutput(PIPE_PRINTER)) << w->errText();
    ASSERT_TRUE(w->add("x"));
    // Each step shown before the next: a cut destroys what was not read.
    auto shown = [&](size_t lines) {
      return printer.waitFor([&](const std::string& t) { return count(t, "\n") == lines; },
                             10000ms);
    };
    appendFile(file, "x 2\n");
    ASSERT_TRUE(shown(1)) << printer.text() << w->errText();
    ASSERT_EQ(rename(file.c_str(), (file + ".1").c_str()), 0);
    writeFile(file, "x new 1\n");
    ASSERT_TRUE(shown(2)) << printer.text() << w->errText();
    ASSERT_EQ(truncate(file.c_str(), 0), 0);
    appendFile(file, "x\n");
    ASSERT_TRUE(shown(3)) << printer.text() << w->errText();
    appendFile(file, "x 2\n");  // seen by the timer alone
    ASSERT_TRUE(shown(4)) << printer.text() << w->errText();
    expectPrinted(ml(2, "x") + ml(1, "x") + ml(1, "x") + ml(2, "x"));
    EXPECT_EQ(count(w->errText(), c.message), 1u) << w->errText();
    EXPECT_EQ(count(w->errText(), "medido a cada"), 1u) << w->errText();
    w.reset();
    printer.close();
  }
}

// A 64 KiB /tmp that fills up under the fallback file: the lines that do
// not fit wait, whole, and go once there is room, or to the printer
// window when the interpreter comes back; none is torn or lost.
class FullDisk : public DaemonTest {
 protected:
  const std::string logs = "/tmp/logs";  // a tmpfs of normal size for the watched file
  void SetUp() override {
    // The checkout's directories under /tmp, if any, are bound back.
    std::string why;
    ASSERT_TRUE(testsys::mountFreshTmp(why, "size=64k,mode=1777")) << why;
    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", logs.c_str(), "tmpfs", 0, "mode=0700"), 0);
  }
  void TearDown() override {
    w.reset();
    printer.close();
    umount2(logs.c_str(), MNT_DETACH);
    umount2("/tmp", MNT_DETACH);
  }
  // Fills what is left of /tmp; true when a write was refused.
  bool fill(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string block(512, 'f');
    bool full = false;
    for (int i = 0; i < 1000 && !full; ++i) full = write(fd, block.data(), block.size()) == -1;
    close(fd);
    return full;
  }
};

TEST_F(FullDisk, NothingIsTornOrLost) {
  const std::string watched = logs + "/w.log";
  writeFile(watched, "");
  ASSERT_TRUE(printer.open());
  w = std::make_unique<Watcher>(std::initializer_list<std::string>{watched});
  ASSERT_TRUE(w->waitOutput(PIPE_PRINTER));
  ASSERT_TRUE(w->add("ERR"));
  w->broadcast(SIGFPE);
  ASSERT_TRUE(w->waitOutput(FILE_PRINTER));
  ASSERT_TRUE(fill("/tmp/filler"));
  std::string want, lines;
  for (int i = 1; i <= 1500; ++i) {
    lines += "ERR " + std::to_string(i) + "\n";
    want += matchLine(watched, i, "ERR");
  }
  appendFile(watched, lines);
  ASSERT_TRUE(waitFor([&] { return count(w->errText(), "No space left on device") == 1; }, 10000ms))
      << w->errText();
  // Room for part of it: the file takes what fits, whole lines only.
  struct stat st;
  ASSERT_EQ(stat("/tmp/filler", &st), 0);
  ASSERT_EQ(truncate("/tmp/filler", st.st_size - 8 * 1024), 0);
  ASSERT_TRUE(waitFor([&] { return !slurp(FILE_PRINTER).empty(); }, 10000ms));
  // The interpreter comes back: the rest goes to the printer window.
  w->broadcast(SIGPIPE);
  std::string file;
  ASSERT_TRUE(printer.waitFor(
      [&](const std::string& t) {
        file = slurp(FILE_PRINTER);
        return file.size() + t.size() >= want.size();
      },
      10000ms))
      << printer.text().size() << " + " << file.size() << " of " << want.size();
  printer.settle(50ms);
  ASSERT_GT(file.size(), 0u);
  EXPECT_GT(printer.text().size(), 0u);
  EXPECT_EQ(file.back(), '\n') << "a torn line in the fallback file";
  EXPECT_TRUE(file + printer.text() == want)
      << "file ends in: " << file.substr(file.size() > 80 ? file.size() - 80 : 0)
      << "\nprinter begins with: " << printer.text().substr(0, 80);
  EXPECT_EQ(count(w->errText(), "a saída fica em espera"), 1u) << w->errText();
}

}  // namespace
}  // namespace testsys
