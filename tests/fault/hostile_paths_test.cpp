// Hostile objects at the fixed paths, where tests/overseer and
// fixed_path_test.cpp (the safe-open module alone) do not reach: the one-overseer lock, the
// watchers' output paths through the real system, and the client programs.  Each is refused with a
// message, leaves its victim as it was, and holds nothing up.  And a second overseer is refused
// while one runs.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "fault_support.h"
#include "fixed_path.h"
#include "paths.h"

namespace fault {
namespace {

const std::string VICTIM = "/tmp/victim";
const std::string LOG = "/tmp/w.log";
constexpr uid_t OTHER = 4242;

// What a victim looks like: its type, owner, mode, links and bytes.
std::string portrait(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == -1) return "missing";
  std::string s = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                  std::to_string(st.st_nlink) + " ";
  if (S_ISREG(st.st_mode)) s += slurp(path);
  return s;
}

struct sRun {
  bool ended = false;
  int status = -1;  // exit status, 128 + signal when killed
  std::string err;
};

// Runs a program to its end (bounded), its standard error collected.
sRun run(const std::vector<std::string>& argv, Millis timeout = 10000ms) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) == -1) return {};
  Session s(argv, binDir(), Stdio{-1, -1, ends[1]});
  close(ends[1]);
  sRun r;
  int st;
  r.ended = s.wait(&st, timeout);
  if (r.ended) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  readUntil(
      ends[0], r.err, [](const std::string&) { return false; }, 200ms);
  close(ends[0]);
  return r;
}

// Every fixed FIFO path and what stands there (to see that nothing was
// created or replaced).
std::string fixedFifos() {
  std::string s;
  for (const char* p : {PIPE_FROM_INT, PIPE_TO_INT, PIPE_STATUS, PIPE_STRING, PIPE_PRINTER}) {
    struct stat st;
    s += p + std::string(lstat(p, &st) == 0 ? " " + std::to_string(st.st_ino) : " none") + "\n";
  }
  return s;
}

// One object planted at a fixed path, and the reason the programs give
// when they refuse it.
struct Plant {
  const char* what;
  std::function<void(const char* at)> plant;
  std::string reason;
};

void cleanFixedPaths() {
  for (const char* p : {PIPE_FROM_INT, PIPE_TO_INT, PIPE_STATUS, PIPE_STRING, PIPE_PRINTER,
                        FILE_PRINTER, OVERSEER_LOCK, INTERP_LOCK}) {
    unlink(p);
    rmdir(p);
  }
  unlink(VICTIM.c_str());
  writeFile(VICTIM, "the victim's own bytes\n");
}

const Plant kLinkToVictim{"a symbolic link to a victim file",
                          [](const char* at) { symlink(VICTIM.c_str(), at); },
                          "o caminho é uma ligação simbólica"};
const Plant kHardLinkToVictim{"a hard link to a victim file",
                              [](const char* at) { link(VICTIM.c_str(), at); },
                              "o ficheiro tem outras ligações (hard links)"};
const Plant kForeignFile{"a file owned by another user",
                         [](const char* at) {
                           writeFile(at, "");
                           chmod(at, 0666);
                           chown(at, OTHER, OTHER);
                         },
                         "o caminho pertence a outro utilizador"};
const Plant kForeignFifo{"a FIFO owned by another user",
                         [](const char* at) {
                           mkfifo(at, 0666);
                           chown(at, OTHER, OTHER);
                         },
                         "o caminho pertence a outro utilizador"};
const Plant kDirectory{"a directory", [](const char* at) { mkdir(at, 0700); },
                       "o caminho não é um FIFO"};
const Plant kFifo{"a FIFO", [](const char* at) { mkfifo(at, 0600); },
                  "o caminho não é um ficheiro regular"};
const Plant kRegularFile{"a regular file", [](const char* at) { writeFile(at, ""); },
                         "o caminho não é um FIFO"};

