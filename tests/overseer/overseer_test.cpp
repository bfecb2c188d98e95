// The real overseer, driven over the real FIFOs (in a private /tmp) by an
// interpreter stand-in, with the watcher stand-in as its ./daemon.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>

#include "fixed_path.h"
#include "paths.h"
#include "peers.h"
#include "system.h"

namespace {

using namespace testsys;

const std::string WD = "/tmp/wd";

const std::string NO_FILE = "O ficheiro não existe.\n";
const std::string UNREADABLE = "O ficheiro não pode ser lido.\n";
const std::string NOT_REGULAR = "O ficheiro não é um ficheiro regular.\n";
const std::string FILE_ALREADY = "O ficheiro já estava a ser monitorizado.\n";
const std::string FILE_ADDED = "O ficheiro está agora a ser monitorizado.\n";
const std::string START_FAILED = "Não foi possível iniciar a monitorização do ficheiro.\n";
const std::string FILE_NOT_WATCHED = "O ficheiro não estava a ser monitorizado.\n";
const std::string FILE_REMOVED = "O ficheiro deixou de ser monitorizado.\n";
const std::string STRING_ALREADY = "A string já estava a ser monitorizada nesse processo.\n";
const std::string STRING_ADDED = "A string está agora a ser monitorizada nesse processo.\n";
const std::string STRING_NOT_WATCHED = "A string não estava a ser monitorizada nesse processo.\n";
const std::string STRING_REMOVED = "A string deixou de estar a ser monitorizada nesse processo.\n";
const std::string REPORTED =
    "As entradas válidas nos últimos 60 segundos foram imprimidas na janela \"printer\".\n";
const std::string WATCHER_GONE = "O processo que monitorizava o ficheiro terminou.\n";
const std::string EMPTY_LISTING = "Não estão a ser monitorizados ficheiros.\n";
const std::string NO_STRINGS = "Não estão a ser monitorizadas strings.\n\n";

enum { ADD_FILE, REMOVE_FILE, ADD_STRING, REMOVE_STRING, RECENT_REPORT, STATUS, SHUTDOWN };

std::string hex(const std::string& s) {
  std::string out;
  char two[3];
  for (unsigned char c : s) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// One line of the stand-in's log: "<pid> <kind> <rest>".
struct Event {
  int pid;
  std::string kind, rest;
};

std::vector<Event> events(const std::string& dir = WD) {
  std::vector<Event> out;
  std::istringstream in(slurp(dir + "/standin.log"));
  std::string line;
  while (std::getline(in, line)) {
    Event e;
    std::istringstream l(line);
    l >> e.pid >> e.kind;
    std::getline(l >> std::ws, e.rest);
    out.push_back(e);
  }
  return out;
}

// The events of one watcher of a kind, in order: their rest.
std::vector<std::string> of(int pid, const std::string& kind, const std::string& dir = WD) {
  std::vector<std::string> out;
  for (const auto& e : events(dir))
    if (e.pid == pid && e.kind == kind) out.push_back(e.rest);
  return out;
}

bool waitEvents(int pid, const std::string& kind, size_t n, const std::string& dir = WD) {
  return waitFor([&] { return of(pid, kind, dir).size() >= n; }, 10000ms);
}

// Process ids of every watcher started for path, in order.
std::vector<int> startsFor(const std::string& path, const std::string& dir = WD) {
  std::vector<int> out;
  for (const auto& e : events(dir))
    if (e.kind == "start" && e.rest.ends_with(" path=" + path)) out.push_back(e.pid);
  return out;
}

// Process id of the first watcher started for path (waiting for its start); -1 if none.
int watcherPid(const std::string& path, const std::string& dir = WD) {
  std::vector<int> pids;
  waitFor([&] { return !(pids = startsFor(path, dir)).empty(); }, 10000ms);
  return pids.empty() ? -1 : pids[0];
}

bool gone(int pid) {
  return waitFor([&] { return kill(pid, 0) == -1 && errno == ESRCH; }, 5000ms);
}

void mkdirs(const std::string& d) { mkdir(d.c_str(), 0755); }

// An overseer started in dir (its ./daemon: the stand-in, unless told
// otherwise), its standard error collected.
class Overseer {
 public:
  explicit Overseer(const std::string& dir = WD, bool standin = true,
                    const std::string& exe = binDir() + "/overseer", bool dropCaps = false) {
    mkdirs(dir);
    if (standin) symlink(STANDIN, (dir + "/daemon").c_str());
    int ends[2];
    pipe2(ends, O_CLOEXEC);
    errFd_ = ends[0];
    std::vector<std::string> argv{exe};
    if (dropCaps) argv.insert(argv.begin(), DROPCAPS);
    session_ = Session(argv, dir, Stdio{-1, -1, ends[1]});
    close(ends[1]);
  }
  ~Overseer() { close(errFd_); }
  Session& session() { return session_; }
  // Waits for the overseer to end; its wait status, -1 if it did not.
  int exitStatus(Millis timeout = 10000ms) {
    int st = -1;
    return session_.wait(&st, timeout) ? st : -1;
  }
  std::string stderrText() {
    readUntil(
        errFd_, err_, [](const std::string&) { return false; }, 2000ms);
    return err_;
  }

 private:
  Session session_;
  int errFd_ = -1;
  std::string err_;
};

// An interpreter connected to a fresh overseer in WD.
class OverseerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdirs(WD);
    writeFile(WD + "/f.log", "one\n");
    writeFile(WD + "/g.log", "");
    ov_ = std::make_unique<Overseer>();
    ASSERT_TRUE(in.connect());
  }
  // Adds path and gives its watcher's pid.
  int watch(const std::string& path) {
    EXPECT_EQ(in.ask(ADD_FILE, {path}), FILE_ADDED);
    return watcherPid(path);
  }
  std::unique_ptr<Overseer> ov_;
  Interp in;
};

