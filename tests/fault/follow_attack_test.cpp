// The watcher's follow of its path, attacked through the real overseer
// (with --line-text, so every match line carries the writer's own
// numbered line and names it once):
//  - renames far faster than the 60 s report window lets old files go,
//    under a descriptor limit of 1024;
//  - without inotify, files that live 0.3 s each, after idle spells;
//  - the path, in a directory of another user, pointed by that user at a
//    file only root may read.
// Ground truth: the lines the test wrote, and what the printer window read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "fault_support.h"
#include "paths.h"

namespace fault {
namespace {

using Clock = std::chrono::steady_clock;

// The match line of path for its line n holding text, with --line-text.
std::string textLine(const std::string& path, long long n, const std::string& text) {
  std::string l = matchLine(path, n, "x");
  l.back() = ' ';
  return l + text + "\n";
}

// The lines of a watcher's standard error other than its notes of a new
// file at the path, of the path gone for a moment and of an old file let go
// (which each rotation makes).
std::string unusualNotes(const std::string& err) {
  std::string out;
  for (const auto& l : splitLines(err))
    if (l.find("designa outro ficheiro") == std::string::npos &&
        l.find("deixou de existir") == std::string::npos &&
        l.find("deixou de ser escrito") == std::string::npos && out.size() < 4000)
      out += l + "\n";
  return out;
}

// The system with --line-text, its standard error (the watchers' too) in a
// file, each step before its exec given by inChild.
class FollowAttack : public ::testing::Test {
 protected:
  const std::string errPath = "/tmp/overseer.err";

  void start(const std::string& file, const std::function<bool()>& inChild = {}) {
    ASSERT_TRUE(printer.open());
    OverseerStart how;
    how.argv.push_back("--line-text");
    how.errPath = errPath;
    how.inChild = inChild;
    ov = std::make_unique<Overseer>(how);
    ASSERT_TRUE(in.connect());
    ASSERT_TRUE(addFile(in, file)) << slurp(errPath);
    ASSERT_TRUE(addString(in, file, "x"));
    watcher = watcherPids(in.status().value_or(""))[file];
    ASSERT_GT(watcher, 0);
  }
  size_t said(const std::string& what) { return count(slurp(errPath), what); }

  Printer printer;
  std::unique_ptr<Overseer> ov;
  Interp in;
  pid_t watcher = 0;
};

// A logging program rotated again and again: it writes its lines, then the
// file is renamed to FILE.1 (the one before goes) and a new one takes the
// path; the program writes on in the new one.  Each new file comes to the
// path by a rename from FILE.new, so the test can see the watcher open it.
class Rotator {
 public:
  explicit Rotator(std::string path) : path_(std::move(path)) {
    fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ino_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  }
  ~Rotator() {
    if (fd_ != -1) close(fd_);
    if (ino_ != -1) close(ino_);
  }
  Rotator(const Rotator&) = delete;
  Rotator& operator=(const Rotator&) = delete;

  // Appends lines lines; returns the match lines they are owed.
  std::string write(int lines) {
    std::string bytes, want;
    for (int i = 0; i < lines; ++i) {
      char t[32];
      std::snprintf(t, sizeof t, "x %07lld", ++written_);
      bytes += std::string(t) + "\n";
      want += textLine(path_, ++inFile_, t);
    }
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return want;
  }

  // The next file takes the path.  With seeOpen, waits (bounded) until
  // someone, the watcher, has opened it; false when none did.
  bool rotate(bool seeOpen) {
    std::string next = path_ + ".new";
    int fd = open(next.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd == -1) return false;
    int wd = seeOpen ? inotify_add_watch(ino_, next.c_str(), IN_OPEN) : -1;
    bool moved = rename(path_.c_str(), (path_ + ".1").c_str()) == 0 &&
                 rename(next.c_str(), path_.c_str()) == 0;
    close(fd_);
    fd_ = fd;
    inFile_ = 0;
    if (!moved || !seeOpen) return moved;
    bool opened = false;
    auto until = Clock::now() + 5s;
    while (!opened && Clock::now() < until) {
      pollfd p{ino_, POLLIN, 0};
      poll(&p, 1, 100);
      alignas(inotify_event) char buf[4096];
      ssize_t n;
      while ((n = read(ino_, buf, sizeof buf)) > 0)
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          opened = opened || (e->wd == wd && (e->mask & IN_OPEN));
        }
    }
    inotify_rm_watch(ino_, wd);
    return opened;
  }