TEST(SingleOverseer, ASecondOneIsRefusedBeforeItTouchesAnyFifo) {
  cleanFixedPaths();
  writeFile(LOG, "");
  Overseer first;
  // The first one waits for an interpreter in its open of PIPE_FROM_INT.
  ASSERT_TRUE(waitFor([] { return access(PIPE_FROM_INT, F_OK) == 0; }, 5000ms));
  std::string before = fixedFifos();
  Overseer second;
  int st = second.exitStatus();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
  EXPECT_EQ(second.stderrText(),
            "overseer: /tmp/mon_overseer.lock: já há outro a correr (o ficheiro está trancado)\n");
  EXPECT_EQ(fixedFifos(), before);
  // Every request goes to the first one.
  Interp in;
  ASSERT_TRUE(in.connect());
  ASSERT_TRUE(addFile(in, LOG));
  auto listing = in.status();
  ASSERT_TRUE(listing.has_value());
  pid_t watcher = watcherPids(*listing)[LOG];
  EXPECT_EQ(childrenOf(first.pid()), std::vector<pid_t>{watcher});
  // One that comes while the first serves is refused alike.
  Overseer third;
  st = third.exitStatus();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
  EXPECT_EQ(in.status(), listing);
  EXPECT_EQ(first.stderrText(), "");
}

TEST(SingleOverseer, TheLockGoesWithTheOverseerHoweverItEnds) {
  cleanFixedPaths();
  writeFile(LOG, "");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "after a shutdown" : "after SIGKILL");
    Overseer ov;
    Interp in;
    ASSERT_TRUE(in.connect());
    ASSERT_TRUE(addFile(in, LOG));
    if (round == 0) {
      ASSERT_TRUE(in.send(encode(SHUTDOWN)));
    } else {
      kill(ov.pid(), SIGKILL);
    }
    ASSERT_NE(ov.exitStatus(), -1);
    in.disconnect();
    // A new one starts and serves.
    Overseer next;
    ASSERT_TRUE(in.connect());
    EXPECT_EQ(in.ask(ADD_FILE, {"/tmp/missing"}), NO_FILE);
    EXPECT_EQ(next.stderrText(), "");
    in.disconnect();
  }
}

TEST(SingleOverseer, AnythingButItsOwnLockFileIsRefused) {
  // The lock file is opened before it is looked at: its type counts first.
  const std::string notRegular = "o caminho não é um ficheiro regular";
  for (const Plant& p : {kLinkToVictim, kHardLinkToVictim, kForeignFile,
                         Plant{kForeignFifo.what, kForeignFifo.plant, notRegular},
                         Plant{kDirectory.what, kDirectory.plant, std::strerror(EISDIR)}, kFifo}) {
    SCOPED_TRACE(p.what);
    cleanFixedPaths();
    p.plant(OVERSEER_LOCK);
    std::string victim = portrait(VICTIM), planted = portrait(OVERSEER_LOCK);
    Overseer ov;
    int st = ov.exitStatus();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    EXPECT_EQ(ov.stderrText(), "overseer: /tmp/mon_overseer.lock: " + p.reason + "\n");
    EXPECT_EQ(portrait(VICTIM), victim);
    EXPECT_EQ(portrait(OVERSEER_LOCK), planted);
    EXPECT_EQ(fixedFifos(),
              "/tmp/mon_pipe_from_interp none\n/tmp/mon_pipe_to_interp none\n"
              "/tmp/mon_status none\n/tmp/mon_string none\n"
              "/tmp/mon_pipe_printer none\n");
  }
}

// The watcher of LOG under the real overseer, with a string x and a line
// appended that holds it, and where its match line went.
class WatcherOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    cleanFixedPaths();
    writeFile(LOG, "");
  }
  // Starts the system; the watcher's pid, or -1 when it did not start.
  pid_t start() {
    ov = std::make_unique<Overseer>();
    if (!in.connect()) return -1;
    if (!addFile(in, LOG)) return -1;
    auto listing = in.status();
    return listing ? watcherPids(*listing)[LOG] : -1;
  }
  // After the watcher is gone: the overseer still serves, and tells that
  // the watcher has ended.
  void expectServedAndWatcherGone() {
    EXPECT_EQ(in.ask(ADD_STRING, {LOG, "y"}, 2500ms), WATCHER_GONE);
    EXPECT_EQ(in.ask(ADD_FILE, {"/tmp/missing"}), NO_FILE);
  }
  std::unique_ptr<Overseer> ov;
  Interp in;
};