TEST_F(OverseerTest, AnswersEveryRequestByteForByte) {
  mkdirs(WD + "/dir");
  mkfifo((WD + "/fifo").c_str(), 0600);
  symlink("loop", (WD + "/loop").c_str());
  struct Step {
    int code;
    std::vector<std::string> args;
    std::string answer;
  } steps[] = {
      {ADD_FILE, {""}, NO_FILE},
      {ADD_FILE, {"missing.log"}, NO_FILE},
      {ADD_FILE, {"f.log/below"}, NO_FILE},
      {ADD_FILE, {"dir"}, NOT_REGULAR},
      {ADD_FILE, {"fifo"}, NOT_REGULAR},
      {ADD_FILE, {"/dev/null"}, NOT_REGULAR},
      {ADD_FILE, {"loop"}, UNREADABLE},
      {ADD_FILE, {"f.log"}, FILE_ADDED},
      {ADD_FILE, {"f.log"}, FILE_ALREADY},
      {ADD_STRING, {"missing.log", "erro"}, NO_FILE},
      {ADD_STRING, {"g.log", "erro"}, FILE_NOT_WATCHED},
      {ADD_STRING, {"fifo", "erro"}, FILE_NOT_WATCHED},
      {ADD_STRING, {"f.log", "erro"}, STRING_ADDED},
      {ADD_STRING, {"f.log", "erro"}, STRING_ALREADY},
      {ADD_STRING, {"f.log", ""}, STRING_ADDED},
      {REMOVE_STRING, {"f.log", "aviso"}, STRING_NOT_WATCHED},
      {REMOVE_STRING, {"dir", "erro"}, FILE_NOT_WATCHED},
      {REMOVE_STRING, {"f.log", "erro"}, STRING_REMOVED},
      {RECENT_REPORT, {"f.log", "not watched"}, REPORTED},
      {RECENT_REPORT, {"g.log", "x"}, FILE_NOT_WATCHED},
      {RECENT_REPORT, {"missing.log", "x"}, NO_FILE},
      {REMOVE_FILE, {"missing.log"}, NO_FILE},
      {REMOVE_FILE, {"loop"}, UNREADABLE},
      {REMOVE_FILE, {"g.log"}, FILE_NOT_WATCHED},
      {REMOVE_FILE, {"fifo"}, FILE_NOT_WATCHED},
  };
  for (const auto& s : steps) {
    std::string bytes = std::string(1, static_cast<char>(s.code));
    for (const auto& a : s.args) bytes += std::string(1, static_cast<char>(a.size())) + a;
    ASSERT_TRUE(in.send(bytes));
    EXPECT_EQ(in.answer(), s.answer) << s.code << " " << s.args[0];
  }
  // The watcher got exactly the hand-overs, and the signals announced them.
  int pid = watcherPid("f.log");
  ASSERT_TRUE(waitEvents(pid, "text", 4)) << slurp(WD + "/standin.log");
  EXPECT_EQ(of(pid, "text"),
            (std::vector<std::string>{"SIGUSR1 " + hex("erro"), "SIGUSR1 ",
                                      "SIGUSR2 " + hex("erro"), "SIGIO " + hex("not watched")}));
  // A status listing and a shutdown put nothing on the answer FIFO: the
  // next answer is the next request's.
  EXPECT_EQ(in.status(), "PID: " + std::to_string(pid) + "\nFILEPATH: f.log\nSTRINGS: \"\"\n\n");
  EXPECT_EQ(in.ask(REMOVE_FILE, {"f.log"}), FILE_REMOVED);
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(in.status(), EMPTY_LISTING);
  // The FIFOs that the overseer made are private.
  for (const char* p : {PIPE_FROM_INT, PIPE_TO_INT, PIPE_STATUS, PIPE_STRING}) {
    struct stat st;
    ASSERT_EQ(lstat(p, &st), 0) << p;
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  ASSERT_TRUE(in.send(std::string(1, SHUTDOWN)));
  EXPECT_EQ(in.answer(), std::nullopt);  // end of file, no byte
  int st = ov_->exitStatus();
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
}

TEST_F(OverseerTest, StatusListsTheRegistryNewestFirst) {
  EXPECT_EQ(in.status(), EMPTY_LISTING);
  int f = watch("f.log");
  int g = watch(WD + "/g.log");
  int f2 = watch("./f.log");  // the same file under another text: its own entry
  for (const char* s : {"c", "a", "b", "say \"x\", y", "two\nlines"})
    EXPECT_EQ(in.ask(ADD_STRING, {"f.log", s}), STRING_ADDED);
  EXPECT_EQ(in.ask(ADD_STRING, {WD + "/g.log", "only"}), STRING_ADDED);
  std::string want =
      "PID: " + std::to_string(f2) + "\nFILEPATH: ./f.log\nSTRINGS: " + NO_STRINGS +
      "PID: " + std::to_string(g) + "\nFILEPATH: " + WD + "/g.log\nSTRINGS: \"only\"\n\n" +
      "PID: " + std::to_string(f) +
      "\nFILEPATH: f.log\nSTRINGS: \"a\", \"b\", \"c\", \"say \"x\", y\", \"two\nlines\"\n\n";
  EXPECT_EQ(in.status(), want);
  // An ended watcher is listed with the pid it had.
  kill(g, SIGKILL);
  ASSERT_TRUE(gone(g));
  EXPECT_EQ(in.status(), want);
  EXPECT_EQ(in.ask(REMOVE_FILE, {"f.log"}), FILE_REMOVED);
  EXPECT_EQ(in.ask(ADD_FILE, {"f.log"}), FILE_ADDED);
  // A new watcher, and no strings.
  std::vector<int> starts;
  ASSERT_TRUE(waitFor([&] { return (starts = startsFor("f.log")).size() == 2; }, 10000ms));
  EXPECT_NE(starts[1], f);
  EXPECT_EQ(in.status(), "PID: " + std::to_string(starts[1]) + "\nFILEPATH: f.log\nSTRINGS: " +
                             NO_STRINGS + want.substr(0, want.find("PID: " + std::to_string(f))));
}

TEST_F(OverseerTest, BadInputIsAnsweredOrDroppedAndServingGoesOn) {
  writeFile(WD + "/a", "");
  // Unknown codes are one byte each and get no answer: the next answer is
  // the valid request's.
  ASSERT_TRUE(in.send("\x07\x80\xff\x09" + encode(ADD_FILE, {"missing"})));
  EXPECT_EQ(in.answer(), NO_FILE);
  // A NUL ends the text; the request still ends after all its bytes.
  ASSERT_TRUE(in.send(std::string("\x00\x05"
                                  "a\0bcd",
                                  7) +
                      encode(ADD_STRING, {"a", std::string("s\0t", 3)})));
  EXPECT_EQ(in.answer(), FILE_ADDED);
  EXPECT_EQ(in.answer(), STRING_ADDED);
  // A request that arrives in pieces is read whole.
  std::string slow = encode(ADD_STRING, {"a", "in pieces"});
  for (char c : slow) {
    ASSERT_TRUE(in.send(std::string(1, c)));
    std::this_thread::sleep_for(2ms);  // shapes the input; nothing waits on it
  }
  EXPECT_EQ(in.answer(), STRING_ADDED);
  int pid = watcherPid("a");
  EXPECT_EQ(in.status(),
            "PID: " + std::to_string(pid) + "\nFILEPATH: a\nSTRINGS: \"in pieces\", \"s\"\n\n");
  // Garbage requests of every length and code but the two that change the
  // connection (status, shutdown): each of codes 0..4 gets one known answer.
  std::mt19937 rng(7);
  std::string garbage;
  int answered = 0;
  for (int i = 0; i < 300; ++i) {
    int code;
    do code = static_cast<int>(rng() % 256);
    while (code == STATUS || code == SHUTDOWN);
    garbage += static_cast<char>(code);
    int fields = code < 2 ? 1 : code < 5 ? 2 : 0;
    for (int f = 0; f < fields; ++f) {
      std::string arg(rng() % 256, '\0');
      for (auto& c : arg) c = static_cast<char>(rng() % 256);
      garbage += static_cast<char>(arg.size()) + arg;
    }
    if (code < 5) ++answered;
  }
  std::thread sender([&] { in.send(garbage); });
  for (int i = 0; i < answered; ++i) {
    auto a = in.answer();
    ASSERT_TRUE(a == NO_FILE || a == UNREADABLE || a == FILE_NOT_WATCHED)
        << i << ": " << a.value_or("none");
  }
  sender.join();
  EXPECT_EQ(in.ask(RECENT_REPORT, {"a", "still here"}), REPORTED);
}

TEST_F(OverseerTest, CutShortRequestIsDroppedAndTheOverseerReconnects) {
  int pid = watch("f.log");
  const std::string cuts[] = {std::string(1, ADD_STRING), std::string("\x02\x05", 2),
                              "\x02\x05"
                              "f.l",
                              encode(ADD_STRING, {"f.log"}),
                              encode(ADD_STRING, {"f.log"}) +
                                  "\x09"
                                  "ab"};
  size_t n = 0;
  for (const auto& cut : cuts) {
    ASSERT_TRUE(in.send(cut));
    in.disconnect();
    ++n;
    // Connecting again before the overseer has met the end of file would
    // make us the writer that it goes on reading from.
    ASSERT_TRUE(waitEvents(pid, "sig", 2 * n - 1)) << n << slurp(WD + "/standin.log");
    ASSERT_TRUE(in.connect()) << n;
    ASSERT_TRUE(waitEvents(pid, "sig", 2 * n)) << n << slurp(WD + "/standin.log");
    EXPECT_EQ(in.status(),
              "PID: " + std::to_string(pid) + "\nFILEPATH: f.log\nSTRINGS: " + NO_STRINGS);
  }
  std::vector<std::string> sigs;
  for (size_t i = 0; i < n; ++i) sigs.insert(sigs.end(), {"SIGFPE", "SIGPIPE"});
  EXPECT_EQ(of(pid, "sig"), sigs);
  EXPECT_TRUE(of(pid, "text").empty());
}

TEST_F(OverseerTest, ReconnectionSwitchesTheWatchersOutputAndKeepsTheRegistry) {
  int pid = watch("f.log");
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "s"}), STRING_ADDED);
  in.disconnect();
  // While no interpreter is there the watchers are sent to the fallback
  // file, and only then.
  ASSERT_TRUE(waitEvents(pid, "sig", 2)) << slurp(WD + "/standin.log");
  EXPECT_EQ(of(pid, "sig"), (std::vector<std::string>{"SIGUSR1", "SIGFPE"}));
  ASSERT_TRUE(in.connect());
  ASSERT_TRUE(waitEvents(pid, "sig", 3)) << slurp(WD + "/standin.log");
  EXPECT_EQ(of(pid, "sig").back(), "SIGPIPE");
  EXPECT_EQ(in.status(), "PID: " + std::to_string(pid) + "\nFILEPATH: f.log\nSTRINGS: \"s\"\n\n");
}

