// The real interp and printer together, against the real overseer and
// daemon: what one client does shows in the other; systems in instance
// directories of their own; each test in a private /tmp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "answers.h"
#include "clients_fixture.h"
#include "fifo_peers.h"
#include "fixed_path.h"
#include "json_value.h"
#include "match_line.h"
#include "paths.h"
#include "system.h"

namespace {

using namespace testsys;
using namespace clients_sys;

TEST_F(Clients, OneShotCallsDriveTheSystem) {
  sRun r = interp({"add-file", LOG});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, answers::FILE_ADDED);
  r = interp({"add-string", LOG, "erro grave"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, answers::STRING_ADDED);
  appendUntilWatched("erro grave");
  const int watchedFrom = lines;  // the first line reported

  // Between one-shot calls no interpreter is connected: the watcher
  // writes to the fallback file, and the printer shows that too.  (Which
  // way a line goes is not asserted here: a watcher that takes the
  // overseer's "gone", "back" and "gone" signals in one go cannot tell
  // their order and stays on the FIFO.  A session's end, one signal alone,
  // is checked in AScriptOnStandardInputStaysConnected.)
  for (int k = 0; k < 3; ++k) {
    r = interp({"add-string", LOG, "erro grave"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, answers::STRING_ALREADY);
    appendFile(LOG, "linha com erro grave\nlinha sem nada\n");
    lines += 2;
    ASSERT_TRUE(printer->shows(matchLine(LOG, lines - 1, "erro grave"))) << printer->text;
  }

  r = interp({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("PID: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nFILEPATH: " + LOG + "\nSTRINGS: \"erro grave\"\n\n"), std::string::npos)
      << r.out;

  r = interp({"report", LOG, "erro grave"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, answers::REPORTED);
  ASSERT_TRUE(printer->shows(reportHeader("erro grave", LOG))) << printer->text;

  // Refused requests: status 1, the overseer's answer on standard output.
  struct Refusal {
    std::vector<std::string> args;
    std::string answer;
  } refusals[] = {
      {{"add-file", "/tmp/nao-existe"}, answers::NO_FILE},
      {{"add-file", "/tmp"}, answers::NOT_REGULAR},
      {{"remove-string", LOG, "nada"}, answers::STRING_NOT_WATCHED},
      {{"report", "/tmp/app.log.1", "x"}, answers::NO_FILE},
  };
  writeFile("/tmp/other.log", "");
  for (const auto& c : refusals) {
    r = interp(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, c.answer);
  }
  r = interp({"remove-file", "/tmp/other.log"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, answers::FILE_NOT_WATCHED);

  // Over 255 bytes: a usage error, and nothing reaches the overseer.
  r = interp({"add-string", LOG, std::string(256, 's')});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("256 bytes"), std::string::npos) << r.err;
  r = interp({"status"});
  EXPECT_NE(r.out.find("STRINGS: \"erro grave\"\n\n"), std::string::npos) << r.out;

  // Each match line came exactly once, whichever way it went, and once
  // more in the report block.
  printer->settle();
  for (int n = watchedFrom; n <= lines; ++n) {
    bool matching = n == watchedFrom || (n - watchedFrom) % 2 == 1;
    EXPECT_EQ(count(printer->text, matchLine(LOG, n, "erro grave")), matching ? 2u : 0u)
        << n << "\n"
        << printer->text;
  }

  r = interp({"shutdown"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "O sistema foi encerrado.\n");
  int st;
  EXPECT_TRUE(overseer.wait(&st, 5000ms));
}

// What interp says beside the system's answers, each through the real
// programs: a listing with nothing watched says so; a report with no
// printer window open keeps its answer and adds interp's own line on
// standard error, which one with a window open does not; the block shows
// once a window opens; shutdown says that the system ended.
TEST(ClientsAlone, InterpSaysWhatTheAnswersLeaveOut) {
  const std::string noWindow =
      "interp: nenhuma janela printer está aberta; o relatório aparece quando uma abrir\n";
  Session overseer({bin("overseer")});
  ASSERT_TRUE(waitFor([] { return fixedLockHeld(OVERSEER_LOCK) == 1; }, 5000ms));
  sRun r = interp({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, answers::EMPTY_LISTING);
  EXPECT_EQ(r.err, "");

  // A line of the last 60 s, which a window showed; then the window goes.
  writeFile(LOG, "");
  ASSERT_EQ(interp({"add-file", LOG}).status, 0);
  ASSERT_EQ(interp({"add-string", LOG, "erro"}).status, 0);
  {
    sPrinterWindow first;
    ASSERT_TRUE(printerListening());
    int n = 0;
    ASSERT_TRUE(waitFor(
        [&] {
          appendFile(LOG, "erro " + std::to_string(++n) + "\n");
          return first.shows(matchLine(LOG, n, "erro"), 1, 200ms);
        },
        10000ms))
        << first.text;
  }
  r = interp({"report", LOG, "erro"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, answers::REPORTED);
  EXPECT_EQ(r.err, noWindow);
  {
    // The block waited for this window.
    sPrinterWindow window;
    EXPECT_TRUE(window.shows(reportHeader("erro", LOG))) << window.text;
    ASSERT_TRUE(printerListening());
    r = interp({"report", LOG, "erro"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, answers::REPORTED);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(window.shows(reportHeader("erro", LOG), 2)) << window.text;
  }

  r = interp({"shutdown"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "O sistema foi encerrado.\n");
  int st;
  EXPECT_TRUE(overseer.wait(&st, 5000ms));
}

TEST_F(Clients, AScriptOnStandardInputStaysConnected) {
  sPipe in, out, err;
  Session s({bin("interp"), "--timeout", "10"}, "/tmp", Stdio{in.r, out.w, err.w});
  in.closeRead();
  out.closeWrite();
  err.closeWrite();
  std::string answers;
  auto say = [&](const std::string& line) {
    ASSERT_EQ(write(in.w, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  auto expectAnswer = [&](const std::string& a) {
    EXPECT_TRUE(readUntil(
        out.r, answers, [&](const std::string& d) { return d.find(a) != std::string::npos; },
        10000ms))
        << answers;
  };

  // A relative path is taken from interp's working directory (/tmp).
  say("# a comment, then a blank line\n\nadd-file app.log\n");
  expectAnswer(answers::FILE_ADDED);
  const std::string quoted = "a \"q\" \\ b";
  say("add-string " + LOG + " \"a \\\"q\\\" \\\\ b\"\n");
  expectAnswer(answers::STRING_ADDED);
  appendUntilWatched(quoted);

  // While it is connected the watcher writes to the printer FIFO.
  appendFile(LOG, "x a \"q\" \\ b y\n");
  ++lines;
  EXPECT_TRUE(printer->shows(matchLine(LOG, lines, quoted))) << printer->text;
  EXPECT_EQ(slurp(FILE_PRINTER).find("a \"q\""), std::string::npos);

  say("status\n");
  expectAnswer("STRINGS: \"a \\\"q\\\" \\\\ b\"\n\n");
  say("frobnicate " + LOG + "\n");  // reported, and the session goes on
  say("add-file \"" + LOG + "\n");
  say("report " + LOG + " \"a \\\"q\\\" \\\\ b\"\n");
  expectAnswer(answers::REPORTED);
  EXPECT_TRUE(printer->shows(reportHeader(quoted, LOG))) << printer->text;
  pid_t watcher = watcherPidFrom(answers);
  ASSERT_GT(watcher, 0);
  EXPECT_EQ(outputOf(watcher), PIPE_PRINTER);

  // End of input ends the session; its status is the highest of its
  // lines (two usage errors).
  in.closeWrite();
  int st;
  ASSERT_TRUE(s.wait(&st, 10000ms));
  EXPECT_EQ(exitStatus(st), 2);
  std::string errors;
  readUntil(
      err.r, errors, [](const std::string&) { return false; }, 1000ms);
  EXPECT_NE(errors.find("linha 6: comando desconhecido \"frobnicate\""), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("linha 7: aspas por fechar"), std::string::npos) << errors;

  // The interpreter gone, the watcher writes to the fallback file, which
  // the printer follows.
  ASSERT_TRUE(waitFor([&] { return outputOf(watcher) == FILE_PRINTER; }, 10000ms));
  appendFile(LOG, "z a \"q\" \\ b\n");
  ++lines;
  EXPECT_TRUE(printer->shows(matchLine(LOG, lines, quoted))) << printer->text;
  EXPECT_EQ(slurp(FILE_PRINTER), matchLine(LOG, lines, quoted));

  sRun r = interp({"shutdown"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(overseer.wait(&st, 5000ms));
}

// A path goes raw into every match line and into its status entry, so one
// that holds a line feed would make the printer read lines of another
// file.  add-file refuses a path with a control byte, and report a text
// with a line feed: interp shows the answer and ends with status 1, and
// nothing forged reaches the printer or the listing.
TEST(ClientsAlone, APathWithAControlByteIsRefusedAndForgesNothing) {
  unlink(FILE_PRINTER);
  sPrinterWindow printer({"--json"});
  ASSERT_TRUE(printerListening());
  Session overseer({bin("overseer")});
  ASSERT_TRUE(waitFor([] { return fixedLockHeld(OVERSEER_LOCK) == 1; }, 5000ms));
  // Real files.  The first one's match lines would read as a line of
  // /tmp/t/victim.log, which nobody writes to.
  for (const char* d : {"/tmp/t", "/tmp/t/a\n", "/tmp/t/a\n/tmp", "/tmp/t/a\n/tmp/t"})
    ASSERT_EQ(mkdir(d, 0700), 0) << d;
  const std::string forging = "/tmp/t/a\n/tmp/t/victim.log:     9 [erro]";
  const std::string victim = "/tmp/t/victim.log", plain = "/tmp/t/caf\xc3\xa9 \xc2\xa0.log";
  const std::vector<std::string> refused = {forging,
                                            "/tmp/t/tab\there.log",
                                            "/tmp/t/cr\rhere.log",
                                            "/tmp/t/esc\x1b[2J.log",
                                            "/tmp/t/del\x7f.log",
                                            "/tmp/t/\x01.log",
                                            "/tmp/t/ends-in-lf\n"};
  for (const auto& f : refused) writeFile(f, "");
  writeFile(victim, "");
  writeFile(plain, "");
  for (const auto& f : refused) {
    sRun r = interp({"add-file", f});
    EXPECT_EQ(r.status, 1) << f << ": " << r.err;
    EXPECT_EQ(r.out, answers::PATH_CONTROL) << f;
  }
  sRun r = interp({"add-string", forging, "erro"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, answers::FILE_NOT_WATCHED);
  // Every other path as before: UTF-8 and a no-break space included.
  r = interp({"add-file", plain});
  ASSERT_EQ(r.out, answers::FILE_ADDED) << r.err;
  r = interp({"add-string", plain, "erro"});
  ASSERT_EQ(r.out, answers::STRING_ADDED) << r.err;

  // A report's text goes raw into its block's header: one with a line feed
  // would make the printer read a block of the victim file.
  r = interp(
      {"report", plain, "q\"\nno ficheiro \"" + victim + "\":\n\n" + victim + ":     7 [q] "});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, answers::STRING_LINE_FEED);

  // The printer's records of the plain file's lines, and of anything else.
  size_t plainMatches = 0;
  std::vector<std::string> others;
  size_t read = 0;
  auto take = [&] {
    for (size_t nl; (nl = printer.text.find('\n', read)) != std::string::npos; read = nl + 1) {
      std::string rec = printer.text.substr(read, nl - read);
      auto j = parseJson(rec);
      if (j && (*j)["type"].text == "match" && (*j)["path"].text == plain)
        ++plainMatches;
      else
        others.push_back(rec);
    }
  };
  bool watched = false;
  for (int k = 0; k < 40 && !watched; ++k) {
    appendFile(forging, "erro " + std::to_string(k) + "\n");
    appendFile(plain, "erro " + std::to_string(k) + "\n");
    watched = printer.waitFor([&](const std::string& t) { return count(t, "\n") >= 1; }, 250ms);
  }
  ASSERT_TRUE(watched) << "the watcher reported none of the lines appended";
  // One more line each, once the plain file's watcher is seen to read:
  // its record comes, and still nothing else.
  take();
  size_t before = plainMatches;
  appendFile(forging, "erro\nerro\n");
  appendFile(plain, "erro final\n");
  ASSERT_TRUE(printer.waitFor(
      [&](const std::string&) {
        take();
        return plainMatches > before;
      },
      10000ms))
      << printer.text;
  printer.settle();
  take();
  EXPECT_EQ(others, std::vector<std::string>{}) << printer.text;
  EXPECT_EQ(printer.text.find("victim"), std::string::npos) << printer.text;

  r = interp({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.out, "\n"), 4u) << r.out;
  EXPECT_NE(r.out.find("\nFILEPATH: " + plain + "\nSTRINGS: \"erro\"\n\n"), std::string::npos)
      << r.out;
}

// A system in an instance directory of its own (VIGILOG_DIR): its printer
// window, its overseer, and one-shot interps, all given the directory.
struct sInstance {
  std::string dir, log;
  std::unique_ptr<sPrinterWindow> printer;
  Session overseer;
  int lines = 0;

  sInstance(const std::string& d, const std::string& l) : dir(d), log(l) {
    writeFile(log, "");
    printer = std::make_unique<sPrinterWindow>(std::vector<std::string>{}, dir);
    EXPECT_TRUE(printerListening((dir + "/mon_pipe_printer").c_str()));
    overseer = Session(inInstance(dir, {bin("overseer")}));
    // interp talks only to an overseer that holds its lock.
    std::string lock = dir + "/mon_overseer.lock";
    EXPECT_TRUE(waitFor([&] { return fixedLockHeld(lock.c_str()) == 1; }, 5000ms));
  }
  sRun interp(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{bin("interp"), "--timeout", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runToEnd(inInstance(dir, argv));
  }
  // Watches log for s and appends lines with s until one is shown.
  bool watching(const std::string& s) {
    if (interp({"add-file", log}).status != 0 || interp({"add-string", log, s}).status != 0)
      return false;
    for (int k = 0; k < 40; ++k) {
      appendFile(log, s + " " + std::to_string(k) + "\n");
      ++lines;
      if (printer->shows(matchLine(log, lines, s), 1, 250ms)) return true;
    }
    return false;
  }
};

TEST(ClientsAlone, TwoInstancesSideBySideEachSeeOnlyTheirOwn) {
  sInstance a("/tmp/inst-a", "/tmp/a.log"), b("/tmp/inst-b", "/tmp/b.log");
  ASSERT_TRUE(a.watching("m")) << a.printer->text;
  ASSERT_TRUE(b.watching("m")) << b.printer->text;
  appendFile(a.log, "m in a\n");
  appendFile(b.log, "m in b\n");
  ASSERT_TRUE(a.printer->shows(matchLine(a.log, a.lines + 1, "m"))) << a.printer->text;
  ASSERT_TRUE(b.printer->shows(matchLine(b.log, b.lines + 1, "m"))) << b.printer->text;
  EXPECT_EQ(a.printer->text.find(b.log), std::string::npos) << a.printer->text;
  EXPECT_EQ(b.printer->text.find(a.log), std::string::npos) << b.printer->text;
  sRun sa = a.interp({"status"}), sb = b.interp({"status"});
  EXPECT_NE(sa.out.find("FILEPATH: " + a.log), std::string::npos) << sa.out;
  EXPECT_EQ(sa.out.find(b.log), std::string::npos) << sa.out;
  EXPECT_NE(sb.out.find("FILEPATH: " + b.log), std::string::npos) << sb.out;
  EXPECT_EQ(sb.out.find(a.log), std::string::npos) << sb.out;
  // Each one's FIFOs and files in its directory, private; none in /tmp.
  struct stat st;
  ASSERT_EQ(lstat(a.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(lstat((a.dir + "/mon_overseer.lock").c_str(), &st), 0);
  EXPECT_EQ(lstat(PIPE_FROM_INT, &st), -1);
  EXPECT_EQ(lstat(OVERSEER_LOCK, &st), -1);
  EXPECT_EQ(a.interp({"shutdown"}).status, 0);
  int ws;
  EXPECT_TRUE(a.overseer.wait(&ws, 5000ms));
  // b goes on.
  appendFile(b.log, "m once more\n");
  EXPECT_TRUE(b.printer->shows(matchLine(b.log, b.lines + 2, "m"))) << b.printer->text;
}

// What another user can plant in /tmp stops a system that uses /tmp, and
// not one that uses a directory of its own.
TEST(ClientsAlone, ASquattedTmpPathDoesNotStopASystemInItsOwnDirectory) {
  ASSERT_EQ(symlink("/tmp/elsewhere", OVERSEER_LOCK), 0);
  ASSERT_EQ(mkdir(PIPE_STRING, 0777), 0);
  ASSERT_EQ(mkfifo(FILE_PRINTER, 0666), 0);
  sRun refused = runToEnd({bin("overseer")}, "", 10000ms);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(OVERSEER_LOCK), std::string::npos) << refused.err;

  sInstance own("/tmp/own", "/tmp/own.log");
  ASSERT_TRUE(own.watching("erro")) << own.printer->text;
  EXPECT_EQ(own.interp({"shutdown"}).status, 0);

  // A directory that others could write in is refused by every program.
  ASSERT_EQ(mkdir("/tmp/open", 0777), 0);
  ASSERT_EQ(chmod("/tmp/open", 0777), 0);
  for (const char* p : {"overseer", "printer", "interp"}) {
    std::vector<std::string> argv{bin(p)};
    if (std::string(p) == "interp") argv.push_back("status");
    sRun r = runToEnd(inInstance("/tmp/open", argv), "", 10000ms);
    EXPECT_TRUE(r.ended) << p;
    EXPECT_NE(r.status, 0) << p;
    EXPECT_NE(r.err.find("VIGILOG_DIR /tmp/open: outros utilizadores podem escrever"),
              std::string::npos)
        << p << ": " << r.err;
  }
}

}  // namespace