TEST_F(WatcherOutput, AnythingButAFifoOfOursAtThePrinterPathIsRefused) {
  const Plant linkToFifo{"a symbolic link to a FIFO",
                         [](const char* at) {
                           mkfifo("/tmp/elsewhere", 0600);
                           symlink("/tmp/elsewhere", at);
                         },
                         "o caminho é uma ligação simbólica"};
  for (const Plant& p : {kLinkToVictim, kRegularFile, kForeignFifo, linkToFifo, kDirectory}) {
    SCOPED_TRACE(p.what);
    SetUp();
    unlink("/tmp/elsewhere");
    p.plant(PIPE_PRINTER);
    std::string victim = portrait(VICTIM), planted = portrait(PIPE_PRINTER);
    pid_t w = start();
    ASSERT_GT(w, 0);
    // It ends at its first look for a printer window.
    EXPECT_TRUE(gone(w));
    EXPECT_EQ(ov->stderrText(), "daemon: /tmp/mon_pipe_printer: " + p.reason + "\n");
    expectServedAndWatcherGone();
    EXPECT_EQ(portrait(VICTIM), victim);
    EXPECT_EQ(portrait(PIPE_PRINTER), planted);
    in.disconnect();
  }
}

TEST_F(WatcherOutput, AnythingButAFileOfOursAtTheFallbackPathIsRefused) {
  const Plant readFifo{"a FIFO that someone reads", kFifo.plant, kFifo.reason};
  for (const Plant& p : {kLinkToVictim, kHardLinkToVictim, kForeignFile, kFifo, readFifo,
                         Plant{kDirectory.what, kDirectory.plant, std::strerror(EISDIR)}}) {
    SCOPED_TRACE(p.what);
    SetUp();
    p.plant(FILE_PRINTER);
    int reader = -1;
    if (p.what == readFifo.what) reader = open(FILE_PRINTER, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string victim = portrait(VICTIM), planted = portrait(FILE_PRINTER);
    Printer printer;
    ASSERT_TRUE(printer.open());
    pid_t w = start();
    ASSERT_GT(w, 0);
    ASSERT_TRUE(addString(in, LOG, "x"));
    appendFile(LOG, "x\n");
    ASSERT_TRUE(printer.waitFor([](const std::string& t) { return t == matchLine(LOG, 1, "x"); }));
    // The interpreter goes: the watcher is sent to the fallback file, and
    // refuses what stands there.
    in.disconnect();
    EXPECT_TRUE(gone(w));
    appendFile(LOG, "x\n");
    EXPECT_EQ(ov->stderrText(), "daemon: /tmp/mon_file_printer: " + p.reason + "\n");
    ASSERT_TRUE(in.connect());
    expectServedAndWatcherGone();
    EXPECT_EQ(portrait(VICTIM), victim);
    EXPECT_EQ(portrait(FILE_PRINTER), planted);
    if (reader != -1) {
      char c;
      EXPECT_LE(read(reader, &c, 1), 0);
      close(reader);
    }
    EXPECT_EQ(printer.settle(50ms), matchLine(LOG, 1, "x"));
    in.disconnect();
  }
}

// The interpreters' turn file: the overseer refuses it at start, before
// any FIFO, and interp before it connects.
TEST(InterpreterTurn, AnythingButItsOwnFileIsRefused) {
  const std::string notRegular = "o caminho não é um ficheiro regular";
  for (const Plant& p : {kLinkToVictim, kHardLinkToVictim, kForeignFile,
                         Plant{kForeignFifo.what, kForeignFifo.plant, notRegular}, kFifo}) {
    SCOPED_TRACE(p.what);
    cleanFixedPaths();
    p.plant(INTERP_LOCK);
    std::string victim = portrait(VICTIM), planted = portrait(INTERP_LOCK);
    {
      Overseer ov;
      int st = ov.exitStatus();
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
      EXPECT_EQ(ov.stderrText(), "overseer: /tmp/mon_interp.lock: " + p.reason + "\n");
    }
    EXPECT_EQ(fixedFifos(),
              "/tmp/mon_pipe_from_interp none\n/tmp/mon_pipe_to_interp none\n"
              "/tmp/mon_status none\n/tmp/mon_string none\n"
              "/tmp/mon_pipe_printer none\n");
    // interp looks for a running overseer first: the test holds the
    // overseer's lock in its place, so interp goes on to take its turn.
    int standIn = lockFixedFile(OVERSEER_LOCK);
    ASSERT_NE(standIn, -1);
    sRun r = run({binDir() + "/interp", "--timeout", "5", "status"});
    close(standIn);
    ASSERT_TRUE(r.ended);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err, "interp: /tmp/mon_interp.lock: " + p.reason + "\n");
    EXPECT_EQ(portrait(VICTIM), victim);
    EXPECT_EQ(portrait(INTERP_LOCK), planted);
  }
}