TEST_F(OverseerTest, AnswerToAClosedAnswerFifoIsDroppedAndTheOverseerReconnects) {
  // Once an answer came, the overseer holds the answer FIFO open.
  ASSERT_EQ(in.ask(ADD_FILE, {"missing"}), NO_FILE);
  in.closeAnswers();
  ASSERT_TRUE(in.send(encode(ADD_FILE, {"f.log"})));
  // The watcher that this very request started is told too: the signals
  // wait, blocked, until it collects them.
  int pid = watcherPid("f.log");
  ASSERT_TRUE(waitEvents(pid, "sig", 1)) << slurp(WD + "/standin.log");
  EXPECT_EQ(of(pid, "sig"), std::vector<std::string>{"SIGFPE"});
  ASSERT_TRUE(in.connect());
  ASSERT_TRUE(waitEvents(pid, "sig", 2)) << slurp(WD + "/standin.log");
  EXPECT_EQ(of(pid, "sig"), (std::vector<std::string>{"SIGFPE", "SIGPIPE"}));
  // The request was performed; its answer is not sent again.
  EXPECT_EQ(in.ask(ADD_FILE, {"f.log"}), FILE_ALREADY);
}

TEST_F(OverseerTest, HandOverToAnEndedWatcherChangesNothing) {
  int pid = watch("f.log");
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "kept"}), STRING_ADDED);
  kill(pid, SIGKILL);
  ASSERT_TRUE(gone(pid));
  std::string before = in.status().value_or("none");
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "new"}), WATCHER_GONE);
  EXPECT_EQ(in.ask(REMOVE_STRING, {"f.log", "kept"}), WATCHER_GONE);
  EXPECT_EQ(in.ask(RECENT_REPORT, {"f.log", "kept"}), WATCHER_GONE);
  EXPECT_EQ(in.status(), before);
  EXPECT_EQ(in.ask(REMOVE_FILE, {"f.log"}), FILE_REMOVED);
  EXPECT_EQ(in.status(), EMPTY_LISTING);
}