 private:
  std::string path_;
  int fd_ = -1;
  int ino_ = -1;  // where the test sees the watcher open a new file
  long long written_ = 0, inFile_ = 0;
};

// What the printer window shows of file, read while body runs on a
// thread of its own, until body is done and want has shown (or 20 s more).
std::string shownWhile(Printer& printer, const std::string& file, const std::function<void()>& body,
                       const std::string& want) {
  std::atomic<bool> done{false};
  ScopedThread t([&] {
    body();
    done = true;
  });
  printer.waitFor([&](const std::string&) { return done.load(); }, 120000ms);
  t.join();
  printer.waitFor(
      [&](const std::string& text) { return linesOf(text, file).size() >= want.size(); }, 20000ms);
  return linesOf(printer.text(), file);
}

// 300 renames a second for 10 s, under a descriptor limit of 1024: the old
// files a watcher holds for the report window stay within a budget well
// under the limit, so every new file is opened and every line shown once.
TEST_F(FollowAttack, RenamesFasterThanTheReportWindowLoseNoLine) {
  const std::string file = "/tmp/r.log";
  writeFile(file, "");
  ASSERT_NO_FATAL_FAILURE(start(file, [] {
    rlimit r{1024, 1024};
    return setrlimit(RLIMIT_NOFILE, &r) == 0;
  }));
  ASSERT_TRUE(waitWatching(watcher));
  Rotator log(file);
  std::string want;
  int rotations = 0;
  bool kept = true;  // the watcher opened every new file
  std::string got = shownWhile(
      printer, file,
      [&] {
        auto t0 = Clock::now();
        for (; rotations < 3000 && kept; ++rotations) {
          want += log.write(3);
          kept = log.rotate(true);
          want += log.write(1);
          std::this_thread::sleep_until(t0 +
                                        std::chrono::microseconds(1000000) * (rotations + 1) / 300);
        }
      },
      want);
  EXPECT_TRUE(sync(in, file)) << "the watcher ended";
  printer.settle(200ms);
  got = linesOf(printer.text(), file);
  std::string err = slurp(errPath);
  EXPECT_TRUE(kept) << "the watcher did not open the file of rotation " << rotations << "\n"
                    << unusualNotes(err);
  LineDiff d = compareLines(want, got);
  EXPECT_EQ(d.lost, 0u) << "of " << count(want, "\n");
  EXPECT_EQ(d.repeated, 0u);
  EXPECT_EQ(d.unexpected, 0u);
  EXPECT_LE(fdCount(watcher), 512) << "descriptors the watcher holds";
  EXPECT_EQ(count(err, "ficheiros anteriores"), 1u) << unusualNotes(err);
  EXPECT_EQ(count(err, "Too many open files"), 0u) << unusualNotes(err);
}

// Without inotify, a file that lives 0.3 s is read whole, also the first
// one after an idle spell (the path is looked at often enough).
TEST_F(FollowAttack, WithoutInotifyAFileThatLivesAFewTenthsIsReadWhole) {
  const std::string file = "/tmp/r.log";
  writeFile(file, "");
  ASSERT_NO_FATAL_FAILURE(start(file, withoutInotify("max_inotify_instances")));
  ASSERT_TRUE(waitFor([&] { return said("medido a cada") == 1; }, 10000ms)) << slurp(errPath);
  Rotator log(file);
  std::string want;
  std::string got = shownWhile(
      printer, file,
      [&] {
        for (int spell = 0; spell < 3; ++spell) {
          // Idle: the watcher's measures slow down when it has one pace
          // for a quiet file.
          std::this_thread::sleep_for(2500ms);
          for (int r = 0; r < 5; ++r) {
            ASSERT_TRUE(log.rotate(false));
            want += log.write(2);
            std::this_thread::sleep_for(150ms);
            want += log.write(2);
            std::this_thread::sleep_for(150ms);
          }
        }
      },
      want);
  ASSERT_TRUE(sync(in, file));
  printer.settle(200ms);
  got = linesOf(printer.text(), file);
  LineDiff d = compareLines(want, got);
  EXPECT_EQ(d.lost, 0u) << "of " << count(want, "\n") << "\n" << got;
  EXPECT_EQ(d.repeated, 0u);
  EXPECT_EQ(d.unexpected, 0u);
}

// An uid that no user has, and that owns no file here.
uid_t unusedUid() {
  for (uid_t u = 61000; u < 62000; ++u)
    if (getpwuid(u) == nullptr) return u;
  return 0;
}

// A root watcher of a file of another user, in that user's directory: the
// user points the path, through a symbolic link, at a file only root may
// read.  None of its lines is shown (it is said once); the user's own
// files at the path, through the link or not, are followed.
TEST_F(FollowAttack, AFileTheOwnerCannotReadIsNotFollowed) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root: the watcher must have more rights than the owner";
  uid_t owner = unusedUid();
  ASSERT_NE(owner, 0u);
  const std::string dir = "/tmp/home", file = dir + "/app.log", secret = "/tmp/secret";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(chown(dir.c_str(), owner, owner), 0);
  auto ownersFile = [&](const std::string& p, const std::string& text) {
    writeFile(p, text);
    ASSERT_EQ(chown(p.c_str(), owner, owner), 0);
  };
  // The owner's link at the path, made beside it and renamed over it.
  auto linkPath = [&](const std::string& target) {
    std::string tmp = dir + "/link.tmp";
    ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0);
    ASSERT_EQ(lchown(tmp.c_str(), owner, owner), 0);
    ASSERT_EQ(rename(tmp.c_str(), file.c_str()), 0);
  };
  writeFile(secret, "x secret 1\nx secret 2\n");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  ownersFile(file, "");
  ownersFile(dir + "/other.log", "x other 1\n");
  ASSERT_NO_FATAL_FAILURE(start(file));
  ASSERT_TRUE(waitWatching(watcher));
  auto shown = [&](const std::string& want) {
    return printer.waitFor([&](const std::string& t) { return linesOf(t, file) == want; }, 10000ms);
  };
  appendFile(file, "x own 1\n");
  std::string want = textLine(file, 1, "x own 1");
  ASSERT_TRUE(shown(want)) << printer.text();

  // A link to another file of the owner: followed.
  ASSERT_NO_FATAL_FAILURE(linkPath(dir + "/other.log"));
  want += textLine(file, 1, "x other 1");
  ASSERT_TRUE(shown(want)) << printer.text() << slurp(errPath);

  // Retargeted at root's file: refused, said once, and nothing of it read,
  // however it grows.
  ASSERT_NO_FATAL_FAILURE(linkPath(secret));
  ASSERT_TRUE(sync(in, file));
  appendFile(secret, "x secret 3\n");
  appendFile(dir + "/other.log", "x other 2\n");  // the old file, still read
  want += textLine(file, 2, "x other 2");
  ASSERT_TRUE(sync(in, file));

  // A file of the owner at the path again: followed.
  ownersFile(dir + "/new.tmp", "x new 1\n");
  ASSERT_EQ(rename((dir + "/new.tmp").c_str(), file.c_str()), 0);
  want += textLine(file, 1, "x new 1");
  printer.waitFor([&](const std::string& t) { return linesOf(t, file).size() >= want.size(); },
                  10000ms);
  ASSERT_TRUE(sync(in, file));
  printer.settle(200ms);
  EXPECT_EQ(count(printer.text(), "secret"), 0u) << printer.text();
  EXPECT_EQ(linesOf(printer.text(), file), want);
  EXPECT_EQ(said("não pode ler"), 1u) << slurp(errPath);
}

}  // namespace
}  // namespace fault