TEST(ClientPrograms, InterpRefusesWhatDoesNotBelongAtTheInterpreterFifos) {
  struct Case {
    const char* path;
    Plant plant;
    bool withOverseer;  // the request FIFO is met first: its reader must be there
                        // (without: only the overseer's lock is held, so that
                        // interp goes on to the FIFO)
  };
  const Case cases[] = {
      {PIPE_FROM_INT, kLinkToVictim, false}, {PIPE_FROM_INT, kForeignFifo, false},
      {PIPE_FROM_INT, kRegularFile, false},  {PIPE_TO_INT, kLinkToVictim, true},
      {PIPE_TO_INT, kForeignFifo, true},     {PIPE_STATUS, kLinkToVictim, true},
      {PIPE_STATUS, kDirectory, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + ": " + c.plant.what);
    cleanFixedPaths();
    c.plant.plant(c.path);
    std::string victim = portrait(VICTIM), planted = portrait(c.path);
    std::unique_ptr<Overseer> ov;
    int lock = -1;
    if (c.withOverseer) {
      ov = std::make_unique<Overseer>();  // it holds its lock once made
    } else
      ASSERT_NE(lock = lockFixedFile(OVERSEER_LOCK), -1);
    sRun r = run({binDir() + "/interp", "--timeout", "5", "status"});
    if (lock != -1) close(lock);
    ASSERT_TRUE(r.ended);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("interp: " + std::string(c.path) + ": " + c.plant.reason + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(portrait(VICTIM), victim);
    EXPECT_EQ(portrait(c.path), planted);
  }
}

TEST(ClientPrograms, PrinterRefusesWhatDoesNotBelongAtItsPaths) {
  // Not its printer FIFO: it ends with a message.
  for (const Plant& p : {kLinkToVictim, kForeignFifo, kRegularFile}) {
    SCOPED_TRACE(std::string("printer FIFO: ") + p.what);
    cleanFixedPaths();
    p.plant(PIPE_PRINTER);
    std::string victim = portrait(VICTIM), planted = portrait(PIPE_PRINTER);
    sRun r = run({binDir() + "/printer"});
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "printer: /tmp/mon_pipe_printer: " + p.reason + "\n");
    EXPECT_EQ(portrait(VICTIM), victim);
    EXPECT_EQ(portrait(PIPE_PRINTER), planted);
  }
  // Not its fallback file: it says so once, follows nothing there and goes
  // on showing the FIFO.
  for (const Plant& p : {kLinkToVictim, kHardLinkToVictim, kForeignFile}) {
    SCOPED_TRACE(std::string("fallback file: ") + p.what);
    cleanFixedPaths();
    p.plant(FILE_PRINTER);
    std::string victim = portrait(VICTIM);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    Session printer({binDir() + "/printer"}, binDir(), Stdio{-1, ends[1], ends[1]});
    close(ends[1]);
    int fd = -1;
    ASSERT_TRUE(
        waitFor([&] { return (fd = openOrCreateFifo(PIPE_PRINTER, O_WRONLY | O_NONBLOCK)) != -1; },
                5000ms));
    ASSERT_EQ(write(fd, "shown\n", 6), 6);
    close(fd);
    std::string shown;
    EXPECT_TRUE(readUntil(
        ends[0], shown, [](const std::string& t) { return t.find("shown\n") != std::string::npos; },
        5000ms));
    EXPECT_EQ(count(shown, "printer: /tmp/mon_file_printer: " + p.reason + "\n"), 1u) << shown;
    EXPECT_EQ(count(shown, "victim"), 0u) << shown;
    EXPECT_TRUE(printer.running());
    EXPECT_EQ(portrait(VICTIM), victim);
    close(ends[0]);
  }
}