TEST_F(OverseerTest, HandOverToAWatcherThatNeverReadsIsBounded) {
  int pid = watch("f.log");
  writeFile(WD + "/standin.mode", "noread");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "lost"}), WATCHER_GONE);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 9s);
  EXPECT_EQ(in.ask(RECENT_REPORT, {"f.log", "lost"}), WATCHER_GONE);
  EXPECT_EQ(in.status(),
            "PID: " + std::to_string(pid) + "\nFILEPATH: f.log\nSTRINGS: " + NO_STRINGS);
  // Once it reads again, the next text reaches it, alone.
  writeFile(WD + "/standin.mode", "");
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "next"}), STRING_ADDED);
  ASSERT_TRUE(waitEvents(pid, "text", 1)) << slurp(WD + "/standin.log");
  EXPECT_EQ(of(pid, "text"), std::vector<std::string>{"SIGUSR1 " + hex("next")});
}

TEST_F(OverseerTest, ReaderThatKeepsTheStringFifoGetsNothingAndTheWaitIsBounded) {
  int pid = watch("f.log");
  int intruder = openOrCreateFifo(PIPE_STRING, O_RDONLY | O_NONBLOCK);
  ASSERT_NE(intruder, -1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "secret"}), WATCHER_GONE);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 9s);
  // No text went to the FIFO, and the watcher was never signalled for one.
  char buf[64];
  EXPECT_LE(read(intruder, buf, sizeof buf), 0);
  close(intruder);
  EXPECT_TRUE(of(pid, "sig").empty());
  EXPECT_EQ(in.status(),
            "PID: " + std::to_string(pid) + "\nFILEPATH: f.log\nSTRINGS: " + NO_STRINGS);
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "secret"}), STRING_ADDED);
  ASSERT_TRUE(waitEvents(pid, "text", 1)) << slurp(WD + "/standin.log");
  EXPECT_EQ(of(pid, "text"), std::vector<std::string>{"SIGUSR1 " + hex("secret")});
}

