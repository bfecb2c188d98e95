// The real printer with --exec, a FIFO peer writing match lines as the
// watchers do, each test in a private /tmp: what a command gets and that
// nothing of a log line is run, the window under a flood of matches,
// throttle and threshold over paced workloads, how runs end, what is said
// on standard error, and the README's recipes as written there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "fifo_peers.h"
#include "fixed_path.h"
#include "json_value.h"
#include "line_text.h"
#include "match_line.h"
#include "monotonic_clock.h"
#include "paths.h"
#include "system.h"

namespace {

using namespace testsys;

std::string bin(const char* name) { return binDir() + "/" + name; }

int exitStatus(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// The real printer, its standard output (the window) and standard error
// (where the actions' output and the printer's words go) apart.
struct sPrinter {
  sPipe out, err;
  Session s;
  std::string text, errText;
  // before: what runs the printer (env and its arguments), or nothing.
  explicit sPrinter(std::vector<std::string> argv, std::vector<std::string> before = {})
      : s(withBin(std::move(argv), std::move(before)), binDir(), Stdio{-1, out.w, err.w}) {
    out.closeWrite();
    err.closeWrite();
  }
  static std::vector<std::string> withBin(std::vector<std::string> argv,
                                          std::vector<std::string> before) {
    argv.insert(argv.begin(), bin("printer"));
    argv.insert(argv.begin(), before.begin(), before.end());
    return argv;
  }
  bool shows(const std::function<bool(const std::string&)>& pred, Millis t = 10000ms) {
    return readUntil(out.r, text, pred, t);
  }
  bool says(const std::string& needle, size_t times = 1, Millis t = 10000ms) {
    return readUntil(
        err.r, errText, [&](const std::string& d) { return count(d, needle) >= times; }, t);
  }
  // Ends the printer with sig; its exit status (-1: it did not end).
  int end(int sig = SIGTERM, Millis t = 10000ms) {
    kill(s.pid(), sig);
    int st;
    if (!s.wait(&st, t)) return -1;
    auto never = [](const std::string&) { return false; };
    readUntil(out.r, text, never, 2000ms);
    readUntil(err.r, errText, never, 2000ms);
    return exitStatus(st);
  }
};

// Writes bytes to the printer FIFO as the watchers do, in one write.
void toPrinter(const std::string& bytes) {
  int fd = openOrCreateFifo(PIPE_PRINTER, O_WRONLY);
  ASSERT_NE(fd, -1);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// A watcher's match line with the line's text, as --line-text shows it.
std::string matchWithText(const std::string& path, long n, const std::string& s,
                          const std::string& text) {
  std::string l = matchLine(path, n, s);
  l.pop_back();
  l += ' ';
  appendLineText(l, text);
  return l + '\n';
}

bool gone(pid_t pid) {
  reapAll();
  return kill(pid, 0) == -1 && errno == ESRCH;
}

// The pids a command wrote into file, once it is whole (ends in a line feed).
std::vector<pid_t> pidsIn(const std::string& file) {
  std::vector<pid_t> pids;
  if (!waitFor(
          [&] {
            std::string s = slurp(file);
            return !s.empty() && s.back() == '\n';
          },
          10000ms))
    return pids;
  std::istringstream in(slurp(file));
  for (long p; in >> p;) pids.push_back(static_cast<pid_t>(p));
  return pids;
}

// Each run writes what it got into /tmp/act/LINE/: the environment's
// fields, its standard input, and "done" last.
const char* const RECORDER =
    "d=/tmp/act/$VIGILOG_LINE; mkdir -p \"$d\" && printf %s \"$VIGILOG_PATH\" > \"$d/path\" && "
    "printf %s \"$VIGILOG_STRING\" > \"$d/string\" && printf %s \"${VIGILOG_TEXT-unset}\" > "
    "\"$d/text\" && printf %s \"$VIGILOG_KIND $VIGILOG_SUPPRESSED\" > \"$d/kind\" && "
    "printf %s \"$VIGILOG_TIME\" > \"$d/time\" && cat > \"$d/json\" && : > \"$d/done\"";

std::string ran(long line, const char* what) {
  return slurp("/tmp/act/" + std::to_string(line) + "/" + what);
}
bool runDone(long line) {
  return waitFor(
      [&] { return access(("/tmp/act/" + std::to_string(line) + "/done").c_str(), F_OK) == 0; },
      10000ms);
}

// Bytes of a log line and of a file name that a shell would run, were
// they ever part of a command: they reach the command as data only.
TEST(PrinterExec, NothingInALogLineOrAPathIsRun) {
  const std::string hostile[] = {
      "'; touch /tmp/pwned; '",
      "\"; touch /tmp/pwned; \"",
      "$(touch /tmp/pwned)",
      "`touch /tmp/pwned`",
      "; touch /tmp/pwned",
      "| touch /tmp/pwned && touch /tmp/pwned",
      "a\ntouch /tmp/pwned\n",
      "${IFS}$(touch${IFS}/tmp/pwned)",
      "\xff\xfe \xc3( invalid UTF-8 \x80",
      "-n --exec touch /tmp/pwned",
  };
  struct Case {
    std::string path, string, text;
  };
  std::vector<Case> cases;
  for (const auto& h : hostile) {
    std::string inName = h;  // a path holds no line feed: its line would break
    for (auto& c : inName)
      if (c == '\n') c = ' ';
    cases.push_back({"/tmp/log " + inName, "erro", "disco " + h});
    cases.push_back({"/tmp/w.log", inName, h});
  }
  cases.push_back({"/tmp/w.log", "erro", std::string("nul\0after", 9)});

  // One run at a time: each has ended before the next begins.
  sPrinter p({"--json", "--jobs", "1", "--exec", RECORDER});
  ASSERT_TRUE(printerListening());
  std::string lines;
  for (size_t i = 0; i < cases.size(); ++i)
    lines += matchWithText(cases[i].path, static_cast<long>(i + 1), cases[i].string, cases[i].text);
  // A line without text, and the lines of a report block, which run nothing.
  lines += matchLine("/tmp/w.log", 900, "$(touch /tmp/pwned)");
  lines += reportHeader("erro", "/tmp/w.log") + "/tmp/w.log:   901 [erro]\n\n";
  lines += matchLine("/tmp/w.log", 902, "erro");  // after the block: the block's turn has passed
  toPrinter(lines);

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    long n = static_cast<long>(i + 1);
    SCOPED_TRACE(std::to_string(n) + ": " + c.path + " [" + c.string + "] " + c.text);
    ASSERT_TRUE(runDone(n)) << p.errText;
    EXPECT_EQ(ran(n, "path"), c.path);
    EXPECT_EQ(ran(n, "string"), c.string);
    // The text's bytes, up to a NUL (an environment value ends there).
    EXPECT_EQ(ran(n, "text"), c.text.substr(0, c.text.find('\0')));
    EXPECT_EQ(ran(n, "kind"), "literal 0");
    // Standard input: the very record the window wrote.
    std::string json = ran(n, "json");
    EXPECT_TRUE(p.shows([&](const std::string& d) { return d.find(json) != std::string::npos; }))
        << json;
    auto j = parseJson(json);
    ASSERT_TRUE(j) << json;
    EXPECT_EQ((*j)["type"].text, "match");
    EXPECT_EQ((*j)["line"].number, n);
    EXPECT_EQ((*j)["time"].text, ran(n, "time"));
    if (c.text.find('\0') != std::string::npos) {
      EXPECT_EQ((*j)["text"].text, c.text);
    }
  }
  ASSERT_TRUE(runDone(902));
  EXPECT_EQ(ran(900, "string"), "$(touch /tmp/pwned)");
  EXPECT_EQ(ran(900, "text"), "unset");
  EXPECT_EQ(p.end(), 0);
  EXPECT_EQ(access("/tmp/act/901", F_OK), -1) << "a report block's line ran";
  EXPECT_EQ(access("/tmp/pwned", F_OK), -1) << "something of a log line was run";
  EXPECT_EQ(p.errText, "");
}

// A file name with a line feed breaks the watcher's line in two: what
// precedes it is no match line, and runs nothing; what follows is read
// as one of the name's rest.
TEST(PrinterExec, APathWithALineFeedRunsNothingOfIt) {
  sPrinter p({"--exec", RECORDER});
  ASSERT_TRUE(printerListening());
  toPrinter("/tmp/a $(touch /tmp/pwned)\n`touch /tmp/pwned`:     5 [erro]\n");
  ASSERT_TRUE(runDone(5));
  EXPECT_EQ(ran(5, "path"), "`touch /tmp/pwned`");
  EXPECT_EQ(p.end(), 0);
  EXPECT_EQ(p.text, "/tmp/a $(touch /tmp/pwned)\n`touch /tmp/pwned`:     5 [erro]\n");
  EXPECT_EQ(access("/tmp/pwned", F_OK), -1);
}

// 10,000 matches a second for two seconds, and an action that takes a
// second: the window shows every line once, in order, without waiting
// for the actions; the records the queue could not hold are said.
TEST(PrinterExec, AFloodOfMatchesIsShownWholeWhileActionsLag) {
  sPrinter p({"--exec", "sleep 1"});
  ASSERT_TRUE(printerListening());
  int fd = openOrCreateFifo(PIPE_PRINTER, O_WRONLY);
  ASSERT_NE(fd, -1);
  const long total = 20000, perWrite = 50;
  std::string want;
  for (long n = 1; n <= total; ++n) want += matchLine("/tmp/w.log", n, "erro");
  // The writer apart, so that the window is read while it writes.
  bool wrote = true;
  std::thread writer([&] {
    int64_t start = nowNs();
    size_t off = 0;
    for (long n = 1; n <= total; n += perWrite) {
      // Paced at 10,000 a second: this batch is due at n / 10 ms.
      while (nowNs() - start < (n - 1) * 100000) sleepMs(1);
      size_t len = 0;
      for (long k = n; k < n + perWrite; ++k) len += matchLine("/tmp/w.log", k, "erro").size();
      if (write(fd, want.data() + off, len) != static_cast<ssize_t>(len)) wrote = false;
      off += len;
    }
    close(fd);
  });
  // A bound that only defines a hang: the last line well within it.
  ASSERT_TRUE(p.shows([&](const std::string& d) { return d.size() >= want.size(); }, 30000ms))
      << p.text.size() << " of " << want.size();
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(p.text == want) << "the window lost, doubled or reordered lines";
  EXPECT_TRUE(p.says("fila de ações cheia")) << p.errText;
  EXPECT_EQ(p.end(), 0);
}

// The runs of a paced workload, each "LINE SUPPRESSED" as it wrote it.
std::vector<std::pair<long, long>> runsIn(const std::string& file) {
  std::vector<std::pair<long, long>> runs;
  std::istringstream in(slurp(file));
  for (long l, s; in >> l >> s;) runs.push_back({l, s});
  return runs;
}

TEST(PrinterExec, ThrottleAccountsForEveryRecordOfAPacedWorkload) {
  sPrinter p({"--throttle", "0.5", "--jobs", "1", "--exec",
              "echo \"$VIGILOG_LINE $VIGILOG_SUPPRESSED\" >> /tmp/runs"});
  ASSERT_TRUE(printerListening());
  int fd = openOrCreateFifo(PIPE_PRINTER, O_WRONLY);
  ASSERT_NE(fd, -1);
  // 50 records a second for two seconds, of one path and string; and
  // some of another string, which has a throttle of its own.
  const long total = 100;
  int64_t start = nowNs();
  for (long n = 1; n <= total; ++n) {
    while (nowNs() - start < (n - 1) * 20000000) sleepMs(1);
    std::string l = matchLine("/tmp/w.log", n, "erro");
    if (n % 25 == 0) l += matchLine("/tmp/w.log", 1000 + n / 25, "aviso");
    ASSERT_EQ(write(fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  double elapsed = static_cast<double>(nowNs() - start) / 1e9;
  close(fd);
  ASSERT_TRUE(p.shows([&](const std::string& d) {
    return d.find(matchLine("/tmp/w.log", total, "erro")) != std::string::npos;
  }));
  // The last run has written its line once the printer lets go of it.
  EXPECT_EQ(p.end(), 0);
  std::vector<std::pair<long, long>> erro, aviso;
  for (auto r : runsIn("/tmp/runs")) (r.first >= 1000 ? aviso : erro).push_back(r);
  // Records come in order, each run or held back: the records each run
  // stands for (itself and those held back before it) add up exactly to
  // its line.
  ASSERT_FALSE(erro.empty());
  EXPECT_EQ(erro[0], std::make_pair(1L, 0L));
  long upTo = 0;
  for (auto [line, suppressed] : erro) {
    upTo += 1 + suppressed;
    EXPECT_EQ(upTo, line) << slurp("/tmp/runs");
  }
  // Loosely, for the paced two seconds: one run per half second.
  EXPECT_GE(erro.size(), 2u) << slurp("/tmp/runs");
  EXPECT_LE(static_cast<double>(erro.size()), elapsed / 0.5 + 1) << slurp("/tmp/runs");
  // "aviso", every half second, is accounted for apart.
  ASSERT_FALSE(aviso.empty());
  upTo = 1000;
  for (auto [line, suppressed] : aviso) {
    upTo += 1 + suppressed;
    EXPECT_EQ(upTo, line) << slurp("/tmp/runs");
  }
}

TEST(PrinterExec, ThresholdRunsOnTheNthMatchOfAPacedWorkload) {
  sPrinter p({"--threshold", "3/5", "--jobs", "1", "--exec",
              "echo \"$VIGILOG_LINE $VIGILOG_SUPPRESSED\" >> /tmp/runs"});
  ASSERT_TRUE(printerListening());
  int fd = openOrCreateFifo(PIPE_PRINTER, O_WRONLY);
  ASSERT_NE(fd, -1);
  const long total = 30;
  for (long n = 1; n <= total; ++n) {
    sleepMs(20);  // paced, not for correctness: a stall only shifts the count
    std::string l = matchLine("/tmp/w.log", n, "erro");
    ASSERT_EQ(write(fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  close(fd);
  ASSERT_TRUE(p.shows([&](const std::string& d) {
    return d.find(matchLine("/tmp/w.log", total, "erro")) != std::string::npos;
  }));
  EXPECT_EQ(p.end(), 0);
  auto runs = runsIn("/tmp/runs");
  // Never fewer than 3 matches per run; unless the machine stalled for
  // the whole interval, a run on every third.
  ASSERT_FALSE(runs.empty());
  EXPECT_LE(runs.size(), 10u);
  long last = 0;
  for (auto [line, suppressed] : runs) {
    EXPECT_GE(line - last, 3) << slurp("/tmp/runs");
    EXPECT_EQ(suppressed, 0);
    last = line;
  }
  EXPECT_GE(runs.size(), 8u) << slurp("/tmp/runs");
}

// SIGTERM, SIGINT or SIGHUP to the printer ends its running actions:
// each one's process group, the shell and what it started.
TEST(PrinterExec, ThePrinterEndingOnASignalEndsItsActions) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    unlink("/tmp/pids");
    unlink("/tmp/got");
    // The shell says the SIGTERM it gets (and then ends), the sleep ends on it.
    sPrinter p({"--exec",
                "trap 'echo TERM >> /tmp/got; exit 0' TERM; sleep 100 & echo $$ $! >> /tmp/pids; "
                "wait"});
    ASSERT_TRUE(printerListening());
    toPrinter(matchLine("/tmp/w.log", 1, "erro"));
    auto pids = pidsIn("/tmp/pids");
    ASSERT_EQ(pids.size(), 2u) << slurp("/tmp/pids");
    EXPECT_EQ(p.end(sig), 0);
    for (pid_t pid : pids) EXPECT_TRUE(waitFor([&] { return gone(pid); }, 5000ms)) << pid;
    EXPECT_EQ(slurp("/tmp/got"), "TERM\n");
    // Ended by the printer's end, not failures of the command.
    EXPECT_EQ(p.errText, "");
  }
}

// A printer killed outright takes each action's shell with it.
TEST(PrinterExec, APrinterKilledOutrightTakesTheActionsShellsWithIt) {
  sPrinter p({"--jobs", "2", "--exec", "echo $$ >> /tmp/pids; sleep 100; :"});
  ASSERT_TRUE(printerListening());
  toPrinter(matchLine("/tmp/w.log", 1, "erro") + matchLine("/tmp/w.log", 2, "erro"));
  ASSERT_TRUE(waitFor([] { return count(slurp("/tmp/pids"), "\n") == 2; }, 10000ms));
  auto pids = pidsIn("/tmp/pids");
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(p.end(SIGKILL), 128 + SIGKILL);
  for (pid_t pid : pids) {
    EXPECT_TRUE(waitFor([&] { return gone(pid); }, 5000ms)) << pid;
    kill(-pid, SIGKILL);  // the sleep the shell left, in the group of the shell's pid
  }
}

// What is said on standard error: a run that fails, once per run; a
// command that cannot start, once; a run past --exec-timeout, and how it
// was ended.
TEST(PrinterExec, FailuresAreSaidOneLineEachAndACommandThatCannotStartOnce) {
  {
    sPrinter p({"--jobs", "1", "--exec",
                "case $VIGILOG_LINE in 4) exit 5;; 5) kill -9 $$;; *) exit 127;; esac"});
    ASSERT_TRUE(printerListening());
    std::string lines;
    for (long n = 1; n <= 5; ++n) lines += matchLine("/tmp/w.log", n, "erro");
    toPrinter(lines);
    // One at a time: once the last has been said, so have those before.
    ASSERT_TRUE(p.says("terminou pelo sinal 9 (SIGKILL)")) << p.errText;
    EXPECT_EQ(p.end(), 0);
    EXPECT_EQ(p.errText,
              "printer: --exec: o comando não pôde ser iniciado (/bin/sh: estado 127, o comando "
              "não foi encontrado ou não é executável); não se volta a dizer\n"
              "printer: --exec: a ação da linha 4 de \"/tmp/w.log\" (\"erro\") terminou com o "
              "estado 5\n"
              "printer: --exec: a ação da linha 5 de \"/tmp/w.log\" (\"erro\") terminou pelo "
              "sinal 9 (SIGKILL)\n");
  }
  {
    // The timeout's SIGTERM goes to the run's group, and SIGKILL 2 s later
    // to what is still there: 1 ends on SIGTERM (sh execs a lone
    // command); 2 holds it off and gets SIGKILL; 3's shell ends on
    // SIGTERM, and leaves behind one that holds it off, which SIGKILL ends.
    sPrinter p({"--exec-timeout", "0.3", "--exec",
                "case $VIGILOG_LINE in 1) exec sleep 100;; 2) trap '' TERM; sleep 100; :;; "
                "3) trap 'exit 0' TERM; (trap '' TERM; exec sleep 100) & echo $! > /tmp/left; "
                "wait;; esac"});
    ASSERT_TRUE(printerListening());
    toPrinter(matchLine("/tmp/w.log", 1, "erro") + matchLine("/tmp/w.log", 2, "erro") +
              matchLine("/tmp/w.log", 3, "erro"));
    ASSERT_TRUE(
        p.says("printer: --exec: a ação da linha 1 de \"/tmp/w.log\" (\"erro\") passou "
               "--exec-timeout (0.3 s) e terminou pelo sinal 15 (SIGTERM)\n"))
        << p.errText;
    ASSERT_TRUE(
        p.says("printer: --exec: a ação da linha 2 de \"/tmp/w.log\" (\"erro\") passou "
               "--exec-timeout (0.3 s) e terminou pelo sinal 9 (SIGKILL)\n"))
        << p.errText;
    ASSERT_TRUE(
        p.says("printer: --exec: a ação da linha 3 de \"/tmp/w.log\" (\"erro\") passou "
               "--exec-timeout (0.3 s) e terminou com o estado 0\n"))
        << p.errText;
    auto left = pidsIn("/tmp/left");
    ASSERT_EQ(left.size(), 1u);
    // While the printer runs on.
    EXPECT_TRUE(waitFor([&] { return gone(left[0]); }, 10000ms)) << left[0];
    EXPECT_EQ(p.end(), 0);
  }
}

// What the printer says of its runs and of its options, in English where
// no language is asked for (C.UTF-8), each a sentence of its own; the
// command still gets the record's bytes, and the user's language list
// (here none).
TEST(PrinterExec, ItsWordsInTheUsersLanguage) {
  const std::vector<std::string> english = {"/usr/bin/env", "-u", "LANGUAGE", "LC_ALL=C.UTF-8"};
  {
    sPrinter p({"--jobs", "1", "--exec",
                "case $VIGILOG_LINE in 3) echo \"$VIGILOG_STRING ${LANGUAGE-none}\";; 4) exit 5;; "
                "5) kill -9 $$;; *) exit 127;; esac"},
               english);
    ASSERT_TRUE(printerListening());
    std::string lines;
    for (long n = 1; n <= 5; ++n) lines += matchLine("/tmp/w.log", n, n == 3 ? "ação" : "erro");
    toPrinter(lines);
    ASSERT_TRUE(p.says("ended by signal 9 (SIGKILL)")) << p.errText;
    EXPECT_EQ(p.end(), 0);
    EXPECT_EQ(p.errText,
              "printer: --exec: the command could not be started (/bin/sh: status 127, the "
              "command was not found or is not executable); this is not said again\n"
              "ação none\n"
              "printer: --exec: the action of line 4 of \"/tmp/w.log\" (\"erro\") ended with "
              "status 5\n"
              "printer: --exec: the action of line 5 of \"/tmp/w.log\" (\"erro\") ended by signal "
              "9 (SIGKILL)\n");
  }
  {
    sPrinter p({"--exec", "x", "--jobs", "0"}, english);
    int st;
    ASSERT_TRUE(p.s.wait(&st, 10000ms));
    EXPECT_EQ(exitStatus(st), 2);
    p.says("--version", 1, 2000ms);
    EXPECT_EQ(p.errText.rfind("printer: --jobs needs a number from 1 to 256, not \"0\"\n"
                              "Usage: printer [--time]",
                              0),
              0u)
        << p.errText;
  }
}

// The standard output of a command goes to the printer's standard error,
// never into the window.
TEST(PrinterExec, ACommandsOutputStaysOutOfTheWindow) {
  sPrinter p({"--exec", "echo \"visto $VIGILOG_LINE\""});
  ASSERT_TRUE(printerListening());
  toPrinter(matchLine("/tmp/w.log", 3, "erro"));
  ASSERT_TRUE(p.says("visto 3\n")) << p.errText;
  EXPECT_EQ(p.end(), 0);
  EXPECT_EQ(p.text, matchLine("/tmp/w.log", 3, "erro"));
}

TEST(PrinterExec, BadActionOptionsAreUsageErrors) {
  for (std::vector<std::string> argv :
       std::vector<std::vector<std::string>>{{"--exec"},
                                             {"--throttle", "1"},
                                             {"--exec", "x", "--threshold", "3"},
                                             {"--exec", "x", "--jobs", "0"},
                                             {"--exec", "x", "--exec-timeout", "-1"}}) {
    sPrinter p(argv);
    int st;
    ASSERT_TRUE(p.s.wait(&st, 10000ms));
    EXPECT_EQ(exitStatus(st), 2);
    p.says("Uso: printer", 1, 2000ms);
    EXPECT_EQ(p.errText.rfind("printer: --", 0), 0u) << p.errText;
  }
}

// The recipes of the README (its lines of vigilog-printer --exec under
// "Sending matches on"), run as written there, with stand-ins for
// notify-send and sendmail on PATH that record what they got.
std::vector<std::string> readmeRecipes() {
  std::ifstream in(sourceDir() + "/README.md");
  std::vector<std::string> out;
  bool inSection = false;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("## ", 0) == 0) inSection = l == "## Sending matches on";
    if (inSection && l.rfind("    vigilog-printer --", 0) == 0 &&
        l.find(" --exec ") != std::string::npos)
      out.push_back(l.substr(4));
  }
  return out;
}

void standIn(const std::string& name, const std::string& body) {
  std::string path = "/tmp/bin/" + name;
  writeFile(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
}

TEST(PrinterExec, TheReadmesRecipesWorkAsWritten) {
  auto recipes = readmeRecipes();
  ASSERT_EQ(recipes.size(), 3u);
  mkdir("/tmp/bin", 0755);
  mkdir("/tmp/home", 0755);
  ASSERT_EQ(symlink(bin("printer").c_str(), "/tmp/bin/vigilog-printer"), 0);
  standIn("notify-send",
          "for a; do printf '<%s>' \"$a\"; done >> /tmp/notices; echo >> /tmp/notices\n");
  standIn("sendmail", "{ echo \"to: $*\"; cat; } >> /tmp/mail\n");
  auto run = [](const std::string& recipe) {
    return Session({"/usr/bin/env", "PATH=/tmp/bin:" + std::string(std::getenv("PATH")),
                    "HOME=/tmp/home", "/bin/sh", "-c", recipe});
  };
  // The shell may have forked the printer rather than become it: the
  // printer is gone once nothing reads the FIFO.
  auto end = [](Session& s) {
    s.killGroup(SIGTERM);
    int st;
    EXPECT_TRUE(s.wait(&st, 10000ms));
    EXPECT_TRUE(waitFor(
        [] {
          int fd = openOrCreateFifo(PIPE_PRINTER, O_WRONLY | O_NONBLOCK);
          if (fd != -1) close(fd);
          return fd == -1;
        },
        10000ms));
  };
  const std::string text = "disco cheio em /var";
  {
    SCOPED_TRACE(recipes[0]);
    Session s = run(recipes[0]);
    ASSERT_TRUE(printerListening());
    toPrinter(matchWithText("/var/log/syslog", 7, "disco cheio", text) +
              matchWithText("/var/log/syslog", 8, "disco cheio", text));  // throttled
    ASSERT_TRUE(waitFor([] { return !slurp("/tmp/notices").empty(); }, 10000ms));
    toPrinter(matchLine("/var/log/syslog", 9, "erro"));  // its own string
    ASSERT_TRUE(waitFor([] { return count(slurp("/tmp/notices"), "\n") >= 2; }, 10000ms));
    end(s);
    EXPECT_EQ(slurp("/tmp/notices"),
              "<-->"
              "<vigilog: disco cheio><"
              "/var/log/syslog:7 " +
                  text +
                  ">\n"
                  "<-->"
                  "<vigilog: erro><"
                  "/var/log/syslog:9 >\n");
  }
  {
    SCOPED_TRACE(recipes[1]);
    Session s = run(recipes[1]);
    ASSERT_TRUE(printerListening());
    toPrinter(matchWithText("/var/log/syslog", 7, "disco cheio", text));
    ASSERT_TRUE(waitFor([] { return count(slurp("/tmp/mail"), "}\n") == 1; }, 10000ms));
    end(s);
    std::string mail = slurp("/tmp/mail");
    const std::string head = "to: root\nSubject: vigilog: disco cheio\n\n";
    ASSERT_EQ(mail.substr(0, head.size()), head) << mail;
    auto j = parseJson(mail.substr(head.size()));
    ASSERT_TRUE(j) << mail;
    EXPECT_EQ((*j)["path"].text, "/var/log/syslog");
    EXPECT_EQ((*j)["line"].number, 7);
    EXPECT_EQ((*j)["text"].text, text);
  }
  {
    SCOPED_TRACE(recipes[2]);
    Session s = run(recipes[2]);
    ASSERT_TRUE(printerListening());
    std::string lines;
    for (long n = 1; n <= 9; ++n) lines += matchWithText("/var/log/auth.log", n, "Failed", text);
    toPrinter(lines);
    ASSERT_TRUE(waitFor([] { return !slurp("/tmp/home/vigilog-bans").empty(); }, 10000ms));
    end(s);
    // The fifth of five within 60 s; the four after it count anew.
    EXPECT_EQ(slurp("/tmp/home/vigilog-bans"), "/var/log/auth.log:5\n");
  }
}

}  // namespace