// The names in dir ("" when it is empty or missing).
std::string entries(const std::string& dir) {
  std::string names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names += std::string(e->d_name) + " ";
    closedir(d);
  }
  return names;
}

// argv run with VIGILOG_DIR=dir.
std::vector<std::string> inInstance(const std::string& dir, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/env", "VIGILOG_DIR=" + dir});
  return argv;
}

// An instance directory that is a symbolic link is refused by every
// program, however the path is spelled, before anything is made in the
// link's target; one spelled with a trailing slash, and one below a link,
// are taken, and the programs given them talk to each other.
TEST(InstanceDirectory, ALinkIsRefusedByEveryProgramHoweverSpelled) {
  cleanFixedPaths();
  writeFile(LOG, "");
  ASSERT_EQ(mkdir("/tmp/target", 0700), 0);
  ASSERT_EQ(symlink("/tmp/target", "/tmp/link"), 0);
  struct Program {
    const char* name;
    std::vector<std::string> args;
    int status;
  } programs[] = {{"overseer", {}, 1},
                  {"printer", {}, 1},
                  {"daemon", {LOG}, 1},
                  {"interp", {"--timeout", "2", "status"}, 3}};
  for (const char* spelled :
       {"/tmp/link", "/tmp/link/", "/tmp/link/.", "/tmp/link/./", "/tmp/link//"}) {
    for (const auto& p : programs) {
      SCOPED_TRACE(std::string(p.name) + " with VIGILOG_DIR=" + spelled);
      std::vector<std::string> argv{binDir() + "/" + p.name};
      argv.insert(argv.end(), p.args.begin(), p.args.end());
      sRun r = run(inInstance(spelled, argv), 5000ms);
      ASSERT_TRUE(r.ended);
      EXPECT_EQ(r.status, p.status);
      EXPECT_EQ(r.err, std::string(p.name) + ": VIGILOG_DIR " + spelled +
                           ": o caminho é uma ligação simbólica\n");
      EXPECT_EQ(entries("/tmp/target"), "");
    }
  }

  // Taken: a directory of ours spelled with a trailing slash (and its
  // interp spelling it otherwise), and one below a link.
  ASSERT_EQ(mkdir("/tmp/real", 0700), 0);
  ASSERT_EQ(mkdir("/tmp/updir", 0700), 0);
  ASSERT_EQ(symlink("/tmp/updir", "/tmp/up"), 0);
  struct Taken {
    const char* overseerDir;
    const char* interpDir;
    const char* holds;
  } taken[] = {{"/tmp/real/", "/tmp/real/.", "/tmp/real"},
               {"/tmp/up/inst", "/tmp/up/inst/", "/tmp/updir/inst"}};
  for (const auto& t : taken) {
    SCOPED_TRACE(t.overseerDir);
    Session ov(inInstance(t.overseerDir, {binDir() + "/overseer"}));
    std::string lock = std::string(t.holds) + "/mon_overseer.lock";
    ASSERT_TRUE(waitFor([&] { return fixedLockHeld(lock.c_str()) == 1; }, 5000ms));
    sRun r = run(inInstance(t.interpDir, {binDir() + "/interp", "--timeout", "5", "status"}));
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(entries("/tmp/target"), "");
  EXPECT_EQ(fixedFifos(),
            "/tmp/mon_pipe_from_interp none\n/tmp/mon_pipe_to_interp none\n"
            "/tmp/mon_status none\n/tmp/mon_string none\n"
            "/tmp/mon_pipe_printer none\n");
}

}  // namespace
}  // namespace fault