TEST_F(OverseerTest, ConsecutiveHandOversNeverMerge) {
  int f = watch("f.log");
  int g = watch("g.log");
  // A reader that is slow to read still holds the FIFO when the next
  // request comes: its text must not be joined by the next one, nor the
  // next one reach it.
  writeFile(WD + "/standin.mode", "slow");
  // An empty text is told by the end of file alone, which the next
  // hand-over must not hide from a slow reader.
  ASSERT_TRUE(in.send(encode(ADD_STRING, {"f.log", "a"}) + encode(ADD_STRING, {"f.log", "b"}) +
                      encode(RECENT_REPORT, {"g.log", ""}) + encode(ADD_STRING, {"g.log", "c"}) +
                      encode(ADD_STRING, {"f.log", ""}) + encode(REMOVE_STRING, {"f.log", "a"})));
  for (const auto& want :
       {STRING_ADDED, STRING_ADDED, REPORTED, STRING_ADDED, STRING_ADDED, STRING_REMOVED})
    EXPECT_EQ(in.answer(10000ms), want);
  ASSERT_TRUE(waitEvents(f, "text", 4)) << slurp(WD + "/standin.log");
  ASSERT_TRUE(waitEvents(g, "text", 2)) << slurp(WD + "/standin.log");
  EXPECT_EQ(of(f, "text"), (std::vector<std::string>{"SIGUSR1 " + hex("a"), "SIGUSR1 " + hex("b"),
                                                     "SIGUSR1 ", "SIGUSR2 " + hex("a")}));
  EXPECT_EQ(of(g, "text"), (std::vector<std::string>{"SIGIO ", "SIGUSR1 " + hex("c")}));
  EXPECT_TRUE(of(f, "timeout").empty());
  EXPECT_TRUE(of(g, "timeout").empty());
  EXPECT_TRUE(of(f, "stale").empty());
  EXPECT_TRUE(of(g, "stale").empty());
}

