// The real printer, fed as the watchers feed it (the printer FIFO and the
// fallback file, written by the test), at a terminal, on a pipe and into
// syslog; each test in a private /tmp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "clients_fixture.h"
#include "fifo_peers.h"
#include "fixed_path.h"
#include "json_value.h"
#include "paths.h"
#include "system.h"

namespace {

using namespace testsys;
using namespace clients_sys;

TEST(ClientsAlone, PrinterFollowsTheFifoAndTheFallbackFileEachLineOnce) {
  writeFile(FILE_PRINTER, "antes do printer\n");
  chmod(FILE_PRINTER, 0600);
  sPrinterWindow p;
  ASSERT_TRUE(printerListening());
  auto toFifo = [](const std::string& text) {
    int fd = openOrCreateFifo(PIPE_PRINTER, O_WRONLY | O_NONBLOCK);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  };
  toFifo("/v:     1 [a]\n");
  ASSERT_TRUE(p.shows("/v:     1 [a]\n"));
  appendFile(FILE_PRINTER, "/v:     2 [a]\n");
  ASSERT_TRUE(p.shows("/v:     2 [a]\n"));
  toFifo("/v:     3 [a]\n");  // the FIFO again, after its writer went
  ASSERT_TRUE(p.shows("/v:     3 [a]\n"));
  // An unfinished line waits for its end.
  appendFile(FILE_PRINTER, "/v:     4 ");
  p.settle(200ms);
  EXPECT_EQ(p.text.find("/v:     4"), std::string::npos);
  appendFile(FILE_PRINTER, "[a]\n");
  ASSERT_TRUE(p.shows("/v:     4 [a]\n"));
  // Truncated: read again from its start.
  writeFile(FILE_PRINTER, "/v:     5 [a]\n");
  ASSERT_TRUE(p.shows("/v:     5 [a]\n"));
  // Replaced: the new file from its start.
  writeFile("/tmp/new", "/v:     6 [a]\n");
  chmod("/tmp/new", 0600);
  ASSERT_EQ(rename("/tmp/new", FILE_PRINTER), 0);
  ASSERT_TRUE(p.shows("/v:     6 [a]\n"));
  appendFile(FILE_PRINTER, "/v:     7 [a]\n");
  ASSERT_TRUE(p.shows("/v:     7 [a]\n"));
  // Removed, then made anew.
  unlink(FILE_PRINTER);
  appendFile(FILE_PRINTER, "/v:     8 [a]\n");
  chmod(FILE_PRINTER, 0600);
  ASSERT_TRUE(p.shows("/v:     8 [a]\n"));

  p.s.killGroup(SIGTERM);
  int st;
  ASSERT_TRUE(p.s.wait(&st, 5000ms));
  EXPECT_EQ(exitStatus(st), 0);
  p.settle(100ms);
  // Plain text on a pipe, every line once, nothing from before the start.
  std::string want;
  for (int n = 1; n <= 8; ++n) want += "/v:     " + std::to_string(n) + " [a]\n";
  EXPECT_EQ(p.text, want);
}

// Writes text to the printer FIFO as a watcher would.
void toPrinterFifo(const std::string& text) {
  int fd = openOrCreateFifo(PIPE_PRINTER, O_WRONLY | O_NONBLOCK);
  ASSERT_NE(fd, -1);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

TEST(ClientsAlone, PrinterColoursMatchLinesAtATerminalThatWantsColour) {
  struct Case {
    const char *noColor, *term;  // null: unset
    bool colour;
  } cases[] = {
      {nullptr, "xterm", true},
      {"", "xterm", true},  // an empty NO_COLOR asks for nothing
      {"1", "xterm", false},
      {nullptr, "dumb", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.noColor ? c.noColor : "unset") + " " + c.term);
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_NE(master, -1);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_NE(slave, -1);
    if (c.noColor)
      setenv("NO_COLOR", c.noColor, 1);
    else
      unsetenv("NO_COLOR");
    setenv("TERM", c.term, 1);
    Session s({bin("printer")}, binDir(), Stdio{-1, slave, slave});
    close(slave);
    ASSERT_TRUE(printerListening());
    toPrinterFifo("/var/log/x:    11 [erro]\n");
    std::string seen;
    EXPECT_TRUE(readUntil(
        master, seen,
        [](const std::string& d) {
          return d.find("[erro]") != std::string::npos && d.find('\n') != std::string::npos;
        },
        5000ms));
    if (c.colour) {
      EXPECT_NE(seen.find("\033[36m/var/log/x\033[0m"), std::string::npos) << seen;
      EXPECT_NE(seen.find("\033[33m11\033[0m"), std::string::npos) << seen;
      EXPECT_NE(seen.find("\033[1;31m[erro]\033[0m"), std::string::npos) << seen;
    } else {
      EXPECT_NE(seen.find("/var/log/x:    11 [erro]\r\n"), std::string::npos) << seen;
      EXPECT_EQ(seen.find('\033'), std::string::npos) << seen;
    }
    s.killGroup(SIGTERM);
    int st;
    EXPECT_TRUE(s.wait(&st, 5000ms));
    close(master);
  }
  unsetenv("NO_COLOR");
}

// What was written to the fallback file while no printer window was open
// comes first with -n; --json records parse back field by field; --time
// stamps each line.
TEST(ClientsAlone, PrinterShowsTheBacklogAsJsonOrWithTheTime) {
  std::string backlog;
  for (int n = 1; n <= 5; ++n)
    backlog += "/v:     " + std::to_string(n) + " [a] linha " + std::to_string(n) + "\n";
  writeFile(FILE_PRINTER, backlog);
  chmod(FILE_PRINTER, 0600);
  {
    sPrinterWindow p({"-n", "3", "--json"});
    ASSERT_TRUE(printerListening());
    toPrinterFifo("/v:     6 [a] tab\\there\n");
    ASSERT_TRUE(p.shows("\n", 4)) << p.text;
    p.settle(100ms);
    std::vector<std::string> records;
    for (size_t from = 0, nl; (nl = p.text.find('\n', from)) != std::string::npos; from = nl + 1)
      records.push_back(p.text.substr(from, nl - from));
    ASSERT_EQ(records.size(), 4u) << p.text;
    for (int i = 0; i < 4; ++i) {
      auto j = parseJson(records[static_cast<size_t>(i)]);
      ASSERT_TRUE(j) << records[static_cast<size_t>(i)];
      EXPECT_EQ((*j)["type"].text, "match");
      EXPECT_EQ((*j)["path"].text, "/v");
      EXPECT_EQ((*j)["line"].number, i + 3);
      EXPECT_EQ((*j)["string"].text, "a");
      EXPECT_EQ((*j)["text"].text, i < 3 ? "linha " + std::to_string(i + 3) : "tab\there");
      EXPECT_EQ((*j)["time"].text.size(), std::string("2026-12-24T22:10:03.042+00:00").size());
    }
  }
  {
    sPrinterWindow p({"--time", "-n2"});
    ASSERT_TRUE(printerListening());
    ASSERT_TRUE(p.shows("\n", 2)) << p.text;
    p.settle(100ms);
    std::vector<std::string> lines;
    for (size_t from = 0, nl; (nl = p.text.find('\n', from)) != std::string::npos; from = nl + 1)
      lines.push_back(p.text.substr(from, nl - from));
    ASSERT_EQ(lines.size(), 2u) << p.text;
    for (int i = 0; i < 2; ++i) {
      const std::string& l = lines[static_cast<size_t>(i)];
      // "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM " and the line.
      ASSERT_GT(l.size(), 30u) << l;
      EXPECT_EQ(l.substr(30),
                "/v:     " + std::to_string(i + 4) + " [a] linha " + std::to_string(i + 4));
      EXPECT_EQ(l[4], '-');
      EXPECT_EQ(l[10], 'T');
      EXPECT_EQ(l[19], '.');
      EXPECT_TRUE(l[23] == '+' || l[23] == '-') << l;
      EXPECT_EQ(l[29], ' ');
    }
  }
  sRun bad = runToEnd({bin("printer"), "-n", "x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("-n precisa de um número"), std::string::npos) << bad.err;
}

// A report block in the fallback file, shown by -n: its header and its "no
// occurrence" line in English, the match lines and the quoted string and
// path as they are; as written with --raw, and in --json.
TEST(ClientsAlone, PrinterShowsReportsInTheUsersLanguage) {
  const std::string block =
      "\nOcorrências nos últimos 60 segundos da string \"erro\"\nno ficheiro \"/v\":\n\n"
      "/v:     3 [erro] erro grave\n"
      "\nOcorrências nos últimos 60 segundos da string \"nada\"\nno ficheiro \"/v\":\n\n"
      "Não houve ocorrências.\n";
  writeFile(FILE_PRINTER, block);
  chmod(FILE_PRINTER, 0600);
  const std::string english =
      "\nOccurrences in the last 60 seconds of the string \"erro\"\nin the file \"/v\":\n\n"
      "/v:     3 [erro] erro grave\n"
      "\nOccurrences in the last 60 seconds of the string \"nada\"\nin the file \"/v\":\n\n"
      "There were no occurrences.\n";
  struct Case {
    std::vector<std::string> options;
    std::string shown;
  } cases[] = {
      {{}, english},
      {{"--raw"}, block},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"/usr/bin/env", "-u", "LANGUAGE", "LC_ALL=C.UTF-8",
                                  bin("printer"), "-n", "20"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    sPipe out;
    Session s(argv, binDir(), Stdio{-1, out.w, out.w});
    out.closeWrite();
    std::string text;
    readUntil(
        out.r, text, [&](const std::string& t) { return t.size() >= c.shown.size(); }, 10000ms);
    readUntil(
        out.r, text, [](const std::string&) { return false; }, 100ms);
    EXPECT_EQ(text, c.shown) << (c.options.empty() ? "" : c.options[0]);
  }
}

// The fallback file set aside at its limit (NAME.1) holds the lines before
// the ones in the file: -n reads on into it when the file has fewer than
// asked for, oldest first, and not when it has enough.
TEST(ClientsAlone, PrinterBacklogReadsOnIntoTheFileSetAside) {
  auto lines = [](int from, int to) {
    std::string t;
    for (int n = from; n <= to; ++n) t += "/v: " + std::to_string(n) + " [a]\n";
    return t;
  };
  std::string older = std::string(FILE_PRINTER) + ".1";
  writeFile(older, lines(1, 6));
  chmod(older.c_str(), 0600);
  writeFile(FILE_PRINTER, lines(7, 9));
  chmod(FILE_PRINTER, 0600);
  struct Case {
    const char* n;
    std::string shown;
  } cases[] = {
      {"5", lines(5, 9)},   // two from NAME.1, then the file's three
      {"20", lines(1, 9)},  // all there is
      {"3", lines(7, 9)},   // the file alone
      {"2", lines(8, 9)},
  };
  for (const auto& c : cases) {
    sPrinterWindow p({"-n", c.n});
    ASSERT_TRUE(printerListening());
    EXPECT_TRUE(p.waitFor([&](const std::string& t) { return t.size() >= c.shown.size(); }))
        << c.n << ": " << p.text;
    p.settle(100ms);
    EXPECT_EQ(p.text, c.shown) << "-n " << c.n;
  }
  // Without the file, NAME.1 alone.
  unlink(FILE_PRINTER);
  sPrinterWindow p({"-n", "2"});
  ASSERT_TRUE(printerListening());
  EXPECT_TRUE(p.shows(lines(5, 6))) << p.text;
  unlink(older.c_str());
}

// The recipe for shipping matches off the machine, as the README gives it
// for syslog: printer --json | logger -t vigilog --size 8192.  The
// syslog socket is the test's own, so nothing reaches the machine's log.
TEST(ClientsAlone, JsonRecordsGoToSyslogWholeThroughLogger) {
  if (access("/usr/bin/logger", X_OK) != 0) GTEST_SKIP() << "no logger here";
  const std::string sock = "/tmp/log.sock";
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_NE(fd, -1);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Session s(
      {"/bin/sh", "-c", bin("printer") + " --json | logger -t vigilog --size 8192 -u " + sock});
  ASSERT_TRUE(printerListening());
  const std::string text(2000, 'e');
  toPrinterFifo("/var/log/app.log:     7 [erro] " + text + "\n");
  std::string got;
  ASSERT_TRUE(readUntil(
      fd, got, [](const std::string& d) { return d.find('}') != std::string::npos; }, 10000ms));
  size_t at = got.find("vigilog: {");
  ASSERT_NE(at, std::string::npos) << got;
  auto j = parseJson(std::string_view(got).substr(at + 9));
  ASSERT_TRUE(j) << got;
  EXPECT_EQ((*j)["type"].text, "match");
  EXPECT_EQ((*j)["path"].text, "/var/log/app.log");
  EXPECT_EQ((*j)["line"].number, 7);
  EXPECT_EQ((*j)["string"].text, "erro");
  EXPECT_EQ((*j)["text"].text, text);
  close(fd);
}

}  // namespace