TEST_F(OverseerTest, WatchersInheritNoDescriptorAndStartWithTheSignalsBlocked) {
  int f = watch("f.log");
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "s"}), STRING_ADDED);
  EXPECT_TRUE(in.status().has_value());
  int g = watch("g.log");
  for (int pid : {f, g}) {
    auto starts = of(pid, "start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_TRUE(starts[0].starts_with("fds=0,1,2 blocked=1 ")) << starts[0];
  }
}

// A copy of the overseer in dir, so that the daemon beside its executable
// is the one in dir.
std::string copyOverseer(const std::string& dir) {
  mkdirs(dir);
  std::string to = dir + "/overseer";
  writeFile(to, slurp(binDir() + "/overseer"));
  chmod(to.c_str(), 0755);
  return to;
}

TEST(OverseerStart, NoWatcherProgramMeansNoEntry) {
  // No ./daemon and none beside the overseer; then a ./daemon that cannot
  // be executed, which is not passed over for the one beside the overseer.
  std::string bare = copyOverseer("/tmp/bare");
  std::string beside = copyOverseer("/tmp/beside");
  symlink(STANDIN, "/tmp/beside/daemon");
  struct Case {
    const char* what;
    std::string exe;
    bool plantNonExecutable;
  } cases[] = {{"no daemon at all", bare, false}, {"./daemon not executable", beside, true}};
  int i = 0;
  for (const auto& c : cases) {
    std::string dir = "/tmp/run" + std::to_string(i++);
    mkdirs(dir);
    writeFile(dir + "/f.log", "");
    if (c.plantNonExecutable) {
      writeFile(dir + "/daemon", "#!/bin/sh\n");
      chmod((dir + "/daemon").c_str(), 0644);
    }
    Overseer ov(dir, false, c.exe);
    Interp in;
    ASSERT_TRUE(in.connect()) << c.what;
    EXPECT_EQ(in.ask(ADD_FILE, {"f.log"}), START_FAILED) << c.what;
    EXPECT_EQ(in.status(), EMPTY_LISTING) << c.what;
    EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "x"}), FILE_NOT_WATCHED) << c.what;
  }
}

TEST(OverseerStart, FallsBackToTheDaemonBesideItsExecutable) {
  std::string exe = copyOverseer("/tmp/bin");
  symlink(STANDIN, "/tmp/bin/daemon");  // and none in the working directory
  const std::string dir = "/tmp/elsewhere";
  mkdirs(dir);
  writeFile(dir + "/f.log", "");
  Overseer ov(dir, false, exe);
  Interp in;
  ASSERT_TRUE(in.connect());
  EXPECT_EQ(in.ask(ADD_FILE, {"f.log"}), FILE_ADDED);
  // It runs in the overseer's working directory, with the relative path.
  EXPECT_GT(watcherPid("f.log", dir), 0);
}

TEST(OverseerStart, UnreadableFilesAreAnsweredAndServingGoesOn) {
  // Without the capabilities that let root read anything, a mode 000 file
  // cannot be read by the overseer.
  mkdirs(WD);
  writeFile(WD + "/secret", "s");
  chmod((WD + "/secret").c_str(), 0);
  writeFile(WD + "/f.log", "");
  writeFile(WD + "/g.log", "");
  Overseer ov(WD, true, binDir() + "/overseer", true);
  Interp in;
  ASSERT_TRUE(in.connect());
  EXPECT_EQ(in.ask(ADD_FILE, {"secret"}), UNREADABLE);
  EXPECT_EQ(in.ask(ADD_STRING, {"secret", "x"}), UNREADABLE);
  EXPECT_EQ(in.ask(REMOVE_FILE, {"secret"}), UNREADABLE);
  // A watched file that became unreadable, or was deleted, can still be
  // removed, and its watcher goes; other requests about it get the probe's
  // answer.
  EXPECT_EQ(in.ask(ADD_FILE, {"f.log"}), FILE_ADDED);
  EXPECT_EQ(in.ask(ADD_FILE, {"g.log"}), FILE_ADDED);
  int f = watcherPid("f.log"), g = watcherPid("g.log");
  chmod((WD + "/f.log").c_str(), 0);
  unlink((WD + "/g.log").c_str());
  EXPECT_EQ(in.ask(ADD_STRING, {"f.log", "x"}), UNREADABLE);
  EXPECT_EQ(in.ask(ADD_STRING, {"g.log", "x"}), NO_FILE);
  EXPECT_EQ(in.ask(REMOVE_FILE, {"f.log"}), FILE_REMOVED);
  EXPECT_EQ(in.ask(REMOVE_FILE, {"g.log"}), FILE_REMOVED);
  EXPECT_TRUE(gone(f));
  EXPECT_TRUE(gone(g));
  EXPECT_EQ(in.status(), EMPTY_LISTING);
}

// Opens PIPE_FROM_INT for writing, as an interpreter does first, once the
// overseer waits in its open (the descriptor stays open for the test).
void openRequestFifo(Interp&) {
  waitFor([] { return open(PIPE_FROM_INT, O_WRONLY | O_NONBLOCK | O_CLOEXEC) != -1; }, 5000ms);
}

TEST(OverseerStart, RefusesWhatDoesNotBelongAtItsFixedPaths) {
  struct Case {
    const char* what;
    void (*plant)();
    void (*drive)(Interp& in);  // brings the overseer to the open
    std::string message;
  } cases[] = {
      {"link at PIPE_FROM_INT", [] { symlink("/tmp/victim", PIPE_FROM_INT); }, [](Interp&) {},
       "Open PIPE_FROM_INT : : o caminho é uma ligação simbólica\n"},
      {"file at PIPE_FROM_INT", [] { writeFile(PIPE_FROM_INT, "v"); }, [](Interp&) {},
       "Open PIPE_FROM_INT : : o caminho não é um FIFO\n"},
      // The open of a FIFO waits for the other side before the FIFO can be
      // looked at: the refusal comes when a writer opens it.
      {"foreign FIFO at PIPE_FROM_INT",
       [] {
         mkfifo(PIPE_FROM_INT, 0666);
         chown(PIPE_FROM_INT, 4242, 4242);
       },
       openRequestFifo, "Open PIPE_FROM_INT : : o caminho pertence a outro utilizador\n"},
      {"file at PIPE_TO_INT", [] { writeFile(PIPE_TO_INT, "v"); }, openRequestFifo,
       "Open PIPE_TO_INT :: o caminho não é um FIFO\n"},
      {"link at PIPE_STATUS", [] { symlink("/tmp/victim", PIPE_STATUS); },
       [](Interp& in) {
         ASSERT_TRUE(in.connect());
         in.send(encode(STATUS));
       },
       "Open PIPE_STATUS :: o caminho é uma ligação simbólica\n"},
      {"file at PIPE_STRING", [] { writeFile(PIPE_STRING, "v"); },
       [](Interp& in) {
         ASSERT_TRUE(in.connect());
         ASSERT_EQ(in.ask(ADD_FILE, {"f.log"}), FILE_ADDED);
         in.send(encode(ADD_STRING, {"f.log", "s"}));
       },
       "Open PIPE_STRING :: o caminho não é um FIFO\n"},
  };
  for (const auto& c : cases) {
    for (const char* p : {PIPE_FROM_INT, PIPE_TO_INT, PIPE_STATUS, PIPE_STRING}) unlink(p);
    writeFile("/tmp/victim", "v");
    c.plant();
    mkdirs(WD);
    writeFile(WD + "/f.log", "");
    Overseer ov;
    Interp in;
    c.drive(in);
    int st = ov.exitStatus();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << c.what << ": " << st;
    EXPECT_EQ(ov.stderrText(), c.message) << c.what;
    EXPECT_EQ(slurp("/tmp/victim"), "v") << c.what;
  }
}

}  // namespace
